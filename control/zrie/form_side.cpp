// The control's form as the object sees it. One per process.
#include "control_object.h"

#include <QApplication>
#include <QWidget>

#include <atomic>

namespace zrie {

namespace {

std::atomic<bool> formTaken{false};

class PlainForm final : public FormSide {
public:
    PlainForm() { widget_.resize(kFormWidth, kFormHeight); }
    ~PlainForm() override { formTaken = false; }
    QWidget* widget() override { return &widget_; }

private:
    QWidget widget_;
};

}  // namespace

std::unique_ptr<FormSide> makeForm(ControlObject&) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return nullptr;
    if (formTaken.exchange(true)) return nullptr;
    return std::make_unique<PlainForm>();
}

}  // namespace zrie
