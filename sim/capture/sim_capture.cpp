/*
 * Simulates a capture board's driver devices and the DSPs behind them, so that tests can drive the
 * host side and read the log. Each Dsp keeps sparse memory in 4 KiB pages, a small register window
 * (page and HDCR), and a program thread that an HDCR write starts once a recognised image is in
 * memory. On each pass the thread serves the out queue when the doorbell rang, answers the boot
 * handshake, posts heartbeats and status, feeds streams and previews once booted, and flushes
 * pending items into the in and debug queues. DspDevice turns device calls into memory and
 * register accesses on one DSP, with the page register supplying the high address bits. Board owns
 * the knobs (guarded by knobMutex), the DSPs, the log and a bus-address map of host memory; code
 * here that needs both locks takes a Dsp's mutex_ before knobMutex.
 */
#include "sim_capture.h"

#include "platform/clock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#if defined(__SANITIZE_THREAD__)
// Set when the build runs under ThreadSanitizer, detected either by the GCC macro or by Clang's
// feature check.
#define SIM_CAPTURE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SIM_CAPTURE_TSAN 1
#endif
#endif
#ifdef SIM_CAPTURE_TSAN
// Hooks from the sanitizer runtime, declared only in sanitizer builds, so other builds need no
// such symbols.
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace sim::capture {

namespace dev = platform::devices;

// Stores under key dsp << 8 | channel and replaces any earlier setting; for example, DSP 1 channel
// 3 uses 0x103. Keys stay distinct only while channel is below 256.
void Board::setVideoPara(int dsp, int channel, const Dsp::VideoPara& para) {
    std::lock_guard lock(paraMutex_);
    para_[dsp << 8 | channel] = para;
}

// Example: with boardTypes {0x704, 0x352, 0x704, 0x704}, DSP 2 has one 0x704 DSP before it (index
// 0), so it reads DSP 0's channel + 2. DSP 3 has two before it, so it reads its own settings.
Dsp::VideoPara Board::inputVideoPara(int dsp, int channel) {
    // The 0x704 DSPs pair in index order; the second of a pair takes its
    // video from the first, on that one's channels + 2.
    {
        std::lock_guard k(knobMutex);
        auto d1 = [&](int i) {
            // An index past the end of boardTypes never counts as a 0x704 DSP.
            return static_cast<std::size_t>(i) < knobs_.boardTypes.size() && knobs_.boardTypes[i] == 0x704;
        };
        if (d1(dsp)) {
            int before = -1, count = 0;
            for (int i = 0; i < dsp; ++i)
                if (d1(i)) {
                    before = i;
                    ++count;
                }
            // An odd count means this DSP is the second of a pair, and `before` is the last 0x704
            // DSP below it, which is its partner.
            if (count % 2 == 1) {
                dsp = before;
                channel += 2;
            }
        }
    }
    // The knob lock is released before this one is taken, so this method never holds the two
    // together.
    std::lock_guard lock(paraMutex_);
    auto at = para_.find(dsp << 8 | channel);
    // An input never set reads as a default VideoPara: set is false and all four values are 128.
    return at == para_.end() ? Dsp::VideoPara{} : at->second;
}

// Only the memcpy is bracketed by the annotations; outside sanitizer builds this is a plain copy,
// and the caller keeps both ranges valid for n bytes.
void Board::dmaToHost(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
#ifdef SIM_CAPTURE_TSAN
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
    std::memcpy(to, from, n);
#ifdef SIM_CAPTURE_TSAN
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
#endif
}

namespace {

// The board's fixed DSP addresses and register offsets.
constexpr std::uint32_t kOutQueue = 0x200, kOutSlot = 28;
// Each queue is kSlots fixed-size slots. A slot's first word is its flag and its last word links
// to the next slot, as start() lays them out.
constexpr std::uint32_t kInQueue = 0x1200, kInSlot = 20;
constexpr std::uint32_t kDbgQueue = 0x3600, kDbgSlot = 48;
constexpr std::uint32_t kSlots = 16;
// Status records are kStatusRecord bytes apart from kStatusBlock, one per local channel.
constexpr std::uint32_t kBootWord = 0x3E08, kStatusBlock = 0x3E20, kStatusRecord = 16;
constexpr std::uint32_t kAudioLevels = 0x3FA0, kHostConfig = 0x4000, kBoardInfo = 0x5000;
constexpr std::uint32_t kTimer = 0x01980000;
// Offsets in register space (space 1) that readReg and writeReg recognise.
constexpr std::uint32_t kHsr = 0x41FFF0, kHdcr = 0x41FFF4, kPageReg = 0x41FFF8;
// Register offsets below this are only logged.
constexpr std::uint32_t kEmifEnd = 0x58;
constexpr std::uint32_t kBootLoaded = 0x12345, kBootHostReady = 0x123456, kBootRunning = 0x1234567;
// Message word posted on every heartbeat period.
constexpr std::uint32_t kHeartbeat = 2;
// Commands the program acts on.
constexpr std::uint32_t kInitDsp = 0x02, kShutdownDsp = 0x04, kTestDsp = 0x06, kSetVideoLostMode = 0x56,
                        kSetD1VerticalFilter = 0x5A, kSyncVideoStatus = 0x63;

// Eight zero-padded lowercase hex digits; for example, 0x280 becomes "00000280".
std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// Little-endian assembly. p[3] is widened first so that shifting it by 24 cannot reach an int's
// sign bit.
std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

// ---- DSP ----------------------------------------------------------------

Dsp::Dsp(Board& board, int i) : index(i), board_(board) {
    // Sized once from the knobs at construction; later knob changes do not resize it.
    streamMemory.assign(board.knobs().streamMemoryBytes, 0);
}

// Joins the program thread, so that run never touches a destroyed Dsp.
Dsp::~Dsp() { stop(); }

// Splits the range at 4 KiB page edges; for example, address 0xFFE with n = 4 writes 2 bytes into
// page 0 and 2 bytes into page 0x1000.
void Dsp::write(std::uint32_t address, const std::uint8_t* data, std::size_t n) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < n;) {
        std::uint32_t a = address + static_cast<std::uint32_t>(i);
        std::uint32_t pageBase = a & ~0xFFFu;
        std::size_t chunk = std::min<std::size_t>(n - i, 4096 - (a - pageBase));
        auto it = memory_.find(pageBase);
        if (it == memory_.end()) {
            // Reads of absent pages already return zeros, so an all-zero chunk needs no page.
            if (std::all_of(data + i, data + i + chunk, [](std::uint8_t b) { return b == 0; })) {
                i += chunk;  // zeros into untouched memory: nothing to keep
                continue;
            }
            // A new page starts zeroed, so the bytes around the chunk read 0.
            it = memory_.emplace(pageBase, std::array<std::uint8_t, 4096>{}).first;
        }
        std::memcpy(it->second.data() + (a - pageBase), data + i, chunk);
        i += chunk;
    }
    // The doorbell: the timer programmed to interrupt the DSP after one count.
    if (address <= kTimer && address + n > kTimer && word(kTimer) == 0x280 && word(kTimer + 4) == 0xFFFFFFFF &&
        word(kTimer + 8) == 0xFFFFFFFE) {
        // Set only when this write covers the timer word and all three timer words then hold
        // exactly these values; run consumes the flag.
        board_.log("dsp" + std::to_string(index) + " doorbell");
        doorbell_ = true;
    }
    // A running program answers the host's ready word as it lands, so the
    // host's poll finds the answer however late the program's thread runs.
    if (address <= kBootWord && address + n > kBootWord && running_) answerHostReady();
}

// Callable from write while the caller holds mutex_, because the lock is recursive.
bool Dsp::answerHostReady() {
    std::lock_guard lock(mutex_);
    {
        std::lock_guard k(board_.knobMutex);
        const Knobs& kn = board_.knobs();
        // Held back while the whole board, this DSP, or this DSP's boot answer is blocked by the
        // knobs.
        if (kn.stall || (kn.stallDsps >> index & 1) || (kn.bootNeverRunning >> index & 1)) return false;
    }
    // Acts only on the host-ready word. Once answered, the word holds the running value, so the
    // call run makes on every pass returns here.
    if (word(kBootWord) != kBootHostReady) return false;
    // The program takes the host's configuration before it runs.
    std::string line = "dsp" + std::to_string(index) + " host config";
    // Logs the five host configuration words that the program reads before it runs.
    for (std::uint32_t i = 0; i < 5; ++i) line += " " + hex(word(kHostConfig + 4 * i));
    board_.log(line);
    // Through write, which locks mutex_ again (recursive) and checks the doorbell and boot-word
    // ranges.
    setWord(kBootWord, kBootRunning);
    // Gates feedStreams and feedPreview in run.
    booted_ = true;
    board_.log("dsp" + std::to_string(index) + " boot running");
    return true;
}

// Page-wise like write; bytes of pages never written read as zero.
void Dsp::read(std::uint32_t address, std::uint8_t* data, std::size_t n) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < n;) {
        std::uint32_t a = address + static_cast<std::uint32_t>(i);
        std::uint32_t pageBase = a & ~0xFFFu;
        std::size_t chunk = std::min<std::size_t>(n - i, 4096 - (a - pageBase));
        auto it = memory_.find(pageBase);
        if (it == memory_.end()) {
            std::memset(data + i, 0, chunk);
        } else {
            std::memcpy(data + i, it->second.data() + (a - pageBase), chunk);
        }
        i += chunk;
    }
}

// Assembles the four bytes at the address as a little-endian word.
std::uint32_t Dsp::word(std::uint32_t address) {
    std::uint8_t b[4];
    read(address, b, 4);
    return le32(b);
}

// Copies the value's bytes in host order; word reads them back as little-endian.
void Dsp::setWord(std::uint32_t address, std::uint32_t value) {
    std::uint8_t b[4];
    std::memcpy(b, &value, 4);
    write(address, b, 4);
}

// Unknown offsets read 0. For HDCR, the two act-once bits are masked and bit 2 reads 1 unless
// pciBootOff is set; for example, hdcr_ = 0 reads back 4.
std::uint32_t Dsp::readReg(std::uint32_t offset) {
    std::lock_guard lock(mutex_);
    if (offset == kHdcr) {
        std::lock_guard k(board_.knobMutex);
        return (hdcr_ & ~3u) | (board_.knobs().pciBootOff ? 0u : 4u);
    }
    if (offset == kPageReg) return page_;
    return 0;
}

void Dsp::writeReg(std::uint32_t offset, std::uint32_t value) {
    // The EMIF and HSR branches log without taking mutex_.
    const std::string me = "dsp" + std::to_string(index);
    if (offset < kEmifEnd) {
        board_.log(me + " emif " + hex(offset) + "=" + hex(value));
        return;
    }
    if (offset == kPageReg) {
        std::lock_guard lock(mutex_);
        // The page is kept to 10 bits; access() shifts it left by 22 to form full DSP addresses.
        page_ = value & 0x3FF;
        board_.log(me + " page " + hex(page_));
        return;
    }
    if (offset == kHsr) {
        board_.log(me + " hsr " + hex(value));
        return;
    }
    if (offset == kHdcr) {
        board_.log(me + " hdcr " + hex(value));
        {
            std::lock_guard lock(mutex_);
            hdcr_ = value & ~3u;  // reset and interrupt bits act once and read back 0
        }
        // Bit 0 stops the program; bit 1 starts it only when it is not running. With both bits
        // set, the stop wins.
        if (value & 1) {
            stop();  // warm reset
        } else if ((value & 2) && !running_) {
            start();
        }
        return;
    }
    // Any other offset is only logged.
    board_.log(me + " reg " + hex(offset) + "=" + hex(value));
}

// The loaded image, by our own reading of its COFF headers.
bool Dsp::imageInMemory() {
    // The images are copied under the knob lock so that the comparisons below run without holding
    // it.
    std::vector<std::vector<std::uint8_t>> images;
    {
        std::lock_guard k(board_.knobMutex);
        images = board_.knobs().images;
    }
    for (const auto& img : images) {
        // Shorter than the 22 bytes whose fields are read here (section count at 2, optional
        // header size at 16); skipped.
        if (img.size() < 22) continue;
        std::size_t n = le16(&img[2]), opt = le16(&img[16]);
        std::size_t table = 22 + opt;
        // The section table holds 48-byte headers after the optional header; an image too short
        // for them is skipped.
        if (table + 48 * n > img.size()) continue;
        bool all = true;
        for (std::size_t s = 0; s < n && all; ++s) {
            const std::uint8_t* h = &img[table + 48 * s];
            // Fields at header offsets 8, 16, 20 and 40: load address, size, file offset of the
            // data, and flags.
            std::uint32_t addr = le32(h + 8), size = le32(h + 16), raw = le32(h + 20), flags = le32(h + 40);
            // Sections with no size or no data, and those whose flags rule them out, are not
            // compared.
            if (!size || !raw || !(flags & 0x60) || (flags & 0x13)) continue;
            // Section data running past the image's end rejects the whole image.
            if (std::size_t(raw) + size > img.size()) {
                all = false;
                break;
            }
            std::vector<std::uint8_t> got(size);
            read(addr, got.data(), size);
            // If every section was skipped, `all` stays true and the image counts as loaded.
            all = std::memcmp(got.data(), &img[raw], size) == 0;
        }
        if (all) return true;
    }
    return false;
}

// When no recognised image is in memory, start is refused and running_ stays false.
void Dsp::start() {
    const std::string me = "dsp" + std::to_string(index);
    if (!imageInMemory()) {
        board_.log(me + " start refused: no program image in memory");
        return;
    }
    {
        // The queue setup runs under mutex_, so no host access sees a half-laid chain.
        std::lock_guard lock(mutex_);
        // The program lays out its three chained queues from the first slots.
        auto chain = [&](std::uint32_t base, std::uint32_t size) {
            for (std::uint32_t i = 0; i < kSlots; ++i) {
                setWord(base + i * size, 0);
                setWord(base + i * size + size - 4, base + ((i + 1) % kSlots) * size);
            }
        };
        chain(kOutQueue, kOutSlot);
        chain(kInQueue, kInSlot);
        chain(kDbgQueue, kDbgSlot);
        // The cursors restart at the first slots, as the host expects after a start.
        outCursor_ = kOutQueue;
        inCursor_ = kInQueue;
        dbgCursor_ = kDbgQueue;
        // Items queued before the restart are dropped.
        toHost_.clear();
        debug_.clear();
        // boardInfo takes knobMutex while mutex_ is held, keeping the mutex_-then-knobMutex order.
        BoardInfo info = boardInfo();
        // statusTick reads the channel count back from the first word of this block.
        const std::uint32_t block[5] = {info.channels, info.modelCode, info.boardWord, info.serial, 0};
        for (std::uint32_t i = 0; i < 5; ++i) setWord(kBoardInfo + 4 * i, block[i]);
        bool loaded;
        {
            std::lock_guard k(board_.knobMutex);
            loaded = !(board_.knobs().bootNeverLoaded >> index & 1);
        }
        // Without this word the host never sees the program as loaded.
        if (loaded) setWord(kBootWord, kBootLoaded);
        shutDown_ = false;
        running_ = true;
    }
    board_.log(me + " start");
    // Started after the lock is released; stop() joins this thread.
    program_ = std::jthread([this](std::stop_token st) { run(st); });
}

void Dsp::stop() {
    {
        // A reset DSP forgets its program's encoders and grabs and writes no
        // host memory until a new program has booted. Taken under the
        // program's lock, so a feed in progress ends before the reset returns
        // and the host may clear the rings.
        std::lock_guard lock(mutex_);
        booted_ = false;
        streams_ = {};
        grabs_.clear();
        previews_ = {};
        audioChannel_ = -1;
    }
    // The loop in run ends when sleepFor returns false after the stop request, and join waits for
    // that pass to end.
    if (program_.joinable()) {
        program_.request_stop();
        program_.join();
    }
    // The exchange makes "stopped" appear once, and never for a DSP that was not running.
    if (running_.exchange(false)) board_.log("dsp" + std::to_string(index) + " stopped");
}

// Passes follow each other roughly every millisecond, and each pass runs wholly under mutex_ after
// drawing.
void Dsp::run(std::stop_token stop) {
    std::uint32_t lastBeat = platform::clock::tickCount();
    std::uint32_t lastStatus = lastBeat;
    while (platform::clock::sleepFor(1, stop)) {
        // Runs before the lock is taken, so slow drawing does not hold off the host's memory
        // accesses.
        drawPreviews();
        // The knobs are read under the program's lock, so that whoever sets
        // one and then takes the lock (any read of the memory) knows no pass
        // that read them before is still under way.
        std::lock_guard lock(mutex_);
        bool stall, filled;
        std::uint32_t beatMs, statusMs;
        {
            std::lock_guard k(board_.knobMutex);
            stall = board_.knobs().stall || (board_.knobs().stallDsps >> index & 1);
            filled = board_.knobs().slotLeftFilled;
            beatMs = board_.knobs().heartbeatMs;
            statusMs = board_.knobs().statusTickMs;
        }
        // A stalled pass does nothing at all, not even flushing, so the host sees no answers.
        if (stall) continue;
        // The flag is cleared before the knob is checked, so a doorbell rung while slotLeftFilled
        // is set is dropped rather than kept.
        if (doorbell_.exchange(false) && !filled) serveOutQueue();
        // A ready word the program could not answer as it landed (stalled,
        // or told not to) is answered once it may.
        answerHostReady();
        std::uint32_t now = platform::clock::tickCount();
        // The unsigned difference survives tick wraparound: lastBeat 0xFFFFFF00 and now 0x2E8 give
        // 1000.
        if (beatMs && now - lastBeat >= beatMs) {
            lastBeat = now;
            // Queued here and written into the in queue by the flush at the end of this same pass.
            postMessage(kHeartbeat, 0, 0);
        }
        if (statusMs && now - lastStatus >= statusMs) {
            lastStatus = now;
            statusTick();
        }
        answerGrabs();
        // The rings' addresses come with the host's configuration: no
        // encoder writes them before the program runs.
        if (booted_) feedStreams(now);
        if (booted_) feedPreview(now);
        // Last, so that everything queued during this pass goes out in it.
        flushHostQueues();
    }
}

// Fills unset fields from the DSP's index and type; for example, DSP 1 with no entries gets
// modelCode 0x352000 and serial 0x1001.
BoardInfo Dsp::boardInfo() {
    std::lock_guard k(board_.knobMutex);
    const Knobs& kn = board_.knobs();
    BoardInfo info = static_cast<std::size_t>(index) < kn.boardInfo.size() ? kn.boardInfo[index] : BoardInfo{};
    std::uint32_t type = static_cast<std::size_t>(index) < kn.boardTypes.size() ? kn.boardTypes[index] : 0x352;
    if (!info.modelCode) info.modelCode = type << 12;
    if (!info.serial) info.serial = 0x1000 + static_cast<std::uint32_t>(index);
    return info;
}

// One status period: record 0 carries the tick in bits 0-23; every channel's
// record its video-lost flag in bits 24-31 and its video, audio and further
// counts in words 1-3; the raw audio levels are refreshed.
void Dsp::statusTick() {
    // Knob values are copied under the knob lock; the memory writes follow after it is released.
    std::uint32_t lost;
    std::array<std::uint32_t, 8> levels;
    {
        std::lock_guard k(board_.knobMutex);
        const Knobs& kn = board_.knobs();
        lost = static_cast<std::size_t>(index) < kn.videoLost.size() ? kn.videoLost[index] : 0;
        levels = kn.audioLevels;
    }
    // Channel count from the board info block written at start, capped at the 8 records.
    std::uint32_t channels = std::min<std::uint32_t>(word(kBoardInfo), 8);
    // Record 0's top byte holds the lost flag, and the mask drops it; for example, 0x01FFFFFF plus
    // 1 gives tick 0.
    std::uint32_t tick = (word(kStatusBlock) + 1) & 0xFFFFFFu;
    // At least one record is visited even with zero channels, so the tick still advances; past the
    // channel count only the tick is written.
    for (std::uint32_t c = 0; c < std::max<std::uint32_t>(channels, 1); ++c) {
        std::uint32_t at = kStatusBlock + c * kStatusRecord;
        bool noSignal = c < channels && (lost >> c & 1);
        setWord(at, (noSignal ? 1u << 24 : 0u) | (c == 0 ? tick : 0u));
        if (c >= channels) break;
        // The video count advances only while the channel has a signal; the next word advances on
        // every tick.
        if (!noSignal) setWord(at + 4, word(at + 4) + 1);
        setWord(at + 8, word(at + 8) + 1);
    }
    for (std::uint32_t i = 0; i < 8; ++i) setWord(kAudioLevels + 4 * i, levels[i]);
}

// Serves at most one lap of slots per doorbell, stopping at the first slot not marked filled.
void Dsp::serveOutQueue() {
    const std::string me = "dsp" + std::to_string(index);
    for (std::uint32_t n = 0; n < kSlots; ++n) {
        std::uint32_t flag = word(outCursor_);
        // A low byte of 2 marks a slot the host filled.
        if ((flag & 0xFF) != 2) break;
        std::uint32_t w[5];
        for (int i = 0; i < 5; ++i) w[i] = word(outCursor_ + 4 + 4 * i);
        // The second byte gives the slot's kind: 0x100 for a command of five words, 0x200 for a
        // named event.
        if ((flag & 0xFF00) == 0x100) {
            board_.log(me + " cmd " + hex(w[0]) + " " + hex(w[1]) + " " + hex(w[2]) + " " + hex(w[3]) + " " +
                       hex(w[4]));
            command(w);
        } else if ((flag & 0xFF00) == 0x200) {
            // Twelve name bytes plus a zero byte, so the name always ends even when all twelve are
            // used.
            char name[13] = {};
            read(outCursor_ + 4, reinterpret_cast<std::uint8_t*>(name), 12);
            board_.log(me + " event " + name);
            if (std::string(name) == "R44Message") logoPiece();
        } else {
            board_.log(me + " slot kind " + hex(flag));
        }
        // Clearing the flag hands the slot back to the host before the cursor follows the link.
        setWord(outCursor_, 0);
        outCursor_ = word(outCursor_ + kOutSlot - 4);
    }
}

// The commands the program acts on beyond logging them.
void Dsp::command(const std::uint32_t w[5]) {
    const std::string me = "dsp" + std::to_string(index);
    // Bits 24-29 of the first word give the local channel, and the low byte gives the command
    // code.
    const std::uint32_t channel = w[0] >> 24 & 0x3F;
    switch (w[0] & 0xFF) {
    case kInitDsp:
        ++initCount_;
        board_.log(me + " init");
        break;
    case kShutdownDsp:
        shutDown_ = true;
        board_.log(me + " shutdown");
        break;
    case kTestDsp:
        board_.log(me + " test ch" + std::to_string(channel) + " " + std::to_string(w[1]) + " " + hex(w[2]) + " " +
                   hex(w[3]));
        break;
    case kSyncVideoStatus:
        board_.log(me + " sync video status " + std::to_string(w[1]) + " " + std::to_string(w[2]));
        break;
    case kSetVideoLostMode:
        videoLostMode_ = w[1];
        board_.log(me + " video lost mode " + std::to_string(w[1]) + " ch" + std::to_string(channel));
        break;
    case kSetD1VerticalFilter:
        d1Filter_ = w[1];
        board_.log(me + " d1 vertical filter " + std::to_string(w[1]));
        break;
    default:
        // Commands the preview code takes stop here; every other code goes to the encoder,
        // image-stream and stream handlers in turn.
        if (previewCommand(w)) break;
        encoderCommand(w);
        imageStreamCommand(w);
        // Bit 30 of the first word selects the sub stream.
        streamCommand(w[0] & 0xFF, channel, (w[0] & 0x40000000u) != 0);
        break;
    }
}

// The payload is written before the flag, so the host never sees a filled flag over stale bytes.
// Each queue stops at the first slot the host has not emptied.
void Dsp::flushHostQueues() {
    bool posted = false;
    while (!toHost_.empty() && (word(inCursor_) & 0xFF) == 0) {
        write(inCursor_ + 4, toHost_.front().bytes.data(), 12);
        setWord(inCursor_, toHost_.front().kind | 2);
        toHost_.pop_front();
        inCursor_ = word(inCursor_ + kInSlot - 4);
        posted = true;
    }
    // Debug slots take 40 bytes each and are marked with flag 0x102.
    while (!debug_.empty() && (word(dbgCursor_) & 0xFF) == 0) {
        write(dbgCursor_ + 4, debug_.front().bytes.data(), 40);
        setWord(dbgCursor_, 0x102);
        debug_.pop_front();
        dbgCursor_ = word(dbgCursor_ + kDbgSlot - 4);
    }
    // The host event is set only when the in queue received something; debug posts alone do not
    // set it.
    if (posted && messageEvent_) messageEvent_->set();
}

// Changed only under mutex_, because the program thread reads the event in flushHostQueues.
void Dsp::setMessageEvent(std::shared_ptr<platform::devices::Event> event) {
    std::lock_guard lock(mutex_);
    messageEvent_ = std::move(event);
}

// Kept in toHost_ until a pass of run finds a free in-queue slot for it.
void Dsp::postMessage(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2) {
    std::lock_guard lock(mutex_);
    Item item{0x100, {}};
    std::memcpy(item.bytes.data(), &w0, 4);
    std::memcpy(item.bytes.data() + 4, &w1, 4);
    std::memcpy(item.bytes.data() + 8, &w2, 4);
    toHost_.push_back(item);
}

// The name is cut to 12 bytes and zero-padded; with unknownEventNames set, an extra event named
// NoSuchEvent is queued first.
void Dsp::signalEvent(const std::string& name) {
    std::lock_guard lock(mutex_);
    bool unknown;
    {
        std::lock_guard k(board_.knobMutex);
        unknown = board_.knobs().unknownEventNames;
    }
    if (unknown) {
        Item odd{0x200, {}};
        std::memcpy(odd.bytes.data(), "NoSuchEvent", 11);
        toHost_.push_back(odd);
    }
    Item item{0x200, {}};
    std::memcpy(item.bytes.data(), name.data(), std::min<std::size_t>(name.size(), 12));
    toHost_.push_back(item);
}

// At most 39 bytes are copied, so the 40-byte payload always ends with a zero.
void Dsp::postDebug(const std::string& text) {
    std::lock_guard lock(mutex_);
    Item item{0x100, {}};
    std::memcpy(item.bytes.data(), text.data(), std::min<std::size_t>(text.size(), 39));
    debug_.push_back(item);
}

// ---- the driver's devices ----------------------------------------------

namespace {

// A handle on one DSP. The VXD handle starts unbound (-1) and binds to a DSP through VxdSelectDsp.
class DspDevice final : public dev::Device {
public:
    DspDevice(std::shared_ptr<Board> board, int dsp, bool vxd) : board_(std::move(board)), dsp_(dsp), vxd_(vxd) {}

    // The knob-selected failing request is checked before everything else, so even the count
    // requests fail when it matches.
    dev::Status control(dev::Call& call) override {
        const auto code = static_cast<std::uint32_t>(call.request);
        std::uint32_t failing;
        {
            std::lock_guard k(board_->knobMutex);
            failing = board_->knobs().failingRequest;
        }
        if (code == failing) {
            board_->log("request " + std::string(dev::requestName(call.request)) + " failed");
            return dev::Status::Failed;
        }
        // These two requests work only on the VXD handle; other handles fail them.
        if (call.request == dev::Request::VxdDspCount || call.request == dev::Request::VxdSelectDsp) {
            if (!vxd_) return dev::Status::Failed;
            if (call.request == dev::Request::VxdDspCount) return answer(call, board_->dspCount(), 4);
            std::uint32_t i = dev::wordAt(call.in, 0);
            // Fails when the input is shorter than one word or the index is not below the DSP
            // count; the handle stays as it was.
            if (call.in.size() < 4 || i >= static_cast<std::uint32_t>(board_->dspCount())) return dev::Status::Failed;
            dsp_ = static_cast<int>(i);
            return dev::Status::Done;
        }
        // Answered before the binding check, so an unbound VXD handle can still ask for the count.
        if (call.request == dev::Request::GetDspCount) return answer(call, board_->dspCount(), 128);
        if (dsp_ < 0) return dev::Status::Failed;  // a legacy handle not yet bound
        Dsp& d = board_->dsp(dsp_);
        switch (call.request) {
        case dev::Request::ReadDsp:
        case dev::Request::WriteDsp:
        case dev::Request::ReadDspBytes:
        case dev::Request::WriteDspBytes: return access(d, call);
        case dev::Request::SetMessageEvent:
            if (!call.event) return dev::Status::Failed;
            d.setMessageEvent(call.event);
            return dev::Status::Done;
        case dev::Request::ClearMessageEvent: d.setMessageEvent(nullptr); return dev::Status::Done;
        case dev::Request::GetBoardType: {
            std::lock_guard k(board_->knobMutex);
            auto& t = board_->knobs().boardTypes;
            // A DSP past the end of boardTypes reports 0x352, as boardInfo assumes.
            return answer(call, dsp_ < static_cast<int>(t.size()) ? t[dsp_] : 0x352, 128);
        }
        case dev::Request::GetStreamMemory: return memoryAnswer(call, d.streamMemory);
        case dev::Request::GetPreviewMemory: return memoryAnswer(call, board_->previewMemory());
        case dev::Request::LockBuffer:
            // Remembers the caller's buffer; the next GetBusAddress maps it and forgets it, so
            // LockBuffer must come first.
            locked_ = call.out;
            return locked_.empty() ? dev::Status::Failed : dev::Status::Done;
        case dev::Request::GetBusAddress: {
            if (locked_.empty() || call.out.size() < 4) return dev::Status::Failed;
            std::uint32_t bus = board_->busAddress(locked_.data(), locked_.size());
            locked_ = {};
            // A zero from busAddress means the range could not be mapped and fails the request.
            return bus ? answer(call, bus, 128) : dev::Status::Failed;
        }
        default: return dev::Status::Failed;
        }
    }

private:
    // Needs min(size, 4) bytes of output, zeroes all of it, puts w0 first and reports min(size,
    // out.size()); for example, size 128 into 4 bytes reports 4.
    static dev::Status answer(dev::Call& call, std::uint32_t w0, std::size_t size) {
        if (call.out.size() < std::min<std::size_t>(size, 4)) return dev::Status::Failed;
        std::fill(call.out.begin(), call.out.end(), std::uint8_t{0});
        dev::putWord(call.out, 0, w0);
        call.returned = std::min(size, call.out.size());
        return dev::Status::Done;
    }

    // Reports the host pointer split into low (word 1) and high (word 3) halves with the size in
    // word 2. It also registers the block's bus mapping, so later hostAddress lookups find it.
    dev::Status memoryAnswer(dev::Call& call, std::vector<std::uint8_t>& mem) {
        if (call.out.size() < 16) return dev::Status::Failed;
        std::fill(call.out.begin(), call.out.end(), std::uint8_t{0});
        auto host = reinterpret_cast<std::uintptr_t>(mem.data());
        dev::putWord(call.out, 1, static_cast<std::uint32_t>(host));
        dev::putWord(call.out, 2, static_cast<std::uint32_t>(mem.size()));
        dev::putWord(call.out, 3, static_cast<std::uint32_t>(static_cast<std::uint64_t>(host) >> 32));
        call.returned = std::min<std::size_t>(128, call.out.size());
        board_->busAddress(mem.data(), mem.size());
        return dev::Status::Done;
    }

    // Input layout: space, address and count words, followed by the data for writes. Word requests
    // move count × 4 bytes, byte requests move count bytes.
    dev::Status access(Dsp& d, dev::Call& call) {
        const bool bytes = call.request == dev::Request::ReadDspBytes || call.request == dev::Request::WriteDspBytes;
        const bool writing = call.request == dev::Request::WriteDsp || call.request == dev::Request::WriteDspBytes;
        if (call.in.size() < 12) return dev::Status::Failed;
        std::uint32_t space = dev::wordAt(call.in, 0), address = dev::wordAt(call.in, 1),
                      count = dev::wordAt(call.in, 2);
        std::size_t n = bytes ? count : std::size_t(count) * 4;
        // Space 0 is memory and space 1 is registers; byte requests work on memory only.
        if (space > 1 || (bytes && space != 0)) return dev::Status::Failed;
        if (writing ? call.in.size() < 12 + n : call.out.size() < n) return dev::Status::Failed;
        const std::string me = "dsp" + std::to_string(d.index);
        if (space == 1) {
            // Registers are visited four bytes apart, one word per count.
            for (std::uint32_t i = 0; i < count; ++i) {
                if (writing) {
                    d.writeReg(address + 4 * i, dev::wordAt(call.in, 3 + i));
                } else {
                    dev::putWord(call.out, i, d.readReg(address + 4 * i));
                }
            }
            call.returned = writing ? 0 : n;
            return dev::Status::Done;
        }
        // The range must fit in the 4 MiB window; the page register supplies the bits above it.
        // For example, page 1 with address 0x1FFFF0 gives 0x5FFFF0.
        if (address > 0x3FFFFF || address + n > 0x400000) return dev::Status::Failed;  // one page at a time
        std::uint32_t full = (d.page() << 22) | address;
        board_->log(me + (writing ? " write " : " read ") + hex(full) + (bytes ? " bytes=" : " words=") +
                    std::to_string(count));
        if (writing) {
            d.write(full, call.in.data() + 12, n);
            return dev::Status::Done;
        }
        d.read(full, call.out.data(), n);
        call.returned = n;
        if (bytes && n) {
            std::lock_guard k(board_->knobMutex);
            // Each corrupted read uses up one count and flips the middle byte; for example, an
            // 8-byte read has byte 4 flipped.
            if (board_->knobs().corruptReadBacks > 0) {
                --board_->knobs().corruptReadBacks;
                call.out[n / 2] ^= 0x5A;
                board_->log(me + " read corrupted");
            }
        }
        return dev::Status::Done;
    }

    std::shared_ptr<Board> board_;
    int dsp_;
    bool vxd_;
    // The buffer from the last LockBuffer, empty once GetBusAddress has used it.
    std::span<std::uint8_t> locked_;
};

}  // namespace

// ---- the board ----------------------------------------------------------

Board::Board(Knobs knobs) : knobs_(std::move(knobs)) {
    // Sized once from the knobs.
    preview_.assign(knobs_.previewMemoryBytes, 0);
    // Each Dsp is built with its position as its index, and that is the index the devices and logs
    // use.
    for (int i = 0; i < knobs_.dspCount; ++i) dsps_.push_back(std::make_unique<Dsp>(*this, i));
}

Board::~Board() {
    // Stops every program thread while the knobs and memory they use still exist.
    for (auto& d : dsps_) d->stop();
}

std::vector<std::string> Board::interfaces(std::string_view classGuid) {
    std::vector<std::string> out;
    // Lists nothing unless devices are named by interface and the class matches; the last
    // missingDevices DSPs are left out.
    if (knobs_.names != Names::Interface || classGuid != kInterfaceClass) return out;
    for (int i = 0; i < dspCount() - knobs_.missingDevices; ++i) {
        out.push_back("\\\\?\\pci#r4400#dsp" + std::to_string(i) + "#" + kInterfaceClass);
    }
    return out;
}

std::unique_ptr<dev::Device> Board::open(std::string_view path) {
    const int present = dspCount() - knobs_.missingDevices;
    // Needs the Board to be owned by a shared_ptr; each device holds one, keeping the board alive.
    auto self = shared_from_this();
    for (int i = 0; i < present; ++i) {
        std::string byInterface = "\\\\?\\pci#r4400#dsp" + std::to_string(i) + "#" + kInterfaceClass;
        if (knobs_.names == Names::Interface && path == byInterface) return std::make_unique<DspDevice>(self, i, false);
        if (knobs_.names == Names::LegacyWdm && path == "\\\\.\\ZR4400WDM" + std::to_string(i))
            return std::make_unique<DspDevice>(self, i, false);
        if (knobs_.names == Names::LegacyKpdrv && path == "\\\\.\\KPDRV" + std::to_string(i + 1))
            return std::make_unique<DspDevice>(self, i, false);
    }
    // The VXD naming has a single path, whose handle binds to a DSP later.
    if (knobs_.names == Names::LegacyVxd && path == "\\\\.\\KPDRV95.VXD") return std::make_unique<DspDevice>(self, -1, true);
    // Null when the path matches no device under the current naming.
    return nullptr;
}

// A range inside an existing mapping gets that mapping's bus address plus the offset. Otherwise a
// new mapping starts at nextBus_, which advances by the size rounded up to 4 KiB; for example,
// 0x1001 bytes advance it by 0x2000.
std::uint32_t Board::busAddress(const void* host, std::size_t size) {
    std::lock_guard lock(busMutex_);
    auto* p = static_cast<std::uint8_t*>(const_cast<void*>(host));
    for (auto& m : mappings_) {
        if (p >= m.host && p + size <= m.host + m.size) return m.bus + static_cast<std::uint32_t>(p - m.host);
    }
    // Fails for an empty range, one over 256 MiB, or one that would pass 0xF0000000.
    if (size == 0 || size > 0x10000000 || nextBus_ + size > 0xF0000000u) return 0;
    mappings_.push_back({p, size, nextBus_});
    std::uint32_t bus = nextBus_;
    nextBus_ += static_cast<std::uint32_t>((size + 0xFFF) & ~std::size_t(0xFFF));
    return bus;
}

// Searches the mappings in order; null when no mapping holds the bus address.
std::uint8_t* Board::hostAddress(std::uint32_t bus) {
    std::lock_guard lock(busMutex_);
    for (auto& m : mappings_) {
        if (bus >= m.bus && bus < m.bus + m.size) return m.host + (bus - m.bus);
    }
    return nullptr;
}

void Board::log(std::string line) {
    std::lock_guard lock(logMutex_);
    log_.push_back(std::move(line));
}

// Returns a copy, so callers read it without holding the lock.
std::vector<std::string> Board::logLines() {
    std::lock_guard lock(logMutex_);
    return log_;
}

void Board::clearLog() {
    std::lock_guard lock(logMutex_);
    log_.clear();
}

// Works on a copy of the log, so lines logged meanwhile do not disturb the search.
std::vector<std::string> Board::grep(const std::string& text) {
    std::vector<std::string> out;
    for (auto& l : logLines()) {
        if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
}

}  // namespace sim::capture
