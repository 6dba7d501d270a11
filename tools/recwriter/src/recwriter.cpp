/*
 * Builds synthetic recording files in memory and writes them to disk. A Writer starts from a
 * 64-byte file head, padded with zeros up to the data offset when that lies further out. Each
 * later call appends one piece in order: a video pack, a sound pack, a cut pack or filler bytes.
 * Each call returns the offset where its piece begins. greyFrame builds small video payloads whose
 * first word states their size and key status, and frameTime supplies per-frame time bytes when
 * the head carries the pack-time flag. save and writeFrameList both write through saveAtomically.
 */
#include "recwriter/recwriter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace recwriter {
namespace {

constexpr uint32_t kPackTimeFlag = 0x34333231;  // the bytes "1234"
// Tags that open each video and sound pack; garbage() relies on every tag byte being one of '0',
// 'd', 'c' and 'b'.
constexpr std::array<uint8_t, 4> kVideoTag = {'0', '0', 'd', 'c'};
constexpr std::array<uint8_t, 4> kSoundTag = {'0', '0', 'd', 'b'};

// Stores value little-endian, lowest byte first, so 0x0A0B0C0D becomes the bytes 0D 0C 0B 0A.
void putU32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void appendU32(std::vector<uint8_t>& out, uint32_t value)
{
    uint8_t word[4];
    putU32(word, value);
    out.insert(out.end(), word, word + 4);
}

// Writes `bytes` to a temporary file beside `path` and renames it into place,
// so that a reader never sees a half-written file.
bool saveAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes)
{
    // mkstemp rewrites the trailing XXXXXX of this buffer in place, so temp then holds the real
    // name used by rename and unlink; keeping it beside path keeps the rename within one
    // directory.
    std::string temp = path.string() + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    bool ok = true;
    // write may store fewer bytes than asked, so the loop resumes from done; a return of 0 or -1
    // ends it as a failure.
    for (size_t done = 0; ok && done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    ok = ok && ::fchmod(fd, 0644) == 0;  // mkstemp makes the file private
    // Flushing before the rename means path never names a file whose contents are not yet stored.
    ok = ok && ::fsync(fd) == 0;
    // close is evaluated first so it runs even after an earlier failure, and its own failure still
    // fails the save.
    ok = ::close(fd) == 0 && ok;
    ok = ok && std::rename(temp.c_str(), path.c_str()) == 0;
    // Any failure after mkstemp removes the temporary file, so a failed save leaves nothing beside
    // path.
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

// A small deterministic generator (xorshift32), so that a seed gives the same
// bytes on every machine.
class Xorshift {
public:
    // xorshift from state 0 stays 0 forever, so a zero seed is swapped for a fixed nonzero one;
    // every other seed is used as given.
    explicit Xorshift(uint32_t seed) : state_(seed ? seed : 0x9E3779B9u) {}
    uint32_t next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }

private:
    uint32_t state_;
};

// A tag is "00d" followed by 'c' or 'b': a 4-byte window that holds any
// garbage byte needs that byte to be one of these, wherever the window starts.
bool mayFormTag(uint8_t b)
{
    return b == '0' || b == 'd' || b == 'c' || b == 'b';
}

}  // namespace

// Stores the fields in the order given, the year as an offset from 2000 (2024 becomes 24); the
// cast keeps only the low 8 bits of each, so no range is checked.
PackTime makePackTime(int year, int month, int dayOfWeek, int day, int hour, int minute, int second, int hundredths)
{
    PackTime t{};
    const int fields[8] = {year - 2000, month, dayOfWeek, day, hour, minute, second, hundredths};
    for (int i = 0; i < 8; ++i)
        t.bytes[i] = static_cast<uint8_t>(fields[i]);
    return t;
}

namespace {

// Splits the moment into its day and the time since that midnight; 160 ms past the second gives
// hundredths 160 / 10 = 16, and the weekday uses the C encoding, 0 for Sunday.
PackTime packTimeAt(std::chrono::sys_time<std::chrono::milliseconds> at)
{
    using namespace std::chrono;
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{floor<milliseconds>(at - day)};
    return makePackTime(int(date.year()), int(unsigned(date.month())), int(weekday{day}.c_encoding()),
                        int(unsigned(date.day())), int(time.hours().count()), int(time.minutes().count()),
                        int(time.seconds().count()), int(time.subseconds().count() / 10));
}

}  // namespace

// Frames are 40 ms apart from a fixed base, so 2160000 frames make exactly one day; the 64-bit
// product cannot overflow for any frame number.
PackTime frameTime(uint32_t frameNum)
{
    using namespace std::chrono;
    constexpr auto base = sys_days{year{2011} / October / 12} + hours{13} + minutes{14} + seconds{15} + milliseconds{160};
    return packTimeAt(base + milliseconds{int64_t{frameNum} * 40});
}

// Same as frameTime but from a caller's base second and frame length: frame 3 at 40 ms per frame
// lies 120 ms after the base.
PackTime frameTimeFrom(int y, int mo, int d, int h, int mi, int s, uint32_t frameNum, uint32_t frameMillis)
{
    using namespace std::chrono;
    const auto base = sys_days{year{y} / month{unsigned(mo)} / day{unsigned(d)}} + hours{h} + minutes{mi} + seconds{s};
    return packTimeAt(base + milliseconds{int64_t{frameNum} * frameMillis});
}

// The tag's bytes go from offset 0, then little-endian words at 8, 16, 20, 24, 28 and 32, and the
// flag at 60 only with packTime; every other byte stays zero.
std::array<uint8_t, 64> fileHeadBytes(const FileHeadSpec& spec)
{
    std::array<uint8_t, 64> head{};
    std::copy(spec.tag.begin(), spec.tag.end(), head.begin());
    putU32(&head[8], spec.dataOffset);
    putU32(&head[16], spec.frameRate);
    putU32(&head[20], spec.videoStandard);
    putU32(&head[24], static_cast<uint32_t>(spec.width));
    putU32(&head[28], static_cast<uint32_t>(spec.height));
    putU32(&head[32], spec.audioType);
    if (spec.packTime)
        putU32(&head[60], kPackTimeFlag);
    return head;
}

// The size is bytes rounded up to a multiple of 4 and at least 8 (61 gives 64, 5 gives 8). The
// control word is size plus sizeSlack, with bit 0 always set and bit 1 set for non-key frames, so
// a non-key 64-byte frame gets 67. A nonzero sizeSlack makes the word claim more bytes than the
// frame holds.
std::vector<uint8_t> greyFrame(bool key, uint32_t bytes, uint8_t grey, uint32_t sizeSlack)
{
    if (sizeSlack % 4 != 0)
        throw std::invalid_argument("greyFrame: sizeSlack must be a multiple of 4 (the count's low bits are the marker and key bit)");
    // 64-bit arithmetic keeps a count near 2^32 from wrapping to a small size when rounded up.
    const uint64_t size = std::max<uint64_t>(8, (uint64_t{bytes} + 3) & ~uint64_t{3});
    if (size + sizeSlack > kMaxFrameBytes)
        throw std::invalid_argument("greyFrame: the byte count exceeds what a control word can state");
    std::vector<uint8_t> frame;
    frame.reserve(size);
    appendU32(frame, static_cast<uint32_t>(size + sizeSlack) | 1u | (key ? 0u : 2u));
    appendU32(frame, uint32_t{grey} << 16);  // quantiser 0: a grey frame
    // size is at least 8, so padding with zeros never cuts the two words already written.
    frame.resize(size, 0);
    return frame;
}

// A dataOffset past the 64-byte head is reached by zero padding so the first pack starts there; a
// smaller one is only recorded in the head, and packs then start at 64.
Writer::Writer(FileHeadSpec spec) : spec_(spec)
{
    const auto head = fileHeadBytes(spec_);
    bytes_.assign(head.begin(), head.end());
    if (spec_.dataOffset > bytes_.size())
        bytes_.resize(spec_.dataOffset, 0);
}

// The head is tag, stamp, frame number and length word, 16 bytes. With the pack-time flag set, 8
// time bytes follow, taken from frameTime(frameNum) when no time is given.
std::vector<uint8_t> Writer::videoHead(uint32_t frameNum, uint32_t stamp, uint32_t lengthField, std::optional<PackTime> time) const
{
    std::vector<uint8_t> head(kVideoTag.begin(), kVideoTag.end());
    appendU32(head, stamp);
    appendU32(head, frameNum);
    appendU32(head, lengthField);
    if (spec_.packTime) {
        const PackTime t = time.value_or(frameTime(frameNum));
        head.insert(head.end(), std::begin(t.bytes), std::end(t.bytes));
    }
    return head;
}

uint64_t Writer::append(std::span<const uint8_t> bytes)
{
    const uint64_t at = bytes_.size();
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return at;
}

uint64_t Writer::videoPack(uint32_t frameNum, std::span<const uint8_t> payload, std::optional<PackTime> time, uint32_t stamp)
{
    const uint64_t at = append(videoHead(frameNum, stamp, static_cast<uint32_t>(payload.size()), time));
    append(payload);
    return at;
}

// lengthField is written unchecked, so the head may state a length other than that of the payload
// appended after it.
uint64_t Writer::videoPackRaw(uint32_t frameNum, uint32_t lengthField, std::span<const uint8_t> payload, std::optional<PackTime> time)
{
    const uint64_t at = append(videoHead(frameNum, 0, lengthField, time));
    append(payload);
    return at;
}

uint64_t Writer::soundPack(std::span<const uint8_t> payload)
{
    std::vector<uint8_t> head(kSoundTag.begin(), kSoundTag.end());
    appendU32(head, static_cast<uint32_t>(payload.size()));
    const uint64_t at = append(head);
    append(payload);
    return at;
}

uint64_t Writer::garbage(std::span<const uint8_t> bytes)
{
    return append(bytes);
}

// Keeps the top byte of each generator output unless it could belong to a tag, until exactly count
// are kept. No tag can then form inside the noise or across its edges with tag fragments written
// next to it.
uint64_t Writer::garbage(size_t count, uint32_t seed)
{
    Xorshift random(seed);
    std::vector<uint8_t> noise;
    noise.reserve(count);
    while (noise.size() < count) {
        const auto b = static_cast<uint8_t>(random.next() >> 24);
        if (!mayFormTag(b))
            noise.push_back(b);
    }
    return append(noise);
}

// Builds the whole pack as videoPack would (stamp 0, time bytes with the flag), then keeps its
// first keepBytes. With a 40-byte payload and no time, 20 keeps the 16-byte head and 4 payload
// bytes, and 56 or more keeps it whole.
uint64_t Writer::cutPack(uint32_t frameNum, std::span<const uint8_t> payload, size_t keepBytes)
{
    std::vector<uint8_t> pack = videoHead(frameNum, 0, static_cast<uint32_t>(payload.size()), {});
    pack.insert(pack.end(), payload.begin(), payload.end());
    pack.resize(std::min(pack.size(), keepBytes));
    return append(pack);
}

uint64_t Writer::size() const { return bytes_.size(); }
const std::vector<uint8_t>& Writer::bytes() const { return bytes_; }
const FileHeadSpec& Writer::spec() const { return spec_; }

bool Writer::save(const std::filesystem::path& path) const
{
    return saveAtomically(path, bytes_);
}

// Each record is a little-endian 4-byte count and then that many frame bytes. End of file is
// accepted only between records; a partial count, a count of 0 or above kMaxFrameBytes, or a short
// frame throws, naming the record's offset.
std::vector<std::vector<uint8_t>> readFrameList(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(path.string() + ": cannot be read");
    std::vector<std::vector<uint8_t>> frames;
    uint64_t offset = 0;
    for (;;) {
        uint8_t count[4];
        in.read(reinterpret_cast<char*>(count), 4);
        if (in.gcount() == 0 && in.eof())
            return frames;
        if (in.gcount() != 4)
            throw std::runtime_error(path.string() + ": ends inside the byte count at offset " + std::to_string(offset));
        // The top byte is widened before its shift so it cannot land in the sign bit of an int.
        const uint32_t n = count[0] | count[1] << 8 | count[2] << 16 | uint32_t{count[3]} << 24;
        if (n == 0 || n > kMaxFrameBytes)
            throw std::runtime_error(path.string() + ": frame of " + std::to_string(n) + " bytes at offset " +
                                     std::to_string(offset) + " (allowed 1.." + std::to_string(kMaxFrameBytes) + ")");
        std::vector<uint8_t> frame(n);
        in.read(reinterpret_cast<char*>(frame.data()), n);
        if (static_cast<uint64_t>(in.gcount()) != n)
            throw std::runtime_error(path.string() + ": ends inside the frame at offset " + std::to_string(offset));
        frames.push_back(std::move(frame));
        offset += 4 + n;
    }
}

// An empty or oversized frame returns false before anything is written, so the file on disk is
// left as it was; an empty list saves an empty file.
bool writeFrameList(const std::filesystem::path& path, const std::vector<std::vector<uint8_t>>& frames)
{
    std::vector<uint8_t> out;
    for (const auto& frame : frames) {
        if (frame.empty() || frame.size() > kMaxFrameBytes)
            return false;
        appendU32(out, static_cast<uint32_t>(frame.size()));
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return saveAtomically(path, out);
}

}  // namespace recwriter
