/*
 * Maps drive C to a temporary folder and installs a fixed test clock, then appends two lines to a
 * log path on that drive and checks each line is stamped with the clock's time. A path on an
 * unmapped drive fails to append.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/drives.h"

namespace fs = std::filesystem;

TEST(Log, AppendsStampedLinesToTheMappedDrive) {
    fs::path dir = fs::temp_directory_path() / ("log-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    platform::drives::DriveMap m;
    m.set('C', dir);
    platform::drives::install(m);
    // The expected text shows these start fields as 2007/03/09 08:07:06.
    platform::clock::TestClock clock(0, {2007, 3, 2, 9, 8, 7, 6, 0});
    platform::clock::install(&clock);

    EXPECT_TRUE(platform::log::appendLine("c:\\declog.txt", "disable overlay!"));
    // 61000 ms adds one minute and one second, so the second stamp reads 08:08:07.
    clock.advance(61000);
    EXPECT_TRUE(platform::log::appendLine("c:\\declog.txt", "second"));
    EXPECT_FALSE(platform::log::appendLine("Z:\\nowhere.txt", "lost"));

    // Both are uninstalled before the file is read, so later tests see the normal clock and
    // drives.
    platform::clock::install(nullptr);
    platform::drives::reset();
    std::ifstream in(dir / "declog.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "2007/03/09  08:07:06  disable overlay!\n2007/03/09  08:08:07  second\n");
    fs::remove_all(dir);
}
