// recwrite: writes a recording file from a short description on the command
// line, so that scripts and tests can make fixtures. See usage() below.
#include "recwriter/recwriter.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Printed for --help on stdout; after a usage error only a pointer to it goes to stderr. The
// bracketed defaults are those applied by FileHeadSpec, parseArguments and videoPayloads.
constexpr const char* kUsage = R"(Usage: recwrite OUT [options]

Writes the recording file OUT: a 64-byte file head, then for each frame any
garbage asked for before it, its video pack and, every N frames, a sound pack.

File head:
  --width N            width written as given (odd values mark a half-size
                       picture: 453 for 352)                      [352]
  --height N           height written as given                    [288]
  --ntsc               NTSC: video standard 0, frame rate 30  [PAL, 25]
  --audio N            audio type written as given (0 none, 1 G.729 packets,
                       2 A-law, 3 G.729 frames)                     [0]
  --packtime           24-byte video heads carrying a pack time; frame n gets
                       2011-10-12 13:14:15.16 + n x 40 ms
  --start-time T       with --packtime: frame n gets T (YYYYMMDDhhmmss) + n
                       frame times instead
  --data-offset N      data offset; zeros fill the file up to it   [64]
  --tag TEXT           the 8-character file tag              [TORVAQLD]

Video:
  --frames N           number of video packs                       [25]
  --first-frame N      frame number of the first pack               [0]
  --gop N              grey frames: a key frame every N frames     [25]
  --frame-bytes N      grey frames: payload bytes (multiple of 4, >= 8) [64]
  --grey-ramp FIRST:COUNT
                       grey frames: frame n is filled with grey level
                       FIRST + n mod COUNT, so that a picture tells its
                       running time (FIRST + COUNT <= 256)     [all 128]
  --video-from PATH    take the payloads from PATH instead of grey frames:
                       a frame list file (records of a u32 little-endian
                       byte count and that many bytes of one frame) or a
                       folder whose files, in name order, are one frame each;
                       key frames follow the frames' control words; --frames
                       takes the first N (default all)

Sound:
  --sound-every N      a sound pack after every N-th video pack
  --sound-bytes N      payload bytes of each sound pack
  --sound-from FILE    sound payloads are consecutive pieces of FILE (read
                       again from its start when it runs out)   [zero bytes]

Damage:
  --garbage-at F:C     C bytes that hold no pack tag, before video pack F
                       (0-based; F = frames puts them at the end); repeatable
  --cut-last N         the last video pack keeps only N bytes of head and
                       payload

Numbers may be decimal or 0x-prefixed hexadecimal. Exit status: 0 written,
1 not written, 2 bad arguments.
)";

struct Options;
std::optional<recwriter::PackTime> startTimeOf(const Options& o, uint32_t index);

// Caught in main, where the message goes to stderr and the exit status is 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string out;
    // Year, month, day, hour, minute and second from --start-time; unset leaves the Writer's own
    // frameTime base in use.
    std::optional<std::array<int, 6>> startTime;
    recwriter::FileHeadSpec head;
    // Unset means 25 grey frames, or every frame of --video-from.
    std::optional<uint32_t> frames;
    uint32_t firstFrame = 0;
    // This and the next two fields describe grey frames only; parseArguments refuses them together
    // with --video-from.
    std::optional<uint32_t> gop;
    std::optional<uint32_t> frameBytes;
    std::optional<std::pair<uint32_t, uint32_t>> greyRamp;  // first level, count
    std::optional<std::string> videoFrom;
    uint32_t soundEvery = 0;
    std::optional<uint32_t> soundBytes;
    std::optional<std::string> soundFrom;
    // The same frame may get several runs of garbage; equal keys keep their insertion order, so
    // they are written in the order given.
    std::multimap<uint32_t, uint32_t> garbageAt;  // frame index -> byte count
    std::optional<uint32_t> cutLast;
};

// Without --start-time this returns nothing and the Writer falls back to frameTime(frameNum).
// Frames are 40 ms apart for PAL (any non-zero standard) and 33 ms for NTSC. The index is the
// pack's position, not its frame number, so --first-frame does not shift these times.
std::optional<recwriter::PackTime> startTimeOf(const Options& o, uint32_t index)
{
    if (!o.startTime) return std::nullopt;
    const auto& t = *o.startTime;
    return recwriter::frameTimeFrom(t[0], t[1], t[2], t[3], t[4], t[5], index,
                                    o.head.videoStandard ? 40 : 33);
}


// Only decimal or 0x/0X hexadecimal is accepted, and all of the text must be used. "12a", an empty
// text and "0x" alone fail, as do "-1" for an unsigned T and values that do not fit T.
template <typename T>
T parseNumber(std::string_view option, std::string_view text)
{
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        throw UsageError(std::string(option) + ": '" + std::string(text) + "' is not a number in range");
    return value;
}

// --gop and --sound-every are used as divisors with %, so 0 is refused.
uint32_t parsePositive(std::string_view option, std::string_view text)
{
    const auto value = parseNumber<uint32_t>(option, text);
    if (value == 0)
        throw UsageError(std::string(option) + " must be at least 1");
    return value;
}

// Two numbers written A:B; `form` names them in the message.
std::pair<uint32_t, uint32_t> parsePair(std::string_view option, std::string_view text, std::string_view form)
{
    // Splits at the first colon; a second colon ends up in B and fails parseNumber.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        throw UsageError(std::string(option) + ": expected " + std::string(form) + ", got '" + std::string(text) + "'");
    return {parseNumber<uint32_t>(option, text.substr(0, colon)), parseNumber<uint32_t>(option, text.substr(colon + 1))};
}

Options parseArguments(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Any word that does not start with "--" is the output path, wherever it stands among the
        // options.
        if (!arg.starts_with("--")) {
            if (!o.out.empty())
                throw UsageError("more than one output file: '" + o.out + "' and '" + std::string(arg) + "'");
            o.out = arg;
            continue;
        }
        if (arg == "--ntsc") {
            o.head.videoStandard = 0;
            o.head.frameRate = 30;
            continue;
        }
        if (arg == "--packtime") {
            o.head.packTime = true;
            continue;
        }
        // Every option from here on takes a value, and the next word is taken even if it starts
        // with "--".
        if (i + 1 >= argc)
            throw UsageError(std::string(arg) + " needs a value");
        const std::string_view v = argv[++i];
        if (arg == "--start-time") {
            std::array<int, 6> t{};
            const int widths[6] = {4, 2, 2, 2, 2, 2};
            size_t at = 0;
            // Only the length and the digits are checked; the text is split at widths 4, 2, 2, 2,
            // 2, 2 and the numbers are passed on unchanged.
            if (v.size() != 14 || v.find_first_not_of("0123456789") != std::string_view::npos)
                throw UsageError("--start-time needs 14 digits YYYYMMDDhhmmss, not '" + std::string(v) + "'");
            for (int k = 0; k < 6; ++k) {
                t[size_t(k)] = std::stoi(std::string(v.substr(at, size_t(widths[k]))));
                at += size_t(widths[k]);
            }
            o.startTime = t;
            continue;
        }
        if (arg == "--width") o.head.width = parseNumber<int32_t>(arg, v);
        else if (arg == "--height") o.head.height = parseNumber<int32_t>(arg, v);
        else if (arg == "--audio") o.head.audioType = parseNumber<uint32_t>(arg, v);
        else if (arg == "--data-offset") o.head.dataOffset = parseNumber<uint32_t>(arg, v);
        else if (arg == "--tag") {
            if (v.size() != 8)
                throw UsageError("--tag needs exactly 8 characters");
            std::copy(v.begin(), v.end(), o.head.tag.begin());
        }
        else if (arg == "--frames") o.frames = parseNumber<uint32_t>(arg, v);
        else if (arg == "--first-frame") o.firstFrame = parseNumber<uint32_t>(arg, v);
        else if (arg == "--gop") o.gop = parsePositive(arg, v);
        else if (arg == "--frame-bytes") o.frameBytes = parseNumber<uint32_t>(arg, v);
        else if (arg == "--video-from") o.videoFrom = v;
        else if (arg == "--grey-ramp") {
            const auto [first, count] = parsePair(arg, v, "FIRST:COUNT");
            // The sum is taken in 64 bits so that it cannot wrap: 250:6 covers levels 250..255 and
            // passes, while 250:7 fails.
            if (count == 0 || first + uint64_t{count} > 256)
                throw UsageError("--grey-ramp: the levels F to F + C - 1 must lie in 0..255, C at least 1");
            o.greyRamp = {first, count};
        }
        else if (arg == "--sound-every") o.soundEvery = parsePositive(arg, v);
        else if (arg == "--sound-bytes") o.soundBytes = parseNumber<uint32_t>(arg, v);
        else if (arg == "--sound-from") o.soundFrom = v;
        else if (arg == "--garbage-at") o.garbageAt.insert(parsePair(arg, v, "FRAME:COUNT"));
        else if (arg == "--cut-last") o.cutLast = parseNumber<uint32_t>(arg, v);
        else throw UsageError("unknown option " + std::string(arg));
    }
    if (o.out.empty())
        throw UsageError("no output file given");
    // Checks that need every option run after the loop, so the order of the options does not
    // matter.
    if (o.videoFrom && (o.gop || o.frameBytes || o.greyRamp))
        throw UsageError("--gop, --frame-bytes and --grey-ramp describe grey frames; they do not go with --video-from");
    if (o.frameBytes && (*o.frameBytes < 8 || *o.frameBytes % 4 != 0 || *o.frameBytes > recwriter::kMaxFrameBytes))
        throw UsageError("--frame-bytes must be a multiple of 4 from 8 to " + std::to_string(recwriter::kMaxFrameBytes));
    // Sound needs both numbers, and one without the other is refused.
    if ((o.soundEvery != 0) != o.soundBytes.has_value())
        throw UsageError("--sound-every and --sound-bytes go together");
    if (o.soundFrom && !o.soundBytes)
        throw UsageError("--sound-from needs --sound-every and --sound-bytes");
    return o;
}

std::vector<uint8_t> readWholeFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw UsageError(path.string() + ": cannot be read");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Anything that is not a folder is read as a frame list, and its errors become usage errors. In a
// folder only regular files count, sorted by path (that is, by name), and each file must be one
// frame of 1..kMaxFrameBytes bytes.
std::vector<std::vector<uint8_t>> loadFrames(const std::filesystem::path& from)
{
    if (!std::filesystem::is_directory(from)) {
        try {
            return recwriter::readFrameList(from);
        } catch (const std::runtime_error& e) {
            throw UsageError(e.what());
        }
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(from))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& file : files) {
        frames.push_back(readWholeFile(file));
        if (frames.back().empty() || frames.back().size() > recwriter::kMaxFrameBytes)
            throw UsageError(file.string() + ": a frame must hold 1 to " + std::to_string(recwriter::kMaxFrameBytes) + " bytes");
    }
    return frames;
}

// The payloads of the video packs, in order.
std::vector<std::vector<uint8_t>> videoPayloads(const Options& o)
{
    if (o.videoFrom) {
        auto frames = loadFrames(*o.videoFrom);
        if (o.frames) {
            // --frames may shorten the list but never lengthen it.
            if (*o.frames > frames.size())
                throw UsageError("--frames " + std::to_string(*o.frames) + ": " + *o.videoFrom + " holds only " +
                                 std::to_string(frames.size()) + " frames");
            frames.resize(*o.frames);
        }
        return frames;
    }
    // Frame i is a key frame when i is a multiple of gop, so frame 0 always is: with --gop 3,
    // frames 0, 3 and 6. With --grey-ramp 10:4, frames 0..5 get levels 10, 11, 12, 13, 10, 11.
    const uint32_t count = o.frames.value_or(25);
    const uint32_t gop = o.gop.value_or(25);
    std::vector<std::vector<uint8_t>> frames;
    frames.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        frames.push_back(recwriter::greyFrame(i % gop == 0, o.frameBytes.value_or(64),
                                              o.greyRamp ? uint8_t(o.greyRamp->first + i % o.greyRamp->second)
                                                         : uint8_t(128)));
    return frames;
}

// Hands out consecutive pieces of a sound source, starting again at its
// beginning when it runs out; zero bytes when there is no source.
class SoundSource {
public:
    explicit SoundSource(std::vector<uint8_t> data) : data_(std::move(data)) {}
    // Returns exactly `bytes` bytes, wrapping to the start of the data as often as needed. With 3
    // bytes of data, next(5) gives bytes 0, 1, 2, 0, 1 and leaves the next call starting at byte
    // 2.
    std::vector<uint8_t> next(uint32_t bytes)
    {
        std::vector<uint8_t> piece(bytes, 0);
        if (data_.empty())
            return piece;
        for (auto& b : piece) {
            b = data_[at_];
            at_ = (at_ + 1) % data_.size();
        }
        return piece;
    }

private:
    std::vector<uint8_t> data_;
    // Position of the next byte, kept across calls so that the pieces follow one another.
    size_t at_ = 0;
};

recwriter::Writer build(const Options& o)
{
    const auto frames = videoPayloads(o);
    // A frame equal to frames.size() is allowed; that garbage goes after the last pack.
    for (const auto& [frame, count] : o.garbageAt)
        if (frame > frames.size())
            throw UsageError("--garbage-at " + std::to_string(frame) + ":" + std::to_string(count) +
                             ": there are only " + std::to_string(frames.size()) + " frames");
    SoundSource sound(o.soundFrom ? readWholeFile(*o.soundFrom) : std::vector<uint8_t>{});
    recwriter::Writer writer(o.head);
    // The seed is index + 1, so garbage before different frames differs, while several runs before
    // one frame repeat the same bytes.
    auto garbageBefore = [&](uint32_t index) {
        const auto [first, last] = o.garbageAt.equal_range(index);
        for (auto it = first; it != last; ++it)
            writer.garbage(it->second, index + 1);
    };
    for (uint32_t i = 0; i < frames.size(); ++i) {
        garbageBefore(i);
        const uint32_t frameNum = o.firstFrame + i;
        // Only the last pack is cut, and cutPack is given no start time.
        if (o.cutLast && i + 1 == frames.size())
            writer.cutPack(frameNum, frames[i], *o.cutLast);
        else
            writer.videoPack(frameNum, frames[i], startTimeOf(o, i));
        // A sound pack follows every soundEvery-th video pack counted from 1: with 2, after
        // indices 1, 3, 5 and so on.
        if (o.soundEvery != 0 && (i + 1) % o.soundEvery == 0)
            writer.soundPack(sound.next(*o.soundBytes));
    }
    // Garbage asked for at index frames.size() goes at the very end of the file.
    garbageBefore(static_cast<uint32_t>(frames.size()));
    return writer;
}

}  // namespace

int main(int argc, char** argv)
{
    // --help anywhere wins before any parsing, so it works even beside otherwise bad arguments.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    try {
        const Options options = parseArguments(argc, argv);
        const recwriter::Writer writer = build(options);
        // A failed save leaves nothing behind and gives status 1, distinct from a usage error's 2.
        if (!writer.save(options.out)) {
            std::fprintf(stderr, "recwrite: %s: cannot be written\n", options.out.c_str());
            return 1;
        }
        return 0;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "recwrite: %s\nTry 'recwrite --help'.\n", e.what());
        return 2;
    }
}
