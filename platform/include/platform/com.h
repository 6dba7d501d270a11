// A small component object model for in-process controls that a host loads
// from a shared library: 128-bit identifiers, result codes, interfaces with
// reference counts, class factories, late-bound calls through a dispatch
// interface with a small variant, event connection points and the safety
// answer a scripting host asks for.
//
// Interfaces are C++ abstract classes; host and library are built by one
// compiler, so the virtual tables are the binary contract. Objects live as
// long as someone holds a reference: `addRef` and `release` are thread-safe
// and the last `release` deletes the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::com {

// ---- identifiers ---------------------------------------------------------

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};

    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional, any case);
    // nullopt for anything else.
    static constexpr std::optional<Guid> parse(std::string_view text);
    // Upper case, with braces, as the registry stores it.
    std::string toString() const;

    friend constexpr bool operator==(const Guid& a, const Guid& b) {
        if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
        for (int i = 0; i < 8; ++i)
            if (a.data4[i] != b.data4[i]) return false;
        return true;
    }
    friend constexpr bool operator<(const Guid& a, const Guid& b) {
        if (a.data1 != b.data1) return a.data1 < b.data1;
        if (a.data2 != b.data2) return a.data2 < b.data2;
        if (a.data3 != b.data3) return a.data3 < b.data3;
        for (int i = 0; i < 8; ++i)
            if (a.data4[i] != b.data4[i]) return a.data4[i] < b.data4[i];
        return false;
    }
};

namespace detail {
constexpr int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace detail

constexpr std::optional<Guid> Guid::parse(std::string_view text) {
    if (text.size() == 38) {
        if (text.front() != '{' || text.back() != '}') return std::nullopt;
        text = text.substr(1, 36);
    }
    if (text.size() != 36) return std::nullopt;
    for (std::size_t dash : {8u, 13u, 18u, 23u})
        if (text[dash] != '-') return std::nullopt;
    std::uint8_t bytes[16] = {};
    int n = 0;
    for (std::size_t i = 0; i < 36;) {
        if (text[i] == '-') { ++i; continue; }
        const int hi = detail::hexDigit(text[i]), lo = detail::hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    Guid g;
    g.data1 = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) | bytes[3];
    g.data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    g.data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
    return g;
}

// A Guid from a literal known to be well formed (a malformed one does not
// compile where it is used in a constant expression).
constexpr Guid guid(std::string_view text) { return Guid::parse(text).value(); }

// ---- result codes ---------------------------------------------------------

// The classic 32-bit result: negative means failure.
using Result = std::int32_t;

constexpr bool succeeded(Result r) { return r >= 0; }
constexpr bool failed(Result r) { return r < 0; }

namespace result {
constexpr Result Ok = 0;
constexpr Result False = 1;
constexpr Result NotImplemented = static_cast<Result>(0x80004001u);
constexpr Result NoInterface = static_cast<Result>(0x80004002u);
constexpr Result Pointer = static_cast<Result>(0x80004003u);
constexpr Result Fail = static_cast<Result>(0x80004005u);
constexpr Result Unexpected = static_cast<Result>(0x8000FFFFu);
constexpr Result OutOfMemory = static_cast<Result>(0x8007000Eu);
constexpr Result InvalidArg = static_cast<Result>(0x80070057u);
constexpr Result NoAggregation = static_cast<Result>(0x80040110u);
constexpr Result ClassNotAvailable = static_cast<Result>(0x80040111u);
constexpr Result MemberNotFound = static_cast<Result>(0x80020003u);
constexpr Result TypeMismatch = static_cast<Result>(0x80020005u);
constexpr Result UnknownName = static_cast<Result>(0x80020006u);
constexpr Result Exception = static_cast<Result>(0x80020009u);
constexpr Result BadParamCount = static_cast<Result>(0x8002000Eu);
constexpr Result NoConnection = static_cast<Result>(0x80040200u);
constexpr Result AdviseLimit = static_cast<Result>(0x80040201u);
constexpr Result CannotConnect = static_cast<Result>(0x80040202u);
constexpr Result RegisterClassFailed = static_cast<Result>(0x80040201u);  // self-registration: class
constexpr Result RegisterTypeLibFailed = static_cast<Result>(0x80040200u);  // self-registration: type library
}  // namespace result

// Short text of a known code ("no such interface"), else its hex value.
std::string describe(Result r);

// ---- interfaces -----------------------------------------------------------

struct Unknown {
    static constexpr Guid iid = guid("{00000000-0000-0000-C000-000000000046}");
    // On success *out holds an added reference; on failure it is nullptr.
    virtual Result queryInterface(const Guid& which, void** out) = 0;
    virtual std::uint32_t addRef() = 0;
    virtual std::uint32_t release() = 0;

protected:
    ~Unknown() = default;
};

// An owning reference: adds on copy, releases on destruction.
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    // Takes a reference the caller already holds (a fresh object, an out
    // parameter of queryInterface).
    static Ref adopt(T* p) { Ref r; r.p_ = p; return r; }
    // Adds a reference of its own.
    static Ref share(T* p) { if (p) p->addRef(); return adopt(p); }
    Ref(const Ref& o) : p_(o.p_) { if (p_) p_->addRef(); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
    ~Ref() { reset(); }

    void reset() { if (auto* p = std::exchange(p_, nullptr)) p->release(); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out parameters: releases what it held first.
    void** out() { reset(); return reinterpret_cast<void**>(&p_); }
    T* detach() { return std::exchange(p_, nullptr); }

    // Asks the object for another interface; empty when it has none.
    template <class U>
    Ref<U> query() const {
        Ref<U> r;
        if (p_) p_->queryInterface(U::iid, r.out());
        return r;
    }

private:
    T* p_ = nullptr;
};

struct ClassFactory : Unknown {
    static constexpr Guid iid = guid("{00000001-0000-0000-C000-000000000046}");
    // outer must be nullptr (no aggregation).
    virtual Result createInstance(Unknown* outer, const Guid& which, void** out) = 0;
    // Keeps the server loaded while locked (counts).
    virtual Result lockServer(bool lock) = 0;

protected:
    ~ClassFactory() = default;
};

// ---- the variant of late-bound calls ---------------------------------------

enum class VarType : std::uint16_t { Empty = 0, I4 = 3, R8 = 5, String = 8, Bool = 11 };

// Empty, a 32-bit integer, a double, a UTF-8 text or a boolean. Conversions
// follow what a scripting caller expects: numbers from texts, "true"/"false",
// any number to a boolean; nullopt when the value cannot be had.
class Variant {
public:
    Variant() = default;
    Variant(bool v) : v_(v) {}
    Variant(std::int32_t v) : v_(v) {}
    Variant(double v) : v_(v) {}
    Variant(std::string v) : v_(std::move(v)) {}
    Variant(const char* v) : v_(std::string(v)) {}

    VarType type() const;
    bool isEmpty() const { return std::holds_alternative<std::monostate>(v_); }

    std::optional<std::int32_t> toInt() const;
    std::optional<double> toDouble() const;
    std::optional<bool> toBool() const;
    std::string toString() const;

    friend bool operator==(const Variant&, const Variant&) = default;

private:
    std::variant<std::monostate, bool, std::int32_t, double, std::string> v_;
};

using DispId = std::int32_t;

enum class Invoke : std::uint16_t { Method = 1, PropertyGet = 2, PropertyPut = 4 };

struct Dispatch : Unknown {
    static constexpr Guid iid = guid("{00020400-0000-0000-C000-000000000046}");
    // The id of a member by name (letters' case ignored).
    virtual Result idOfName(std::string_view name, DispId* id) = 0;
    // Calls a method, reads or writes a property. args are in the caller's
    // order (first argument first); a put takes the new value as its one
    // argument. result may be nullptr.
    virtual Result invoke(DispId id, Invoke kind, std::span<const Variant> args, Variant* result) = 0;

protected:
    ~Dispatch() = default;
};

// A table of a dispatch interface's members, which answers idOfName and
// invoke for the object that owns it.
class DispatchTable {
public:
    using Getter = std::function<Variant()>;
    // Returns Ok, or a failure for a value it refuses (TypeMismatch, InvalidArg).
    using Setter = std::function<Result(const Variant&)>;
    using Method = std::function<Result(std::span<const Variant>, Variant*)>;

    // A property; read-only without a setter.
    void property(std::string name, DispId id, Getter get, Setter put = {});
    // A method with a fixed argument count.
    void method(std::string name, DispId id, std::size_t argCount, Method call);

    Result idOfName(std::string_view name, DispId* id) const;
    Result invoke(DispId id, Invoke kind, std::span<const Variant> args, Variant* result) const;

    struct Member {
        std::string name;
        DispId id = 0;
        Getter get;
        Setter put;
        Method call;
        std::size_t argCount = 0;
    };
    const std::vector<Member>& members() const { return members_; }

private:
    const Member* find(DispId id) const;
    std::vector<Member> members_;
};

// ---- connection points ------------------------------------------------------

struct ConnectionPoint : Unknown {
    static constexpr Guid iid = guid("{B196B286-BAB4-101A-B69C-00AA00341D07}");
    virtual Result connectionInterface(Guid* which) = 0;
    // The sink must answer the event interface (or Dispatch); *cookie names
    // the connection for unadvise.
    virtual Result advise(Unknown* sink, std::uint32_t* cookie) = 0;
    virtual Result unadvise(std::uint32_t cookie) = 0;

protected:
    ~ConnectionPoint() = default;
};

struct ConnectionPointContainer : Unknown {
    static constexpr Guid iid = guid("{B196B284-BAB4-101A-B69C-00AA00341D07}");
    virtual Result findConnectionPoint(const Guid& which, ConnectionPoint** out) = 0;

protected:
    ~ConnectionPointContainer() = default;
};

// ---- scripting safety ---------------------------------------------------------

namespace safety {
constexpr std::uint32_t UntrustedCaller = 1;
constexpr std::uint32_t UntrustedData = 2;
}  // namespace safety

struct ObjectSafety : Unknown {
    static constexpr Guid iid = guid("{CB5BDC81-93C1-11CF-8F20-00805F2CD064}");
    virtual Result getInterfaceSafetyOptions(const Guid& which, std::uint32_t* supported,
                                             std::uint32_t* enabled) = 0;
    virtual Result setInterfaceSafetyOptions(const Guid& which, std::uint32_t mask,
                                             std::uint32_t enabled) = 0;

protected:
    ~ObjectSafety() = default;
};

// ---- building blocks for servers ------------------------------------------------

// The live objects and locks of one server library, which decide whether
// the library may be unloaded.
class ServerCounts {
public:
    void objectCreated() { objects_.fetch_add(1); }
    void objectDestroyed() { objects_.fetch_sub(1); }
    void lock(bool on) { on ? locks_.fetch_add(1) : locks_.fetch_sub(1); }
    long objects() const { return objects_.load(); }
    bool canUnload() const { return objects_.load() == 0 && locks_.load() == 0; }

private:
    std::atomic<long> objects_{0};
    std::atomic<long> locks_{0};
};

// The reference count of an object; counts the object in its server while
// it lives.
class RefCount {
public:
    explicit RefCount(ServerCounts* server) : server_(server) { if (server_) server_->objectCreated(); }
    ~RefCount() { if (server_) server_->objectDestroyed(); }
    RefCount(const RefCount&) = delete;
    RefCount& operator=(const RefCount&) = delete;
    std::uint32_t add() { return count_.fetch_add(1) + 1; }
    // The count left; 0 means the caller deletes the object.
    std::uint32_t drop() { return count_.fetch_sub(1) - 1; }

private:
    std::atomic<std::uint32_t> count_{1};
    ServerCounts* server_;
};

// A class factory that makes objects by a function. The function returns a
// fresh object holding one reference, or nullptr. References to the factory
// itself do not keep the server loaded; lockServer does.
class FunctionClassFactory final : public ClassFactory {
public:
    using Create = std::function<Unknown*()>;
    // Returns the factory with one reference.
    static FunctionClassFactory* make(ServerCounts* server, Create create);

    Result queryInterface(const Guid& which, void** out) override;
    std::uint32_t addRef() override { return refs_.add(); }
    std::uint32_t release() override;
    Result createInstance(Unknown* outer, const Guid& which, void** out) override;
    Result lockServer(bool lock) override;

private:
    FunctionClassFactory(ServerCounts* server, Create create)
        : refs_(nullptr), server_(server), create_(std::move(create)) {}
    ~FunctionClassFactory() = default;
    RefCount refs_;
    ServerCounts* server_;
    Create create_;
};

// The connection point of one event interface: keeps the sinks' dispatch
// interfaces and fires events to each. Owned by (and counted with) the
// object that sources the events: its references go to the owner.
class EventSource final : public ConnectionPoint {
public:
    EventSource(Unknown* owner, const Guid& eventIid) : owner_(owner), eventIid_(eventIid) {}
    ~EventSource();

    Result queryInterface(const Guid& which, void** out) override;
    std::uint32_t addRef() override { return owner_->addRef(); }
    std::uint32_t release() override { return owner_->release(); }
    Result connectionInterface(Guid* which) override;
    Result advise(Unknown* sink, std::uint32_t* cookie) override;
    Result unadvise(std::uint32_t cookie) override;

    const Guid& eventIid() const { return eventIid_; }
    bool connected() const;
    // Calls the event on every sink (a copy of the list, so that a sink may
    // unadvise from inside the call).
    void fire(DispId id, std::span<const Variant> args = {});
    // Drops every sink (the owner's tear-down).
    void clear();

private:
    Unknown* owner_;
    Guid eventIid_;
    mutable std::mutex mutex_;
    std::uint32_t nextCookie_ = 1;
    std::map<std::uint32_t, Ref<Dispatch>> sinks_;
};

// The safety options of an object for scripting hosts: for the interfaces
// the object answers, both options are supported and the host's choice is
// kept (masked by what it asks to change); other interfaces fail.
class SafetyOptions {
public:
    // implements(which): whether the owning object answers that interface.
    explicit SafetyOptions(std::function<bool(const Guid&)> implements) : implements_(std::move(implements)) {}
    Result get(const Guid& which, std::uint32_t* supported, std::uint32_t* enabled) const;
    Result set(const Guid& which, std::uint32_t mask, std::uint32_t enabled);

private:
    std::function<bool(const Guid&)> implements_;
    std::atomic<std::uint32_t> enabled_{0};
};

// ---- in-place activation ------------------------------------------------------

// A rectangle in the parent's pixels.
struct InPlaceRect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const InPlaceRect&, const InPlaceRect&) = default;
};

// A control that shows itself inside a window of its host. The parent is
// the host toolkit's widget (a QWidget* for Qt hosts: host and control share
// one toolkit in one process); every call comes from the host's
// user-interface thread.
struct InPlaceObject : Unknown {
    static constexpr Guid iid = guid("{00000113-0000-0000-C000-000000000046}");
    // Shows the control as a child of parent at bounds. Ok; Pointer for no
    // parent; Unexpected when it is active in another parent already or has
    // no window to show (another instance owns the process's form).
    virtual Result inPlaceActivate(void* parent, const InPlaceRect& bounds) = 0;
    // Moves and sizes the control inside its parent; Unexpected when not active.
    virtual Result setObjectRects(const InPlaceRect& bounds) = 0;
    // Hides the control and takes it out of its parent; False when it was
    // not active. It may be activated again.
    virtual Result inPlaceDeactivate() = 0;
    // The control's own size in pixels.
    virtual Result getExtent(std::int32_t* width, std::int32_t* height) = 0;

protected:
    ~InPlaceObject() = default;
};

// ---- type library description ---------------------------------------------------

// What a control's type library says of it, held in the control as constant
// tables: its interfaces with their members' names and ids, its events, its
// enumerations and its class. Hosts read it through TypeInfoProvider.
enum class MemberKind : std::uint8_t { Property, ReadOnlyProperty, Method };

struct TypeMember {
    std::string_view name;
    DispId id = 0;
    MemberKind kind = MemberKind::Property;
    std::string_view type;                      // "bool", "int", "string", an enumeration's name, "void"
    std::span<const std::string_view> args{};   // argument names of methods and events
};

struct TypeInterface {
    std::string_view name;
    Guid iid;
    std::string_view help;
    bool dual = false;  // dispatch and direct calls; else dispatch only
    std::span<const TypeMember> members;
};

struct TypeEnum {
    std::string_view name;
    std::span<const std::string_view> values;  // values 0, 1, ... in order
};

struct TypeClass {
    std::string_view name;
    Guid clsid;
    std::string_view help;
    const TypeInterface* defaultInterface = nullptr;
    const TypeInterface* eventInterface = nullptr;
};

struct TypeLibrary {
    std::string_view name;
    Guid id;
    std::uint16_t major = 1, minor = 0;
    std::uint32_t locale = 0;
    std::string_view help;
    std::span<const TypeInterface* const> interfaces;
    std::span<const TypeEnum> enums;
    std::span<const TypeClass> classes;

    const TypeInterface* findInterface(const Guid& iid) const {
        for (const auto* i : interfaces)
            if (i->iid == iid) return i;
        return nullptr;
    }
};

// The description as text, one declaration per line, in the form of an
// interface definition (for hosts that list what a control offers).
std::string describe(const TypeLibrary& library);

struct TypeInfoProvider : Unknown {
    static constexpr Guid iid = guid("{B196B283-BAB4-101A-B69C-00AA00341D07}");
    // The library describing the object's class; lives as long as the
    // control's shared library is loaded.
    virtual const TypeLibrary* typeLibrary() = 0;

protected:
    ~TypeInfoProvider() = default;
};

}  // namespace platform::com
