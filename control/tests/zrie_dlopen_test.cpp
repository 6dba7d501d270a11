// The control's library as a host meets it: loaded by dlopen, reached only
// through its four entry points and the interfaces they hand out. The
// identifiers are written out here, not taken from the library's headers.
#include "platform/com.h"
#include "platform/registry.h"

#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace platform::com;
using platform::registry::Registry;
using platform::registry::Root;

namespace {

// kClsid is the only class the library gives a factory for. kDispatchIid is what that factory
// creates, kEventsIid is the interface a sink must answer to, and kLibId names the type library
// that is registered.
constexpr Guid kClsid = guid("{B086A9E3-7D52-4600-888E-294337098AE3}");
constexpr Guid kDispatchIid = guid("{7CF43E4D-E1B7-40E9-B2D4-33414A17119D}");
constexpr Guid kEventsIid = guid("{688C99FB-3CCD-4FEF-A3D0-AB7FD08FA5FD}");
constexpr Guid kLibId = guid("{0ADE4E65-0DAD-47DD-A2B6-BCA9C084EBA3}");

using GetClassObject = Result (*)(const Guid*, const Guid*, void**);
using NoArgs = Result (*)();

// RTLD_NOW makes an unresolved import fail the load itself, and RTLD_LOCAL keeps the library's
// symbols from serving later loads. If the load fails, all four pointers stay null.
struct Library {
    void* handle = ::dlopen(DVR_ZRIE_LIB, RTLD_NOW | RTLD_LOCAL);
    GetClassObject getClassObject = nullptr;
    NoArgs canUnloadNow = nullptr, registerServer = nullptr, unregisterServer = nullptr;
    Library() {
        if (!handle) return;
        getClassObject = reinterpret_cast<GetClassObject>(::dlsym(handle, "DllGetClassObject"));
        canUnloadNow = reinterpret_cast<NoArgs>(::dlsym(handle, "DllCanUnloadNow"));
        registerServer = reinterpret_cast<NoArgs>(::dlsym(handle, "DllRegisterServer"));
        unregisterServer = reinterpret_cast<NoArgs>(::dlsym(handle, "DllUnregisterServer"));
    }
    // The Refs a test holds are locals of the test body. They are released before the fixture
    // member goes, and so before dlclose unloads their code.
    ~Library() {
        if (handle) ::dlclose(handle);
    }
    // Goes through the class factory the way a host would. It uses EXPECT rather than ASSERT
    // because a gtest ASSERT cannot return a value; a failure leaves a null Ref that the caller
    // asserts on.
    Ref<Dispatch> create() {
        Ref<ClassFactory> factory;
        EXPECT_EQ(getClassObject(&kClsid, &ClassFactory::iid, factory.out()), result::Ok);
        Ref<Dispatch> control;
        if (factory) {
            EXPECT_EQ(factory->createInstance(nullptr, kDispatchIid, control.out()), result::Ok);
        }
        return control;
    }
};

class ZrieLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets an empty in-memory registry, so register and unregister write nowhere
        // else. TearDown removes it again.
        platform::registry::install(Registry::inMemory());
        ASSERT_NE(lib.handle, nullptr) << ::dlerror();
        // All four entry points must resolve before any test calls through them.
        ASSERT_TRUE(lib.getClassObject && lib.canUnloadNow && lib.registerServer && lib.unregisterServer);
    }
    void TearDown() override { platform::registry::install(nullptr); }
    Library lib;
};

// Runs a shell command and returns its standard output one line at a time, without line endings.
// If popen fails, no lines are returned.
std::vector<std::string> run(const std::string& command) {
    std::vector<std::string> lines;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return lines;
    std::array<char, 512> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) {
        std::string line(buf.data());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        lines.push_back(line);
    }
    ::pclose(p);
    return lines;
}

// Sink of the control's events.
class Sink final : public Dispatch {
public:
    Result queryInterface(const Guid& which, void** out) override {
        if (which == Unknown::iid || which == Dispatch::iid || which == kEventsIid) {
            *out = static_cast<Dispatch*>(this);
            addRef();
            return result::Ok;
        }
        *out = nullptr;
        return result::NoInterface;
    }
    std::uint32_t addRef() override { return ++refs; }
    std::uint32_t release() override { return --refs; }
    Result idOfName(std::string_view, DispId*) override { return result::NotImplemented; }
    // Records each event's id in the order it arrives, whatever the arguments.
    Result invoke(DispId id, Invoke, std::span<const Variant>, Variant*) override {
        events.push_back(id);
        return result::Ok;
    }
    int refs = 0;
    std::vector<DispId> events;
};

}  // namespace

TEST(ZrieSymbols, ExportsExactlyTheFourEntryPointsAndImportsNoOtherPlaybackNames) {
    std::set<std::string> exported;
    for (const auto& line : run("nm -D --defined-only '" DVR_ZRIE_LIB "'")) {
        std::istringstream in(line);
        std::string addr, type, name;
        in >> addr >> type >> name;
        // T, W, D and B are the text, weak, data and bss symbol kinds in nm's output, so only
        // defined code or data names are compared.
        if (!name.empty() && (type == "T" || type == "W" || type == "D" || type == "B")) exported.insert(name);
    }
    EXPECT_EQ(exported, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                               "DllUnregisterServer"}));
    const auto imports = run("nm -D --undefined-only '" DVR_ZRIE_LIB "'");
    ASSERT_FALSE(imports.empty());
    for (const auto& line : imports) {
        // nm prints the symbol name as the last space-separated field of an undefined symbol's
        // line.
        const std::string name = line.substr(line.find_last_of(' ') + 1);
        // rfind with position 0 is a prefix test. Any import starting with either prefix must
        // start with ZR_PLAY_; other imports are not checked.
        if (name.rfind("R26_", 0) == 0 || name.rfind("ZR_", 0) == 0) {
            EXPECT_EQ(name.rfind("ZR_PLAY_", 0), 0u) << name;
        }
    }
}

TEST_F(ZrieLibrary, ClassObjectOnlyForItsClass) {
    Ref<Unknown> out;
    // A class other than kClsid gives ClassNotAvailable and leaves out null. The right class asked
    // for a non-factory interface gives NoInterface, and a null class gives Pointer.
    EXPECT_EQ(lib.getClassObject(&kDispatchIid, &ClassFactory::iid, out.out()), result::ClassNotAvailable);
    EXPECT_FALSE(out);
    EXPECT_EQ(lib.getClassObject(&kClsid, &kDispatchIid, out.out()), result::NoInterface);
    EXPECT_EQ(lib.getClassObject(nullptr, &ClassFactory::iid, out.out()), result::Pointer);
    EXPECT_EQ(lib.getClassObject(&kClsid, &Unknown::iid, out.out()), result::Ok);
    EXPECT_TRUE(out);
}

TEST_F(ZrieLibrary, QueriesAnswerTheControlsInterfaces) {
    auto control = lib.create();
    ASSERT_TRUE(control);
    for (const Guid& iid : {Unknown::iid, Dispatch::iid, kDispatchIid, ConnectionPointContainer::iid,
                            ObjectSafety::iid}) {
        Ref<Unknown> u;
        EXPECT_EQ(control->queryInterface(iid, u.out()), result::Ok) << iid.toString();
    }
    Ref<Unknown> none;
    // The control calls out on the events interface but does not answer to it, and it does not
    // answer as a factory either.
    EXPECT_EQ(control->queryInterface(kEventsIid, none.out()), result::NoInterface);
    EXPECT_EQ(control->queryInterface(ClassFactory::iid, none.out()), result::NoInterface);
}

TEST_F(ZrieLibrary, TheTwentyOnePropertiesByNameAndId) {
    auto control = lib.create();
    ASSERT_TRUE(control);
    struct Prop {
        const char* name;
        DispId id;
        bool readOnly;
        Variant put;  // a value to write (empty for read-only ones)
    };
    const Prop props[] = {
        {"Visible", 1, false, Variant(false)},         {"AutoScroll", 2, false, Variant(true)},
        {"AutoSize", 3, false, Variant(true)},         {"AxBorderStyle", 4, false, Variant(3)},
        {"Caption", -518, false, Variant("远程")},      {"Color", -501, false, Variant(0x00FF00)},
        {"Font", -512, false, Variant("Noto Sans CJK SC")}, {"KeyPreview", 5, false, Variant(true)},
        {"PixelsPerInch", 6, false, Variant(120)},     {"PrintScale", 7, false, Variant(2)},
        {"Scaled", 8, false, Variant(false)},          {"Active", 9, true, {}},
        {"DropTarget", 10, false, Variant(true)},      {"HelpFile", 11, false, Variant("help.chm")},
        {"DoubleBuffered", 12, false, Variant(true)},  {"AlignDisabled", 13, true, {}},
        {"VisibleDockClientCount", 14, true, {}},      {"Enabled", -514, false, Variant(false)},
        {"Cursor", 15, false, Variant(-11)},           {"HelpType", 16, false, Variant(0)},
        {"HelpKeyword", 17, false, Variant("grid")},
    };
    ASSERT_EQ(std::size(props), 21u);
    for (const auto& p : props) {
        SCOPED_TRACE(p.name);
        // Each property must read back a non-empty value. A read-only one refuses a write of that
        // same value with MemberNotFound; a writable one must read back, as text, what was
        // written.
        DispId id = 0;
        ASSERT_EQ(control->idOfName(p.name, &id), result::Ok);
        EXPECT_EQ(id, p.id);
        Variant before;
        ASSERT_EQ(control->invoke(id, Invoke::PropertyGet, {}, &before), result::Ok);
        EXPECT_FALSE(before.isEmpty());
        if (p.readOnly) {
            const Variant any[] = {before};
            EXPECT_EQ(control->invoke(id, Invoke::PropertyPut, any, nullptr), result::MemberNotFound);
            continue;
        }
        const Variant v[] = {p.put};
        ASSERT_EQ(control->invoke(id, Invoke::PropertyPut, v, nullptr), result::Ok);
        Variant after;
        control->invoke(id, Invoke::PropertyGet, {}, &after);
        EXPECT_EQ(after.toString(), p.put.toString());
    }
    DispId id = 0;
    EXPECT_EQ(control->idOfName("ServerHost", &id), result::UnknownName);  // nothing of its own
    // Enumerations refuse values outside their range and keep the old one.
    const Variant five[] = {Variant(5)};
    // Ids 4 and 16 are AxBorderStyle and HelpType, and 5 is outside both enumerations.
    // AxBorderStyle still reads 3, the value the loop wrote.
    EXPECT_EQ(control->invoke(4, Invoke::PropertyPut, five, nullptr), result::InvalidArg);
    EXPECT_EQ(control->invoke(16, Invoke::PropertyPut, five, nullptr), result::InvalidArg);
    Variant v;
    control->invoke(4, Invoke::PropertyGet, {}, &v);
    EXPECT_EQ(v, Variant(3));
    const Variant word[] = {Variant("wide")};
    // Id 6 is PixelsPerInch; a text value for it is a type mismatch, not a conversion.
    EXPECT_EQ(control->invoke(6, Invoke::PropertyPut, word, nullptr), result::TypeMismatch);
}

TEST_F(ZrieLibrary, EventsReachAConnectedSinkAndTheSinkIsLetGo) {
    Sink sink;
    {
        auto control = lib.create();
        ASSERT_TRUE(control);
        auto cpc = control.query<ConnectionPointContainer>();
        ASSERT_TRUE(cpc);
        Ref<ConnectionPoint> cp;
        // The dispatch interface has no connection point; only kEventsIid gives one.
        EXPECT_EQ(cpc->findConnectionPoint(kDispatchIid, reinterpret_cast<ConnectionPoint**>(cp.out())),
                  result::NoConnection);
        ASSERT_EQ(cpc->findConnectionPoint(kEventsIid, reinterpret_cast<ConnectionPoint**>(cp.out())), result::Ok);
        std::uint32_t cookie = 0;
        ASSERT_EQ(cp->advise(&sink, &cookie), result::Ok);
        // advise holds exactly one reference to the sink.
        EXPECT_EQ(sink.refs, 1);
    }
    // The instance's end is told to the sink (OnDestroy, 6), which is then released.
    EXPECT_EQ(sink.events, std::vector<DispId>{6});
    // When the scope ends, the last Ref to the control goes, so the events and the release both
    // come from its end.
    EXPECT_EQ(sink.refs, 0);
}

TEST_F(ZrieLibrary, SafetyAnswerForImplementedInterfacesOnly) {
    auto control = lib.create();
    auto safety = control.query<ObjectSafety>();
    ASSERT_TRUE(safety);
    std::uint32_t supported = 0, enabled = 0;
    // Set through Dispatch::iid and read back through kDispatchIid with both bits supported and
    // enabled.
    ASSERT_EQ(safety->setInterfaceSafetyOptions(Dispatch::iid, 3, 3), result::Ok);
    ASSERT_EQ(safety->getInterfaceSafetyOptions(kDispatchIid, &supported, &enabled), result::Ok);
    EXPECT_EQ(supported, 3u);
    EXPECT_EQ(enabled, 3u);
    ASSERT_EQ(safety->setInterfaceSafetyOptions(Dispatch::iid, 1, 3), result::Ok);  // masked
    safety->getInterfaceSafetyOptions(Dispatch::iid, &supported, &enabled);
    // After the second call only bit 1 is reported enabled.
    EXPECT_EQ(enabled, 1u);
    // Interfaces the object does not implement fail both ways, whether asked or set.
    EXPECT_TRUE(failed(safety->getInterfaceSafetyOptions(kEventsIid, &supported, &enabled)));
    EXPECT_TRUE(failed(safety->setInterfaceSafetyOptions(ClassFactory::iid, 3, 3)));
}

TEST_F(ZrieLibrary, UnloadRefusedWhileAnObjectLivesOrTheServerIsLocked) {
    // Ok only while no object lives and the server is not locked. The factory Ref stays alive
    // through the later checks that return Ok, so a living factory alone does not block unloading.
    EXPECT_EQ(lib.canUnloadNow(), result::Ok);
    Ref<ClassFactory> factory;
    ASSERT_EQ(lib.getClassObject(&kClsid, &ClassFactory::iid, factory.out()), result::Ok);
    Ref<Dispatch> control;
    ASSERT_EQ(factory->createInstance(nullptr, kDispatchIid, control.out()), result::Ok);
    EXPECT_EQ(lib.canUnloadNow(), result::False);
    control.reset();
    EXPECT_EQ(lib.canUnloadNow(), result::Ok);
    factory->lockServer(true);
    EXPECT_EQ(lib.canUnloadNow(), result::False);
    factory->lockServer(false);
    EXPECT_EQ(lib.canUnloadNow(), result::Ok);
}

TEST_F(ZrieLibrary, RegisterWritesEveryKeyAndUnregisterRemovesThem) {
    auto reg = platform::registry::current();
    // A neighbouring class key written before registering must survive unregistering.
    reg->setString(Root::ClassesRoot, "CLSID\\{00000000-1111-2222-3333-444444444444}", "", "a neighbour");
    ASSERT_EQ(lib.registerServer(), result::Ok);
    const Root cr = Root::ClassesRoot;
    const std::string clsid = "CLSID\\{B086A9E3-7D52-4600-888E-294337098AE3}";
    const std::string path = DVR_ZRIE_LIB;
    EXPECT_EQ(reg->readString(cr, clsid, ""), "Corvane ZR IE Control");
    EXPECT_EQ(reg->readString(cr, clsid + "\\InprocServer32", ""), path);
    EXPECT_EQ(reg->readString(cr, clsid + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(reg->readString(cr, clsid + "\\ProgID", ""), "TTarnwellZR_IE.CorvaneZRIE");
    EXPECT_TRUE(reg->keyExists(cr, clsid + "\\Control"));
    EXPECT_EQ(reg->readString(cr, clsid + "\\ToolboxBitmap32", ""), path + ",1");
    const auto misc = reg->readString(cr, clsid + "\\MiscStatus\\1", "");
    ASSERT_TRUE(misc);
    // Only the bits 0x12000 are checked, and all of them must be set; other bits of the value may
    // differ.
    EXPECT_EQ(std::stoul(*misc) & 0x12000u, 0x12000u);
    EXPECT_TRUE(reg->keyExists(cr, clsid + "\\Verbs"));
    EXPECT_EQ(reg->readString(cr, clsid + "\\TypeLib", ""), kLibId.toString());
    EXPECT_EQ(reg->readString(cr, clsid + "\\Version", ""), "1.0");
    EXPECT_EQ(reg->readString(cr, "TTarnwellZR_IE.CorvaneZRIE\\CLSID", ""), kClsid.toString());
    EXPECT_EQ(reg->readString(cr, "TypeLib\\" + kLibId.toString() + "\\1.0", ""), "TTarnwellZR_IE Library");
    EXPECT_EQ(reg->readString(cr, "Interface\\" + kDispatchIid.toString(), ""), "ICorvaneZRIE");
    EXPECT_EQ(reg->readString(cr, "Interface\\" + kEventsIid.toString(), ""), "ICorvaneIEEvents");
    EXPECT_EQ(reg->readString(cr, "Interface\\" + kEventsIid.toString() + "\\TypeLib", ""), kLibId.toString());

    // A second registration must succeed over the existing keys, and one unregister must then
    // remove every key.
    ASSERT_EQ(lib.registerServer(), result::Ok);  // again: the same keys, nothing doubled
    ASSERT_EQ(lib.unregisterServer(), result::Ok);
    for (const std::string& key : {clsid, std::string("TTarnwellZR_IE.CorvaneZRIE"), "TypeLib\\" + kLibId.toString(),
                                   "Interface\\" + kDispatchIid.toString(), "Interface\\" + kEventsIid.toString()})
        EXPECT_FALSE(reg->keyExists(cr, key)) << key;
    EXPECT_TRUE(reg->keyExists(cr, "CLSID\\{00000000-1111-2222-3333-444444444444}"));  // others stay
    EXPECT_EQ(lib.unregisterServer(), result::Ok);  // nothing left to remove is no failure
}

TEST_F(ZrieLibrary, AFailedRegistrationLeavesNothingBehind) {
    auto reg = platform::registry::current();
    // Writes fail during registration, so it must fail and remove what it had written: neither the
    // class key nor the ProgID key may remain.
    reg->failNextWrites(1, 5);
    EXPECT_TRUE(failed(lib.registerServer()));
    EXPECT_FALSE(reg->keyExists(Root::ClassesRoot, "CLSID\\" + kClsid.toString()));
    EXPECT_FALSE(reg->keyExists(Root::ClassesRoot, "TTarnwellZR_IE.CorvaneZRIE"));
}

TEST_F(ZrieLibrary, TheTypeLibraryDescribesWhatTheDispatchInterfaceAnswers) {
    auto control = lib.create();
    auto info = control.query<TypeInfoProvider>();
    ASSERT_TRUE(info);
    const TypeLibrary* tl = info->typeLibrary();
    ASSERT_NE(tl, nullptr);
    EXPECT_EQ(tl->name, "TTarnwellZR_IE");
    EXPECT_EQ(tl->id, kLibId);
    EXPECT_EQ(tl->major, 1);
    EXPECT_EQ(tl->minor, 0);
    EXPECT_EQ(tl->locale, 0x409u);
    EXPECT_EQ(tl->help, "TTarnwellZR_IE Library");

    const TypeInterface* dispatch = tl->findInterface(kDispatchIid);
    const TypeInterface* events = tl->findInterface(kEventsIid);
    ASSERT_TRUE(dispatch && events);
    EXPECT_TRUE(dispatch->dual);
    EXPECT_FALSE(events->dual);
    EXPECT_EQ(dispatch->help, "Dispatch interface for CorvaneIE Control");
    EXPECT_EQ(events->help, "Events interface for CorvaneIE Control");
    // 21 members, the same number as the properties listed earlier.
    ASSERT_EQ(dispatch->members.size(), 21u);
    // Every described property is what the object answers by name, and a
    // read-only one refuses a write.
    for (const auto& m : dispatch->members) {
        DispId id = 0;
        ASSERT_EQ(control->idOfName(m.name, &id), result::Ok) << m.name;
        EXPECT_EQ(id, m.id) << m.name;
        Variant value;
        ASSERT_EQ(control->invoke(id, Invoke::PropertyGet, {}, &value), result::Ok) << m.name;
        const Variant arg[1] = {value};
        const Result put = control->invoke(id, Invoke::PropertyPut, arg, nullptr);
        // Writing back the value just read succeeds exactly for members of kind Property. The
        // read-only ones must refuse it.
        EXPECT_EQ(succeeded(put), m.kind == MemberKind::Property) << m.name;
    }
    std::vector<std::pair<std::string, DispId>> eventIds;
    for (const auto& m : events->members) eventIds.emplace_back(std::string(m.name), m.id);
    // Event ids in type-library order, with gaps between them. OnDestroy is 6, the id the sink
    // received when the control ended.
    EXPECT_EQ(eventIds, (std::vector<std::pair<std::string, DispId>>{{"OnActivate", 1},
                                                                     {"OnClick", 2},
                                                                     {"OnCreate", 3},
                                                                     {"OnDblClick", 5},
                                                                     {"OnDestroy", 6},
                                                                     {"OnDeactivate", 7},
                                                                     {"OnKeyPress", 11},
                                                                     {"OnPaint", 16}}));
    ASSERT_EQ(tl->classes.size(), 1u);
    EXPECT_EQ(tl->classes[0].clsid, kClsid);
    EXPECT_EQ(tl->classes[0].help, "Corvane ZR IE Control");
    EXPECT_EQ(tl->classes[0].defaultInterface, dispatch);
    EXPECT_EQ(tl->classes[0].eventInterface, events);
    std::vector<std::string> enums;
    for (const auto& e : tl->enums) enums.emplace_back(e.name);
    EXPECT_EQ(enums, (std::vector<std::string>{"TxActiveFormBorderStyle", "TxPrintScale", "TxMouseButton",
                                               "TxHelpType"}));
    // Checks the text form of the type library against a few sample lines: one property, one
    // read-only property, one event and one enumeration value.
    const std::string text = describe(*tl);
    EXPECT_NE(text.find("[id(-518)] property string Caption;"), std::string::npos) << text;
    EXPECT_NE(text.find("[id(9), readonly] property bool Active;"), std::string::npos);
    EXPECT_NE(text.find("[id(11)] void OnKeyPress(Key);"), std::string::npos);
    EXPECT_NE(text.find("mbMiddle = 2,"), std::string::npos);
}

TEST_F(ZrieLibrary, InPlaceActivationNeedsAFormAndGivesTheDesignedSize) {
    // This test program runs no Qt application: the object has no form, so
    // in-place activation is refused while everything else works.
    auto control = lib.create();
    auto inPlace = control.query<InPlaceObject>();
    ASSERT_TRUE(inPlace);
    std::int32_t w = 0, h = 0;
    // The extent is the designed size, 896 by 644, whether or not a form exists.
    ASSERT_EQ(inPlace->getExtent(&w, &h), result::Ok);
    EXPECT_EQ(w, 896);
    EXPECT_EQ(h, 644);
    int notAWidget = 0;
    // With no form, a pointer that is not a widget is refused with Unexpected and a null one with
    // Pointer. Deactivating without activation answers False.
    EXPECT_EQ(inPlace->inPlaceActivate(&notAWidget, {0, 0, 896, 644}), result::Unexpected);
    EXPECT_EQ(inPlace->inPlaceActivate(nullptr, {0, 0, 896, 644}), result::Pointer);
    EXPECT_EQ(inPlace->inPlaceDeactivate(), result::False);
    auto safety = control.query<ObjectSafety>();
    std::uint32_t supported = 0, enabled = 0;
    // InPlaceObject is among the interfaces the safety object answers for.
    EXPECT_EQ(safety->getInterfaceSafetyOptions(InPlaceObject::iid, &supported, &enabled), result::Ok);
}

// An earlier run's debug log is emptied when the library loads, before it
// writes a line (seen from a process that only loads it).
TEST(ZrieLoad, TheDebugLogIsEmptiedWhenTheLibraryLoads) {
    namespace fs = std::filesystem;
    // A directory named after the process id, so two runs at the same time do not share files.
    const fs::path dir = fs::temp_directory_path() / ("dvr-zrie-load-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "C");
    fs::create_directories(dir / "D");
    // Drive D's log starts with a line from an earlier run, which loading must empty.
    std::ofstream(dir / "D" / "log.txt", std::ios::binary) << "a line of an earlier run\r\n";
    const std::string d = dir.string();
    // Loads the library in a separate Python process that does nothing else, with DVR_DRIVES and
    // DVR_REGISTRY pointing into the directory, and prints the log's size at once. 2>&1 turns any
    // error text into an extra line.
    const auto out = run("DVR_DRIVES='C=" + d + "/C;D=" + d + "/D' DVR_REGISTRY='" + d +
                         "/registry.sqlite' python3 -c 'import ctypes, os, sys; ctypes.CDLL(sys.argv[1]); "
                         "print(os.path.getsize(sys.argv[2]))' '" DVR_ZRIE_LIB "' '" + d + "/D/log.txt' 2>&1");
    // The only output allowed is the size 0.
    EXPECT_EQ(out, std::vector<std::string>{"0"});
    fs::remove_all(dir);
}
