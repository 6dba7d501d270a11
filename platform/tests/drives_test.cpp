/*
 * Tests DriveMap, which maps drive letters to native root folders. It covers parsing of the map's
 * text form, translation of Windows-style paths into native ones beneath a mapped root, and the
 * process-wide map the free functions read from DVR_DRIVES or from a default under the XDG data
 * directory. TempDir gives a test its own folder and removes it afterwards.
 */
#include "platform/drives.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using platform::drives::DriveMap;
using platform::drives::DriveType;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        // The folder name joins the process id and the object's address, so several TempDirs alive
        // together get distinct folders.
        path = fs::temp_directory_path() / ("drives-test-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(DriveMap, ParsesEnvironmentAndSettingsForms) {
    // Entries are split by semicolons and newlines, and a '#' line is skipped. 'E: = path cdrom'
    // gives a type word after the path and '@network' appends one, while 'bad' and the unknown
    // type 'weird' are dropped, leaving three. Letters are looked up without regard to case.
    auto m = DriveMap::parse("C=/srv/c;d=/mnt/rec@network\n# comment\nE: = /media/cd cdrom\nbad\nF=/x@weird");
    ASSERT_EQ(m.drives().size(), 3u);
    EXPECT_EQ(m.drive('C')->root, fs::path("/srv/c"));
    EXPECT_EQ(m.drive('D')->type, DriveType::Network);
    EXPECT_EQ(m.drive('e')->root, fs::path("/media/cd"));
    EXPECT_EQ(m.drive('E')->type, DriveType::CdRom);
    EXPECT_FALSE(m.drive('F'));
}

TEST(DriveMap, TranslatesWindowsPaths) {
    TempDir c;
    fs::create_directories(c.path / "Corvane" / "SDSet");
    // Real names are stored in mixed case, so the lookups below must match existing entries
    // without case.
    std::ofstream(c.path / "Corvane" / "YT.IFO") << "x";
    DriveMap m;
    m.set('C', c.path);

    // Relative paths only swap separators, and native absolute paths pass through. Unknown drives
    // and server shares give no result, and a path without a drive lands under C here.
    struct Case {
        const char* in;
        std::optional<fs::path> out;
    } cases[] = {
        {"c:\\declog.txt", c.path / "declog.txt"},
        {"C:\\CORVANE\\yt.ifo", c.path / "Corvane" / "YT.IFO"},  // existing names matched without case
        {"C:/corvane/sdset/SDSet.imf", c.path / "Corvane" / "SDSet" / "SDSet.imf"},
        {"C:\\..\\..\\etc\\passwd", c.path / "etc" / "passwd"},   // never climbs above the drive
        {"\\Corvane\\BG.BMP", c.path / "Corvane" / "BG.BMP"},
        {"C:", c.path},
        {"Q:\\x", std::nullopt},
        {"\\\\server\\share", std::nullopt},
        {"/tmp/native.mpg", fs::path("/tmp/native.mpg")},
        {"sub\\hwlog.txt", fs::path("sub/hwlog.txt")},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(m.toNative(tc.in), tc.out) << tc.in;
    }
}

TEST(DriveMap, EnvironmentWinsOverDefault) {
    TempDir d;
    ::setenv("DVR_DRIVES", ("C=" + d.path.string()).c_str(), 1);
    // reset() makes the module reread its settings. The variable is removed and reset repeated
    // before any assertion, so a failure cannot leave the override for later tests.
    platform::drives::reset();
    auto p = platform::drives::toNative("c:\\declog.txt");
    ::unsetenv("DVR_DRIVES");
    platform::drives::reset();
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, d.path / "declog.txt");
}

TEST(DriveMap, DefaultIsAFolderUnderTheDataDirectory) {
    TempDir d;
    ::unsetenv("DVR_DRIVES");
    ::setenv("XDG_DATA_HOME", d.path.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (d.path / "noconfig").c_str(), 1);
    // XDG_CONFIG_HOME points at a folder that is never made, so fromSettings falls back to the
    // default drive C under XDG_DATA_HOME and creates that folder.
    auto m = DriveMap::fromSettings();
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ASSERT_EQ(m.drives().size(), 1u);
    EXPECT_EQ(m.drive('C')->root, d.path / "dvrstation" / "C");
    EXPECT_TRUE(fs::is_directory(d.path / "dvrstation" / "C"));
}
