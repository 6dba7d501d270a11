// The four entry points of the control's library: the class object, the
// unload question, and the registration of the class, its ProgID, its type
// library and its two interfaces.
#include "control_object.h"
#include "debug_log.h"
#include "identity.h"
#include "library_hold.h"

#include "platform/registry.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

using namespace platform::com;
using platform::registry::Registry;
using platform::registry::Root;

namespace {

ServerCounts& counts() {
    static ServerCounts c;
    return c;
}

// The one class factory, made when the library is loaded and released
// when it is unloaded.
struct Factory {
    Ref<ClassFactory> ref = Ref<ClassFactory>::adopt(FunctionClassFactory::make(
        &counts(), [] { return static_cast<Dispatch*>(zrie::ControlObject::make(&counts())); }));
};

Factory& factory() {
    static Factory f;
    return f;
}

// The debug log begins with the library: an earlier run's log is emptied
// at load, not at the first line of this one.
[[gnu::constructor]] void makeFactoryOnLoad() {
    control::StartDebugLog();
    factory();
}

// The path of this library file, as the registry records it.
std::string libraryPath() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&libraryPath), &info) == 0 || !info.dli_fname) return {};
    return info.dli_fname;
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

const std::string kClsidKey = "CLSID\\" + zrie::kClassId.toString();
const std::string kTypeLibKey = "TypeLib\\" + zrie::kLibraryId.toString();
const std::string kVersion = std::to_string(zrie::kLibraryMajor) + "." + std::to_string(zrie::kLibraryMinor);
// The marshaller of interfaces described by a type library.
const std::string kTypeLibMarshaller = "{00020424-0000-0000-C000-000000000046}";

std::string interfaceKey(const Guid& iid) { return "Interface\\" + iid.toString(); }

bool writeInterface(Registry& reg, const Guid& iid, std::string_view name) {
    const std::string key = interfaceKey(iid);
    return reg.setString(Root::ClassesRoot, key, "", name) &&
           reg.setString(Root::ClassesRoot, key + "\\ProxyStubClsid32", "", kTypeLibMarshaller) &&
           reg.setString(Root::ClassesRoot, key + "\\TypeLib", "", zrie::kLibraryId.toString()) &&
           reg.setString(Root::ClassesRoot, key + "\\TypeLib", "Version", kVersion);
}

bool writeAll(Registry& reg, const std::string& path) {
    const Root cr = Root::ClassesRoot;
    const std::string clsid = zrie::kClassId.toString();
    const std::string progId(zrie::kProgId);
    const std::string miscStatus = std::to_string(zrie::kControlMiscStatus | zrie::kFrameworkMiscStatus);
    const std::string langKey = kTypeLibKey + "\\" + kVersion + "\\" + hex(zrie::kLibraryLocale);
    return reg.setString(cr, kClsidKey, "", zrie::kClassHelp) &&
           reg.setString(cr, kClsidKey + "\\InprocServer32", "", path) &&
           reg.setString(cr, kClsidKey + "\\InprocServer32", "ThreadingModel", zrie::kThreadingModel) &&
           reg.setString(cr, kClsidKey + "\\ProgID", "", progId) &&
           reg.createKey(cr, kClsidKey + "\\Control") &&
           reg.setString(cr, kClsidKey + "\\ToolboxBitmap32", "", path + "," + std::to_string(zrie::kToolboxBitmap)) &&
           reg.setString(cr, kClsidKey + "\\MiscStatus", "", "0") &&
           reg.setString(cr, kClsidKey + "\\MiscStatus\\1", "", miscStatus) &&
           reg.createKey(cr, kClsidKey + "\\Verbs") &&
           reg.setString(cr, kClsidKey + "\\TypeLib", "", zrie::kLibraryId.toString()) &&
           reg.setString(cr, kClsidKey + "\\Version", "", kVersion) &&
           reg.setString(cr, progId, "", zrie::kClassHelp) &&
           reg.setString(cr, progId + "\\CLSID", "", clsid) &&
           reg.setString(cr, kTypeLibKey + "\\" + kVersion, "", zrie::kLibraryHelp) &&
           reg.setString(cr, langKey + "\\linux64", "", path) &&
           reg.setString(cr, kTypeLibKey + "\\" + kVersion + "\\FLAGS", "", "0") &&
           writeInterface(reg, zrie::kDispatchIid, zrie::kDispatchName) &&
           writeInterface(reg, zrie::kEventsIid, zrie::kEventsName);
}

// Keys already gone are fine; a key the registry refuses to delete is not.
bool removeAll(Registry& reg) {
    const Root cr = Root::ClassesRoot;
    for (const std::string& key : {kClsidKey, std::string(zrie::kProgId), kTypeLibKey,
                                   interfaceKey(zrie::kDispatchIid), interfaceKey(zrie::kEventsIid)})
        if (reg.keyExists(cr, key) && !reg.deleteKey(cr, key)) return false;
    return true;
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] Result DllGetClassObject(const Guid* clsid, const Guid* iid, void** out) {
    if (!clsid || !iid || !out) return result::Pointer;
    *out = nullptr;
    if (!(*clsid == zrie::kClassId)) return result::ClassNotAvailable;
    try {
        return factory().ref->queryInterface(*iid, out);
    } catch (...) {
        return result::Fail;
    }
}

[[gnu::visibility("default")]] Result DllCanUnloadNow() {
    // Neither an object nor a running thread of the control may be left.
    return counts().canUnload() && !control::LibraryHold::Held() ? result::Ok : result::False;
}

[[gnu::visibility("default")]] Result DllRegisterServer() {
    try {
        const std::string path = libraryPath();
        if (path.empty()) return result::RegisterClassFailed;
        auto reg = platform::registry::current();
        if (!reg) return result::RegisterClassFailed;
        // All keys or none: a half-registered class would load nowhere.
        return reg->transaction([&] { return writeAll(*reg, path); }) ? result::Ok : result::RegisterClassFailed;
    } catch (...) {
        return result::RegisterClassFailed;
    }
}

[[gnu::visibility("default")]] Result DllUnregisterServer() {
    try {
        auto reg = platform::registry::current();
        if (!reg) return result::RegisterClassFailed;
        return reg->transaction([&] { return removeAll(*reg); }) ? result::Ok : result::RegisterClassFailed;
    } catch (...) {
        return result::RegisterClassFailed;
    }
}

}  // extern "C"
