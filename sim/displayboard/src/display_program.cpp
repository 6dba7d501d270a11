#include "sim/display_program.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "sim/tmman_dsp.h"

namespace sim {

namespace {

constexpr std::uint32_t kTypeChannel = 2;
constexpr std::uint32_t kTypeEvent = 3;
constexpr std::uint32_t kTypeMemory = 4;
constexpr std::uint32_t kTypeMessage = 7;
constexpr std::uint32_t kChannelVIntr = 0;
constexpr std::uint32_t kEventVIntr = 1;
constexpr std::uint32_t kCmdInit = 1;
constexpr std::uint32_t kCmdStop = 43;

// The host's start-up signals on "Message" in order: the failure code of
// each step wait, 0 for the two signals the host sends without waiting.
constexpr std::uint32_t kSteps[] = {7, 9, 11, 12, 15, 17, 54, 56, 20, 22, 0, 24, 0};

struct StepObject {
    std::uint32_t code, type;
    const char* name;
};
// The object each step wait follows.
constexpr StepObject kStepObjects[] = {
    {7, kTypeMessage, "Message"},      {9, kTypeMessage, "Communication"}, {11, kTypeMessage, "MonitorMsg"},
    {15, kTypeMemory, "264_MEM1"},     {17, kTypeMemory, "264_MEM2"},      {54, kTypeMemory, "264_MEM3"},
    {56, kTypeMemory, "264_MEM4"},     {22, kTypeEvent, "PictureEvent"},   {24, kTypeEvent, "DecoderEvent"},
};

struct Logs {
    std::mutex mutex;
    std::map<const DisplayBoard*, std::vector<std::string>> lines;
    std::map<const DisplayBoard*, DisplayKnobs> knobs;
};
Logs& logs() {
    static Logs* l = new Logs;
    return *l;
}

void put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
std::uint32_t get32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Lets time pass on the platform clock in steps the host's waits can follow.
bool pass(std::uint32_t ms, std::stop_token stop) {
    for (std::uint32_t t = 0; t < ms; t += 10) {
        if (!platform::clock::sleepFor(10, stop)) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return !stop.stop_requested();
}

class Program {
public:
    Program(DisplayBoard& board, DspCore& core) : board_(board), core_(core) {}

    void run(std::stop_token stop) {
        const std::uint32_t start = core_.reg(reg::kTm32StartAdr), dramLo = core_.reg(reg::kTm32DramLo);
        const std::uint32_t offset = start - dramLo;
        const std::size_t size = board_.desc().sdramBytes;
        if (offset >= size) return;
        const std::uint8_t* img = core_.sdram() + offset;
        auto knobs = readDisplayImage(img, size - offset);
        if (!knobs) return;  // not an image this program stands in for
        knobs_ = *knobs;
        knobs_.boardId += std::uint32_t(board_.desc().device);
        {
            std::lock_guard lock(logs().mutex);
            auto it = logs().knobs.find(&board_);
            if (it != logs().knobs.end()) knobs_ = it->second;
        }
        core_.bigEndian = knobs_.bigEndian;
        const std::uint32_t shared = get32(img + 4 * image::kWordShared);
        auto params = readHostParameters(core_, shared);
        if (!params) {
            log("no host parameters at %08x", shared);
            return;
        }
        TmmanDsp side(core_, layoutFrom(*params));
        side_ = &side;
        log("start: board code %08x, board id %u, %s", knobs_.boardCode, knobs_.boardId,
            knobs_.bigEndian ? "big-endian" : "little-endian");
        auto event = side.findEntry(kTypeEvent, "Message");
        if (!event) {
            log("no event Message");
            return;
        }
        message_ = *event;
        log("event Message %u", message_);
        if (knobs_.firstSignalMs && !pass(knobs_.firstSignalMs, stop)) return;
        if (knobs_.stopAt == 5) {
            stopped_ = true;
            log("stops answering at step 5");
        } else {
            signal();
            log("first signal");
        }
        while (!stop.stop_requested()) {
            if (stopped_) {
                if (!pass(10, stop)) return;
            } else {
                core_.waitInterrupts(stop, 5);
            }
            side.serviceHost();
            while (auto packet = side.takePacket())
                if (!command(*packet)) return;
            for (std::uint32_t n = side.takeHostSignals(message_); n; --n) step();
        }
    }

private:
    template <class... A>
    void log(const char* format, A... args) {
        char line[256];
        std::snprintf(line, sizeof line, format, args...);
        std::lock_guard lock(logs().mutex);
        logs().lines[&board_].push_back(line);
    }

    void signal() {
        side_->signalEvent(message_);
        side_->interruptHost(kEventVIntr);
    }

    // False on CMD_STOP.
    bool command(const TmmanPacket& p) {
        std::uint32_t w[6];
        std::memcpy(w, p.data.data(), 24);
        const auto msg = side_->findEntry(kTypeChannel, "7\\Message");
        if (!msg || p.channel != *msg) {
            log("packet on channel %u", p.channel);
            return true;
        }
        const std::uint32_t cmd = w[0] & 0xFFFFFF, sub = w[0] >> 24;
        if (cmd == kCmdInit && !initSeen_) {
            initSeen_ = true;
            log("CMD_INIT");
            if (knobs_.stopAt == 13) log("no reply");
            else reply();
        } else if (cmd == kCmdInit) {
            log("CMD_INIT Vd %08x P %08x Vp %08x", w[1], w[2], w[3]);
        } else if (cmd == kCmdStop) {
            log("CMD_STOP");
            return false;
        } else {
            log("command %u sub %u: %u %u %u %u", cmd, sub, w[1], w[2], w[3], w[4]);
        }
        return true;
    }

    void reply() {
        const auto channel = side_->findEntry(kTypeChannel, "7\\Communication");
        if (!channel) {
            log("no channel Communication for the reply");
            return;
        }
        TmmanPacket p;
        p.channel = *channel;
        const std::uint32_t w[6] = {kCmdInit, knobs_.boardCode, knobs_.reply2, knobs_.boardId, 0, 0};
        std::memcpy(p.data.data(), w, 24);
        side_->putPacket(p);
        side_->setFlag(1);
        side_->interruptHost(kChannelVIntr);
        log("reply %08x %u", knobs_.boardCode, knobs_.boardId);
    }

    void step() {
        const std::uint32_t code = next_ < std::size(kSteps) ? kSteps[next_] : 0;
        ++next_;
        if (!code) return;
        for (const StepObject& o : kStepObjects)
            if (o.code == code) log("step %u: %s %s", code, o.name, side_->findEntry(o.type, o.name) ? "found" : "missing");
        if (code == 20) {
            const auto mem1 = side_->findMemory("264_MEM1");
            if (mem1) log("step 20: 264_MEM1 word 0 = %u", core_.load32(*mem1));
        }
        if (code == 12) log("step 12");
        if (stopped_) return;
        if (code == knobs_.stopAt) {
            stopped_ = true;
            log("stops answering at step %u", code);
            return;
        }
        signal();
    }

    DisplayBoard& board_;
    DspCore& core_;
    DisplayKnobs knobs_;
    TmmanDsp* side_ = nullptr;
    std::uint32_t message_ = 0;
    std::size_t next_ = 0;
    bool initSeen_ = false;
    bool stopped_ = false;
};

}  // namespace

std::vector<std::uint8_t> makeDisplayImage(const DisplayKnobs& k, std::size_t totalBytes) {
    std::vector<std::uint8_t> out(std::max<std::size_t>(totalBytes, image::kHeaderBytes));
    for (std::size_t i = image::kHeaderBytes; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::uint32_t h[image::kHeaderBytes / 4] = {};
    h[image::kWordMagic] = image::kMagic;
    h[image::kWordVersion] = 1;
    h[image::kWordBoardCode] = k.boardCode;
    h[image::kWordReply2] = k.reply2;
    h[image::kWordBoardId] = k.boardId;
    h[image::kWordBigEndian] = k.bigEndian ? 1 : 0;
    h[image::kWordFirstSignalMs] = k.firstSignalMs;
    h[image::kWordStopAt] = k.stopAt;
    // The file holds every word byte-reversed; the host swaps them back.
    for (std::size_t i = 0; i < std::size(h); ++i) put32(out.data() + 4 * i, __builtin_bswap32(h[i]));
    return out;
}

std::optional<DisplayKnobs> readDisplayImage(const std::uint8_t* loaded, std::size_t length) {
    if (!loaded || length < image::kHeaderBytes) return std::nullopt;
    auto w = [&](std::uint32_t i) { return get32(loaded + 4 * i); };
    if (w(image::kWordMagic) != image::kMagic || w(image::kWordVersion) != 1) return std::nullopt;
    DisplayKnobs k;
    k.boardCode = w(image::kWordBoardCode);
    k.reply2 = w(image::kWordReply2);
    k.boardId = w(image::kWordBoardId);
    k.bigEndian = w(image::kWordBigEndian) != 0;
    k.firstSignalMs = w(image::kWordFirstSignalMs);
    k.stopAt = w(image::kWordStopAt);
    return k;
}

void installDisplayProgram(DisplayBoard& board) {
    clearDisplayProgramLog(board);
    clearBoardKnobs(board);
    board.setProgram([&board](DspCore& core, std::stop_token stop) { Program(board, core).run(stop); });
}

std::vector<std::string> displayProgramLog(DisplayBoard& board) {
    std::lock_guard lock(logs().mutex);
    auto it = logs().lines.find(&board);
    return it == logs().lines.end() ? std::vector<std::string>{} : it->second;
}

void setBoardKnobs(DisplayBoard& board, const DisplayKnobs& knobs) {
    std::lock_guard lock(logs().mutex);
    logs().knobs[&board] = knobs;
}

void clearBoardKnobs(DisplayBoard& board) {
    std::lock_guard lock(logs().mutex);
    logs().knobs.erase(&board);
}

void clearDisplayProgramLog(DisplayBoard& board) {
    std::lock_guard lock(logs().mutex);
    logs().lines.erase(&board);
}

}  // namespace sim
