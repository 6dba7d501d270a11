/*
 * Stands in for the board's DSP firmware: a Program runs on the core thread, reads an image header
 * from SDRAM at the start address, finds the host's parameters and talks to the host through
 * TmmanDsp. It walks the host's start-up signals through kSteps, answers commands on the Message
 * channel, and on each output doorbell reads a picture from the Vd frame slots, records it and
 * frees the slot. Logs, knob overrides, shown pictures and each DSP's FramePending words live in
 * one process-wide Logs under one mutex, which the test-facing functions below read, set and
 * clear.
 */
#include "sim/display_program.h"

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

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
constexpr std::uint32_t kCmdOpenChannel = 51;
constexpr std::uint32_t kCmdCloseChannel = 52;
constexpr std::uint32_t kCmdVideoStandard = 53;
constexpr std::uint32_t kCmdDeinterlace = 54;
// The frame slots in the Vd window and the doorbell bits of each sub-channel.
constexpr std::uint32_t kSlotStride = 0x97E10;
// Each slot starts with an 8-byte head of four 16-bit words (busy flag, width, height, format)
// read by show; the picture fills the rest.
constexpr std::uint32_t kSlotPictureBytes = kSlotStride - 8;
// Bit for sub-channel 0 and 1 in the bits from takeRaised; outputs clears a bit once it handles
// it.
constexpr std::uint32_t kDoorbell[2] = {0x20000000, 0x00020000};

// The hidden name of a picture being written: ".output<N>-<seq>-<W>x<H>.yuv.<pid>-<count>.part".
// Gives the writer's process id, or -1 for any other name.
long partWriter(const std::string& name) {
    unsigned output = 0, seq = 0, width = 0, height = 0;
    long pid = 0;
    unsigned long long count = 0;
    int end = 0;
    // sscanf counts six conversions, %n not among them; end must reach the name's full length, so
    // trailing text such as ".tmp" after ".part" fails, as does a pid of 0 or below.
    if (std::sscanf(name.c_str(), ".output%u-%u-%ux%u.yuv.%ld-%llu.part%n", &output, &seq, &width, &height, &pid,
                    &count, &end) != 6 ||
        end != static_cast<int>(name.size()) || pid <= 0)
        return -1;
    return pid;
}

// Once per folder and process, before its first picture there: removes the
// hidden files a writer left when it was killed mid-picture. Only names of
// this program's pattern whose writer no longer exists go; another program
// still writing the folder keeps its own.
void removeStaleParts(const std::string& folder) {
    // Folders already swept are remembered for the whole process; insert fails on a repeat, so
    // each folder is scanned at most once across all programs and threads.
    static std::mutex mutex;
    static std::set<std::string> swept;
    {
        std::lock_guard lock(mutex);
        if (!swept.insert(folder).second) return;
    }
    namespace fs = std::filesystem;
    std::error_code error;
    // Any error ends the scan quietly; a failed sweep never stops a picture being written.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const long pid = partWriter(it->path().filename().string());
        // Ids that do not fit pid_t are skipped.
        if (pid < 0 || pid > 0x7FFFFFFF) continue;
        // kill with signal 0 only checks the process: success, or any error other than ESRCH such
        // as EPERM, means it still exists, so its file stays.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        fs::remove(it->path(), ignored);
    }
}

// The host's start-up signals on "Message" in order: the failure code of
// each step wait, 0 for the two signals the host sends without waiting.
constexpr std::uint32_t kSteps[] = {7, 9, 11, 12, 15, 17, 54, 56, 20, 22, 0, 24, 0};

// Codes 12 and 20 of kSteps have no object here; step handles them on their own.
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

// Shared by every Program and the functions below, always under mutex. Board-keyed maps hold each
// board's log and knob overrides, shown is keyed by output number (2 × DSP index + sub), and
// overlapping counts doorbells met while a group partner had a picture pending.
struct Logs {
    std::mutex mutex;
    std::map<const DisplayBoard*, std::vector<std::string>> lines;
    std::map<const DisplayBoard*, DisplayKnobs> knobs;
    std::map<const DisplayBoard*, OutputKnobs> outputKnobs;
    std::map<int, std::vector<ShownPicture>> shown;
    int overlapping = 0;
    // Each running program's FramePending words ("264_MEM2" words 0 and 1),
    // by DSP index, for the group check.
    std::map<int, std::uint32_t*> framePending;
};
Logs& logs() {
    // Allocated on first use and never deleted.
    static Logs* l = new Logs;
    return *l;
}

// Native byte order, no alignment needed.
void put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
std::uint32_t get32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Lets time pass on the platform clock in steps the host's waits can follow.
bool pass(std::uint32_t ms, std::stop_token stop) {
    // Time passes in 10 ms platform steps, each followed by half a millisecond of real time; ms
    // rounds up, so 25 passes three steps (30 ms). Returns false once stopped.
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
        runUntilStopped(stop);
        // Whichever way the program ended (CMD_STOP, a stop while silent, no
        // image): its words go with its machine and no partner may read them.
        unregister();
    }

private:
    void runUntilStopped(std::stop_token stop) {
        const std::uint32_t start = core_.reg(reg::kTm32StartAdr), dramLo = core_.reg(reg::kTm32DramLo);
        // Unsigned: a start below the DRAM base wraps to a huge offset and fails the size test, as
        // does one past SDRAM.
        const std::uint32_t offset = start - dramLo;
        const std::size_t size = board_.desc().sdramBytes;
        if (offset >= size) return;
        const std::uint8_t* img = core_.sdram() + offset;
        auto knobs = readDisplayImage(img, size - offset);
        if (!knobs) return;  // not an image this program stands in for
        knobs_ = *knobs;
        // The device number is added so boards at different devices report different ids; knobs
        // set by setBoardKnobs replace all of this, id included.
        knobs_.boardId += std::uint32_t(board_.desc().device);
        {
            std::lock_guard lock(logs().mutex);
            auto it = logs().knobs.find(&board_);
            if (it != logs().knobs.end()) knobs_ = it->second;
        }
        // Set before the host parameters are read, since core loads and stores swap bytes by it.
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
        // A stop during the first delay ends the program before any signal.
        if (knobs_.firstSignalMs && !pass(knobs_.firstSignalMs, stop)) return;
        // stopAt 5 leaves the host without even the first signal; other codes stop later, in step.
        if (knobs_.stopAt == 5) {
            stopped_ = true;
            log("stops answering at step 5");
        } else {
            // Logged before the host is told, so a host that wakes on the
            // signal finds the line.
            log("first signal");
            signal();
        }
        while (!stop.stop_requested()) {
            // A stopped program still services the host and reads packets, polling every 10 ms of
            // platform time instead of waiting for interrupts.
            if (stopped_) {
                if (!pass(10, stop)) return;
            } else {
                core_.waitInterrupts(stop, 5);
            }
            side.serviceHost();
            const bool deaf = outputKnobs().stopReading;
            if (deaf != side.knobs.stopReading) {
                side.knobs.stopReading = deaf;
                // Logged once taken up: a test that waits for the line
                // knows no packet is read after it.
                log(deaf ? "stops reading commands" : "reads commands again");
            }
            while (auto packet = side.takePacket())
                if (!command(*packet)) return;
            // Each host signal on Message advances one entry of kSteps.
            for (std::uint32_t n = side.takeHostSignals(message_); n; --n) step();
            // Doorbell bits accumulate until outputs handles them.
            bells_ |= side.takeRaised();
            outputs(stop);
        }
    }

    template <class... A>
    void log(const char* format, A... args) {
        char line[256];
        // Lines longer than 255 characters are cut.
        std::snprintf(line, sizeof line, format, args...);
        std::lock_guard lock(logs().mutex);
        logs().lines[&board_].push_back(line);
    }

    // The Message event is marked first, then the host is interrupted on the event's virtual
    // interrupt.
    void signal() {
        side_->signalEvent(message_);
        side_->interruptHost(kEventVIntr);
    }

    // False on CMD_STOP.
    bool command(const TmmanPacket& p) {
        std::uint32_t w[6];
        // Word 0 holds the command in its low 24 bits and the sub-channel in the top 8: 0x01000033
        // is command 51 on sub 1.
        std::memcpy(w, p.data.data(), 24);
        // The channel is looked up once: the host may have destroyed its
        // name by the time the last packets are read at a stop.
        if (!messageChannel_) messageChannel_ = side_->findEntry(kTypeChannel, "7\\Message");
        if (!messageChannel_ || p.channel != *messageChannel_) {
            log("packet on channel %u (sequence %u, word 0 %u; the command channel is %u)", p.channel, p.sequence, w[0], messageChannel_ ? *messageChannel_ : 0xFFFFFFFFu);
            return true;
        }
        const std::uint32_t cmd = w[0] & 0xFFFFFF, sub = w[0] >> 24;
        // Only the first CMD_INIT gets a reply; later ones carry the Vd, P and Vp addresses, of
        // which only Vd is kept, for the frame slots.
        if (cmd == kCmdInit && !initSeen_) {
            initSeen_ = true;
            log("CMD_INIT");
            if (knobs_.stopAt == 13) log("no reply");
            else reply();
        } else if (cmd == kCmdInit) {
            log("CMD_INIT Vd %08x P %08x Vp %08x", w[1], w[2], w[3]);
            vd_ = w[1];
        } else if (cmd == kCmdStop) {
            log("CMD_STOP");
            return false;
        } else if (cmd == kCmdOpenChannel && sub < 2) {
            log("CMD_OPEN_CHANNEL sub %u: %u", sub, w[1]);
            if (outputKnobs().noOpenReply) log("no open reply");
            else openReply(sub);
        } else if (cmd == kCmdCloseChannel && sub < 2) {
            log("CMD_CLOSE_CHANNEL sub %u: %u", sub, w[1]);
            // Closing resets the slot ring and forgets held slots without clearing their heads.
            next_slot_[sub] = 0;
            held_[sub].clear();
        } else if (cmd == kCmdVideoStandard) {
            log("CMD_VIDEO_STANDARD sub %u: %u %u", sub, w[1], w[2]);
        } else if (cmd == kCmdDeinterlace) {
            log("CMD_DEINTERLACE sub %u: %u %u", sub, w[1], w[2]);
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
        // The command, board code, second reply word and board id, in the order the host reads
        // them.
        const std::uint32_t w[6] = {kCmdInit, knobs_.boardCode, knobs_.reply2, knobs_.boardId, 0, 0};
        std::memcpy(p.data.data(), w, 24);
        log("reply %08x %u", knobs_.boardCode, knobs_.boardId);
        side_->putPacket(p);
        // Flag and interrupt on the channel's virtual interrupt come after the packet is in place.
        side_->setFlag(1);
        side_->interruptHost(kChannelVIntr);
    }

    void step() {
        // Signals past the end of kSteps map to 0 and, like the table's own zeros, get no answer;
        // next_ still advances.
        const std::uint32_t code = next_ < std::size(kSteps) ? kSteps[next_] : 0;
        ++next_;
        if (!code) return;
        for (const StepObject& o : kStepObjects)
            if (o.code == code) log("step %u: %s %s", code, o.name, side_->findEntry(o.type, o.name) ? "found" : "missing");
        if (code == 20) {
            const auto mem1 = side_->findMemory("264_MEM1");
            if (mem1) {
                // Word 0 of 264_MEM1 becomes this program's DSP index, which outputs and the group
                // check need; without it no picture is shown.
                dsp_ = int(core_.load32(*mem1));
                log("step 20: 264_MEM1 word 0 = %u", core_.load32(*mem1));
            }
            registerFramePending();
        }
        if (code == 12) log("step 12");
        // Once stopped, steps are still counted and logged but never answered.
        if (stopped_) return;
        // stopAt equal to a step code stops before that step is answered. 13 is no code in kSteps:
        // it silences the CMD_INIT reply instead, while step 12 is still answered.
        if (code == knobs_.stopAt) {
            stopped_ = true;
            log("stops answering at step %u", code);
            return;
        }
        signal();
        // Logged once the host is told: from here on a host without the reply
        // waits for nothing more from this program.
        if (code == 12 && knobs_.stopAt == 13) log("step 12 answered without a reply");
    }

    OutputKnobs outputKnobs() {
        std::lock_guard lock(logs().mutex);
        auto it = logs().outputKnobs.find(&board_);
        if (it != logs().outputKnobs.end()) return it->second;
        // A program run outside a test writes what it shows where the
        // environment says.
        OutputKnobs k;
        if (const char* folder = std::getenv("DVR_DISPLAY_OUTPUTS")) k.rawFolder = folder;
        k.keepPictures = k.rawFolder.empty();
        return k;
    }

    void openReply(std::uint32_t sub) {
        const auto channel = side_->findEntry(kTypeChannel, "7\\Communication");
        if (!channel) return;
        TmmanPacket p;
        p.channel = *channel;
        // Sub in the top byte as in the command, and word 1 set to 1.
        const std::uint32_t w[6] = {kCmdOpenChannel + (sub << 24), 1, 0, 0, 0, 0};
        std::memcpy(p.data.data(), w, 24);
        side_->putPacket(p);
        side_->setFlag(1);
        side_->interruptHost(kChannelVIntr);
        // Logged once the reply is there: a test that holds its clock until
        // the program has answered knows the host's receive will find it.
        log("open reply sub %u", sub);
    }

    void registerFramePending() {
        const auto mem2 = side_->findMemory("264_MEM2");
        if (!mem2 || dsp_ < 0) return;
        mem2_ = *mem2;
        // Two words, one per sub-channel, reached through the core's view so other programs' group
        // checks can read them.
        auto* words = reinterpret_cast<std::uint32_t*>(core_.at(mem2_, 8));
        if (!words) return;
        std::lock_guard lock(logs().mutex);
        logs().framePending[dsp_] = words;
    }

    void unregister() {
        std::lock_guard lock(logs().mutex);
        auto it = logs().framePending.find(dsp_);
        // Erased only if the entry still points at this program's words, so a newer program
        // registered under the same DSP index keeps its entry.
        if (it != logs().framePending.end() && mem2_ && it->second == reinterpret_cast<std::uint32_t*>(core_.at(mem2_, 8)))
            logs().framePending.erase(it);
    }

    // Whether a FramePending word of the group, other than this one's, is set.
    bool groupPending(int sub) {
        std::lock_guard lock(logs().mutex);
        // Groups pair DSP indices that differ in bit 0, 0 with 1 and 2 with 3. For DSP 2 sub 0
        // this checks DSP 2 sub 1 and both words of DSP 3.
        const int partner = dsp_ ^ 1;
        for (int d : {dsp_, partner}) {
            auto it = logs().framePending.find(d);
            if (it == logs().framePending.end()) continue;
            for (int s = 0; s < 2; ++s)
                if ((d != dsp_ || s != sub) && std::atomic_ref(it->second[s]).load() != 0) return true;
        }
        return false;
    }

    std::uint16_t* slotHead(int slot) {
        // Slots 0-2 belong to sub 0 and 3-5 to sub 1, each kSlotStride bytes apart from Vd.
        return reinterpret_cast<std::uint16_t*>(core_.at(vd_ + std::uint32_t(slot) * kSlotStride, 8));
    }

    void outputs(std::stop_token stop) {
        const OutputKnobs k = outputKnobs();
        for (int sub = 0; sub < 2; ++sub) {
            // Slots held while holdSlots was on are released once it is off, by clearing their
            // busy word.
            if (!k.holdSlots && !held_[sub].empty()) {
                for (int slot : held_[sub])
                    if (std::uint16_t* h = slotHead(slot)) std::atomic_ref(h[0]).store(0);
                held_[sub].clear();
            }
            // The bit stays set until the DSP index, 264_MEM2 and Vd are all known.
            if (!(bells_ & kDoorbell[sub]) || !mem2_ || !vd_ || dsp_ < 0) continue;
            const std::uint32_t pending = core_.load32(mem2_ + 4 * std::uint32_t(sub));
            // The doorbell is consumed whether or not a picture is pending.
            bells_ &= ~kDoorbell[sub];
            if (!pending) {
                log("doorbell on sub %d without a picture pending", sub);
                continue;
            }
            // Only counted and logged; the picture is still shown.
            if (groupPending(sub)) {
                log("doorbell on sub %d while its group has a picture pending", sub);
                std::lock_guard lock(logs().mutex);
                ++logs().overlapping;
            }
            if (k.slowMaxUs) {
                // A linear congruential step mixed with the seed gives a repeatable delay of 0 to
                // slowMaxUs microseconds.
                random_ = random_ * 1103515245u + 12345u + k.seed;
                std::this_thread::sleep_for(std::chrono::microseconds((random_ >> 8) % (k.slowMaxUs + 1)));
                if (stop.stop_requested()) return;
            }
            show(sub, k);
            // FramePending is cleared only after show, so the word stays set while the picture is
            // read.
            core_.store32(mem2_ + 4 * std::uint32_t(sub), 0);
        }
    }

    // The sub-channel's next busy slot in ring order, shown on its output.
    void show(int sub, const OutputKnobs& k) {
        for (int i = 0; i < 3; ++i) {
            // Scans from next_slot_ in ring order: for sub 1 with next_slot_ 2 it tries slots 5,
            // 3, 4. Slots with a zero busy word, or already held, are passed over.
            const int slot = 3 * sub + (next_slot_[sub] + i) % 3;
            std::uint16_t* h = slotHead(slot);
            if (!h || std::atomic_ref(h[0]).load() == 0) continue;
            if (std::find(held_[sub].begin(), held_[sub].end(), slot) != held_[sub].end()) continue;
            ShownPicture p;
            p.output = 2 * dsp_ + sub;
            p.slot = slot;
            p.width = std::atomic_ref(h[1]).load();
            p.height = std::atomic_ref(h[2]).load();
            p.format = std::atomic_ref(h[3]).load();
            // Width × height × 3/2 bytes, capped at the slot: 640×480 gives 460800.
            const std::size_t bytes = std::min<std::size_t>(std::size_t(p.width) * p.height * 3 / 2, kSlotPictureBytes);
            const std::uint8_t* picture = core_.at(vd_ + std::uint32_t(slot) * kSlotStride + 8, bytes);
            if (picture) {
                p.hash = pictureHash(picture, bytes);
                // A picture outside mapped memory is still recorded, with no hash, head or bytes.
                p.head.assign(picture, picture + std::min<std::size_t>(bytes, 16));
                if (k.keepPictures) p.bytes.assign(picture, picture + bytes);
                if (!k.rawFolder.empty()) writeRaw(k.rawFolder, p.output, p.width, p.height, picture, bytes);
            }
            // A held slot stays busy for the host until outputs releases it or the channel closes.
            if (k.holdSlots) held_[sub].push_back(slot);
            else std::atomic_ref(h[0]).store(0);
            // The next scan starts after the shown slot: slot 4 sets 2, slot 5 sets 0.
            next_slot_[sub] = (slot % 3 + 1) % 3;
            {
                std::lock_guard lock(logs().mutex);
                logs().shown[p.output].push_back(std::move(p));
            }
            return;
        }
        log("doorbell on sub %d without a busy slot", sub);
    }

    void writeRaw(const std::string& folder, int output, unsigned width, unsigned height, const std::uint8_t* picture,
                  std::size_t bytes) {
        removeStaleParts(folder);
        char name[64];
        // Numbered per output parity, that is per sub-channel, from this program's own count:
        // output3-000000-640x480.yuv, then 000001.
        std::snprintf(name, sizeof name, "output%d-%06u-%ux%u.yuv", output, raw_[output % 2]++, width, height);
        // Written under a hidden name and renamed when whole, so that a
        // reader of the folder never sees half a picture. The hidden name is
        // this process's own (its id and a count of its pictures): another
        // program writing the same folder never writes into it.
        static std::atomic<std::uint64_t> written{0};
        char partName[128];
        // Matches the pattern partWriter parses, so removeStaleParts finds the file if this
        // process dies mid-write.
        std::snprintf(partName, sizeof partName, ".%s.%ld-%llu.part", name, static_cast<long>(::getpid()),
                      static_cast<unsigned long long>(written++));
        const std::string whole = folder + "/" + name, part = folder + "/" + partName;
        FILE* f = std::fopen(part.c_str(), "wb");
        if (!f) return;
        const bool complete = std::fwrite(picture, 1, bytes, f) == bytes;
        // Renamed only when every byte was written and the file closed cleanly; any failure
        // removes the hidden file.
        if (std::fclose(f) == 0 && complete && std::rename(part.c_str(), whole.c_str()) == 0) return;
        std::remove(part.c_str());
    }

    DisplayBoard& board_;
    DspCore& core_;
    DisplayKnobs knobs_;
    // -1 until step 20 reads it from 264_MEM1.
    int dsp_ = -1;
    // vd_ comes from a later CMD_INIT and mem2_ from step 20; bells_ holds doorbell bits not yet
    // handled and random_ the delay generator's state.
    std::uint32_t vd_ = 0, mem2_ = 0, bells_ = 0, random_ = 1, raw_[2] = {};
    // Ring position per sub-channel, 0 to 2.
    int next_slot_[2] = {};
    std::vector<int> held_[2];
    // Points at runUntilStopped's local TmmanDsp and is valid only while that runs.
    TmmanDsp* side_ = nullptr;
    std::uint32_t message_ = 0;
    // Found on the first packet and kept.
    std::optional<std::uint32_t> messageChannel_;
    std::size_t next_ = 0;
    bool initSeen_ = false;
    bool stopped_ = false;
};

}  // namespace

std::vector<std::uint8_t> makeDisplayImage(const DisplayKnobs& k, std::size_t totalBytes) {
    // At least the header size; bytes after the header are a filler pattern, i*7+3 cut to a byte.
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
    // Words are read in native order; a wrong magic or a version other than 1 means this program
    // does not run.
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

void setOutputKnobs(DisplayBoard& board, const OutputKnobs& knobs) {
    std::lock_guard lock(logs().mutex);
    logs().outputKnobs[&board] = knobs;
}

std::vector<ShownPicture> shownPictures(int output) {
    std::lock_guard lock(logs().mutex);
    auto it = logs().shown.find(output);
    return it == logs().shown.end() ? std::vector<ShownPicture>{} : it->second;
}

std::size_t shownCount(int output) {
    std::lock_guard lock(logs().mutex);
    auto it = logs().shown.find(output);
    return it == logs().shown.end() ? 0 : it->second.size();
}

void clearShownPictures() {
    std::lock_guard lock(logs().mutex);
    logs().shown.clear();
    logs().overlapping = 0;
}

int doorbellsWhileGroupPending() {
    std::lock_guard lock(logs().mutex);
    return logs().overlapping;
}

std::uint64_t pictureHash(const std::uint8_t* bytes, std::size_t length) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    // Each byte is XOR-ed in and the result multiplied by a fixed constant, so byte order matters
    // and equal pictures give equal hashes across runs.
    for (std::size_t i = 0; i < length; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
    return h;
}

void installDisplayProgram(DisplayBoard& board) {
    // The board's log and knob overrides are cleared, so a new installation starts from the
    // image's knobs.
    clearDisplayProgramLog(board);
    clearBoardKnobs(board);
    // Each core start builds a fresh Program, so step position and slot rings start over; the
    // board is captured by reference and must outlive the program.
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
    logs().outputKnobs.erase(&board);
}

void clearDisplayProgramLog(DisplayBoard& board) {
    std::lock_guard lock(logs().mutex);
    logs().lines.erase(&board);
}

}  // namespace sim
