/*
 * Brings up the display card set. ZR26InitCards creates the single CCardSet under a lock, and Init
 * loads the DSP program image, opens the driver and starts one thread per DSP. Each thread resets
 * its DSP and runs CDspUnit::Start, a numbered sequence of handshakes with the loaded program.
 * Each thread writes its result and then sets its start event. Init waits on all the events with a
 * time-out and marks the set initialised only if every result is 1 and all board ids differ.
 * Release undoes this in turn: doorbell threads, start threads, units, events, loader and image.
 */
#include "card_set.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "hwlog.h"
#include "extlib/tmman.h"
#include "extlib/tmman_host.h"

namespace boardlink {

// Zeroed in Init only once every DSP has started, just before initialised_ is set.
std::atomic<int> g_pendingPictures[64];
// One board id per DSP, filled by Init for its duplicate check.
std::uint32_t g_boardIds[kMaxDsps];

namespace {

// Atomic so that CardSet can read it without g_cardsLock, as the start threads do.
std::atomic<CCardSet*> g_cardSet{nullptr};
// ZR26_InitCards and ZR26_ReleaseCards run one at a time.
std::mutex g_cardsLock;

std::uint8_t* hostPointer(std::uint32_t address) {
    // The driver's 32-bit address is used directly as a host pointer.
    return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
}

void write32(std::uint32_t base, std::uint32_t offset, std::uint32_t value) {
    // Plain stores through the process's MMIO view; 0x40FDA is only 2-byte
    // aligned.
    std::memcpy(hostPointer(base + offset), &value, 4);
}

}  // namespace

// ---------------------------------------------------------------------------

CDspLoader::CDspLoader() { ::cruntimeInit(); }
// Pairs with cruntimeInit in the constructor. Release deletes the loader.
CDspLoader::~CDspLoader() { ::cruntimeExit(); }

CrtSession* CDspLoader::LoadAndStart(const std::uint8_t* image, std::uint32_t length, DspRecord* dsp,
                                     std::uint32_t index) {
    // Start threads for different DSPs call this at the same time, so loads run one at a time.
    std::lock_guard lock(mutex_);
    // Zero-filled and freed on failure. On success the unit keeps it, and Shutdown passes it to
    // tmmanStopCrtServer.
    auto* s = static_cast<CrtSession*>(std::calloc(1, sizeof(CrtSession)));
    if (!s) {
        std::printf("HOST: calloc:FAILED at Line %d in %s\n", __LINE__, __FILE__);
        return nullptr;
    }
    if (!dsp || tmmanLoadAndStartDsp(dsp->handle, index, image, length, s) != 0) {
        std::printf("HOST: Downloading or Initiating CRT Server:FAILED at Line %d in %s\n", __LINE__, __FILE__);
        std::free(s);
        return nullptr;
    }
    s->dspHandle = dsp->handle;
    return s;
}

// ---------------------------------------------------------------------------

CDspUnit::CDspUnit(int index, CDspLoader* loader, const std::uint8_t* image, std::uint32_t length)
    : index_(index), image_(image), length_(length), loader_(loader) {}

CDspUnit::~CDspUnit() = default;

void CDspUnit::SetImage(const std::uint8_t* image, std::uint32_t length) {
    image_ = image;
    length_ = length;
}

// Signals the message event and waits on it; true when the wait returns 0. Each creation step is
// followed by this handshake.
bool CDspUnit::StepWait() {
    tmmanSignalEvt(evMessage_);
    return tmmanWaitEvt(evMessage_) == 0;
}

// Returns 1 on success or when already started; otherwise it logs the failing step's code and
// returns 0, which becomes result_.
int CDspUnit::Start() {
    if (started_) return 1;
    const int code = StartSteps();
    if (code == 0) return 1;
    WriteHwLog("dsp num : %d, init dsp error code: %d", index_, code);
    return 0;
}

// Returns 0 on success, or a distinct code for each failed step so the log names the step. Handles
// made before a failure stay for Shutdown to free.
int CDspUnit::StartSteps() {
    if (!loader_) return 1;
    if (!(dsp_ = tmmanOpenDsp(std::uint32_t(index_)))) return 2;
    if (!(evMessage_ = tmmanCreateEvt("Message", dsp_))) return 3;
    if (!(crt_ = loader_->LoadAndStart(image_, length_, dsp_, std::uint32_t(index_)))) return 4;

    // The program's first signal: up to 20 waits, ending at the signal.
    int timedOut = 0;
    // The loop ends at the first successful wait. For example, five time-outs and then the signal
    // give timedOut 5 and pass, while six time-outs fail with 5 even if the signal comes later.
    for (int i = 0; i < 20; ++i) {
        if (tmmanWaitEvt(evMessage_) == 0) break;
        ++timedOut;
        if (StopRequested()) break;
    }
    if (timedOut >= 6 || StopRequested()) return 5;

    if (!(chMessage_ = tmmanCreateMsgChn("Message", dsp_))) return 6;
    if (!StepWait()) return 7;
    if (!(chCommunication_ = tmmanCreateMsgChn("Communication", dsp_))) return 8;
    if (!StepWait()) return 9;
    if (!(chMonitor_ = tmmanCreateMsgChn("MonitorMsg", dsp_))) return 10;
    if (!StepWait()) return 11;

    tmmanSendCommand(chMessage_, CMD_INIT, 0, nullptr, 0);
    if (!StepWait()) return 12;
    std::uint32_t reply[5];
    if (tmmanReceiveReply(chCommunication_, reply) != 0) return 13;
    // Words 1 to 3 of the reply are kept; words 0 and 4 are not read.
    boardCode_ = reply[1];
    reply2_ = reply[2];
    boardId_ = reply[3];

    static const char* const names[4] = {"264_MEM1", "264_MEM2", "264_MEM3", "264_MEM4"};
    // A pair per region: the creation code, then the handshake code. For example, a failure to
    // create 264_MEM3 returns 53.
    static const int codes[4][2] = {{14, 15}, {16, 17}, {53, 54}, {55, 56}};
    for (int n = 0; n < 4; ++n) {
        if (!(shm_[n] = tmmanCreateShm(names[n], kShmBytes, dsp_))) return codes[n][0];
        if (!StepWait()) return codes[n][1];
    }
    // The DSP's index goes into the first word of the first shared region.
    write32(tmmanShmAddress(shm_[0]), 0, std::uint32_t(index_));

    // The windows as the DSP sees them. The library's P window is 0xC6000
    // bytes at the start of the driver's 0xE0000.
    ::tmmanDSPGetVdAddr(dsp_->handle, &host_[0]);
    if (::tmmanTranslateAdapterAddress(host_[0], kWindowBytes, &dspAddr_[0]) != 0) return 18;
    ::tmmanDSPGetPAddr(dsp_->handle, &host_[1]);
    if (::tmmanTranslateAdapterAddress(host_[1], kPBytes, &dspAddr_[1]) != 0) return 19;
    ::tmmanDSPGetVpAddr(dsp_->handle, &host_[2]);
    if (::tmmanTranslateAdapterAddress(host_[2], kWindowBytes, &dspAddr_[2]) != 0) return 57;

    // Three translated window addresses and a zero, sent as four words.
    const std::uint32_t windows[4] = {dspAddr_[0], dspAddr_[1], dspAddr_[2], 0};
    tmmanSendCommand(chMessage_, CMD_INIT, 0, windows, 4);
    if (!StepWait()) return 20;

    if (!(evPicture_ = tmmanCreateEvt("PictureEvent", dsp_))) return 21;
    if (!StepWait()) return 22;
    tmmanSignalEvt(evMessage_);
    if (!(evDecoder_ = tmmanCreateEvt("DecoderEvent", dsp_))) return 23;
    if (!StepWait()) return 24;
    tmmanSignalEvt(evMessage_);

    // The family is the upper 20 bits of the code. Any other family gets a stop command and code
    // 25.
    const std::uint32_t family = boardCode_ & 0xFFFFF000u;
    if (family != 0x7304D000u && family != 0x7324D000u) {
        tmmanSendCommand(chMessage_, CMD_STOP, 0, nullptr, 0);
        HostSleep(50);
        return 25;
    }
    // Keeps bits 0 to 15 and bit 21 and sets the rest: 0x7324D123 becomes 0x2624D123, and
    // 0x7304D123 becomes 0x2604D123.
    boardCode_ = (boardCode_ & 0x0020FFFFu) | 0x26040000u;

    for (int k = 0; k < kSlots; ++k) {
        // Slots are kSlotStride apart from the start of window 0, and the first 32 bytes of each
        // are cleared.
        slots_[k] = host_[0] + std::uint32_t(k) * kSlotStride;
        std::memset(hostPointer(slots_[k]), 0, 32);
    }
    write32(tmmanShmAddress(shm_[1]), 0, 0);
    write32(tmmanShmAddress(shm_[1]), 4, 0);
    // Set last, so a failed start leaves it 0 and Shutdown then sends no close commands.
    started_ = 1;
    return 0;
}

// Runs on any unit, started or not. Close commands go only to a started unit, and the stop command
// goes to any unit with a message channel. Every handle is then destroyed and nulled.
void CDspUnit::Shutdown() {
    const bool wasStarted = started_ != 0;
    open_[0] = open_[1] = 0;
    started_ = 0;
    if (chMessage_) {
        if (wasStarted) {
            const std::uint32_t payload[1] = {64};
            for (std::uint32_t sub = 0; sub < 2; ++sub) {
                tmmanSendCommand(chMessage_, CMD_CLOSE_CHANNEL, sub, payload, 1);
                ClearSlotHeads(int(sub));
                nextSlot_[sub] = 0;
            }
        }
        // A program that runs stops, whether its start completed or not.
        tmmanSendCommand(chMessage_, CMD_STOP, 0, nullptr, 0);
        HostSleep(50);
    }
    if (chCommunication_) tmmanWakeMsgChn(chCommunication_);
    if (chMonitor_) tmmanWakeMsgChn(chMonitor_);
    for (ShmRecord*& s : shm_) {
        tmmanDestroyShm(s);
        s = nullptr;
    }
    for (MsgChnRecord** c : {&chCommunication_, &chMonitor_, &chMessage_}) {
        tmmanDestroyMsgChn(*c);
        *c = nullptr;
    }
    tmmanStopCrtServer(crt_);
    crt_ = nullptr;
    for (EventRecord** e : {&evPicture_, &evDecoder_, &evMessage_}) {
        tmmanDestroyEvt(*e);
        *e = nullptr;
    }
    tmmanCloseDsp(dsp_);
    dsp_ = nullptr;
    // The loader belongs to the card set. The unit only drops its pointer.
    loader_ = nullptr;
}

// ---------------------------------------------------------------------------

CCardSet::~CCardSet() {
    // The flag is cleared before the threads are stopped, as in Release.
    initialised_ = 0;
    StopDoorbellThreads();
    StopStartThreads();
    for (std::uint32_t& e : startEvent_)
        if (e) {
            tmmanhost::closeEvent(e);
            e = 0;
        }
}

bool CCardSet::LoadImage(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    // The buffer is allocated once and reused by later loads. Release swaps it away.
    if (image_.empty()) {
        try {
            image_.resize(kImageCap);
        } catch (const std::bad_alloc&) {
            std::fclose(f);
            return false;
        }
    }
    // At most kImageCap bytes are read; anything beyond that in the file is ignored.
    imageLength_ = static_cast<std::uint32_t>(std::fread(image_.data(), 1, kImageCap, f));
    std::fclose(f);
    // Each whole 4-byte word is byte-swapped. For a length of 10, the words at 0 and 4 are swapped
    // and bytes 8 and 9 stay as read.
    for (std::uint32_t i = 0; i + 4 <= imageLength_; i += 4) {
        std::uint32_t w;
        std::memcpy(&w, image_.data() + i, 4);
        w = __builtin_bswap32(w);
        std::memcpy(image_.data() + i, &w, 4);
    }
    return true;
}

int CCardSet::Init() {
    if (!LoadImage(CurrentFolder() + "/r2600de.img")) return 0;
    // Every path after the file loads returns through finish, which closes all start events and
    // reports initialised_.
    auto finish = [&] {
        for (std::uint32_t& e : startEvent_)
            if (e) {
                tmmanhost::closeEvent(e);
                e = 0;
            }
        return initialised_.load();
    };
    if (!::tmmanInitNew()) return finish();
    // Capped at kMaxDsps because the per-DSP arrays have that size.
    dspCount_ = static_cast<int>(std::min<std::uint32_t>(::tmmanDSPGetNum(), kMaxDsps));
    if (dspCount_ == 0) return finish();
    // The loader is made once and reused by later calls until Release deletes it.
    if (!loader_) {
        loader_ = new (std::nothrow) CDspLoader;
        if (!loader_) return 0;
    }
    std::vector<std::uint32_t> events;
    for (int i = 0; i < dspCount_; ++i) {
        // Events exist before any thread starts, so each thread finds its own event.
        startEvent_[i] = tmmanhost::createEvent(true, false);
        result_[i] = 0;
        events.push_back(startEvent_[i]);
    }
    for (int i = 0; i < dspCount_; ++i)
        startThreads_[i] = std::jthread([i](std::stop_token stop) {
            StopScope scope(stop);
            DspStartThread(i);
        });
    // Nonzero when not every event was set within initWaitMs.
    if (tmmanhost::waitAll(events, initWaitMs) != 0) {
        // The start threads are the card set's: they stop and end here.
        StopStartThreads();
        return finish();
    }
    // Joining after the wait makes sure each thread has finished with result_ before it is read.
    for (int i = 0; i < dspCount_; ++i)
        if (startThreads_[i].joinable()) startThreads_[i].join();
    for (int i = 0; i < dspCount_; ++i)
        if (result_[i] == 0) return finish();
    for (auto& c : g_pendingPictures) c = 0;
    initialised_ = 1;
    for (int i = 0; i < dspCount_; ++i) g_boardIds[i] = units_[i] ? units_[i]->boardId() : 0;
    // Pairwise check: ids {5, 7, 5} match at positions 0 and 2, so the error is logged and Init
    // returns 0. Two missing units, both id 0, also match.
    for (int i = 0; i < dspCount_; ++i)
        for (int j = i + 1; j < dspCount_; ++j)
            if (g_boardIds[i] == g_boardIds[j]) {
                WriteHwLog("card type error!");
                initialised_ = 0;
            }
    return finish();
}

void CCardSet::StopStartThreads() {
    // Stop is requested from every thread before any join, so they wind down together.
    for (auto& t : startThreads_) t.request_stop();
    for (auto& t : startThreads_)
        if (t.joinable()) t.join();
}

void CCardSet::StartDsp(int index) {
    // Any earlier unit at this index is shut down first.
    StopDsp(index);
    auto* unit = new (std::nothrow) CDspUnit(index, loader_, image_.data(), imageLength_);
    if (!unit) {
        // Reported at once rather than by the whole start's time-out.
        result_[index] = 0;
        tmmanhost::setEvent(startEvent_[index]);
        return;
    }
    units_[index] = unit;
    // The event is cleared before the start and set only after result_ is written, so the waiter
    // sees a final result.
    tmmanhost::resetEvent(startEvent_[index]);
    // Before a start the SDRAM is cleared with a 100 ms pause; StopDsp resets with neither.
    ResetDsp(index, 1, 1);
    result_[index] = unit->Start();
    tmmanhost::setEvent(startEvent_[index]);
}

void CCardSet::StopDsp(int index) {
    CDspUnit* unit = units_[index];
    if (!unit) return;
    unit->Shutdown();
    ResetDsp(index, 0, 0);
    delete unit;
    units_[index] = nullptr;
}

// Does nothing without a loader. The DSP's MMIO base is recorded in mmio_. With clearSdram the
// handle stays open so SDRAM can be mapped and zeroed after the reset; otherwise it is closed at
// once.
void CCardSet::ResetDsp(int index, int clearSdram, int sleep) {
    if (!loader_) return;
    DspRecord* dsp = tmmanOpenDsp(std::uint32_t(index));
    if (!dsp) return;
    const std::uint32_t mmio = tmmanMapMmio(dsp);
    mmio_[index] = mmio;
    if (!clearSdram) {
        tmmanCloseDsp(dsp);
        dsp = nullptr;
    }
    if (mmio) {
        static const std::uint32_t writes[][2] = {
            {0x100030, 0x40000000}, {0x70FF0, 1},     {0x106000, 0x10000}, {0x111004, 0x80000000},
            {0x10C000, 0x10000},    {0x40808, 0},     {0x40FDA, 0},        {0x40FD8, 0x5236},
            {0x45FE4, 0},           {0x45FE8, 1},     {0x100C08, 0},       {0x100C28, 0},
            {0x100C48, 0},          {0x100C68, 0},
        };
        for (const auto& w : writes) write32(mmio, w[0], w[1]);
    }
    if (sleep) HostSleep(100);
    if (clearSdram) {
        std::uint32_t size = 0;
        const std::uint32_t sdram = tmmanMapSdram(dsp, &size);
        tmmanResetDsp(dsp);
        // Zeroes exactly the size that the map call reported.
        if (sdram) std::memset(hostPointer(sdram), 0, size);
        tmmanCloseDsp(dsp);
    }
}

void CCardSet::Release() {
    initialised_ = 0;
    // The doorbell threads watch the flag and their stop; they end within a
    // pass and are joined before any unit goes.
    StopDoorbellThreads();
    StopStartThreads();
    // Also the units a failed start left running: their programs would run
    // on and their objects block the next start.
    for (int i = 0; i < kMaxDsps; ++i) StopDsp(i);
    for (std::uint32_t& e : startEvent_)
        if (e) {
            tmmanhost::closeEvent(e);
            e = 0;
        }
    delete loader_;
    loader_ = nullptr;
    // Swapping with an empty vector frees the memory, which clear would keep.
    std::vector<std::uint8_t>().swap(image_);
    imageLength_ = 0;
}

// ---------------------------------------------------------------------------

CCardSet* CardSet() { return g_cardSet.load(); }

int DspStartThread(int index) {
    CCardSet* set = CardSet();
    if (!set) return 0;
    set->StartDsp(index);
    // The result travels through result_ and the start event, not through this return value.
    return 0;
}

int ZR26InitCards() {
    std::lock_guard lock(g_cardsLock);
    CCardSet* set = g_cardSet.load();
    if (!set) {
        set = new (std::nothrow) CCardSet;
        if (!set) return 0;
        g_cardSet = set;
    }
    WriteHwLog("R2600DE V1.0 Start!");
    // An initialised set returns 1 without reloading the image or restarting DSPs.
    if (set->initialised()) return 1;
    return set->Init();
}

int ZR26ReleaseCards() {
    std::lock_guard lock(g_cardsLock);
    if (CCardSet* set = g_cardSet.load()) {
        set->Release();
        // The set is deleted, so the next ZR26InitCards builds a fresh one; the call returns 1
        // even when there was no set.
        g_cardSet = nullptr;
        delete set;
    }
    WriteHwLog("R2600DE V1.0 Exit!\n");
    return 1;
}

}  // namespace boardlink
