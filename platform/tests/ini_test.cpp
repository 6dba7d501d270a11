#include "platform/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using platform::ini::IniFile;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("ini-test-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

void writeBytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a Python expression over the file's bytes (as b) and returns what it
// prints, as UTF-8.
std::string python(const std::string& expression, const fs::path& file) {
    std::string cmd = "python3 -c \"import sys; b=open(sys.argv[1],'rb').read(); "
                      "sys.stdout.buffer.write((" +
                      expression + ").encode('utf-8'))\" '" + file.string() + "'";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "<popen failed>";
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) return "<python failed>";
    return out;
}

const char* kSample =
    "; settings\r\n"
    "key0=before any section\r\n"
    "[Time]\r\n"
    "  UseCreateTime = 1  \r\n"
    "usecreatetime=0\r\n"
    "[ Embed ]\r\n"
    "UseEmbed=\r\n"
    "Quoted=\"  a b  \"\r\n"
    "Single='x'\r\n"
    "Half=\"x\r\n"
    "no equals sign\r\n"
    ";Commented=1\r\n"
    "[time]\r\n"
    "UseCreateTime=7\r\n"
    "Other=8\r\n"
    "[Hex]\r\n"
    "a=0x1F\r\n"
    "b=$ff\r\n"
    "c=-12\r\n"
    "d=12abc\r\n"
    "e=99999999999999999999\r\n"
    "f=+3";

}  // namespace

TEST(IniFile, ReadsByTheWindowsRules) {
    TempDir dir;
    IniFile ini(dir.path / "Server.ini");
    writeBytes(ini.path(), kSample);
    struct Case {
        const char* section;
        const char* key;
        std::optional<std::string> value;
    } cases[] = {
        {"Time", "UseCreateTime", "1"},           // blanks trimmed, first key wins
        {"TIME", "usecreatetime", "1"},           // names without case
        {"Time", "Other", std::nullopt},          // the second [time] section is never reached
        {"Embed", "UseEmbed", ""},                // present, empty
        {"embed", "quoted", "  a b  "},           // quotes removed, the inside kept
        {"Embed", "Single", "x"},
        {"Embed", "Half", "\"x"},                 // a lone quote stays
        {"Embed", "no equals sign", std::nullopt},
        {"Embed", ";Commented", std::nullopt},
        {"Embed", "Commented", std::nullopt},
        {"", "key0", std::nullopt},               // keys before any section belong to none
        {"Missing", "UseEmbed", std::nullopt},
        {"Hex", "f", "+3"},                       // the last line has no line break
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(ini.readString(c.section, c.key), c.value);
        EXPECT_EQ(ini.valueExists(c.section, c.key), c.value.has_value());
    }
    EXPECT_TRUE(ini.sectionExists("embed"));
    EXPECT_FALSE(ini.sectionExists("Missing"));

    struct IntCase {
        const char* key;
        long long value;
    } ints[] = {{"a", 31}, {"b", 255}, {"c", -12}, {"d", 5}, {"e", 5}, {"f", 3}, {"missing", 5}};
    for (const auto& c : ints) EXPECT_EQ(ini.readInteger("Hex", c.key, 5), c.value) << c.key;
}

TEST(IniFile, MissingFileReadsNothingAndIsNotCreated) {
    TempDir dir;
    IniFile ini(dir.path / "Server.ini");
    EXPECT_FALSE(ini.exists());
    EXPECT_EQ(ini.readString("Time", "UseCreateTime"), std::nullopt);
    EXPECT_EQ(ini.readInteger("WaitTime", "value", 200), 200);
    EXPECT_FALSE(ini.sectionExists("Time"));
    EXPECT_FALSE(fs::exists(ini.path()));
}

TEST(IniFile, WritesKeepEveryOtherLine) {
    TempDir dir;
    IniFile ini(dir.path / "Server.ini");
    const std::string original =
        "; keep me\r\n"
        "[Time]\r\n"
        "UseCreateTime = 5 \r\n"
        "UseCreateTime=6\r\n"
        "\r\n"
        "[Timerbar]\r\n"
        "Refresh=5\r\n";
    struct Case {
        const char* section;
        const char* key;
        const char* value;
        std::string expected;
    } cases[] = {
        // updated in place; the second key of the same name is left alone
        {"time", "usecreatetime", "0",
         "; keep me\r\n[Time]\r\nusecreatetime=0\r\nUseCreateTime=6\r\n\r\n[Timerbar]\r\nRefresh=5\r\n"},
        // appended at the end of its section, before the blank line
        {"Time", "New", "x y",
         "; keep me\r\n[Time]\r\nUseCreateTime = 5 \r\nUseCreateTime=6\r\nNew=x y\r\n\r\n[Timerbar]\r\nRefresh=5\r\n"},
        // appended at the end of the last section
        {"TIMERBAR", "Other", "1",
         "; keep me\r\n[Time]\r\nUseCreateTime = 5 \r\nUseCreateTime=6\r\n\r\n[Timerbar]\r\nRefresh=5\r\nOther=1\r\n"},
        // a new section at the end
        {"Embed", "UseEmbed", "0",
         "; keep me\r\n[Time]\r\nUseCreateTime = 5 \r\nUseCreateTime=6\r\n\r\n[Timerbar]\r\nRefresh=5\r\n"
         "[Embed]\r\nUseEmbed=0\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        writeBytes(ini.path(), original);
        ASSERT_TRUE(ini.writeString(c.section, c.key, c.value));
        EXPECT_EQ(readBytes(ini.path()), c.expected);
        EXPECT_EQ(ini.readString(c.section, c.key), c.value);
    }
}

TEST(IniFile, WriteCreatesTheFileAndFollowsItsLineBreaks) {
    TempDir dir;
    IniFile ini(dir.path / "Server.ini");
    ASSERT_TRUE(ini.writeInteger("Time", "UseCreateTime", 0));
    ASSERT_TRUE(ini.writeInteger("Timerbar", "Refresh", 1));
    ASSERT_TRUE(ini.writeInteger("Time", "Other", 2));
    EXPECT_EQ(readBytes(ini.path()), "[Time]\r\nUseCreateTime=0\r\nOther=2\r\n[Timerbar]\r\nRefresh=1\r\n");

    writeBytes(ini.path(), "[a]\nx=1");  // plain line breaks, none at the end
    ASSERT_TRUE(ini.writeString("a", "y", "2"));
    ASSERT_TRUE(ini.writeString("b", "z", "3"));
    EXPECT_EQ(readBytes(ini.path()), "[a]\nx=1\ny=2\n[b]\nz=3\n");
}

TEST(IniFile, WriteRefusesWhatCannotStandInTheFile) {
    TempDir dir;
    IniFile ini(dir.path / "Server.ini");
    writeBytes(ini.path(), "[a]\r\nx=1\r\n");
    EXPECT_FALSE(ini.writeString("", "x", "1"));
    EXPECT_FALSE(ini.writeString("a]b", "x", "1"));
    EXPECT_FALSE(ini.writeString("a", "x=y", "1"));
    EXPECT_FALSE(ini.writeString("a", "x", "1\r\n[b]"));
    EXPECT_FALSE(ini.writeString("a", " ", "1"));
    EXPECT_EQ(readBytes(ini.path()), "[a]\r\nx=1\r\n");
    // a folder that does not exist is not created
    IniFile nowhere(dir.path / "missing" / "Server.ini");
    EXPECT_FALSE(nowhere.writeString("a", "x", "1"));
    EXPECT_FALSE(fs::exists(dir.path / "missing"));
}

TEST(IniFile, WriteKeepsTheFileModeAndLeavesNoTemporaryFile) {
    TempDir dir;
    IniFile ini(dir.path / "Server.ini");
    writeBytes(ini.path(), "[a]\nx=1\n");
    ::chmod(ini.path().c_str(), 0600);
    ASSERT_TRUE(ini.writeString("a", "x", "2"));
    struct stat st{};
    ASSERT_EQ(::stat(ini.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(IniFile, TextsAreCodePage936) {
    TempDir dir;
    IniFile ini(dir.path / "Server.ini");
    // "服务器一" as GBK bytes under a section whose name is itself Chinese.
    const std::string section = "server.setting.server.info-\xB1\xB1\xBE\xA9";  // 北京
    const std::string bytes = "[" + section + "]\r\nServerName=\xB7\xFE\xCE\xF1\xC6\xF7\xD2\xBB\r\n";
    writeBytes(ini.path(), bytes);
    const std::string expected = python(
        "b.split(b'ServerName=')[1].split(b'\\r')[0].decode('gbk')", ini.path());
    const std::string sectionUtf8 = python("b[1:b.index(b']')].decode('gbk')", ini.path());
    ASSERT_EQ(expected, "服务器一");
    EXPECT_EQ(ini.readString(sectionUtf8, "servername"), expected);

    // Written UTF-8 texts land as GBK bytes that Python decodes back.
    ASSERT_TRUE(ini.writeString(sectionUtf8, "Other", "录像机 A"));
    EXPECT_EQ(python("b.split(b'Other=')[1].split(b'\\r')[0].decode('gbk')", ini.path()), "录像机 A");
    EXPECT_EQ(ini.readString(sectionUtf8, "OTHER"), "录像机 A");

    // A trail byte in the ASCII letter range ("乤" is 0x81 0x61, "丄" 0x81
    // 0x41) is not folded: two names differing only there stay apart.
    writeBytes(ini.path(), "[s]\r\n\x81\x61=lower\r\n");
    EXPECT_EQ(ini.readString("s", "乤"), "lower");
    EXPECT_EQ(ini.readString("s", "丄"), std::nullopt);

    // Bytes that are no CP936 text read as replacement characters; a write
    // keeps them as they stand.
    writeBytes(ini.path(), "[s]\r\nbad=a\xFF\r\nlone=\x81\r\n[\x81]\r\nk=v\r\n");
    EXPECT_EQ(ini.readString("s", "bad"), "a\xEF\xBF\xBD");
    EXPECT_EQ(ini.readString("s", "lone"), "\xEF\xBF\xBD");
    ASSERT_TRUE(ini.writeString("s", "new", "1"));
    EXPECT_EQ(readBytes(ini.path()), "[s]\r\nbad=a\xFF\r\nlone=\x81\r\nnew=1\r\n[\x81]\r\nk=v\r\n");
    // A text that code page 936 cannot hold is not written.
    EXPECT_FALSE(ini.writeString("s", "emoji", "\xF0\x9F\x98\x80"));
}
