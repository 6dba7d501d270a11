// The recwrite command run as scripts run it.
#include "recwriter/recwriter.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

// Each test gets its own new temporary directory, removed with everything in it afterwards;
// commands write their output and error text there.
class RecwriteCommand : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "recwrite_test.XXXXXX").string();
        // mkdtemp fills in the XXXXXX of pattern in place and creates the directory.
        dir_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs recwrite with `args`; returns its exit status, keeps its error output.
    int run(const std::string& args)
    {
        const fs::path err = dir_ / "stderr.txt";
        // The program and error file are put in single quotes for the shell; args go in as
        // written, so callers quote their own paths.
        const std::string command = std::string("'") + RECWRITE_PATH + "' " + args + " 2>'" + err.string() + "' >/dev/null";
        const int status = std::system(command.c_str());
        std::ifstream in(err);
        errors_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // A run ended by a signal reports -1, which matches none of the expected exit codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
    std::vector<uint8_t> read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path dir_;
    std::string errors_;
};

// Little-endian word at offset at; the top byte is widened first so the shift stays unsigned.
uint32_t u32(const std::vector<uint8_t>& bytes, size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
}

}  // namespace

TEST_F(RecwriteCommand, BadArgumentsExitWithTwoAndSayWhy)
{
    const std::string out = "'" + (dir_ / "out.mpg").string() + "' ";
    struct Case { std::string args; std::string says; };
    // Each case must give exit code 2, an error naming the phrase, and no output file. -1 fails as
    // not a number. 40:217 fails because 40 + 216 = 256 passes 255, and a count of 0 fails too.
    // --video-from x fails on the conflicting option even though x does not exist.
    const Case cases[] = {
        {"", "no output file"},
        {out + "--frames", "needs a value"},
        {out + "--frames ten", "not a number"},
        {out + "--frames -1", "not a number"},
        {out + "--width 99999999999", "not a number"},
        {out + "--gop 0", "at least 1"},
        {out + "--frame-bytes 10", "multiple of 4"},
        {out + "--sound-every 2", "go together"},
        {out + "--garbage-at 3", "FRAME:COUNT"},
        {out + "--frames 2 --garbage-at 3:10", "only 2 frames"},
        {out + "--tag SHORT", "8 characters"},
        {out + "--bogus 1", "unknown option"},
        {out + "other.mpg", "more than one output"},
        {out + "--video-from '" + (dir_ / "none.bin").string() + "'", "cannot be read"},
        {out + "--video-from x --gop 5", "do not go with"},
        {out + "--video-from x --grey-ramp 16:220", "do not go with"},
        {out + "--grey-ramp 16", "FIRST:COUNT"},
        {out + "--grey-ramp 40:217", "must lie in 0..255"},
        {out + "--grey-ramp 40:0", "must lie in 0..255"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.args), 2) << c.args;
        EXPECT_NE(errors_.find(c.says), std::string::npos) << c.args << ": " << errors_;
        EXPECT_FALSE(fs::exists(dir_ / "out.mpg")) << c.args;
    }
}

TEST_F(RecwriteCommand, HelpDescribesEveryOption)
{
    // --help must exit with 0 and name each option somewhere in its output.
    EXPECT_EQ(std::system((std::string("'") + RECWRITE_PATH + "' --help >'" + (dir_ / "help").string() + "'").c_str()), 0);
    std::ifstream in(dir_ / "help");
    const std::string help{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (const char* option : {"--width", "--height", "--ntsc", "--audio", "--packtime", "--data-offset", "--tag", "--frames",
                               "--first-frame", "--gop", "--frame-bytes", "--video-from", "--sound-every", "--sound-bytes",
                               "--sound-from", "--garbage-at", "--cut-last", "--grey-ramp"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

TEST_F(RecwriteCommand, UnwritableOutputExitsWithOne)
{
    // A path inside a missing directory passes the argument checks but cannot be saved, which
    // gives exit code 1 rather than 2.
    EXPECT_EQ(run("'" + (dir_ / "missing" / "out.mpg").string() + "'"), 1);
    EXPECT_NE(errors_.find("cannot be written"), std::string::npos);
}

TEST_F(RecwriteCommand, VideoFromAFrameListOrAFolderCarriesTheFramesUnchanged)
{
    // Frames as a rewriter hands them over: a key frame, then predicted ones.
    const std::vector<std::vector<uint8_t>> frames = {recwriter::greyFrame(true, 44, 10), recwriter::greyFrame(false, 12, 20),
                                                      recwriter::greyFrame(false, 8, 30)};
    // The same three frames go both into a frame list and into a folder holding one file per
    // frame, named 0, 1 and 2.
    ASSERT_TRUE(recwriter::writeFrameList(dir_ / "frames.bin", frames));
    fs::create_directory(dir_ / "frames");
    for (size_t i = 0; i < frames.size(); ++i) {
        std::ofstream f(dir_ / "frames" / std::to_string(i), std::ios::binary);
        f.write(reinterpret_cast<const char*>(frames[i].data()), std::streamsize(frames[i].size()));
    }

    for (const char* source : {"frames.bin", "frames"}) {
        SCOPED_TRACE(source);
        const fs::path out = dir_ / "out.mpg";
        ASSERT_EQ(run("'" + out.string() + "' --video-from '" + (dir_ / source).string() + "' --first-frame 9"), 0) << errors_;
        const auto file = read(out);
        // Without --packtime each pack head is 16 bytes: tag at 0, frame number at 8 counting from
        // --first-frame, length at 12, payload from 16.
        size_t at = 64;
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_LE(at + 16 + frames[i].size(), file.size());
            EXPECT_EQ(std::string(file.begin() + at, file.begin() + at + 4), "00dc");
            EXPECT_EQ(u32(file, at + 8), 9 + i);
            EXPECT_EQ(u32(file, at + 12), frames[i].size());
            EXPECT_TRUE(std::equal(frames[i].begin(), frames[i].end(), file.begin() + at + 16));
            at += 16 + frames[i].size();
        }
        // The last pack ends the file, so nothing was written besides the head and the three
        // packs.
        EXPECT_EQ(at, file.size());
    }

    // Asking for more frames than the source holds is an argument error.
    EXPECT_EQ(run("'" + (dir_ / "out.mpg").string() + "' --video-from '" + (dir_ / "frames.bin").string() + "' --frames 4"), 2);
    EXPECT_NE(errors_.find("holds only 3 frames"), std::string::npos) << errors_;
}

TEST_F(RecwriteCommand, GreyRampGivesEachFrameItsOwnLevelInTurn)
{
    const fs::path out = dir_ / "out.mpg";
    // Each pack is 16 + 8 = 24 bytes, so frame n's payload starts at 64 + 24n + 16. The grey level
    // runs 250 to 255 and returns to 250 at n = 6, and frames 0, 3 and 6 are key frames.
    ASSERT_EQ(run("'" + out.string() + "' --frames 7 --gop 3 --frame-bytes 8 --grey-ramp 250:6"), 0) << errors_;
    const auto file = read(out);
    ASSERT_EQ(file.size(), 64u + 7 * (16 + 8));
    for (uint32_t n = 0; n < 7; ++n) {
        SCOPED_TRACE(n);
        const size_t payload = 64 + n * 24 + 16;
        EXPECT_EQ(file[payload] & 2, n % 3 == 0 ? 0 : 2);       // key frame bit
        // The top five bits of the second word must be zero.
        EXPECT_EQ(u32(file, payload + 4) >> 27, 0u);             // quantiser 0: a grey frame
        EXPECT_EQ((u32(file, payload + 4) >> 16) & 0xFF, 250 + n % 6);
    }
}

TEST_F(RecwriteCommand, SoundPayloadsComeFromTheGivenFileInTurn)
{
    {
        std::ofstream f(dir_ / "sound.raw", std::ios::binary);
        // Seven sound bytes served five at a time, so the second pack takes FG and wraps back to
        // ABC.
        f << "ABCDEFG";
    }
    const fs::path out = dir_ / "out.mpg";
    ASSERT_EQ(run("'" + out.string() + "' --frames 2 --frame-bytes 8 --sound-every 1 --sound-bytes 5 --sound-from '" +
                  (dir_ / "sound.raw").string() + "'"),
              0)
        << errors_;
    const auto file = read(out);
    // head 64, video 24, sound 13, video 24, sound 13
    ASSERT_EQ(file.size(), 64u + 2 * (24 + 13));
    // The first sound pack starts at 64 + 24 = 88 and ends at 88 + 8 + 5 = 101; the second starts
    // after the next 24-byte video pack, at 125.
    EXPECT_EQ(std::string(file.begin() + 88, file.begin() + 101), std::string("00db\x05\0\0\0ABCDE", 13));
    EXPECT_EQ(std::string(file.begin() + 125, file.begin() + 138), std::string("00db\x05\0\0\0FGABC", 13));
}
