// libBoardlink.so as a program binds it: only the ZR26_ names exported, and
// a start-up on the station the environment names.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <fstream>

#include "boardlink.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "sim/display_program.h"
#include "station_text.h"

namespace fs = std::filesystem;

namespace {

// The full set of names the library must export. Both tests check against it, so a new export must
// be added here too.
const char* const kExports[] = {
    "ZR26_CloseChannel", "ZR26_GetBoardInfo", "ZR26_GetChannels",  "ZR26_GetDSPs",
    "ZR26_GetPCIType",   "ZR26_InitCards",    "ZR26_InputData",    "ZR26_OpenChannel",
    "ZR26_ReleaseCards", "ZR26_SetDeInterlaceMode", "ZR26_SetVideoStandard",
};

TEST(Exports, DynamicSymbolsAreExactlyTheElevenNames) {
    Dl_info info{};
    // dladdr on an exported function gives the path of the library file actually loaded, so nm
    // reads the very file this test bound to.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&ZR26_InitCards), &info), 0);
    const std::string command = std::string("nm -D --defined-only '") + info.dli_fname + "'";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        char type[8], name[400];
        // "address type name"; versions (none here) would follow an '@'.
        if (std::sscanf(line, "%*s %7s %399s", type, name) == 2) names.insert(name);
    }
    // pclose returns nm's exit status. A failing nm leaves the set empty and makes this check fail
    // as well.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(names, std::set<std::string>(std::begin(kExports), std::end(kExports))) << info.dli_fname;
}

TEST(Exports, OnlyTheInterfaceIsExported) {
    // RTLD_NOLOAD only returns a handle to the already loaded library and loads nothing new. The
    // dlclose below just drops that extra reference.
    void* lib = dlopen("libBoardlink.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : kExports) EXPECT_NE(dlsym(lib, name), nullptr) << name;
    // Two mangled C++ names from inside the library must not resolve through the handle.
    EXPECT_EQ(dlsym(lib, "_ZN9boardlink13ZR26InitCardsEv"), nullptr);
    EXPECT_EQ(dlsym(lib, "_ZN9boardlink10WriteHwLogEPKcz"), nullptr);
    dlclose(lib);
}

TEST(Exports, StartsTheStationTheEnvironmentNames) {
    // The process id in the folder name keeps concurrent test processes from sharing files.
    const fs::path folder = fs::temp_directory_path() / ("boardlink-env-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    std::ofstream("station.txt") << tmmantest::stationText(2);
    const auto image = sim::makeDisplayImage(sim::DisplayKnobs{}, 2048);
    std::ofstream("r2600de.img", std::ios::binary).write(reinterpret_cast<const char*>(image.data()), 2048);
    // The variable holds an absolute path, so the station file is found through the environment.
    // The final 1 replaces any earlier value.
    setenv("DVR_DISPLAY_STATION", (folder / "station.txt").c_str(), 1);

    // On the steady clock: the start-up takes well under a second.
    EXPECT_FALSE(platform::kernel::booted());
    EXPECT_EQ(ZR26_InitCards(), 1);
    EXPECT_TRUE(platform::kernel::booted()) << "the first open booted the station";
    EXPECT_EQ(ZR26_ReleaseCards(), 1);

    // Environment and working folder are restored so later tests in this process see them as
    // before.
    unsetenv("DVR_DISPLAY_STATION");
    fs::current_path(previous);
    fs::remove_all(folder);
}

}  // namespace
