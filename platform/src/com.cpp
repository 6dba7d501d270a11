/*
 * Implements a small component-object layer: GUID text, result-code names, a Variant with
 * scripting-style conversions, a name-and-id dispatch table, a function-backed class factory, a
 * connection-point event source, safety-option flags, and an IDL-style text dump of a type
 * library. DispatchTable::invoke routes a call by id to a registered getter, setter or method, and
 * turns any thrown exception into a result code. EventSource keeps its sinks keyed by cookie under
 * a mutex, and it calls or releases them only after that lock is dropped. The queryInterface
 * methods here add a reference on success and null the output on failure.
 */
#include "platform/com.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace platform::com {

// Produces the braced form, 38 characters, so the 40-byte buffer also holds the terminator; each
// field is upper-case hex padded to its width, e.g. data1 = 0xA gives a first group of 0000000A.
std::string Guid::toString() const {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3,
                  data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
    return buf;
}

// Maps each listed result code to a fixed phrase; any other code falls through to the hex form
// below, e.g. a value of 5 gives 0x00000005.
std::string describe(Result r) {
    switch (r) {
    case result::Ok: return "success";
    case result::False: return "success (false)";
    case result::NotImplemented: return "not implemented";
    case result::NoInterface: return "no such interface";
    case result::Pointer: return "invalid pointer";
    case result::Fail: return "unspecified failure";
    case result::Unexpected: return "unexpected failure";
    case result::OutOfMemory: return "out of memory";
    case result::InvalidArg: return "invalid argument";
    case result::NoAggregation: return "class cannot be aggregated";
    case result::ClassNotAvailable: return "class not available";
    case result::MemberNotFound: return "member not found";
    case result::TypeMismatch: return "type mismatch";
    case result::UnknownName: return "unknown name";
    case result::Exception: return "exception occurred";
    case result::BadParamCount: return "wrong number of arguments";
    case result::NoConnection: return "no such connection";
    case result::AdviseLimit: return "advise limit reached";
    case result::CannotConnect: return "sink cannot connect";
    default: break;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(r));
    return buf;
}

// ---- Variant ----

VarType Variant::type() const {
    // Reads the kind from the variant's alternative index; any index outside 1 to 4, such as 0,
    // gives Empty.
    switch (v_.index()) {
    case 1: return VarType::Bool;
    case 2: return VarType::I4;
    case 3: return VarType::R8;
    case 4: return VarType::String;
    default: return VarType::Empty;
    }
}

namespace {
// Shrinks the view in place, so no copy is made; an all-blank string becomes empty. The cast to
// unsigned char keeps bytes above 127 valid for isspace.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Compares byte by byte through tolower after checking lengths, so "True" equals "true" but not
// "true ".
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
}  // namespace

// Bools give -1 or 0, integers widen exactly, doubles pass through, and strings are parsed; Empty
// gives nullopt.
std::optional<double> Variant::toDouble() const {
    if (auto* b = std::get_if<bool>(&v_)) return *b ? -1.0 : 0.0;  // a true boolean is all bits set
    if (auto* i = std::get_if<std::int32_t>(&v_)) return double(*i);
    if (auto* d = std::get_if<double>(&v_)) return *d;
    if (auto* s = std::get_if<std::string>(&v_)) {
        const std::string_view t = trimmed(*s);
        double d = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
        // The end check rejects trailing text: " 2.5 " gives 2.5, while "2.5x", "" and "+1"
        // (from_chars takes no leading plus) give nullopt.
        if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
        return d;
    }
    return std::nullopt;
}

std::optional<std::int32_t> Variant::toInt() const {
    if (auto* i = std::get_if<std::int32_t>(&v_)) return *i;
    const auto d = toDouble();
    if (!d || !std::isfinite(*d)) return std::nullopt;
    const double r = std::nearbyint(*d);  // banker's rounding, as scripting coercion does
    // The range test is on the rounded value: 2147483647.4 rounds to 2147483647 and passes, while
    // 2147483647.6 rounds to 2147483648 and gives nullopt. Under the default rounding mode 2.5
    // gives 2 and 3.5 gives 4.
    if (r < double(std::numeric_limits<std::int32_t>::min()) || r > double(std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
    return static_cast<std::int32_t>(r);
}

// The words true and false, in any case and with surrounding blanks, are checked before numeric
// parsing. Otherwise any nonzero number is true, so "0.0" is false and "-1" is true, while "yes"
// or an Empty value give nullopt.
std::optional<bool> Variant::toBool() const {
    if (auto* b = std::get_if<bool>(&v_)) return *b;
    if (auto* s = std::get_if<std::string>(&v_)) {
        const std::string_view t = trimmed(*s);
        if (equalsNoCase(t, "true")) return true;
        if (equalsNoCase(t, "false")) return false;
    }
    const auto d = toDouble();
    if (!d) return std::nullopt;
    return *d != 0.0;
}

// Strings come back untouched and bools use capitalised words. Doubles keep up to 15 significant
// digits, so 0.1 gives "0.1" and 1e20 gives "1e+20". Empty gives an empty string.
std::string Variant::toString() const {
    if (auto* s = std::get_if<std::string>(&v_)) return *s;
    if (auto* b = std::get_if<bool>(&v_)) return *b ? "True" : "False";
    if (auto* i = std::get_if<std::int32_t>(&v_)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&v_)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.15g", *d);
        return buf;
    }
    return {};
}

// ---- DispatchTable ----

void DispatchTable::property(std::string name, DispId id, Getter get, Setter put) {
    // A property has no method and an argument count of 0; an empty getter or setter makes it
    // write-only or read-only for invoke.
    members_.push_back(Member{std::move(name), id, std::move(get), std::move(put), {}, 0});
}

void DispatchTable::method(std::string name, DispId id, std::size_t argCount, Method call) {
    // A method has no getter or setter; argCount is the exact number of arguments that invoke
    // demands.
    members_.push_back(Member{std::move(name), id, {}, {}, std::move(call), argCount});
}

// Scans in registration order; with duplicate ids the first registered member wins.
const DispatchTable::Member* DispatchTable::find(DispId id) const {
    for (const auto& m : members_)
        if (m.id == id) return &m;
    return nullptr;
}

// Names match without regard to case, in registration order. On a miss the out id is set to -1, so
// the caller never reads a stale id.
Result DispatchTable::idOfName(std::string_view name, DispId* id) const {
    if (!id) return result::Pointer;
    for (const auto& m : members_)
        if (equalsNoCase(m.name, name)) {
            *id = m.id;
            return result::Ok;
        }
    *id = -1;
    return result::UnknownName;
}

// Finds the member by id and then checks that it serves this kind of access. A kind it cannot
// serve breaks out of the switch to MemberNotFound, while a wrong argument count gives
// BadParamCount. result may be null, in which case a fetched value is dropped.
Result DispatchTable::invoke(DispId id, Invoke kind, std::span<const Variant> args, Variant* result) const {
    const Member* m = find(id);
    if (!m) return result::MemberNotFound;
    try {
        switch (kind) {
        case Invoke::PropertyGet:
            if (!m->get) break;
            if (!args.empty()) return result::BadParamCount;
            if (result) *result = m->get();
            return result::Ok;
        case Invoke::PropertyPut:
            // A read-only property has no put: the member is not found for it.
            if (!m->put) break;
            if (args.size() != 1) return result::BadParamCount;
            return m->put(args[0]);
        case Invoke::Method:
            if (m->call) {
                if (args.size() != m->argCount) return result::BadParamCount;
                // The method always gets somewhere to write, so it need not test for a null result
                // itself.
                Variant ignored;
                return m->call(args, result ? result : &ignored);
            }
            // A scripting caller may read a property as a call without arguments.
            if (m->get && args.empty()) {
                if (result) *result = m->get();
                return result::Ok;
            }
            break;
        }
    } catch (...) {
        return result::Exception;  // nothing crosses the interface
    }
    return result::MemberNotFound;
}

// ---- FunctionClassFactory ----

FunctionClassFactory* FunctionClassFactory::make(ServerCounts* server, Create create) {
    // Returns a raw pointer from new; release frees the object when its count reaches zero.
    return new FunctionClassFactory(server, std::move(create));
}

// Answers Unknown and ClassFactory with the same ClassFactory pointer; the added reference belongs
// to the caller.
Result FunctionClassFactory::queryInterface(const Guid& which, void** out) {
    if (!out) return result::Pointer;
    if (which == Unknown::iid || which == ClassFactory::iid) {
        *out = static_cast<ClassFactory*>(this);
        addRef();
        return result::Ok;
    }
    *out = nullptr;
    return result::NoInterface;
}

// left is a local copy because no member may be read after delete this.
std::uint32_t FunctionClassFactory::release() {
    const auto left = refs_.drop();
    if (left == 0) delete this;
    return left;
}

// *out is nulled first, so each early failure leaves it null. Aggregation is refused, and a
// create_ that throws or returns null becomes Fail.
Result FunctionClassFactory::createInstance(Unknown* outer, const Guid& which, void** out) {
    if (!out) return result::Pointer;
    *out = nullptr;
    if (outer) return result::NoAggregation;
    Unknown* object = nullptr;
    try {
        object = create_();
    } catch (...) {
        return result::Fail;
    }
    if (!object) return result::Fail;
    // The requested interface is asked of the new object, and release follows whether or not that
    // succeeds, so the factory keeps no reference of its own.
    const Result r = object->queryInterface(which, out);
    object->release();  // the caller's reference is the one queryInterface added
    return r;
}

// Without a ServerCounts the request is accepted and does nothing.
Result FunctionClassFactory::lockServer(bool lock) {
    if (server_) server_->lock(lock);
    return result::Ok;
}

// ---- EventSource ----

EventSource::~EventSource() = default;

// Answers Unknown and ConnectionPoint only, adding a reference for the caller.
Result EventSource::queryInterface(const Guid& which, void** out) {
    if (!out) return result::Pointer;
    if (which == Unknown::iid || which == ConnectionPoint::iid) {
        *out = static_cast<ConnectionPoint*>(this);
        addRef();
        return result::Ok;
    }
    *out = nullptr;
    return result::NoInterface;
}

Result EventSource::connectionInterface(Guid* which) {
    if (!which) return result::Pointer;
    *which = eventIid_;
    return result::Ok;
}

// The sink is asked first for the event interface and then for plain Dispatch; only a non-null
// answer counts. Cookies come from a counter under the mutex, so each advise gets a new one, and
// the sink is held until unadvise or clear.
Result EventSource::advise(Unknown* sink, std::uint32_t* cookie) {
    if (!sink || !cookie) return result::Pointer;
    *cookie = 0;
    // The sink answers the event interface as a dispatch interface.
    Ref<Dispatch> events;
    if (failed(sink->queryInterface(eventIid_, events.out())) || !events) {
        if (failed(sink->queryInterface(Dispatch::iid, events.out())) || !events) return result::CannotConnect;
    }
    std::lock_guard lock(mutex_);
    *cookie = nextCookie_++;
    sinks_.emplace(*cookie, std::move(events));
    return result::Ok;
}

Result EventSource::unadvise(std::uint32_t cookie) {
    Ref<Dispatch> gone;  // released outside the lock
    // gone is declared before the lock, so it is destroyed after the lock is released, and a
    // release that re-enters this source cannot deadlock on the mutex.
    std::lock_guard lock(mutex_);
    auto it = sinks_.find(cookie);
    if (it == sinks_.end()) return result::NoConnection;
    gone = std::move(it->second);
    sinks_.erase(it);
    return result::Ok;
}

bool EventSource::connected() const {
    std::lock_guard lock(mutex_);
    return !sinks_.empty();
}

// Copies the sinks under the lock and calls them after it is dropped, so a sink may advise or
// unadvise during the event; a sink removed meanwhile still receives this event. Sinks are called
// in ascending cookie order, and their results are ignored.
void EventSource::fire(DispId id, std::span<const Variant> args) {
    std::vector<Ref<Dispatch>> sinks;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [cookie, sink] : sinks_) sinks.push_back(sink);
    }
    for (const auto& sink : sinks) sink->invoke(id, Invoke::Method, args, nullptr);
}

void EventSource::clear() {
    // Swapping into a local empties the map under the lock; the old sinks are released when gone
    // is destroyed, after the lock.
    std::map<std::uint32_t, Ref<Dispatch>> gone;
    std::lock_guard lock(mutex_);
    gone.swap(sinks_);
}

// ---- SafetyOptions ----

Result SafetyOptions::get(const Guid& which, std::uint32_t* supported, std::uint32_t* enabled) const {
    // For an interface that implements_ accepts, supported always reports both flags; for any
    // other interface both outputs are zeroed.
    if (!supported || !enabled) return result::Pointer;
    if (!implements_(which)) {
        *supported = *enabled = 0;
        return result::NoInterface;
    }
    *supported = safety::UntrustedCaller | safety::UntrustedData;
    *enabled = enabled_.load();
    return result::Ok;
}

Result SafetyOptions::set(const Guid& which, std::uint32_t mask, std::uint32_t enabled) {
    if (!implements_(which)) return result::NoInterface;
    // The stored set is replaced, not merged: with mask = UntrustedCaller and enabled = both
    // flags, only UntrustedCaller remains, and any flag enabled earlier outside the mask is
    // cleared.
    enabled_.store(enabled & mask);
    return result::Ok;
}

}  // namespace platform::com

namespace platform::com {

namespace {

// Unpadded upper-case hex, e.g. 255 gives 0xFF.
std::string hexNumber(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

// Drops the first and last characters of toString's output, which are the braces.
std::string guidText(const Guid& g) {
    std::string s = g.toString();
    return s.substr(1, s.size() - 2);
}

}  // namespace

// Writes the library as IDL-like text: one attribute line, then enums, dispinterfaces and
// coclasses in the order the library lists them, with each line ending in a newline. Enum values
// are numbered by position from 0, so {A, B} gives A = 0 and B = 1. A member prints as a method
// signature with its argument strings joined by commas, or as a property line marked readonly only
// for ReadOnlyProperty.
std::string describe(const TypeLibrary& lib) {
    std::string out;
    auto line = [&out](const std::string& text) { out += text + "\n"; };
    line("[uuid(" + guidText(lib.id) + "), version(" + std::to_string(lib.major) + "." + std::to_string(lib.minor) +
         "), lcid(" + hexNumber(lib.locale) + "), helpstring(\"" + std::string(lib.help) + "\")]");
    line("library " + std::string(lib.name) + " {");
    for (const auto& e : lib.enums) {
        line("  enum " + std::string(e.name) + " {");
        for (std::size_t i = 0; i < e.values.size(); ++i) line("    " + std::string(e.values[i]) + " = " + std::to_string(i) + ",");
        line("  };");
    }
    for (const auto* iface : lib.interfaces) {
        line("  [uuid(" + guidText(iface->iid) + "), helpstring(\"" + std::string(iface->help) + "\")" +
             (iface->dual ? ", dual" : "") + "]");
        line("  dispinterface " + std::string(iface->name) + " {");
        for (const auto& m : iface->members) {
            std::string text = "    [id(" + std::to_string(m.id) + ")";
            if (m.kind == MemberKind::ReadOnlyProperty) text += ", readonly";
            text += "] ";
            if (m.kind == MemberKind::Method) {
                text += std::string(m.type) + " " + std::string(m.name) + "(";
                for (std::size_t i = 0; i < m.args.size(); ++i) text += (i ? ", " : "") + std::string(m.args[i]);
                text += ");";
            } else {
                text += "property " + std::string(m.type) + " " + std::string(m.name) + ";";
            }
            line(text);
        }
        line("  };");
    }
    for (const auto& c : lib.classes) {
        line("  [uuid(" + guidText(c.clsid) + "), helpstring(\"" + std::string(c.help) + "\"), control]");
        line("  coclass " + std::string(c.name) + " {");
        // A coclass without a default or event interface just omits that line.
        if (c.defaultInterface) line("    [default] dispinterface " + std::string(c.defaultInterface->name) + ";");
        if (c.eventInterface) line("    [default, source] dispinterface " + std::string(c.eventInterface->name) + ";");
        line("  };");
    }
    line("};");
    return out;
}

}  // namespace platform::com
