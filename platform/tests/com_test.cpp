/*
 * Tests the component-object layer: GUID parsing and formatting, result codes, Variant
 * conversions, reference counting tied to server-wide counts, class factories, dispatch by name
 * and id, connection-point events and safety options. Gadget is the object under test. It serves
 * Dispatch, ConnectionPointContainer and ObjectSafety on one reference count registered with a
 * ServerCounts. It forwards dispatch calls to a DispatchTable, offers one EventSource, and answers
 * safety queries through a callback that probes its own queryInterface. Sink records the events it
 * receives and counts references without deleting itself. Mute offers only Unknown, so event
 * connections to it are refused.
 */
#include "platform/com.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace platform::com;

namespace {

// kEventsIid names the only connection point Gadget offers, and is also an id Sink may answer to.
// kOwnIid is an extra id that Gadget serves with its Dispatch face.
constexpr Guid kEventsIid = guid("{11111111-2222-3333-4444-555555555555}");
constexpr Guid kOwnIid = guid("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");

// A small control: one read-write property, one read-only property, one
// method, an event source and the safety answer.
class Gadget final : public Dispatch, public ConnectionPointContainer, public ObjectSafety {
public:
    // Members are built in declaration order, so refs_ exists before events_, which gets the
    // Dispatch face as its owner. table_ is filled in the body, after all members exist.
    explicit Gadget(ServerCounts* server) : refs_(server), events_(static_cast<Dispatch*>(this), kEventsIid) {
        // Width's setter converts with toInt, so a string such as "300" is accepted. Input that
        // does not convert returns TypeMismatch before width_ is touched.
        table_.property("Width", 7, [this] { return Variant(width_); }, [this](const Variant& v) {
            auto n = v.toInt();
            if (!n) return result::TypeMismatch;
            width_ = *n;
            return result::Ok;
        });
        // Active has a getter only; the dispatch test shows a put on it refused as MemberNotFound.
        table_.property("Active", 9, [] { return Variant(true); });
        // Twice is declared with one parameter. The table refuses calls with the wrong count, so
        // a[0] exists here; 21 gives 42.
        table_.method("Twice", 20, 1, [](std::span<const Variant> a, Variant* r) {
            auto n = a[0].toInt();
            if (!n) return result::TypeMismatch;
            *r = Variant(*n * 2);
            return result::Ok;
        });
        // Boom throws a plain int; the dispatch test expects the table to report this as
        // result::Exception rather than let it escape.
        table_.method("Boom", 21, 0, [](std::span<const Variant>, Variant*) -> Result { throw 1; });
    }

    // Unknown, Dispatch and kOwnIid all map to the Dispatch base, so every path back to Unknown
    // yields one pointer. Each success adds a reference that the caller must release; a failure
    // sets *out to null and adds none.
    Result queryInterface(const Guid& which, void** out) override {
        if (!out) return result::Pointer;
        if (which == Unknown::iid || which == Dispatch::iid || which == kOwnIid) *out = static_cast<Dispatch*>(this);
        else if (which == ConnectionPointContainer::iid) *out = static_cast<ConnectionPointContainer*>(this);
        else if (which == ObjectSafety::iid) *out = static_cast<ObjectSafety*>(this);
        else {
            *out = nullptr;
            return result::NoInterface;
        }
        addRef();
        return result::Ok;
    }
    std::uint32_t addRef() override { return refs_.add(); }
    std::uint32_t release() override {
        // The count is kept in a local before a possible delete, so the return touches no freed
        // member.
        auto left = refs_.drop();
        if (left == 0) delete this;
        return left;
    }
    Result idOfName(std::string_view name, DispId* id) override { return table_.idOfName(name, id); }
    Result invoke(DispId id, Invoke kind, std::span<const Variant> args, Variant* r) override {
        return table_.invoke(id, kind, args, r);
    }
    Result findConnectionPoint(const Guid& which, ConnectionPoint** out) override {
        if (!out) return result::Pointer;
        *out = nullptr;
        // Any id other than the events id has no connection point, and *out stays null; on success
        // a reference is added on the returned source.
        if (!(which == kEventsIid)) return result::NoConnection;
        *out = &events_;
        events_.addRef();
        return result::Ok;
    }
    Result getInterfaceSafetyOptions(const Guid& which, std::uint32_t* s, std::uint32_t* e) override {
        return safety_.get(which, s, e);
    }
    Result setInterfaceSafetyOptions(const Guid& which, std::uint32_t m, std::uint32_t e) override {
        return safety_.set(which, m, e);
    }
    EventSource& events() { return events_; }

private:
    // The destructor is private, so a Gadget can end only through release. Clearing the source
    // drops its sinks, which the events test sees as a sink's refs falling back to 0.
    ~Gadget() { events_.clear(); }
    // The temporary Ref takes the reference a successful query adds and gives it back on scope
    // exit, so probing leaves the count unchanged.
    bool answers(const Guid& which) {
        Ref<Unknown> u;
        return succeeded(queryInterface(which, u.out()));
    }
    // Per the tests, server.objects() counts live Gadgets through this member, and canUnload
    // depends on it.
    RefCount refs_;
    EventSource events_;
    DispatchTable table_;
    // Declared after refs_ and table_; the callback captures this, so it asks the same object
    // whose options it keeps.
    SafetyOptions safety_{[this](const Guid& which) { return answers(which); }};
    std::int32_t width_ = 0;
};

// An event sink that records what it is told.
class Sink final : public Dispatch {
public:
    Result queryInterface(const Guid& which, void** out) override {
        // The events id is answered only while answerEvents is set. Otherwise the source must
        // connect through the plain Dispatch interface.
        if (which == Unknown::iid || which == Dispatch::iid || (answerEvents && which == kEventsIid)) {
            *out = static_cast<Dispatch*>(this);
            addRef();
            return result::Ok;
        }
        *out = nullptr;
        return result::NoInterface;
    }
    std::uint32_t addRef() override { return ++refs; }
    // Never deletes: Sink lives on the test's stack, and refs only shows how many references the
    // event source holds.
    std::uint32_t release() override { return --refs; }
    Result idOfName(std::string_view, DispId*) override { return result::NotImplemented; }
    // Events must arrive as method calls; the arguments are copied because the span outlives
    // neither the call nor the fire.
    Result invoke(DispId id, Invoke kind, std::span<const Variant> args, Variant*) override {
        EXPECT_EQ(kind, Invoke::Method);
        calls.emplace_back(id, std::vector<Variant>(args.begin(), args.end()));
        return result::Ok;
    }
    bool answerEvents = true;
    int refs = 0;
    std::vector<std::pair<DispId, std::vector<Variant>>> calls;
};

// Nothing but Unknown: cannot take events.
class Mute final : public Unknown {
public:
    Result queryInterface(const Guid& which, void** out) override {
        if (which == Unknown::iid) {
            *out = this;
            return result::Ok;
        }
        *out = nullptr;
        return result::NoInterface;
    }
    // Fixed counts, since Mute is a stack object whose lifetime the test owns.
    std::uint32_t addRef() override { return 1; }
    std::uint32_t release() override { return 1; }
};

}  // namespace

TEST(ComGuid, ParsesAndFormatsRoundTrip) {
    // Parsing accepts the braced form in either case; toString always writes uppercase hex inside
    // braces, and the unbraced text gives an equal value.
    const auto g = Guid::parse("{0ade4e65-0dad-47dd-a2b6-bca9c084eba3}");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->data1, 0x0ADE4E65u);
    EXPECT_EQ(g->data2, 0x0DADu);
    EXPECT_EQ(g->data3, 0x47DDu);
    EXPECT_EQ(g->data4[0], 0xA2);
    EXPECT_EQ(g->data4[7], 0xA3);
    EXPECT_EQ(g->toString(), "{0ADE4E65-0DAD-47DD-A2B6-BCA9C084EBA3}");
    EXPECT_EQ(Guid::parse("0ADE4E65-0DAD-47DD-A2B6-BCA9C084EBA3"), g);
    EXPECT_FALSE(*g == Unknown::iid);
    EXPECT_EQ(Dispatch::iid.toString(), "{00020400-0000-0000-C000-000000000046}");
}

TEST(ComGuid, RefusesMalformedTexts) {
    // The refused texts are, in order: empty, empty braces, a final group one digit short, a
    // missing closing brace, a missing hyphen, a non-hex letter and square brackets.
    for (const char* bad : {"", "{}", "{0ADE4E65-0DAD-47DD-A2B6-BCA9C084EBA}",
                            "{0ADE4E65-0DAD-47DD-A2B6-BCA9C084EBA3", "{0ADE4E65-0DAD-47DD-A2B6BBCA9C084EBA3}",
                            "{0ADE4E65-0DAD-47DD-A2B6-BCA9C084EBG3}", "[0ADE4E65-0DAD-47DD-A2B6-BCA9C084EBA3]"})
        EXPECT_FALSE(Guid::parse(bad)) << bad;
}

TEST(ComResult, SignDecidesAndTextsNameCodes) {
    // Success is decided by the code's sign, so False counts as success while NoInterface, with
    // its high bit set, is a failure. describe names known codes and falls back to hex for others.
    EXPECT_TRUE(succeeded(result::Ok));
    EXPECT_TRUE(succeeded(result::False));
    EXPECT_TRUE(failed(result::NoInterface));
    EXPECT_EQ(static_cast<std::uint32_t>(result::NoInterface), 0x80004002u);
    EXPECT_EQ(describe(result::NoInterface), "no such interface");
    EXPECT_EQ(describe(static_cast<Result>(0x80001234u)), "0x80001234");
}

TEST(ComVariant, ConvertsAsAScriptingCallerExpects) {
    struct Case {
        Variant v;
        std::optional<std::int32_t> i;
        std::optional<bool> b;
        std::string s;
    };
    // Doubles round half to even, so 2.5 gives 2 and 3.5 gives 4. Integer parsing skips
    // surrounding spaces, while "TRUE" converts to a bool but not to an int. true converts to -1.
    // 1e12 is outside the 32-bit range, so it has no int, and Empty converts to nothing.
    const Case cases[] = {
        {Variant(42), 42, true, "42"},
        {Variant(0), 0, false, "0"},
        {Variant(2.5), 2, true, "2.5"},  // rounds half to even
        {Variant(3.5), 4, true, "3.5"},
        {Variant(" 17 "), 17, true, " 17 "},
        {Variant("abc"), std::nullopt, std::nullopt, "abc"},
        {Variant("TRUE"), std::nullopt, true, "TRUE"},
        {Variant(true), -1, true, "True"},
        {Variant(false), 0, false, "False"},
        {Variant(1e12), std::nullopt, true, "1000000000000"},
        {Variant(), std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(c.v.toInt(), c.i);
        EXPECT_EQ(c.v.toBool(), c.b);
        EXPECT_EQ(c.v.toString(), c.s);
    }
    EXPECT_EQ(Variant(5).type(), VarType::I4);
    EXPECT_EQ(Variant("x").type(), VarType::String);
    EXPECT_EQ(Variant().type(), VarType::Empty);
}

TEST(ComObject, QueriesCountReferencesAndTheServerCountsObjects) {
    ServerCounts server;
    auto* raw = new Gadget(&server);
    EXPECT_EQ(server.objects(), 1);
    {
        // adopt takes over the reference that new gave without adding one, while each query adds
        // its own. At the end of the block all of them are released and the Gadget is deleted.
        auto gadget = Ref<Dispatch>::adopt(raw);
        auto cpc = gadget.query<ConnectionPointContainer>();
        ASSERT_TRUE(cpc);
        auto safety = cpc.query<ObjectSafety>();
        ASSERT_TRUE(safety);
        // Identity: every path back to Unknown gives one pointer.
        EXPECT_EQ(gadget.query<Unknown>().get(), safety.query<Unknown>().get());
        // Starting from a non-null value shows that a failed query writes null over it.
        void* none = reinterpret_cast<void*>(1);
        EXPECT_EQ(gadget->queryInterface(ClassFactory::iid, &none), result::NoInterface);
        EXPECT_EQ(none, nullptr);
        EXPECT_FALSE(server.canUnload());
    }
    EXPECT_EQ(server.objects(), 0);
    EXPECT_TRUE(server.canUnload());
}

TEST(ComObject, ReferencesFromManyThreadsBalance) {
    ServerCounts server;
    auto gadget = Ref<Dispatch>::adopt(new Gadget(&server));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each copy adds a reference and drops it on scope exit; 4 threads times 10000 copies
            // must leave the count back at 1.
            for (int i = 0; i < 10000; ++i) Ref<Dispatch> copy = gadget;
        });
    for (auto& t : threads) t.join();
    // From the balanced count of 1, addRef gives 2 and release brings it back to 1.
    EXPECT_EQ(gadget->addRef(), 2u);
    EXPECT_EQ(gadget->release(), 1u);
    gadget.reset();
    EXPECT_TRUE(server.canUnload());
}

TEST(ComClassFactory, CreatesByInterfaceAndRefusesAggregation) {
    ServerCounts server;
    // The factory itself is not counted among the server's objects; only the Gadgets it makes are.
    auto factory = Ref<ClassFactory>::adopt(FunctionClassFactory::make(&server, [&] { return static_cast<Dispatch*>(new Gadget(&server)); }));
    EXPECT_EQ(server.objects(), 0);  // the factory alone does not hold the server

    Ref<Dispatch> d;
    EXPECT_EQ(factory->createInstance(nullptr, Dispatch::iid, d.out()), result::Ok);
    ASSERT_TRUE(d);
    EXPECT_EQ(server.objects(), 1);

    Ref<Unknown> none;
    // The Gadget made for an interface it lacks is released again, so objects() stays at 1.
    EXPECT_EQ(factory->createInstance(nullptr, ClassFactory::iid, none.out()), result::NoInterface);
    EXPECT_FALSE(none);
    EXPECT_EQ(server.objects(), 1);  // the refused object did not stay alive
    Mute outer;
    // A non-null outer object asks for aggregation, which this factory refuses.
    EXPECT_EQ(factory->createInstance(&outer, Dispatch::iid, none.out()), result::NoAggregation);

    // The lock keeps canUnload false even after every object and the factory are gone, until
    // server.lock(false) ends it.
    factory->lockServer(true);
    d.reset();
    factory.reset();
    EXPECT_EQ(server.objects(), 0);
    EXPECT_FALSE(server.canUnload());  // still locked
    server.lock(false);
    EXPECT_TRUE(server.canUnload());
}

TEST(ComDispatch, PropertiesAndMethodsByNameAndId) {
    ServerCounts server;
    auto d = Ref<Dispatch>::adopt(new Gadget(&server));
    DispId id = 0;
    // Names are matched without regard to case; an unknown name returns UnknownName and sets the
    // id to -1.
    ASSERT_EQ(d->idOfName("wIdTh", &id), result::Ok);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(d->idOfName("Height", &id), result::UnknownName);
    EXPECT_EQ(id, -1);

    const Variant v300[] = {Variant("300")};
    // The string "300" goes through the Width setter's toInt, and the read below returns the
    // integer 300.
    EXPECT_EQ(d->invoke(7, Invoke::PropertyPut, v300, nullptr), result::Ok);
    Variant out;
    EXPECT_EQ(d->invoke(7, Invoke::PropertyGet, {}, &out), result::Ok);
    EXPECT_EQ(out, Variant(300));

    struct Case {
        DispId id;
        Invoke kind;
        std::vector<Variant> args;
        Result expected;
    };
    // The refusals are, in order: a value that is not a number, a put without a value, a put on a
    // property without a setter, an unknown id, a method given no argument, a method read as a
    // property, and a throwing method.
    const Case cases[] = {
        {7, Invoke::PropertyPut, {Variant("wide")}, result::TypeMismatch},
        {7, Invoke::PropertyPut, {}, result::BadParamCount},
        {9, Invoke::PropertyPut, {Variant(false)}, result::MemberNotFound},  // read only
        {99, Invoke::PropertyGet, {}, result::MemberNotFound},
        {20, Invoke::Method, {}, result::BadParamCount},
        {20, Invoke::PropertyGet, {}, result::MemberNotFound},
        {21, Invoke::Method, {}, result::Exception},
    };
    for (const auto& c : cases) EXPECT_EQ(d->invoke(c.id, c.kind, c.args, &out), c.expected) << c.id;
    EXPECT_EQ(d->invoke(7, Invoke::PropertyGet, {}, &out), result::Ok);
    EXPECT_EQ(out, Variant(300));  // refused puts changed nothing

    const Variant v21[] = {Variant(21)};
    EXPECT_EQ(d->invoke(20, Invoke::Method, v21, &out), result::Ok);
    EXPECT_EQ(out, Variant(42));
    // The asymmetry is deliberate in the table: a property may be invoked as a method and returns
    // its value, but a method cannot be read as a property.
    EXPECT_EQ(d->invoke(9, Invoke::Method, {}, &out), result::Ok);  // a property read as a call
    EXPECT_EQ(out, Variant(true));
}

TEST(ComEvents, SinksGetEventsUntilTheyUnadvise) {
    ServerCounts server;
    auto* gadget = new Gadget(&server);
    auto cpc = Ref<ConnectionPointContainer>::adopt(gadget);
    Ref<ConnectionPoint> cp;
    ASSERT_EQ(cpc->findConnectionPoint(kEventsIid, reinterpret_cast<ConnectionPoint**>(cp.out())), result::Ok);
    Guid which;
    cp->connectionInterface(&which);
    EXPECT_EQ(which, kEventsIid);
    Ref<ConnectionPoint> other;
    EXPECT_EQ(cpc->findConnectionPoint(kOwnIid, reinterpret_cast<ConnectionPoint**>(other.out())),
              result::NoConnection);

    Sink a, b;
    // Sink b refuses the events id, so advising it works only through its Dispatch interface. Mute
    // below offers neither, so it is refused and its cookie is set to 0.
    b.answerEvents = false;  // connects through its plain dispatch interface
    std::uint32_t ca = 0, cb = 0;
    ASSERT_EQ(cp->advise(&a, &ca), result::Ok);
    ASSERT_EQ(cp->advise(&b, &cb), result::Ok);
    EXPECT_NE(ca, cb);
    // The source keeps one reference on each connected sink for as long as it is connected.
    EXPECT_EQ(a.refs, 1);  // the source holds the sink

    Mute mute;
    std::uint32_t cm = 99;
    EXPECT_EQ(cp->advise(&mute, &cm), result::CannotConnect);
    EXPECT_EQ(cm, 0u);

    const Variant key[] = {Variant(13)};
    // Both sinks receive event 11 with its single argument 13.
    gadget->events().fire(11, key);
    EXPECT_EQ(cp->unadvise(cb), result::Ok);
    // A cookie is valid once; unadvising it again finds no connection.
    EXPECT_EQ(cp->unadvise(cb), result::NoConnection);
    // Only sink a is still connected, so event 6 reaches it alone, with no arguments.
    gadget->events().fire(6);

    ASSERT_EQ(a.calls.size(), 2u);
    EXPECT_EQ(a.calls[0].first, 11);
    EXPECT_EQ(a.calls[0].second, std::vector<Variant>{Variant(13)});
    EXPECT_EQ(a.calls[1].first, 6);
    EXPECT_TRUE(a.calls[1].second.empty());
    ASSERT_EQ(b.calls.size(), 1u);
    // Unadvising gave back the reference the source held on b.
    EXPECT_EQ(b.refs, 0);

    cp.reset();
    // Releasing the last reference deletes the Gadget. Its destructor clears the source, which
    // releases a, and the server is then free to unload.
    cpc.reset();  // the object goes and lets its sinks go
    EXPECT_EQ(a.refs, 0);
    EXPECT_TRUE(server.canUnload());
}

TEST(ComSafety, ImplementedInterfacesKeepTheHostsMaskedChoice) {
    ServerCounts server;
    auto safety = Ref<ObjectSafety>::adopt(new Gadget(&server));
    std::uint32_t supported = 0, enabled = 0;
    // Before any set, Dispatch reports 3 as supported and nothing enabled.
    ASSERT_EQ(safety->getInterfaceSafetyOptions(Dispatch::iid, &supported, &enabled), result::Ok);
    EXPECT_EQ(supported, 3u);
    EXPECT_EQ(enabled, 0u);

    struct Case {
        std::uint32_t mask, enabled, kept;
    };
    // Each set replaces the enabled bits with those enabled within the mask, ignoring what was
    // kept before. For example, after {3,3} kept 3, the set {1,3} keeps 1 rather than 3, and {3,0}
    // clears everything.
    for (const Case& c : {Case{3, 3, 3}, Case{1, 3, 1}, Case{2, 2, 2}, Case{3, 0, 0}}) {
        EXPECT_EQ(safety->setInterfaceSafetyOptions(kOwnIid, c.mask, c.enabled), result::Ok);
        safety->getInterfaceSafetyOptions(kOwnIid, &supported, &enabled);
        EXPECT_EQ(enabled, c.kept) << c.mask << " " << c.enabled;
    }
    // An id the object does not serve fails both ways, and the get also zeroes the supported
    // value.
    EXPECT_TRUE(failed(safety->getInterfaceSafetyOptions(ClassFactory::iid, &supported, &enabled)));
    EXPECT_EQ(supported, 0u);
    EXPECT_TRUE(failed(safety->setInterfaceSafetyOptions(ClassFactory::iid, 3, 3)));
}
