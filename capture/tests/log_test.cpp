/*
 * Tests the capture log: FormatLogMessage's table of accepted and rejected formats, AppendLogLine
 * writing time-stamped lines to R4400log.txt in the module folder under an installed test clock,
 * and how that folder is found. SetModuleFolder overrides the folder, and an empty string returns
 * it to the default lookup, which each test restores after use.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/clock.h"

namespace fs = std::filesystem;

namespace {

// One table row; a message of nullopt means the formatter rejects the whole line rather than
// returning partial text.
struct Case {
    const char* name;
    const char* format;
    std::vector<r44::LogArg> args;
    std::optional<std::string> message;
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

}  // namespace

TEST(CaptureLog, FormatsTable) {
    // Text past 127 characters is cut, but a number that would carry the message past 127 drops
    // it: 120 literal characters plus 1234567 make exactly 127 and pass, while 12345678 makes 128
    // and is rejected.
    const std::string long200 = Repeat('a', 200);
    const std::string digits120 = Repeat('b', 120);
    const std::string digitsFormat = digits120 + "%d";
    // Unsupported conversions, a trailing percent, a missing argument, a number given for %s and
    // an empty result all yield nullopt.
    const Case cases[] = {
        {"example", "Force reset dsp = %d", {3}, "Force reset dsp = 3"},
        {"hex", "addr %x", {0xBEEF}, "addr beef"},
        {"zero padded hex", "m_pDDVideoSurface->Lock fail %08x", {0x8876017C},
         "m_pDDVideoSurface->Lock fail 8876017c"},
        {"zero padded small hex", "%08x", {0x1F}, "0000001f"},
        {"zero padded decimal", "%04d/%02d", {7, 3}, "0007/03"},
        {"negative keeps sign", "delta %d", {-42}, "delta -42"},
        {"negative zero padded", "%05d", {-42}, "-0042"},
        {"text", "File Not Exist, FileName = %s", {"c:\\logo.bmp"}, "File Not Exist, FileName = c:\\logo.bmp"},
        {"text cut at the limit", "%s", {long200.c_str()}, Repeat('a', 127)},
        {"literal cut at 127", long200.c_str(), {}, Repeat('a', 127)},
        {"digits fit up to 127", digitsFormat.c_str(), {1234567}, digits120 + "1234567"},
        {"digits reaching 128 drop", digitsFormat.c_str(), {12345678}, std::nullopt},
        {"other conversion drops", "value %q", {1}, std::nullopt},
        {"float drops", "%f", {1}, std::nullopt},
        {"percent at the end drops", "100%", {}, std::nullopt},
        {"missing argument drops", "%d and %d", {1}, std::nullopt},
        {"number for text drops", "%s", {5}, std::nullopt},
        {"empty message", "", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        // Names the failing row in any assertion message from this iteration.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r44::FormatLogMessage(c.format, c.args), c.message);
    }
}

TEST(CaptureLog, AppendsLinesWithTheTimePrefixOnTheTestClock) {
    // A folder per process id keeps concurrent test runs from sharing one log file.
    fs::path dir = fs::temp_directory_path() / ("r44-log-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    r44::SetModuleFolder(dir.string());
    platform::clock::TestClock clock(0, {2025, 3, 4, 13, 9, 5, 7, 0});
    platform::clock::install(&clock);

    // AppendLogLine returns 1 when a line is written and 0 when the format is rejected or the file
    // cannot be opened.
    EXPECT_EQ(r44::AppendLogLine("Force reset dsp = %d", {3}), 1);
    EXPECT_EQ(r44::AppendLogLine("%s", {"name"}), 1);
    EXPECT_EQ(r44::AppendLogLine("dropped %s %q", {"x", 1}), 0);
    EXPECT_EQ(r44::AppendLogLine(""), 0);

    platform::clock::install(nullptr);
    // The folder does not exist, so the file cannot be created and nothing is appended.
    r44::SetModuleFolder(dir.string() + "/missing-folder");
    EXPECT_EQ(r44::AppendLogLine("lost"), 0);
    r44::SetModuleFolder("");

    std::ifstream in(dir / "R4400log.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    // Only the two accepted lines appear, each prefixed as year/month/day, two spaces,
    // hour:minute:second and four spaces.
    EXPECT_EQ(ss.str(), "2025/03/13  09:05:07    Force reset dsp = 3\n2025/03/13  09:05:07    name\n");
    fs::remove_all(dir);
}

TEST(CaptureLog, ModuleFolderIsTheFolderOfTheLoadedFile) {
    // Linked statically into the test, the "library's file" is the test itself.
    char self[4096] = {};
    // readlink does not terminate the string; reading at most size minus one into a zeroed buffer
    // leaves the terminator in place.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    r44::SetModuleFolder("");
    EXPECT_EQ(fs::path(r44::GetModuleFolder()), fs::path(self).parent_path());
}

TEST(CaptureLog, ModuleFolderStaysTheLibrarysWhenLoadedByARelativeName) {
    // Loaded as "./libR4400.so", the loader names the library relative to the
    // folder it was loaded from; the log must still go beside the library
    // after the process has moved to another folder.
    fs::path base = fs::temp_directory_path() / ("r44-rel-" + std::to_string(::getpid()));
    fs::path libDir = base / "lib", elsewhere = base / "elsewhere";
    fs::create_directories(libDir);
    fs::create_directories(elsewhere);
    fs::copy_file(R44_LIBRARY, libDir / "libR4400.so", fs::copy_options::overwrite_existing);
    // The block runs in a child process, so its chdir and dlopen leave the test process untouched;
    // each failing step exits with its own code.
    EXPECT_EXIT(
        {
            if (chdir(libDir.c_str()) != 0) std::_Exit(2);
            void* lib = dlopen("./libR4400.so", RTLD_NOW | RTLD_LOCAL);
            if (!lib) std::_Exit(3);
            using Load = int (*)(const char*, unsigned char*, int, int*, int*);
            auto load = reinterpret_cast<Load>(dlsym(lib, "R44_LoadYUVFromBmpFile"));
            if (!load || chdir(elsewhere.c_str()) != 0) std::_Exit(4);
            unsigned char buffer[16];
            if (load("missing.bmp", buffer, sizeof buffer, nullptr, nullptr) != 1) std::_Exit(5);
            std::_Exit(fs::exists(libDir / "R4400log.txt") && !fs::exists(elsewhere / "R4400log.txt") ? 0 : 6);
        },
        ::testing::ExitedWithCode(0), "");
    fs::remove_all(base);
}
