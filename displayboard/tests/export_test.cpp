// libBoardlink.so as a program binds it: only the ZR26_ names exported, and
// a start-up on the station the environment names.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "boardlink.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "sim/display_program.h"
#include "station_text.h"

namespace fs = std::filesystem;

namespace {

TEST(Exports, OnlyTheInterfaceIsExported) {
    void* lib = dlopen("libBoardlink.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_NE(dlsym(lib, "ZR26_InitCards"), nullptr);
    EXPECT_NE(dlsym(lib, "ZR26_ReleaseCards"), nullptr);
    EXPECT_EQ(dlsym(lib, "_ZN9boardlink13ZR26InitCardsEv"), nullptr);
    EXPECT_EQ(dlsym(lib, "_ZN9boardlink10WriteHwLogEPKcz"), nullptr);
    dlclose(lib);
}

TEST(Exports, StartsTheStationTheEnvironmentNames) {
    const fs::path folder = fs::temp_directory_path() / ("boardlink-env-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    std::ofstream("station.txt") << tmmantest::stationText(2);
    const auto image = sim::makeDisplayImage(sim::DisplayKnobs{}, 2048);
    std::ofstream("r2600de.img", std::ios::binary).write(reinterpret_cast<const char*>(image.data()), 2048);
    setenv("DVR_DISPLAY_STATION", (folder / "station.txt").c_str(), 1);

    // On the steady clock: the start-up takes well under a second.
    EXPECT_FALSE(platform::kernel::booted());
    EXPECT_EQ(ZR26_InitCards(), 1);
    EXPECT_TRUE(platform::kernel::booted()) << "the first open booted the station";
    EXPECT_EQ(ZR26_ReleaseCards(), 1);

    unsetenv("DVR_DISPLAY_STATION");
    fs::current_path(previous);
    fs::remove_all(folder);
}

}  // namespace
