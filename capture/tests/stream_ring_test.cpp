// The stream ring: indexing one poll behind the DSP, the rewrite of the
// video packs' words, the output heads (checked by an independent Python
// reader of the output form) and the ring's edge cases.
#include "channel/stream_ring.h"

#include "helpers.h"
#include "channel/channel_objects.h"
#include "encode/encode_settings.h"
#include "common/library_state.h"
#include "r4400.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using r44test::Bytes;

// Appends v as four little-endian bytes, low byte first, so 0x01020304 becomes 04 03 02 01. Every
// pack head word and every record word written for the Python reader goes through here.
void Le32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads a little-endian 32-bit word, the inverse of Le32. The top byte is widened to uint32 before
// its shift by 24, so that shift is done unsigned rather than on a promoted int.
std::uint32_t Get32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }

// Packs as the DSP writes them.
Bytes VideoPack(bool sub, bool key, std::uint32_t frames, std::uint32_t length, std::uint8_t seed,
                std::uint32_t width = 352, std::uint32_t height = 288) {
    // The video pack layout is: a four-byte tag ending in 'c' for the main stream or 'e' for the
    // sub stream; one word with the width in the high half and the height in the low half; the
    // frame count; the payload length; then the payload. The DSP head is therefore 16 bytes, and
    // the payload starts at byte 16.
    Bytes b = {'0', '0', 'd', sub ? std::uint8_t('e') : std::uint8_t('c')};
    Le32(b, width << 16 | height);
    Le32(b, frames);
    Le32(b, length);
    // Payload bytes follow seed + 7i, truncated to a byte, so copies handed out can be compared
    // byte for byte with the pack.
    for (std::uint32_t i = 0; i < length; ++i) b.push_back(static_cast<std::uint8_t>(seed + i * 7));
    if (length) b[16] = static_cast<std::uint8_t>(key ? (b[16] & ~2) : (b[16] | 2));
    return b;
}

// Short packs (sound 'b', motion 'a' and the other kinds used below) have an 8-byte head: the tag
// with the kind as its last byte, then the payload length.
Bytes ShortPack(char kind, const Bytes& payload) {
    Bytes b = {'0', '0', 'd', static_cast<std::uint8_t>(kind)};
    Le32(b, static_cast<std::uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The DSP's side of the ring: writes packs at its write position, wrapping.
struct FakeDsp {
    // The buffer is the memory the ring reads, handed over by Make; the write position starts at
    // 0.
    explicit FakeDsp(std::uint32_t size) : ring(size) {}
    std::uint32_t Put(const Bytes& pack) {
        const std::uint32_t at = write;
        // Bytes are written one at a time modulo the size, so a pack reaching past the end
        // continues at offset 0. Nothing checks whether unread data is overwritten. The returned
        // value is the offset where the pack began.
        for (std::size_t i = 0; i < pack.size(); ++i) ring[(write + i) % ring.size()] = pack[i];
        write = static_cast<std::uint32_t>((write + pack.size()) % ring.size());
        return at;
    }
    Bytes ring;
    std::uint32_t write = 0;
};

// One result of ReadFrame: the type it reported and a copy of the bytes it wrote, which is empty
// for a skipped item.
struct Item {
    std::uint32_t type = 0;
    Bytes bytes;
};

// A small reader of the head's first words, for checks beside the Python one.
struct HeadBits {
    // Reads bits most significant first from p. pos counts the bits already taken, so successive
    // Get calls continue where the last one stopped.
    const std::uint8_t* p;
    std::size_t pos = 0;
    std::uint32_t Get(int n) {
        std::uint32_t v = 0;
        // Bit pos lies in byte pos / 8, counted from that byte's top bit. For a first byte of
        // 0xBF, Get(3) returns binary 101, which is 5.
        for (int i = 0; i < n; ++i, ++pos) v = v << 1 | ((p[pos / 8] >> (7 - pos % 8)) & 1);
        return v;
    }
};

struct VideoHeadView {
    std::uint32_t mark1, mark2, headLength, type, stamp, frameNum, width, height, length;
};

// Decodes only the fields the tests check. v{} zeroes every field, so length stays 0 whenever the
// 2-bit length selector is not 0.
VideoHeadView ReadVideoHead(const Bytes& item) {
    HeadBits b{item.data()};
    // The first 32 bits are passed over unread.
    b.Get(32);
    VideoHeadView v{};
    v.mark1 = b.Get(2), v.mark2 = b.Get(2), v.headLength = b.Get(14), v.type = b.Get(4);
    // The 50 bits between the type and the stamp are passed over unread.
    b.Get(2 + 8 + 4 + 4 + 5 + 5 + 6 + 6 + 10);
    // Width and height are stored in units of 16 pixels, so 352 x 288 is stored as 22 and 18.
    v.stamp = b.Get(32), v.frameNum = b.Get(32), v.width = b.Get(8) * 16, v.height = b.Get(8) * 16;
    if (b.Get(2) == 0) v.length = b.Get(24);
    return v;
}

// Declared ahead of the fixture so that ReadKeyAndPFrame can call it; it is defined after the
// fixture.
std::vector<std::string> PythonRead(const std::vector<Item>& items, const std::string& path);

class StreamRingTest : public ::testing::Test {
public:
    // Every test gets the fake clock, starting at 1000 ms, and a fixed time of day. The Python
    // checks look for the year 2026 and the millisecond 789 set here.
    void SetUp() override {
        platform::clock::install(&clock_);
        r44::Library().setTimeOfDay({2026, 12, 2, 15, 4, 5, 6, 789});
    }
    // Uninstalls the clock so nothing keeps a pointer to clock_ once the fixture is destroyed.
    void TearDown() override { platform::clock::install(nullptr); }

    // Whether a line of the library's log holds the text.
    bool Logged(const std::string& text) const {
        // Substring search over every log line; returns true on the first match.
        for (const auto& line : folder_.logMessages())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // Counts matching lines, not occurrences. The comparison yields a bool that adds 0 or 1, so a
    // line holding the text twice counts once.
    int LoggedCount(const std::string& text) const {
        int n = 0;
        for (const auto& line : folder_.logMessages()) n += line.find(text) != std::string::npos;
        return n;
    }
    // Each call replaces dsp_, which frees the previous fake's buffer, so a ring made earlier must
    // be dropped before Make runs again. The ring reads the fake's buffer directly as channel 5,
    // which appears as "chn=5" in log texts and in notify and callback arguments.
    std::unique_ptr<r44::StreamRing> Make(std::uint32_t size) {
        dsp_ = std::make_unique<FakeDsp>(size);
        auto ring = std::make_unique<r44::StreamRing>(dsp_->ring.data(), size, 5);
        ring->StartCapture();
        ring->StartEncode();
        return ring;
    }
    // Reports the fake's write position and a fill level to the ring as one poll. A fill equal to
    // the ring size is how the ring-full row signals a full ring.
    void Poll(r44::StreamRing& ring, std::uint32_t fill = 0) { ring.StreamReadCallback(dsp_->write, fill); }
    // n times: a small sound pack, then a poll (moves the indexing on).
    void Sound(r44::StreamRing& ring, int n = 1) {
        // Indexing runs one poll behind. Each sound pack plus poll therefore indexes what was
        // written before the previous poll. Two calls after a video pack index the video and then
        // the first sound pack, which, as the newest entry, is held back.
        for (int i = 0; i < n; ++i) {
            dsp_->Put(ShortPack('b', Bytes(8, 0)));
            Poll(ring);
        }
    }
    // Reads until ReadFrame returns 0 with a type other than FRAME_SKIPPED. Skipped items are
    // recorded with no bytes, and reading goes on. The default capacity exceeds every frame
    // written here, so no item is cut.
    std::vector<Item> Drain(r44::StreamRing& ring, std::uint32_t capacity = 300000) {
        std::vector<Item> items;
        Bytes buffer(capacity);
        for (;;) {
            std::uint32_t type = 0;
            const std::uint32_t n = ring.ReadFrame(buffer.data(), capacity, &type);
            if (n == 0 && type != r44::FRAME_SKIPPED) break;
            items.push_back({type, Bytes(buffer.begin(), buffer.begin() + n)});
        }
        return items;
    }

    // A key frame and a P frame of the main or sub stream with the OSD
    // items on, and two sound packs, through a fresh ring; the Python
    // reader's JSON line of each item.
    void ReadKeyAndPFrame(bool d1Dsp, bool sub, std::vector<r44::HeadOsdItem> cif, std::vector<r44::HeadOsdItem> d1,
                          const std::string& file, std::vector<std::string>& json, std::vector<Item>& items) {
        // The first poll sees both video packs, the first sound poll indexes them, and the second
        // indexes the first sound pack. That pack is the newest entry and waits, so the reader
        // gets three items: system header, key frame and P frame.
        auto ring = Make(r44::kStreamRingD1);
        ring->pictureRule.d1Dsp = d1Dsp;
        ring->osdOn = true;
        ring->SetOsdItems(std::move(cif), std::move(d1));
        // Only the main stream on a D1 DSP reports 704 x 576. The P frame always reports 352 x
        // 288.
        dsp_->Put(VideoPack(sub, true, 1, 100, 1, d1Dsp && !sub ? 704 : 352, d1Dsp && !sub ? 576 : 288));
        dsp_->Put(VideoPack(sub, false, 1, 100, 1));
        Poll(*ring);
        Sound(*ring, 2);
        items = Drain(*ring);
        ASSERT_EQ(items.size(), 3u);
        // Asserts inside this helper only end the helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the row.
        json = PythonRead(items, folder_.file(file));
        // The reader prints one JSON line per item. A reader error or a nonzero exit adds lines
        // and breaks this count.
        ASSERT_EQ(json.size(), items.size()) << json.back();
    }

    // Starts at 1000 ms; tests move it forward with advance.
    platform::clock::TestClock clock_{1000};
    // Holds the files handed to the Python reader and the library log lines that Logged,
    // LoggedCount and lastLogMessage search.
    r44test::TempFolder folder_;
    std::unique_ptr<FakeDsp> dsp_;
};

// Runs the Python reader of the output form on the items; its JSON lines.
std::vector<std::string> PythonRead(const std::vector<Item>& items, const std::string& path) {
    {
        // Each item becomes a record of type, byte count and bytes, all words little-endian. The
        // inner scope closes the stream so the file is complete before the reader starts.
        std::ofstream out(path, std::ios::binary);
        for (const Item& it : items) {
            Bytes rec;
            Le32(rec, it.type);
            Le32(rec, static_cast<std::uint32_t>(it.bytes.size()));
            rec.insert(rec.end(), it.bytes.begin(), it.bytes.end());
            out.write(reinterpret_cast<const char*>(rec.data()), static_cast<std::streamsize>(rec.size()));
        }
    }
    // R44_OUTPUT_READER names the reader script. stderr is merged into the captured text, so
    // reader errors show up as extra lines.
    const std::string command = std::string("python3 ") + R44_OUTPUT_READER + " " + path + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    std::vector<std::string> lines;
    // If the process cannot be started, the result is empty, and the callers' size checks then
    // fail.
    if (!p) return lines;
    char buf[1 << 16];
    std::string text;
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    const int status = ::pclose(p);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // A nonzero exit status adds one more line, so the line count no longer equals the item count.
    if (status != 0) lines.push_back("EXIT " + std::to_string(status));
    return lines;
}

// Indexing runs one poll behind the DSP, and the newest indexed entry is held back. The first item
// handed out is the 64-byte system header; each frame follows with its DSP head rewritten into the
// output form.
TEST_F(StreamRingTest, IndexesOnePollBehindAndHandsOutTheHeaderThenEveryFrame) {
    auto ring = Make(r44::kStreamRingCif);
    const Bytes i0 = VideoPack(false, true, 1, 5000, 1), p1 = VideoPack(false, false, 1, 900, 2);
    const Bytes a0 = ShortPack('b', Bytes(20, 0x5A));
    dsp_->Put(i0);
    dsp_->Put(a0);
    // This poll only records the write position; i0 and a0 are indexed at the next poll.
    Poll(*ring);  // seen, not yet indexed
    EXPECT_EQ(ring->Unread(), 0);
    clock_.advance(40);
    dsp_->Put(p1);
    Poll(*ring);
    // Indexes i0 and a0, which were written before the previous poll.
    EXPECT_EQ(ring->Unread(), 2);
    dsp_->Put(VideoPack(false, false, 1, 700, 3));
    clock_.advance(40);
    Poll(*ring);
    // Indexes p1, leaving three entries unread.
    ASSERT_EQ(ring->Unread(), 3);

    // Drains the header, i0 and a0; p1 is the newest entry and waits.
    auto items = Drain(*ring);
    // The newest entry waits until a further pack is indexed.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].type, r44::FRAME_SYSTEM_HEADER);
    EXPECT_EQ(items[1].type, r44::FRAME_I);
    EXPECT_EQ(items[2].type, r44::FRAME_AUDIO);
    // Without OSD items the output video head is 28 bytes, against the pack's 16. It states key
    // type 0, frame number 1, length 5000 and a 352 x 288 picture.
    const VideoHeadView h = ReadVideoHead(items[1].bytes);
    EXPECT_EQ(h.mark1, 1u);
    EXPECT_EQ(h.type, 0u);
    EXPECT_EQ(h.headLength, 28u);
    EXPECT_EQ(h.frameNum, 1u);
    EXPECT_EQ(h.length, 5000u);
    EXPECT_EQ(h.width, 352u);
    EXPECT_EQ(h.height, 288u);
    ASSERT_EQ(items[1].bytes.size(), 28u + 5000u);
    // The payload is copied unchanged: pack bytes from offset 16 reappear from offset 28.
    EXPECT_TRUE(std::equal(i0.begin() + 16, i0.end(), items[1].bytes.begin() + 28));
    // Sound heads grow from the pack's 8 bytes to 12.
    EXPECT_TRUE(std::equal(a0.begin() + 8, a0.end(), items[2].bytes.begin() + 12));

    // p1 still waits as the newest entry, so nothing more comes out.
    auto more = Drain(*ring);
    EXPECT_TRUE(more.empty());
    dsp_->Put(ShortPack('b', Bytes(10, 1)));
    // Indexing this sound pack makes it the newest entry, which releases p1.
    Poll(*ring);
    more = Drain(*ring);
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].type, r44::FRAME_P);
    // The frame number is 2 although p1's pack counts 1, because heads number frames by the
    // running sum of pack counts within each stream. Head type 1 marks a P frame.
    EXPECT_EQ(ReadVideoHead(more[0].bytes).frameNum, 2u);
    EXPECT_EQ(ReadVideoHead(more[0].bytes).type, 1u);

    items.insert(items.end(), more.begin(), more.end());
    // The reader also decodes the time of day set in SetUp.
    const auto json = PythonRead(items, folder_.file("items.bin"));
    ASSERT_EQ(json.size(), items.size()) << (json.empty() ? "" : json.back());
    EXPECT_NE(json[1].find("\"frame_num\": 1,"), std::string::npos) << json[1];
    EXPECT_NE(json[1].find("\"year\": 2026"), std::string::npos) << json[1];
    EXPECT_NE(json[1].find("\"millisecond\": 789"), std::string::npos) << json[1];
}

// One scenario per row: what the DSP writes, then what the reader gets.
TEST_F(StreamRingTest, EdgeCaseTable) {
    // Each row has a name, used for SCOPED_TRACE, and a function that drives the ring and the fake
    // DSP.
    struct Case {
        const char* name;
        void (*run)(StreamRingTest&, r44::StreamRing&, FakeDsp&);
    };
    static const Case cases[] = {
        {"head straddling the ring end is indexed, rewritten and handed out intact",
         [](StreamRingTest& t, r44::StreamRing& ring, FakeDsp& dsp) {
             // Sound packs, read as they come, bring the DSP to 7 bytes before the end.
             for (;;) {
                 // left is the distance from the write position to 7 bytes before the end. While
                 // more than 4000 bytes remain, 2000-byte sound packs are written, polled and
                 // drained, so the ring never fills. The final pack is exactly left bytes long,
                 // which lands the write position there. left falls by 2000 per step, so its last
                 // value is above 2000 and left - 8 stays positive.
                 const std::uint32_t left = r44::kStreamRingCif - 7 - dsp.write;
                 dsp.Put(ShortPack('b', Bytes(left > 4000 ? 2000 - 8 : left - 8, 1)));
                 t.Poll(ring);
                 t.Drain(ring);
                 if (left <= 4000) break;
             }
             // The 16-byte video head now has 7 bytes before the end of the ring and 9 at its
             // start.
             ASSERT_EQ(dsp.write, r44::kStreamRingCif - 7);
             const Bytes v = VideoPack(false, true, 1, 3000, 9);
             dsp.Put(v);
             // Three polls are needed: the first sees the video pack, the second indexes it, and
             // the third indexes a sound pack. The video is then no longer newest and comes out as
             // the last drained item.
             t.Poll(ring);
             dsp.Put(ShortPack('b', Bytes(16, 3)));
             t.Poll(ring);
             dsp.Put(ShortPack('b', Bytes(16, 4)));
             t.Poll(ring);
             auto items = t.Drain(ring);
             ASSERT_GE(items.size(), 2u);
             const Item& video = items[items.size() - 1];
             EXPECT_EQ(video.type, r44::FRAME_I);
             const VideoHeadView h = ReadVideoHead(video.bytes);
             EXPECT_EQ(h.length, 3000u);
             EXPECT_EQ(h.frameNum, 1u);
             // The payload is copied whole across the wrap, starting right after the output head.
             EXPECT_TRUE(std::equal(v.begin() + 16, v.end(), video.bytes.begin() + h.headLength));
             // The rewritten words in the ring, across its end.
             Bytes head(16);
             // Reassembles the DSP's 16 head bytes across the ring's end. The ring has rewritten
             // the word at offset 4 to the head's stamp and the word at offset 8 to 1.
             for (int i = 0; i < 16; ++i) head[i] = dsp.ring[(r44::kStreamRingCif - 7 + i) % r44::kStreamRingCif];
             EXPECT_EQ(Get32(&head[8]), 1u);
             EXPECT_EQ(Get32(&head[4]), h.stamp);
         }},
        {"frame count 26 counts 0 in main and 1 in sub stream, logged",
         [](StreamRingTest& t, r44::StreamRing& ring, FakeDsp& dsp) {
             // The main stream counts 3 then 26; the sub stream counts 2 then 26. Since 26 counts
             // as 0 in the main stream and 1 in the sub stream, the running frame numbers are 3,
             // 2, 3, 3.
             dsp.Put(VideoPack(false, true, 3, 100, 1));
             dsp.Put(VideoPack(true, true, 2, 100, 1));
             dsp.Put(VideoPack(false, false, 26, 100, 1));
             dsp.Put(VideoPack(true, false, 26, 100, 1));
             t.Poll(ring);
             // The two sound polls index the four video packs and hold the first sound pack back,
             // giving the header plus four frames.
             t.Sound(ring, 2);
             auto items = t.Drain(ring);
             ASSERT_EQ(items.size(), 5u);
             EXPECT_EQ(ReadVideoHead(items[1].bytes).frameNum, 3u);
             EXPECT_EQ(ReadVideoHead(items[2].bytes).frameNum, 2u);
             EXPECT_EQ(ReadVideoHead(items[3].bytes).frameNum, 3u);
             EXPECT_EQ(ReadVideoHead(items[4].bytes).frameNum, 3u);
             // Once per pass for each stream: the main line and the sub line.
             EXPECT_EQ(t.LoggedCount("Frame error = 26"), 2);
         }},
        {"capture-I-frame request marks the next key frames of each stream",
         [](StreamRingTest& t, r44::StreamRing& ring, FakeDsp& dsp) {
             // A P frame comes first and stays unmarked. The first main key and the first sub key
             // get the FIRST_I types. The second main key is the newest entry and is held back, so
             // the later Drain finds nothing.
             ring.RequestIFrame(false);
             ring.RequestIFrame(true);
             dsp.Put(VideoPack(false, false, 1, 50, 1));
             dsp.Put(VideoPack(false, true, 1, 50, 1));
             dsp.Put(VideoPack(true, true, 1, 50, 1));
             dsp.Put(VideoPack(false, true, 1, 50, 1));
             t.Poll(ring);
             t.Sound(ring);
             auto items = t.Drain(ring);
             ASSERT_EQ(items.size(), 4u);
             EXPECT_EQ(items[1].type, r44::FRAME_P);
             EXPECT_EQ(items[2].type, r44::FRAME_FIRST_I);
             EXPECT_EQ(ReadVideoHead(items[2].bytes).type, 0u);
             EXPECT_EQ(items[3].type, r44::FRAME_SUB_FIRST_I);
             const VideoHeadView sub = ReadVideoHead(items[3].bytes);
             // Sub-stream heads carry marks 3 and 2, with key type 0.
             EXPECT_EQ(sub.mark1, 3u);
             EXPECT_EQ(sub.mark2, 2u);
             EXPECT_EQ(sub.type, 0u);
             const auto more = t.Drain(ring);
             EXPECT_TRUE(more.empty());
         }},
        {"short buffer: a cut frame whose head states the full length; shorter than the head: nothing consumed",
         [](StreamRingTest& t, r44::StreamRing& ring, FakeDsp& dsp) {
             // Sound(2) indexes the 4000-byte key frame and then the first sound pack, leaving two
             // entries unread.
             const Bytes v = VideoPack(false, true, 1, 4000, 5);
             dsp.Put(v);
             t.Sound(ring, 2);
             Bytes buf(1000);
             std::uint32_t type = 0;
             EXPECT_EQ(ring.ReadFrame(buf.data(), 63, &type), 0u);  // header needs 64
             EXPECT_EQ(ring.ReadFrame(buf.data(), 64, &type), 64u);
             EXPECT_EQ(ring.ReadFrame(buf.data(), 20, &type), 0u);  // head needs 28
             // The too-short read is logged and consumes nothing: both entries stay unread.
             EXPECT_NE(t.folder_.lastLogMessage().find("too short"), std::string::npos);
             EXPECT_EQ(ring.Unread(), 2);
             // A buffer smaller than the frame gets a cut frame: 28 head bytes plus 972 payload
             // bytes. The head's length still states 4000, and the entry is consumed.
             EXPECT_EQ(ring.ReadFrame(buf.data(), 1000, &type), 1000u);
             EXPECT_EQ(type, r44::FRAME_I);
             EXPECT_EQ(ReadVideoHead(buf).length, 4000u);
             EXPECT_TRUE(std::equal(v.begin() + 16, v.begin() + 16 + 972, buf.begin() + 28));
             EXPECT_EQ(ring.Unread(), 1);
         }},
        {"ring full: dropped, resynchronised at the next write position, resumes at the next pack",
         [](StreamRingTest& t, r44::StreamRing& ring, FakeDsp& dsp) {
             // This key pack is only seen at the next poll. That poll reports the ring full, which
             // empties the index, so this pack never comes out.
             dsp.Put(VideoPack(false, true, 1, 1000, 1));
             t.Poll(ring);
             dsp.Put(VideoPack(false, false, 1, 1000, 1));
             t.Poll(ring, r44::kStreamRingCif);  // the DSP reports the ring full
             EXPECT_TRUE(t.Logged("StreamBuf is full,chn=5"));
             EXPECT_EQ(ring.Unread(), 0);
             // This P pack lies before the position reported at the resynchronising poll, so it is
             // skipped.
             dsp.Put(VideoPack(false, false, 1, 1000, 1));
             t.Poll(ring);  // resynchronises here
             // The first pack after resynchronising is handed out whole, right after the header.
             const Bytes key = VideoPack(false, true, 1, 800, 7);
             dsp.Put(key);
             t.Poll(ring);
             t.Sound(ring, 2);
             auto items = t.Drain(ring);
             ASSERT_GE(items.size(), 2u);
             EXPECT_EQ(items[0].type, r44::FRAME_SYSTEM_HEADER);
             EXPECT_EQ(items[1].type, r44::FRAME_I);
             EXPECT_TRUE(std::equal(key.begin() + 16, key.end(), items[1].bytes.begin() + 28));
         }},
        {"garbage between packs is skipped",
         [](StreamRingTest& t, r44::StreamRing& ring, FakeDsp& dsp) {
             // A tag with an unknown kind plus stray bytes, 13 bytes of 0xEE and an 'f' pack
             // surround one video pack. Of these, only the video pack is indexed.
             dsp.Put(Bytes{'0', '0', 'd', 'x', 1, 2, 3, '0', '0'});
             dsp.Put(VideoPack(false, true, 1, 60, 1));
             dsp.Put(Bytes(13, 0xEE));
             dsp.Put(ShortPack('f', Bytes(12, 1)));  // sub-stream motion: skipped too
             t.Sound(ring, 2);
             auto items = t.Drain(ring);
             ASSERT_EQ(items.size(), 2u);
             EXPECT_EQ(items[1].type, r44::FRAME_I);
             EXPECT_EQ(ring.Unread(), 1);  // the sound pack
         }},
        {"9,975 unread entries drop the index",
         [](StreamRingTest& t, r44::StreamRing& ring, FakeDsp& dsp) {
             // The first poll only sees these packs. Indexing them at the second poll overruns the
             // index, which drops every entry and logs the count.
             for (int i = 0; i < 9976; ++i) dsp.Put(ShortPack('b', Bytes(2, 0)));
             t.Poll(ring);
             dsp.Put(ShortPack('b', Bytes(2, 0)));
             t.Poll(ring);
             EXPECT_EQ(ring.Unread(), 0);
             EXPECT_TRUE(t.Logged("error write buff index chn=5 cur=9975"));
             // Resynchronised at the next position.
             t.Poll(ring);
             dsp.Put(VideoPack(false, true, 1, 60, 1));
             t.Poll(ring);
             t.Sound(ring, 2);
             EXPECT_EQ(ring.Unread(), 2);
         }},
        {"a Length the ring cannot hold is a bad pack; nothing is read outside the ring",
         [](StreamRingTest& t, r44::StreamRing& ring, FakeDsp& dsp) {
             Bytes bad = VideoPack(false, true, 1, 40, 1);
             // Bytes 12 to 15 are the length word. 0x7FFFFFFF cannot fit in the ring, so the pack
             // is refused without its claimed payload being read.
             bad[12] = 0xFF, bad[13] = 0xFF, bad[14] = 0xFF, bad[15] = 0x7F;
             dsp.Put(bad);
             t.Poll(ring);
             t.Sound(ring);
             EXPECT_EQ(ring.Unread(), 0);
             EXPECT_TRUE(t.Logged("Bad pack length chn=5"));
             // Indexing resumes after the bad pack: four more sound polls leave two entries
             // unread.
             t.Sound(ring, 4);
             EXPECT_EQ(ring.Unread(), 2);
         }},
        {"a write position outside the ring resynchronises",
         [](StreamRingTest& t, r44::StreamRing& ring, FakeDsp&) {
             t.Sound(ring);
             // A position beyond the ring size is refused, logged, and the index is emptied.
             ring.StreamReadCallback(r44::kStreamRingCif + 100, 0);
             EXPECT_TRUE(t.Logged("position error,chn=5"));
             EXPECT_EQ(ring.Unread(), 0);
             // This poll resynchronises. The three sound polls then index the first two sound
             // packs, while the third pack is only seen.
             t.Poll(ring);
             for (int i = 0; i < 3; ++i) {
                 t.Sound(ring);
             }
             EXPECT_EQ(ring.Unread(), 2);
         }},
        {"encoder not running: items are taken but skipped",
         [](StreamRingTest& t, r44::StreamRing& ring, FakeDsp& dsp) {
             // Before reading, three entries are indexed: the video, this sound pack and the first
             // pack of Sound.
             dsp.Put(VideoPack(false, true, 1, 60, 1));
             dsp.Put(ShortPack('b', Bytes(8, 0)));
             t.Sound(ring, 2);
             // With the encoder flag off, the header still comes out. The next read returns 0
             // bytes with FRAME_SKIPPED yet takes one entry, so three unread entries become two.
             ring.encoderRunning = false;
             Bytes buf(1000);
             std::uint32_t type = 0;
             EXPECT_EQ(ring.ReadFrame(buf.data(), 1000, &type), 64u);
             EXPECT_EQ(ring.ReadFrame(buf.data(), 1000, &type), 0u);
             EXPECT_EQ(type, r44::FRAME_SKIPPED);
             EXPECT_EQ(ring.Unread(), 2);
         }},
    };
    // Each row gets a fresh ring and fake DSP through Make. The log, clock and time of day carry
    // over between rows, so log checks can also see lines from earlier rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ring = Make(r44::kStreamRingCif);
        c.run(*this, *ring, *dsp_);
    }
}

// Hex text of the 32 glyph bytes 0x3C, lowercase as the reader prints them: "3c" repeated 32
// times.
std::string GlyphHex() {
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "3c";
    return hex;
}

TEST_F(StreamRingTest, OsdItemsGoIntoKeyFrameHeadsFromTheSetOfTheDspKind) {
    r44::HeadOsdItem cif;
    cif.colours[0] = 0xEB, cif.colours[5] = 0x80;
    cif.mode = 1, cif.charSize = 0, cif.x = 16, cif.y = 20, cif.lineWidth = 48, cif.glyphHeight = 16;
    cif.charWidth = 8, cif.cellHeight = 16;
    cif.codes = {'A', 'B', 128 + 2 * 1, 0, 'C', 'D'};
    cif.glyphs = Bytes(32, 0x3C);
    // The D1 item is the CIF item moved to x 32, y 40, so the x the reader prints shows which set
    // went into the head.
    r44::HeadOsdItem d1 = cif;
    d1.x = 32, d1.y = 40;

    struct Row {
        bool d1Dsp;
        bool sub;
        int expectX;
    };
    // The rows are: CIF DSP, main stream, which takes the CIF set (x 16); D1 DSP, main stream,
    // which takes the D1 set (x 32); and D1 DSP, sub stream, which takes the CIF set (x 16).
    for (const Row row : {Row{false, false, 16}, Row{true, false, 32}, Row{true, true, 16}}) {
        std::vector<std::string> json;
        std::vector<Item> items;
        ASSERT_NO_FATAL_FAILURE(ReadKeyAndPFrame(row.d1Dsp, row.sub, {cif}, {d1}, "osd.bin", json, items));
        // Key frame: one block; P frame: the flag with a count of 0.
        EXPECT_NE(json[1].find("\"x\": " + std::to_string(row.expectX)), std::string::npos) << json[1];
        EXPECT_NE(json[1].find("\"codes\": [65, 66, 130, 0, 67, 68]"), std::string::npos) << json[1];
        EXPECT_NE(json[1].find("\"glyphs\": \"" + GlyphHex()), std::string::npos) << json[1];
        EXPECT_NE(json[2].find("\"items\": []"), std::string::npos);
        EXPECT_NE(json[2].find("\"item_flag\": 1"), std::string::npos);
        // The expected head length is computed with the CIF item at 352 x 288 for every row. Both
        // sets hold the same codes and glyphs, so the length is the same whichever set is used.
        const std::uint32_t expectHead = static_cast<std::uint32_t>(r44::VideoPackHeadLength(
            {r44::FRAME_I, {}, 0, 0, 352, 288, true, true, std::span<const r44::HeadOsdItem>(&cif, 1), 0}));
        EXPECT_EQ(ReadVideoHead(items[1].bytes).headLength, expectHead);
        // Only the main stream of a D1 DSP states 576 lines.
        EXPECT_EQ(row.d1Dsp && !row.sub ? 576u : 288u, ReadVideoHead(items[1].bytes).height);
    }
}

// The channel's OSD line records (CP936 characters, a time field) become
// the key frames' item blocks: what the independent reader finds in them
// equals the records of the set the DSP kind takes.
TEST_F(StreamRingTest, OsdLineRecordsBecomeTheItemBlocks) {
    // The library's line count is set to 576, and the preview channel is 0. The two lines below
    // are stored in a CIF set and a D1 set of records, and a return of 1 marks them as accepted.
    r44::Library().lines = 576;
    r44::CPreviewChannel preview(0, nullptr);
    // Each line is x, then y, then character codes up to a terminating 0.
    const std::uint16_t line0[] = {16, 20, 0xD6D0, 0xCEC4, 'A', 1, 0};  // two wide characters, 'A', the year
    const std::uint16_t line1[] = {400, 300, 'C', 'D', 0};
    const std::uint16_t* lines[] = {line0, line1};
    ASSERT_EQ(preview.SetOsdLines(0x80, 3, 1, 2, lines, false), 1);
    std::vector<r44::HeadOsdItem> cif, d1;
    for (int l = 0; l < 2; ++l) {
        // Each stored record of each set is turned into a head item. The items go to the ring as
        // in the previous OSD test.
        cif.push_back(r44::HeadOsdItemOf(preview.osdCif[l], preview.osdSize));
        d1.push_back(r44::HeadOsdItemOf(preview.osdD1[l], preview.osdSize));
    }
    // Hex text of exactly bitmapBytes bytes of the record's bitmap.
    auto hex = [](const r44::OsdLineRecord& r) {
        std::string s;
        char b[3];
        for (int i = 0; i < r.bitmapBytes; ++i) std::snprintf(b, sizeof b, "%02x", r.bitmap[i]), s += b;
        return s;
    };
    // One block as the reader prints it (keys sorted): grey 0x80 is Y 124,
    // Cb and Cr 128; mode 1, size 3.
    auto block = [](int cell, int charWidth, const std::string& codes, int glyphHeight, const std::string& glyphs,
                    int width, int x, int y) {
        return "{\"cell_height\": " + std::to_string(cell) + ", \"char_size\": 3, \"char_width\": " +
               std::to_string(charWidth) + ", \"codes\": [" + codes +
               "], \"colours\": [124, 128, 128, 0, 0, 0], \"glyph_height\": " + std::to_string(glyphHeight) +
               ", \"glyphs\": \"" + glyphs + "\", \"line_width\": " + std::to_string(width) + ", \"mode\": 1, \"x\": " +
               std::to_string(x) + ", \"y\": " + std::to_string(y) + "}";
    };
    const std::string cifItems = "[" + block(16, 8, "132, 65, 1, 2, 3, 4, 0, 0, 0", 16, hex(preview.osdCif[0]), 72, 16, 20) +
                                 ", " + block(16, 8, "67, 68", 16, "", 16, 336, 272) + "]";
    const std::string d1Items = "[" + block(32, 16, "132, 65, 1, 2, 3, 4, 0, 0, 0", 32, hex(preview.osdD1[0]), 144, 32, 40) +
                                ", " + block(32, 16, "67, 68", 32, "", 32, 672, 544) + "]";
    // The D1 bitmap is four times the CIF one: twice as wide and twice as tall.
    EXPECT_EQ(preview.osdCif[0].bitmapBytes, 64);
    EXPECT_EQ(preview.osdD1[0].bitmapBytes, 256);

    struct Row {
        bool d1Dsp, sub;
        const std::string* items;
    };
    // Same three rows as before. The D1 set is expected only for a D1 DSP's main stream.
    for (const Row row : {Row{false, false, &cifItems}, Row{true, false, &d1Items}, Row{true, true, &cifItems}}) {
        SCOPED_TRACE(std::to_string(row.d1Dsp) + std::to_string(row.sub));
        std::vector<std::string> json;
        std::vector<Item> items;
        ASSERT_NO_FATAL_FAILURE(ReadKeyAndPFrame(row.d1Dsp, row.sub, cif, d1, "osd_records.bin", json, items));
        EXPECT_NE(json[1].find("\"items\": " + *row.items), std::string::npos) << json[1] << "\n" << *row.items;
        EXPECT_NE(json[2].find("\"items\": []"), std::string::npos) << json[2];
    }
}

// On the large boards a head states the picture its own pack reported (a
// reported 704 x lines/2 as 352 x lines), also when a pack of another size
// (the sub stream's, or one after a format switch) was indexed after it; the
// CIF OSD set goes only into heads of a CIF picture.
TEST_F(StreamRingTest, LargeBoardHeadsStateTheirOwnPacksPicture) {
    r44::HeadOsdItem cif;
    // Only a CIF set is given, holding one item with two codes, so heads either carry it or carry
    // no items.
    cif.lineWidth = 16, cif.codes = {'A', 'B'};
    auto ring = Make(r44::kStreamRingCif);
    // This board word selects the large-board picture rule.
    ring->pictureRule.boardWord = 0x39204000;
    ring->osdOn = true;
    ring->SetOsdItems({cif}, {});
    struct Pack {
        bool sub;
        std::uint32_t width, height;  // reported
        std::uint32_t headWidth, headHeight;
        std::size_t items;
    };
    // Each row gives the reported size, the size the head states, and whether the CIF item
    // appears. 704 x 288 is stated as 352 x 576, and 704 x 576 gets no CIF item. 352 x 288 gets
    // the item in either stream.
    const Pack packs[] = {
        {false, 704, 576, 704, 576, 0},
        {true, 352, 288, 352, 288, 1},
        {false, 704, 288, 352, 576, 0},
        {false, 352, 288, 352, 288, 1},
    };
    for (const Pack& p : packs) dsp_->Put(VideoPack(p.sub, true, 1, 100, 1, p.width, p.height));
    // The poll sees the four packs; the two sound polls index them and hold the first sound pack
    // back, giving the header plus four frames.
    Poll(*ring);
    Sound(*ring, 2);
    auto items = Drain(*ring);
    ASSERT_EQ(items.size(), 1 + std::size(packs));
    const auto json = PythonRead(items, folder_.file("large.bin"));
    ASSERT_EQ(json.size(), items.size()) << json.back();
    for (std::size_t i = 0; i < std::size(packs); ++i) {
        SCOPED_TRACE(i);
        const VideoHeadView h = ReadVideoHead(items[1 + i].bytes);
        EXPECT_EQ(h.width, packs[i].headWidth);
        EXPECT_EQ(h.height, packs[i].headHeight);
        EXPECT_EQ(json[1 + i].find("\"items\": []") == std::string::npos, packs[i].items == 1) << json[1 + i];
    }
}

TEST(StreamHeads, HeadLengthRuleAndBitWriter) {
    // (bits before the length, bytes): the rule's two branches.
    struct Row {
        std::size_t codes;
        std::size_t glyphs;
    };
    for (const Row row : {Row{0, 0}, Row{4, 0}, Row{5, 3}, Row{42, 64}}) {
        r44::HeadOsdItem item;
        item.codes.assign(row.codes, 'x');
        item.glyphs.assign(row.glyphs, 1);
        r44::VideoHeadFields f;
        f.osdOn = true;
        f.keyFrameItems = true;
        f.items = std::span<const r44::HeadOsdItem>(&item, 1);
        // c counts the head bits with one item: 192 + 120 fixed bits, 16 per code and 8 per glyph
        // byte. With no codes or glyphs, c = 312 and (312 + 31) % 32 = 23, so the length is (312 -
        // 23 + 63) / 8 = 44 bytes.
        const std::size_t c = 192 + 120 + 16 * row.codes + 8 * row.glyphs;
        const std::size_t expect = (c + 31) % 32 == 0 ? (c + 31) / 8 : (c - (c + 31) % 32 + 63) / 8;
        EXPECT_EQ(r44::VideoPackHeadLength(f), expect);
        // The length is always a whole number of 32-bit words and leaves at least 24 bits beyond
        // c. For the empty row that is 352 bits against 336.
        EXPECT_EQ(expect % 4, 0u);
        EXPECT_GE(expect * 8, c + 24);
    }
    std::uint8_t out[8] = {};
    // The writer packs bits most significant first into out.
    r44::HeadBitWriter w(out);
    w.Put(0x5, 3);
    w.Put(0x1FFFFFFF, 29);
    w.Put(0xA, 4);
    w.Flush();
    EXPECT_EQ(w.Bits(), 64u);
    // 3 + 29 + 4 = 36 bits. 101 followed by five ones makes 0xBF, the next 24 ones make three 0xFF
    // bytes, and 1010 plus four zero bits make 0xA0. Flush then pads to 64 bits, the next 32-bit
    // boundary.
    const std::uint8_t expect[8] = {0xBF, 0xFF, 0xFF, 0xFF, 0xA0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(out, expect, 8), 0);

    std::uint8_t audio[12];
    r44::WriteAudioPackHead(audio, 0x01020304, 0x00A0);
    // The audio head as checked: a tag ending in 'b', then 0x12 and 12, then the first value's
    // four bytes high byte first, then the second value's two bytes high byte first.
    const std::uint8_t expectAudio[12] = {'0', '0', 'd', 'b', 0x12, 12, 1, 2, 3, 4, 0, 0xA0};
    EXPECT_EQ(std::memcmp(audio, expectAudio, 12), 0);
}

TEST_F(StreamRingTest, MotionPacksAreConvertedMaskedAndKeptRaw) {
    auto ring = Make(r44::kStreamRingCif);
    // Format 7 is copied into the first word of the motion head.
    ring->pictureFormat = 7;
    // A 22 x 18 grid gives 396 entries of four raw bytes, each converted to two output bytes.
    const std::uint32_t n = 22 * 18;
    Bytes raw(4 * n, 0);
    // v = byte1 x 255 + byte0: 0 -> 0, 99 -> 0, 100 -> 1, 8000 -> 80, 8080 -> 100 (v / 80 > 100 only from 8,080).
    const std::uint32_t values[] = {0, 99, 100, 8000, 8079, 8080, 65279};
    const std::uint16_t expect[] = {0, 0, 1, 80, 80, 100, 100};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        // v is stored as byte0 = v % 255 and byte1 = v / 255, so byte1 * 255 + byte0 gives v back.
        // For example, 65279 becomes byte1 255 and byte0 254.
        raw[4 * i] = static_cast<std::uint8_t>(values[i] % 255);
        raw[4 * i + 1] = static_cast<std::uint8_t>(values[i] / 255);
    }
    raw[4 * (22 * 5 + 3)] = 200;  // block (3, 5): value 2, masked below
    raw[4 * (22 * 5 + 6)] = 200;  // block (6, 5): kept
    // The mosaic rectangle passed here covers block (3, 5) but not block (6, 5).
    ring->SetMosaicMask(true, 32, 80, 80, 96);
    dsp_->Put(ShortPack('a', raw));
    Poll(*ring);
    Sound(*ring, 2);
    Bytes buf(2000);
    std::uint32_t type = 0;
    // The 64-byte header comes first.
    ASSERT_EQ(ring->ReadFrame(buf.data(), 2000, &type), 64u);
    // A buffer that cannot hold the whole item leaves it in place.
    EXPECT_EQ(ring->ReadFrame(buf.data(), 16 + 2 * n - 1, &type), 0u);
    ASSERT_EQ(ring->ReadFrame(buf.data(), 2000, &type), 16 + 2 * n);
    EXPECT_EQ(type, r44::FRAME_MOTION);
    // The head words are the format, columns, rows and entry count, followed by one 16-bit value
    // per block.
    EXPECT_EQ(Get32(&buf[0]), 7u);
    EXPECT_EQ(Get32(&buf[4]), 22u);
    EXPECT_EQ(Get32(&buf[8]), 18u);
    EXPECT_EQ(Get32(&buf[12]), n);
    // Only the low byte is compared, since every expected value is at most 100.
    for (std::size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(buf[16 + 2 * i], expect[i]) << values[i];
    EXPECT_EQ(buf[16 + 2 * (22 * 5 + 3)], 0);
    EXPECT_EQ(buf[16 + 2 * (22 * 5 + 6)], 2);
    Bytes kept(4 * n + 10);
    // MotionData returns the raw four-byte entries as the DSP wrote them, 4n bytes even though the
    // buffer is larger.
    ASSERT_EQ(ring->MotionData(kept.data(), kept.size()), 4u * n);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), kept.begin()));
}

// The block-parallel conversion against the rule done one block at a time:
// every pair of low bytes, with noise in the two high bytes, at every
// offset and with every tail length.
TEST(StreamMotion, ConversionEqualsTheRuleForEveryEntry) {
    // The reference rule is v = byte1 * 255 + byte0, giving 100 when v / 80 exceeds 100 and v /
    // 100 otherwise. For 8079, v / 80 is 100, not above, so the result is 80. For 8080, v / 80 is
    // 101, so the result is 100.
    auto reference = [](const std::uint8_t* e) -> std::uint16_t {
        const std::uint32_t v = e[1] * 255u + e[0];
        return static_cast<std::uint16_t>(v / 80 > 100 ? 100 : v / 100);
    };
    const std::size_t n = 65536;
    Bytes raw(4 * n + 3);
    // Entry i's low bytes hold i, so each of the 65536 byte pairs appears once. The high bytes
    // vary and must not change the result.
    for (std::size_t i = 0; i < n; ++i) {
        raw[4 * i] = static_cast<std::uint8_t>(i);
        raw[4 * i + 1] = static_cast<std::uint8_t>(i >> 8);
        raw[4 * i + 2] = static_cast<std::uint8_t>(i * 7 + 0x80);
        raw[4 * i + 3] = static_cast<std::uint8_t>(0xFF - i);
    }
    // shift misaligns the source by 0, 1 or 3 bytes, and the output offset shift & 1 misaligns the
    // output for odd shifts.
    for (std::size_t shift : {0, 1, 3}) {
        // raw's 3 spare bytes are dropped and shift filler bytes prepended, so src.data() + shift
        // holds exactly n entries.
        Bytes src(raw.begin(), raw.end() - 3);
        src.insert(src.begin(), shift, 0xEE);
        Bytes out(2 * n + 1, 0xCC);
        r44::ConvertMotionValues(src.data() + shift, n, out.data() + (shift & 1));
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* o = out.data() + (shift & 1) + 2 * i;
            ASSERT_EQ(o[0] | o[1] << 8, reference(&raw[4 * i])) << i;
        }
    }
    // Runs of 0 to 17 entries from entry 8000 cover every tail length. The 0xCC word after the
    // last output must stay untouched.
    for (std::size_t entries = 0; entries <= 17; ++entries) {
        Bytes out(2 * entries + 2, 0xCC);
        r44::ConvertMotionValues(raw.data() + 4 * 8000, entries, out.data());
        for (std::size_t i = 0; i < entries; ++i)
            ASSERT_EQ(out[2 * i] | out[2 * i + 1] << 8, reference(&raw[4 * (8000 + i)])) << entries << " " << i;
        EXPECT_EQ(out[2 * entries], 0xCC) << entries;  // nothing written beyond
        EXPECT_EQ(out[2 * entries + 1], 0xCC) << entries;
    }
}

// The blocks cleared in handed-out motion data, per grid, against maps made
// by hand ('#' cleared; rows not listed keep their motion).
TEST_F(StreamRingTest, MotionBlocksUnderMosaicLogoAndVideoLostPictureAreCleared) {
    struct Case {
        const char* name;
        bool d1;
        r44::MotionMaskSources sources;  // video-lost: drawing on and the flag set
        bool drawingOnly;                // drawing on, flag clear
        std::vector<std::string> map;
    };
    r44::MotionMaskSources mosaic;
    mosaic.mosaicOn = true, mosaic.mosaicLeft = 40, mosaic.mosaicTop = 40, mosaic.mosaicRight = 104,
    mosaic.mosaicBottom = 72;
    r44::MotionMaskSources mosaicOff = mosaic;
    mosaicOff.mosaicOn = false;
    r44::MotionMaskSources unplaced = mosaic;
    // A mosaic with left -16 clears nothing, the same as one never placed.
    unplaced.mosaicLeft = -16;
    // Four blocks wide from column 20: the two beyond the grid are not wrapped
    // into the next row.
    r44::MotionMaskSources logoEdge;
    logoEdge.logoOn = true, logoEdge.logoX = 320, logoEdge.logoY = 16, logoEdge.logoWidth = 64,
    logoEdge.logoHeight = 32;
    r44::MotionMaskSources logoBottom;
    logoBottom.logoOn = true, logoBottom.logoX = 0, logoBottom.logoY = 272, logoBottom.logoWidth = 16,
    logoBottom.logoHeight = 16;
    r44::MotionMaskSources logoOff = logoEdge;
    logoOff.logoOn = false;
    r44::MotionMaskSources lost;
    lost.videoLost = true;
    r44::MotionMaskSources d1Mosaic;
    d1Mosaic.mosaicOn = true, d1Mosaic.mosaicLeft = 0, d1Mosaic.mosaicTop = 32, d1Mosaic.mosaicRight = 64,
    d1Mosaic.mosaicBottom = 64;
    r44::MotionMaskSources d1Logo;
    d1Logo.logoOn = true, d1Logo.logoX = 48, d1Logo.logoY = 0, d1Logo.logoWidth = 32, d1Logo.logoHeight = 16;
    r44::MotionMaskSources all = mosaic;
    all.logoOn = true, all.logoX = 320, all.logoY = 16, all.logoWidth = 64, all.logoHeight = 32;
    all.videoLost = true;

    const std::string none22(22, '.');
    const Case cases[] = {
        {"cif mosaic", false, mosaic, false,
         {none22, none22,
          "..####................",
          "..####................"}},
        {"cif mosaic off", false, mosaicOff, false, {}},
        {"cif mosaic never placed", false, unplaced, false, {}},
        {"cif logo at the right edge", false, logoEdge, false,
         {none22,
          "....................##",
          "....................##",
          "....................##"}},
        {"cif logo on the last row", false, logoBottom, false,
         {none22, none22, none22, none22, none22, none22, none22, none22, none22, none22, none22, none22, none22,
          none22, none22, none22, none22,
          "##...................."}},
        {"cif logo off", false, logoOff, false, {}},
        {"cif video lost", false, lost, false,
         {none22, none22, none22, none22, none22, none22, none22, none22,
          ".......########.......",
          ".......########.......",
          ".......########......."}},
        {"cif video lost picture off the input", false, {}, true, {}},
        {"cif all three", false, all, false,
         {none22,
          "....................##",
          "..####..............##",
          "..####..............##",
          none22, none22, none22, none22,
          ".......########.......",
          ".......########.......",
          ".......########......."}},
        {"d1 mosaic", true, d1Mosaic, false,
         {std::string(44, '.'), std::string(44, '.'),
          "#####.......................................",
          "#####.......................................",
          "#####......................................."}},
        {"d1 logo", true, d1Logo, false,
         {"...##......................................."}},
        {"d1 video lost", true, lost, false,
         {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
          "..............################..............",
          "..............################..............",
          "..............################..............",
          "..............################..............",
          "..............################.............."}},
    };
    r44::Library().lines = 576;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ring = Make(r44::kStreamRingD1);
        const std::uint32_t columns = c.d1 ? 44 : 22, rows = c.d1 ? 36 : 18, n = columns * rows;
        // Each motion block covers 16 x 16 pixels of the stated motion picture.
        ring->motionWidth = 16 * columns;
        ring->motionHeight = 16 * rows;
        const r44::MotionMaskSources& s = c.sources;
        ring->SetMosaicMask(s.mosaicOn, s.mosaicLeft, s.mosaicTop, s.mosaicRight, s.mosaicBottom);
        ring->SetLogoMask(s.logoOn, s.logoX, s.logoY, s.logoWidth, s.logoHeight);
        // The ring reads this flag through a pointer. Video-lost clearing needs both the flag and
        // the library's drawing setting, as the drawing-only row shows.
        std::atomic<std::uint32_t> lostFlag{s.videoLost ? 1u : 0u};
        ring->videoLostFlag = &lostFlag;
        r44::Library().videoLostDrawing = s.videoLost || c.drawingOnly;
        Bytes raw(4 * n, 0);
        // Each raw entry is 50 + 20 x 255 = 5150. 5150 / 80 = 64 is not above 100, so every block
        // converts to 5150 / 100 = 51.
        for (std::uint32_t b = 0; b < n; ++b) raw[4 * b] = 50, raw[4 * b + 1] = 20;  // 5,150: 51
        dsp_->Put(ShortPack('a', raw));
        Poll(*ring);
        Sound(*ring, 2);
        const auto items = Drain(*ring);
        const Item* motion = nullptr;
        for (const Item& it : items)
            if (it.type == r44::FRAME_MOTION) motion = &it;
        ASSERT_NE(motion, nullptr);
        ASSERT_EQ(motion->bytes.size(), 16 + 2 * n);
        for (std::uint32_t r = 0; r < rows; ++r) {
            std::string got(columns, '.'), want(columns, '.');
            // A missing or empty map row means no block in that row is cleared.
            if (r < c.map.size() && !c.map[r].empty()) want = c.map[r];
            for (std::uint32_t col = 0; col < columns; ++col) {
                const std::uint8_t* v = &motion->bytes[16 + 2 * (r * columns + col)];
                // '#' marks a block cleared to 0, '.' one still at 51, and '?' any other value.
                got[col] = v[0] == 0 && v[1] == 0 ? '#' : v[0] == 51 && v[1] == 0 ? '.' : '?';
            }
            EXPECT_EQ(got, want) << "row " << r;
        }
    }
    // Restores the library's drawing setting for later tests; the line count stays 576.
    r44::Library().videoLostDrawing = false;
}

// The bit rate is the main video's bytes of the last key-frame period over
// that period's time; sound and the sub stream do not count.
TEST_F(StreamRingTest, BitRateIsTheLastKeyFramePeriodsVideoOverItsTime) {
    auto ring = Make(r44::kStreamRingCif);
    // Before any key frame there is no period, so the rate is 0.
    EXPECT_EQ(ring->BitRate(), 0u);
    // Key frames 1 s apart; each period a key and four P frames of 10,000
    // bytes with their heads, each frame followed by sound and a sub frame.
    for (int k = 0; k < 3; ++k) {
        for (int f = 0; f < 5; ++f) {
            clock_.advance(200);
            dsp_->Put(VideoPack(false, f == 0, 1, 10000 - 16, 1));
            dsp_->Put(VideoPack(true, f == 0, 1, 3000, 1));
            Sound(*ring);
        }
        Drain(*ring);
        if (k == 0) {
            EXPECT_EQ(ring->BitRate(), 0u);  // one key frame: no period yet
        }
    }
    // 50,000 bytes x 8 = 400,000 bits over 1,000 ms gives 400 bits per millisecond.
    EXPECT_EQ(ring->BitRate(), 400u);  // 8 x 50,000 bytes over 1,000 ms
    clock_.advance(200);
    // A key frame of 20,000 bytes, larger than the earlier ones.
    dsp_->Put(VideoPack(false, true, 1, 20000 - 16, 1));
    Sound(*ring);
    clock_.advance(200);
    Sound(*ring);  // indexed one poll behind, as every frame before it
    // The last period alone: four P frames and the larger key frame, 60,000
    // bytes over 1,000 ms.
    EXPECT_EQ(ring->BitRate(), 480u);
    ring->encoderRunning = false;
    // With the encoder flag off, the rate reads 0.
    EXPECT_EQ(ring->BitRate(), 0u);
}

// Message mode: a message is posted at each poll that leaves more unread
// entries than the channel's notify threshold (3 unless set).
TEST_F(StreamRingTest, MessagesWaitForMoreUnreadFramesThanTheThreshold) {
    // The memory window collects posted messages so they can be taken and inspected.
    auto window = std::make_shared<platform::window::MemoryWindow>(16, 16);
    const platform::window::Handle handle = platform::window::registerWindow(window);
    // Messages 0x4F0 go to this window; wParam carries the channel, 5.
    r44::SetStreamNotifyWindow(handle, 0x4F0);
    struct Case {
        int threshold;  // -1: the default
        std::vector<int> postedAfterPolls;  // unread entries 0, 1, 2, ... after each poll
    };
    // Each Sound poll indexes one more sound pack, so after poll k there are k unread entries.
    // Messages come when unread exceeds the threshold: at 4 to 7 for 3, at 6 and 7 for 5, and at 1
    // to 7 for 0.
    const Case cases[] = {{-1, {4, 5, 6, 7}}, {5, {6, 7}}, {0, {1, 2, 3, 4, 5, 6, 7}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        auto ring = Make(r44::kStreamRingCif);
        if (c.threshold >= 0) ring->notifyThreshold = c.threshold;
        // Clears messages left over from the previous row.
        window->takeAll();
        std::vector<int> posted;
        for (int poll = 0; poll < 8; ++poll) {
            Sound(*ring);
            for (const auto& m : window->takeAll()) {
                EXPECT_EQ(m.message, 0x4F0u);
                EXPECT_EQ(m.wParam, 5u);
                posted.push_back(ring->Unread());
            }
        }
        EXPECT_EQ(posted, c.postedAfterPolls);
    }
    r44::SetStreamNotifyWindow(0, 0);
    platform::window::unregisterWindow(handle);
}

TEST_F(StreamRingTest, CallbackModeReadsInsideTheCallbackOnThePollingThread) {
    auto ring = Make(r44::kStreamRingCif);
    struct Ctx {
        r44::StreamRing* ring;
        std::vector<std::uint32_t> types;
        int calls = 0;
    } ctx{ring.get(), {}, 0};
    r44::SetStreamReadCallback(
        [](int channel, void* user) {
            auto* c = static_cast<Ctx*>(user);
            EXPECT_EQ(channel, 5);
            ++c->calls;
            Bytes buf(10000);
            std::uint32_t type = 0;
            // Reading everything in the first call: later calls find none left.
            while (c->ring->ReadFrame(buf.data(), 10000, &type) > 0) c->types.push_back(type);
        },
        &ctx);
    // Poll 0 only sees the key pack. Polls 1 to 3 each index the pack written before the previous
    // poll, giving 1, 2 and 2 unread entries.
    for (int i = 0; i < 4; ++i) {
        dsp_->Put(VideoPack(false, i == 0, 1, 100, 1));
        Poll(*ring);
    }
    EXPECT_EQ(ctx.types, (std::vector<std::uint32_t>{r44::FRAME_SYSTEM_HEADER, r44::FRAME_I, r44::FRAME_P}));
    r44::SetStreamReadCallback(nullptr, nullptr);
    // One call per unread entry counted at each poll (1, 2, 2): the newest
    // entry stays unread, so no loop ends early here.
    EXPECT_EQ(ctx.calls, 5);
}

}  // namespace
