/*
 * Implements the control's interfaces by handing each one to a member helper. Reference counts go
 * to refs_, and property access goes to a dispatch table that buildTable fills during
 * construction. Event connection goes to events_, scripting safety to safety_, and in-place
 * activation to embedding_, which acts on the form's widget. The table is built before the form is
 * made, so properties still answer when makeForm returns nullptr; in that case in-place calls fail
 * instead. Every property getter and setter locks mutex_ around props_, and the object deletes
 * itself when release brings its count to zero.
 */
#include "control_object.h"

#include "type_library.h"

#include <QWidget>

namespace zrie {

// The constructor is private, so every instance comes from here on the heap, which is what lets
// release delete it.
ControlObject* ControlObject::make(ServerCounts* server) { return new ControlObject(server); }

ControlObject::ControlObject(ServerCounts* server)
    : refs_(server),
      events_(static_cast<Dispatch*>(this), kEventsIid),
      safety_([this](const Guid& which) { return answers(which); }) {
    buildTable();
    // The form is made last and gets *this, so its events reach sinks through owner.fire.
    form_ = makeForm(*this);
}

ControlObject::~ControlObject() {
    // The end of the instance: a connected sink hears of it (from the form's
    // tear-down when there is a form), then every sink is let go.
    const bool hadForm = form_ != nullptr;
    // The widget is deactivated before form_ is reset, so it leaves the host's window before it is
    // destroyed.
    if (form_) embedding_.deactivate(form_->widget());
    form_.reset();
    if (!hadForm && events_.connected()) events_.fire(event::OnDestroy);
    // Sinks are cleared only after any OnDestroy has gone out, so that event can still reach them.
    events_.clear();
}

std::uint32_t ControlObject::release() {
    // left is a local copy, so it can still be returned after delete has destroyed refs_.
    const auto left = refs_.drop();
    if (left == 0) delete this;
    return left;
}

// Must stay in step with queryInterface: a new interface goes into both lists.
bool ControlObject::answers(const Guid& which) const {
    return which == Unknown::iid || which == Dispatch::iid || which == kDispatchIid ||
           which == ConnectionPointContainer::iid || which == ObjectSafety::iid || which == InPlaceObject::iid ||
           which == TypeInfoProvider::iid;
}

Result ControlObject::queryInterface(const Guid& which, void** out) {
    if (!out) return result::Pointer;
    // Unknown, the generic dispatch id and the control's own dispatch id all resolve to the same
    // Dispatch base pointer.
    if (which == Unknown::iid || which == Dispatch::iid || which == kDispatchIid)
        *out = static_cast<Dispatch*>(this);
    else if (which == ConnectionPointContainer::iid)
        *out = static_cast<ConnectionPointContainer*>(this);
    else if (which == ObjectSafety::iid)
        *out = static_cast<ObjectSafety*>(this);
    else if (which == InPlaceObject::iid)
        *out = static_cast<InPlaceObject*>(this);
    else if (which == TypeInfoProvider::iid)
        *out = static_cast<TypeInfoProvider*>(this);
    else {
        *out = nullptr;
        // On failure *out is nulled and no reference is taken.
        return result::NoInterface;
    }
    // Each successful query adds one reference, which the caller owes a release.
    addRef();
    return result::Ok;
}

// Name lookup and calls both go to table_, as buildTable filled it.
Result ControlObject::idOfName(std::string_view name, DispId* id) { return table_.idOfName(name, id); }

Result ControlObject::invoke(DispId id, Invoke kind, std::span<const Variant> args, Variant* result) {
    return table_.invoke(id, kind, args, result);
}

Result ControlObject::findConnectionPoint(const Guid& which, ConnectionPoint** out) {
    if (!out) return result::Pointer;
    *out = nullptr;
    // Only the events interface has a connection point. *out was nulled first, so this failure
    // leaves it empty.
    if (!(which == kEventsIid)) return result::NoConnection;
    // The point gets a reference before its pointer goes out, as queryInterface does for
    // interfaces.
    events_.addRef();
    *out = &events_;
    return result::Ok;
}

Result ControlObject::getInterfaceSafetyOptions(const Guid& which, std::uint32_t* supported,
                                                std::uint32_t* enabled) {
    return safety_.get(which, supported, enabled);
}

Result ControlObject::setInterfaceSafetyOptions(const Guid& which, std::uint32_t mask, std::uint32_t enabled) {
    return safety_.set(which, mask, enabled);
}

Result ControlObject::inPlaceActivate(void* parent, const InPlaceRect& bounds) {
    if (!parent) return result::Pointer;
    // Without a form, because no Qt application runs or another object holds the process's form,
    // there is nothing to embed.
    if (!form_) return result::Unexpected;
    return embedding_.activate(form_->widget(), parent, bounds);
}

Result ControlObject::setObjectRects(const InPlaceRect& bounds) {
    if (!form_) return result::Unexpected;
    return embedding_.setRects(form_->widget(), bounds);
}

Result ControlObject::inPlaceDeactivate() {
    // Deactivating without a form reports False, while activation and setObjectRects report
    // Unexpected.
    if (!form_) return result::False;
    return embedding_.deactivate(form_->widget());
}

// The extent is the fixed design size of 896 by 644, whatever the properties or the widget's
// current size.
Result ControlObject::getExtent(std::int32_t* width, std::int32_t* height) {
    if (!width || !height) return result::Pointer;
    *width = kFormWidth;
    *height = kFormHeight;
    return result::Ok;
}

const TypeLibrary* ControlObject::typeLibrary() { return &zrie::typeLibrary(); }

namespace {

// A pointer to a member of FormProperties, so one helper lambda serves every field of a given
// type.
template <class T>
using Field = T FormProperties::*;

}  // namespace

void ControlObject::buildTable() {
    auto boolean = [this](const char* name, DispId id, Field<bool> f, bool writable = true) {
        auto get = [this, f] {
            std::lock_guard lock(mutex_);
            return Variant(props_.*f);
        };
        // For a read-only property put stays an empty Setter; these are the R entries of the type
        // library.
        DispatchTable::Setter put;
        if (writable)
            put = [this, f](const Variant& v) {
                const auto b = v.toBool();
                // !b tests whether a conversion happened, not the value, so false is accepted.
                if (!b) return result::TypeMismatch;
                std::lock_guard lock(mutex_);
                props_.*f = *b;
                return result::Ok;
            };
        table_.property(name, id, get, put);
    };
    // An integer; an enumeration passes its highest value (values 0..max).
    auto integer = [this](const char* name, DispId id, Field<std::int32_t> f, bool writable = true,
                          std::int32_t enumMax = -1) {
        auto get = [this, f] {
            std::lock_guard lock(mutex_);
            return Variant(props_.*f);
        };
        DispatchTable::Setter put;
        if (writable)
            put = [this, f, enumMax](const Variant& v) {
                const auto n = v.toInt();
                if (!n) return result::TypeMismatch;
                // With enumMax 3 (afbRaised), values 0 to 3 pass, and 4 or -1 give InvalidArg. The
                // default of -1 skips the range test, so plain integers such as Color, whose
                // default is negative, take any value.
                if (enumMax >= 0 && (*n < 0 || *n > enumMax)) return result::InvalidArg;
                std::lock_guard lock(mutex_);
                props_.*f = *n;
                return result::Ok;
            };
        table_.property(name, id, get, put);
    };
    auto text = [this](const char* name, DispId id, Field<std::string> f) {
        table_.property(
            name, id,
            [this, f] {
                std::lock_guard lock(mutex_);
                return Variant(props_.*f);
            },
            [this, f](const Variant& v) {
                // Text properties are always writable. Only an empty Variant is refused, and
                // anything else goes through toString.
                if (v.isEmpty()) return result::TypeMismatch;
                std::lock_guard lock(mutex_);
                props_.*f = v.toString();
                return result::Ok;
            });
    };
    using FP = FormProperties;
    boolean("Visible", dispid::Visible, &FP::visible);
    boolean("AutoScroll", dispid::AutoScroll, &FP::autoScroll);
    boolean("AutoSize", dispid::AutoSize, &FP::autoSize);
    // The border style is limited to 0 to afbRaised (3).
    integer("AxBorderStyle", dispid::AxBorderStyle, &FP::axBorderStyle, true, afbRaised);
    text("Caption", dispid::Caption, &FP::caption);
    integer("Color", dispid::Color, &FP::color);
    text("Font", dispid::Font, &FP::font);
    boolean("KeyPreview", dispid::KeyPreview, &FP::keyPreview);
    integer("PixelsPerInch", dispid::PixelsPerInch, &FP::pixelsPerInch);
    // The print scale is limited to 0 to poPrintToFit (2).
    integer("PrintScale", dispid::PrintScale, &FP::printScale, true, poPrintToFit);
    boolean("Scaled", dispid::Scaled, &FP::scaled);
    // Active has no setter.
    boolean("Active", dispid::Active, &FP::active, false);
    boolean("DropTarget", dispid::DropTarget, &FP::dropTarget);
    text("HelpFile", dispid::HelpFile, &FP::helpFile);
    boolean("DoubleBuffered", dispid::DoubleBuffered, &FP::doubleBuffered);
    boolean("AlignDisabled", dispid::AlignDisabled, &FP::alignDisabled, false);
    // Read-only and without a range.
    integer("VisibleDockClientCount", dispid::VisibleDockClientCount, &FP::visibleDockClientCount, false);
    boolean("Enabled", dispid::Enabled, &FP::enabled);
    integer("Cursor", dispid::Cursor, &FP::cursor);
    // The help type is limited to 0 to htContext (1).
    integer("HelpType", dispid::HelpType, &FP::helpType, true, htContext);
    text("HelpKeyword", dispid::HelpKeyword, &FP::helpKeyword);
}

}  // namespace zrie
