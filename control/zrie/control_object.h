// The CorvaneZRIE control object that a host creates through the class
// factory: its dispatch interface with the form's standard properties, the
// connection point of its events and its safety answer for scripting hosts.
#pragma once

#include "identity.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/in_place.h"

class QWidget;

namespace zrie {

using namespace platform::com;

// The standard properties of the control's form, as the dispatch interface
// shows them. The form applies them when it is shown.
struct FormProperties {
    bool visible = true;
    bool autoScroll = false;
    bool autoSize = false;
    std::int32_t axBorderStyle = afbNone;
    std::string caption = "CorvaneZRIE";
    std::int32_t color = static_cast<std::int32_t>(0x8000000Fu);  // the system's button face
    std::string font = "宋体";
    bool keyPreview = false;
    std::int32_t pixelsPerInch = 96;
    std::int32_t printScale = poProportional;
    bool scaled = true;
    bool active = false;
    bool dropTarget = false;
    std::string helpFile;
    bool doubleBuffered = false;
    bool alignDisabled = false;
    std::int32_t visibleDockClientCount = 0;
    bool enabled = true;
    std::int32_t cursor = 0;  // the default cursor
    std::int32_t helpType = htContext;
    std::string helpKeyword;
};

class ControlObject;

// The window side of the control: the process's one form.
class FormSide {
public:
    virtual ~FormSide() = default;
    virtual QWidget* widget() = 0;
};

// Makes the form of a new control object; nullptr when the process runs no
// Qt application or another object holds the process's form already.
std::unique_ptr<FormSide> makeForm(ControlObject& owner);

// The size the form is designed for.
inline constexpr int kFormWidth = 896, kFormHeight = 644;

class ControlObject final : public Dispatch,
                            public ConnectionPointContainer,
                            public ObjectSafety,
                            public InPlaceObject,
                            public TypeInfoProvider {
public:
    // A fresh object with one reference, counted in `server` while it lives.
    static ControlObject* make(ServerCounts* server);

    Result queryInterface(const Guid& which, void** out) override;
    std::uint32_t addRef() override { return refs_.add(); }
    std::uint32_t release() override;

    Result idOfName(std::string_view name, DispId* id) override;
    Result invoke(DispId id, Invoke kind, std::span<const Variant> args, Variant* result) override;

    Result findConnectionPoint(const Guid& which, ConnectionPoint** out) override;

    Result getInterfaceSafetyOptions(const Guid& which, std::uint32_t* supported, std::uint32_t* enabled) override;
    Result setInterfaceSafetyOptions(const Guid& which, std::uint32_t mask, std::uint32_t enabled) override;

    Result inPlaceActivate(void* parent, const InPlaceRect& bounds) override;
    Result setObjectRects(const InPlaceRect& bounds) override;
    Result inPlaceDeactivate() override;
    Result getExtent(std::int32_t* width, std::int32_t* height) override;

    const TypeLibrary* typeLibrary() override;

    // Sends an event of ICorvaneIEEvents to the connected sinks.
    void fire(DispId event, std::span<const Variant> args = {}) { events_.fire(event, args); }
    bool sinkConnected() const { return events_.connected(); }

    // The members of ICorvaneZRIE, as the type library describes them.
    const DispatchTable& members() const { return table_; }

private:
    explicit ControlObject(ServerCounts* server);
    ~ControlObject();
    void buildTable();
    bool answers(const Guid& which) const;

    RefCount refs_;
    EventSource events_;
    SafetyOptions safety_;
    DispatchTable table_;
    std::mutex mutex_;  // guards props_
    FormProperties props_;
    platform::qt::InPlaceEmbedding embedding_;
    // Last member: the form goes first, while the rest still stands.
    std::unique_ptr<FormSide> form_;
};

}  // namespace zrie
