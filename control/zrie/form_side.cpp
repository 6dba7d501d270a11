// The control's form as the object sees it: TCorvaneZRIE, one per process.
#include "control_object.h"

#include <QApplication>

#include <atomic>

#include "corvane_zrie.h"

namespace zrie {

namespace {

std::atomic<bool> formTaken{false};

class Form final : public FormSide {
public:
    explicit Form(ControlObject& owner)
        : form_([&owner](DispId id, std::span<const Variant> args) { owner.fire(id, args); }) {}
    ~Form() override { formTaken = false; }
    QWidget* widget() override { return &form_; }

private:
    control::TCorvaneZRIE form_;
};

}  // namespace

std::unique_ptr<FormSide> makeForm(ControlObject& owner) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return nullptr;
    if (formTaken.exchange(true)) return nullptr;
    return std::make_unique<Form>(owner);
}

}  // namespace zrie
