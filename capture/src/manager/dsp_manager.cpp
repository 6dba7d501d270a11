/*
 * Keeps the table of DSPs and everything that uses it. InitAllDsps allocates buffers, opens the
 * link and pairs the D1 boards, boots every DSP in parallel through BootGroup, BootDsp and
 * CDsp::Start, numbers the channels globally and starts the preview, tick and watchdog threads.
 * DeInitAllDsps takes all of this down again. Callers reach a DSP's objects through a Ref, which
 * holds that DSP's reader-writer lock shared. These holds are counted per thread in tHolds, so a
 * thread that already holds a DSP does not lock it a second time. A reset replay and the shutdown
 * take the lock exclusively while they replace a CDsp, and the message callback and the tick only
 * try for the lock, so they step aside instead of waiting.
 */
#include "manager/dsp_manager.h"

#include "image/builtin_pictures.h"
#include "manager/dsp_boot.h"
#include "link/dsp_images.h"
#include "common/log.h"
#include "image/picture.h"
#include "platform/clock.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>

namespace r44 {

namespace {

namespace clk = platform::clock;

// Thread priorities as nice values of the calling thread, where the system
// permits them (below normal +2, above normal -2).
void SetNice(int nice) { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice); }

// Read by InitAllDsps to decide whether the tick and monitor threads start, so SetThreads has to
// come before that call.
CDspManager::Threads gThreads;

// How many shared holds this thread has on each DSP's lock.
thread_local std::array<int, kDspTable> tHolds{};

// Gives a channel's objects its global number and its DSP's picture area.
void NumberChannel(CChannel& channel, int global, const ImageArea& area) {
    // The number goes to the channel and to its preview, encoder, stream ring and motion objects,
    // so all of them report the same global channel. Both the start-up numbering and a reset
    // replay use it.
    channel.globalChannel = global;
    channel.preview->globalChannel = global;
    channel.encoder->globalChannel = global;
    if (channel.encoder->stream) channel.encoder->stream->ring.SetGlobalChannel(global);
    channel.motion->globalChannel = global;
    channel.encoder->imageArea = area;
}

bool AllocateBuffer(std::vector<std::uint8_t>& buffer, std::size_t size) {
    try {
        // assign both sizes the buffer and zero-fills it. A failed allocation becomes false
        // instead of an exception, so InitAllDsps can log which buffer failed.
        buffer.assign(size, 0);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

BoardType BoardTypeOf(std::uint32_t code) {
    switch (code) {
    case 0x39008: return {1, 8, 1, 4};
    case 0x44004: return {1, 4, 1, 1};
    case 0x44008: return {1, 8, 1, 1};
    case 0x44016: return {2, 16, 1, 1};
    case 0x44204: return {2, 4, 4, 4};
    case 0x44208: return {4, 8, 4, 4};
    // Any code not listed takes 4 or 8 from its low byte. For example, 0x39004 has low byte 4 and
    // gives {1, 4, 4, 4}, while 0x39010 has low byte 0x10 and gives {1, 8, 4, 4}.
    default: return {1, (code & 0xFF) == 4 ? 4 : 8, 4, 4};
    }
}

// Picks the program image for the board type the driver reports, and 0x1352 and 0xF352 share one
// image. An unknown type returns false and leaves *program unchanged, and Start then fails that
// DSP without a log line.
bool SelectDspProgram(std::uint32_t boardType, int* program) {
    switch (boardType) {
    case 0x352: *program = static_cast<int>(DspProgram::P352); return true;
    case 0x704: *program = static_cast<int>(DspProgram::P704); return true;
    case 0x1352:
    case 0xF352: *program = static_cast<int>(DspProgram::P1352); return true;
    case 0xF704: *program = static_cast<int>(DspProgram::PF704); return true;
    default: return false;
    }
}

// ---- DspLock ------------------------------------------------------------------

DspLock::DspLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // Writer preference: once a reset or the shutdown waits for the exclusive lock, new shared
    // holds block, so a steady stream of readers cannot hold off a reset. With the non-recursive
    // kind, a thread that holds the lock shared and asks for it again would block behind a waiting
    // writer, which is why CDspManager counts holds per thread.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
}
DspLock::~DspLock() { pthread_rwlock_destroy(&lock_); }
void DspLock::lock_shared() { pthread_rwlock_rdlock(&lock_); }
// Gives false instead of waiting when the lock cannot be taken at once.
bool DspLock::try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
void DspLock::unlock_shared() { pthread_rwlock_unlock(&lock_); }
void DspLock::lock() { pthread_rwlock_wrlock(&lock_); }
void DspLock::unlock() { pthread_rwlock_unlock(&lock_); }

// ---- CChannel -------------------------------------------------------------

CChannel::CChannel(CDsp& dsp, int local) : localChannel(local), device(dsp.device) {}

// The children go in the reverse of the order Create builds them in: motion, then encoder, then
// preview.
CChannel::~CChannel() {
    motion.reset();
    encoder.reset();
    preview.reset();
}

// Builds the preview, encoder and motion objects in that order. A failed allocation is logged with
// the 1-based channel number, and the objects built so far are left for the destructor. ready is
// set only after the encoder's stream has started, and the other code skips a channel whose ready
// is false.
bool CChannel::Create(const CEncodeChannel::Setup& setup) {
    const int number = localChannel + 1;
    try {
        preview = std::make_unique<CPreviewChannel>(localChannel, device);
    } catch (const std::bad_alloc&) {
        AppendLogLine("Preview Init Fail, Channel=%d", {number});
        return false;
    }
    preview->d1PairFlag = setup.d1PairFlag;
    // The input device starts as this DSP's own device. NumberChannels or a replay may later point
    // it at the partner DSP of a D1 pair.
    preview->inputDevice = device;
    try {
        encoder = std::make_unique<CEncodeChannel>(localChannel, device, setup);
    } catch (const std::bad_alloc&) {
        AppendLogLine("Encode Init Fail, Channel=%d", {number});
        return false;
    }
    try {
        motion = std::make_unique<CMotionDetect>(localChannel);
    } catch (const std::bad_alloc&) {
        AppendLogLine("MotionDetect Init Fail, Channel=%d", {number});
        return false;
    }
    // The ring pointer may be null and its size zero when CreateChannels found the stream memory
    // too small for this channel.
    streamRing = setup.streamBuf;
    streamRingSize = setup.streamBufSize;
    if (!encoder->StartStream()) return false;
    ready = true;
    return true;
}

// ---- CDsp -----------------------------------------------------------------

CDsp::CDsp(CDspManager& m, int i) : manager(m), index(i) {}

// Destroying a CDsp stops it, so dsps_[i].reset() in the manager shuts the DSP down and releases
// its device.
CDsp::~CDsp() { Stop(); }

int CDsp::Send(std::uint32_t command, std::uint32_t a1, std::uint32_t a2, std::uint32_t a3, std::uint32_t a4) {
    const std::uint32_t message[5] = {command, a1, a2, a3, a4};
    // Gives 1 only when there is a device and the packet was queued, and callers compare the
    // result with 1.
    return device && DspSendMsg(device, message) == LINK_OK ? 1 : 0;
}

// Brings up one DSP, in this order: open its device, clear BootWord, select and load the program
// (three tries), start the message link and register the callback, map the stream memory, open the
// event, then the boot handshake, the logos, the image thread and the channels. It returns 1 only
// when every step succeeds. A failure returns 0 and leaves what was set up for Stop, which the
// destructor calls. firstChannel is called only after the program reports it is loaded; it may
// block on earlier boots, and a negative answer aborts the start.
int CDsp::Start(const std::function<int()>& firstChannel, std::stop_token stop) {
    if (R44Drv_GetDevice(index, &device) != LINK_OK) {
        device = nullptr;
        AppendLogLine("Dsp Open failed id = %d\n", {index});
        return 0;
    }
    const std::uint32_t zero = 0;
    // BootWord is cleared before the load, so a value left in it by an earlier run cannot be taken
    // for the new program's loaded word.
    R44Drv_WriteMem(device, 1, kBootWordAddress, &zero);
    if (R44Drv_GetBoardType(device, &boardType) != LINK_OK) {
        AppendLogLine("Dsp GetBoardType error id = %d\n", {index});
        return 0;
    }
    int program = 0;
    if (!SelectDspProgram(boardType, &program)) return 0;
    bool loaded = false;
    for (int attempt = 0; attempt < 3 && !loaded; ++attempt) {
        loaded = LoadProgram(device, DspProgramImage(static_cast<DspProgram>(program))) == LINK_OK;
        if (!loaded) AppendLogLine("Dsp LoadProgram id = %d try =%d\n", {index, attempt});
    }
    if (!loaded) return 0;

    if (DspMsgInit(device) != LINK_OK) {
        AppendLogLine("Dsp init msg failed id = %d\n", {index});
        return 0;
    }
    // Set as soon as the message link exists, so Stop sends SHUTDOWN_DSP and takes the link down
    // even when a later step fails.
    linkUp_ = true;
    if (DspRegisterMsgCallback(device, &CDspManager::DspMsgCallback, this) != LINK_OK) {
        AppendLogLine("Dsp reg msg failed id = %d\n", {index});
        return 0;
    }
    void* host = nullptr;
    std::uint32_t size = 0;
    // The rings and the picture area must fit the memory the driver gives.
    if (R44Drv_GetStreamMemory(device, &host, &size) != LINK_OK || !host || size <= kStreamRingBytes ||
        R44Drv_TranslateAddress(device, host, size, &streamBus) != LINK_OK) {
        AppendLogLine("Dsp get mem failed id = %d\n", {index});
        return 0;
    }
    // Layout of the stream memory: the first kStreamRingBytes hold the channel rings and are
    // zeroed, and the picture area follows them, on the host side and on the bus side alike. This
    // is why the size must be larger than kStreamRingBytes.
    streamHost = static_cast<std::uint8_t*>(host);
    streamSize = size;
    std::memset(streamHost, 0, kStreamRingBytes);
    pictureHost = streamHost + kStreamRingBytes;
    pictureBus = streamBus + kStreamRingBytes;
    // The slot of the event named "R44Message" is handed to every channel through its Setup.
    if (DspOpenEvent(device, "R44Message", &eventSlot) != LINK_OK) {
        AppendLogLine("Dsp create event failed id = %d\n", {index});
        return 0;
    }

    if (!AwaitBootLoaded(device, index, stop)) return 0;
    const int firstGlobal = firstChannel();
    if (firstGlobal < 0) return 0;
    firstGlobalChannel = firstGlobal;
    d1PairFlag = Library().d1PairFlag[index];
    BoardInfoBlock info;
    const HostConfigBlock config{streamBus, pictureBus, static_cast<std::uint32_t>(firstGlobal),
                                 static_cast<std::uint32_t>(Library().videoStandard.load()),
                                 static_cast<std::uint32_t>(d1PairFlag)};
    if (!ExchangeBootBlocks(device, index, config, &info)) return 0;
    // A DSP that reports more than kLocalChannels channels is given only kLocalChannels, so the
    // loops over its channels stay inside the channel slots.
    channelCount = static_cast<int>(std::min<std::uint32_t>(info.channels, kLocalChannels));
    modelCode = info.modelCode;
    boardWord = info.boardWord;
    serial = info.serial;
    // The logos are written before the host says ready, while the program still waits in the
    // handshake.
    if (!WriteDefaultLogos()) return 0;
    if (!AwaitBootRunning(device, index, stop)) return 0;
    // The multimedia timer's period has no counterpart here: the platform
    // clock's sleeps are already of millisecond resolution.

    imageStreamRunning = true;
    // imageStreamRunning is set before the thread starts, so the thread's loop finds it true from
    // its first pass. If the thread cannot be created, the flag is cleared again and the start
    // fails.
    try {
        imageThread_ = std::jthread([this](std::stop_token s) { ImageStreamThread(s); });
    } catch (const std::system_error&) {
        imageStreamRunning = false;
        return 0;
    }
    if (!CreateChannels()) return 0;
    // started is set last. DspMsgCallback and LookupChannelObject test it before they touch the
    // channels, so messages that arrive during the boot are dropped.
    started = true;
    return 1;
}

bool CDsp::WriteDefaultLogos() {
    // Large logos are used for D1-paired DSPs and for the model codes 0x39204000 and 0x39208000.
    // Those get a 0x8000-byte buffer and the others 8192 bytes.
    const bool large = d1PairFlag != 0 || modelCode == 0x39204000 || modelCode == 0x39208000;
    const Builtin pictures[2] = {large ? Builtin::LargeLogo0 : Builtin::SmallLogo0,
                                 large ? Builtin::LargeLogo1 : Builtin::SmallLogo1};
    const std::uint32_t addresses[2] = {kLogoAddress0, kLogoAddress1};
    std::vector<std::uint8_t> packed;
    try {
        packed.resize(large ? 0x8000 : 8192);
    } catch (const std::bad_alloc&) {
        AppendLogLine("init logo mem error");
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        const BuiltinPicture& p = GetBuiltinPicture(pictures[i]);
        // Each built-in picture is packed from 4:4:4 to 4:2:2 into the buffer. The whole buffer is
        // then written, whatever the picture's own size, with three tries per logo.
        PackLogo444To422(p.planes.data(), p.width, p.height, packed.data());
        bool written = false;
        for (int attempt = 0; attempt < 3 && !written; ++attempt)
            written = R44Drv_WriteBytes(device, static_cast<std::uint32_t>(packed.size()), addresses[i],
                                        packed.data()) == LINK_OK;
        if (!written) {
            AppendLogLine("Dsp get info failed id = %d\n", {index});
            return false;
        }
    }
    return true;
}

bool CDsp::CreateChannels() {
    // The rings lie end to end from the start of stream memory, 0x190000 bytes each for a
    // D1-paired DSP and 409600 otherwise. With 409600-byte rings, channel 2's ring starts at 2 ×
    // 409600 = 819200.
    const std::uint32_t ringSize = d1PairFlag ? 0x190000u : 409600u;
    // The picture format is 3 when paired, 4 for the two large model codes, and 0 otherwise.
    const int format = d1PairFlag ? 3 : (modelCode == 0x39204000 || modelCode == 0x39208000) ? 4 : 0;
    for (int c = 0; c < channelCount; ++c) {
        channels[c].reset();
        CEncodeChannel::Setup setup;
        setup.streamBuf = streamHost + static_cast<std::size_t>(c) * ringSize;
        setup.streamBufSize = ringSize;
        // A ring must lie inside the stream memory the driver gave.
        if (!streamHost || static_cast<std::size_t>(c + 1) * ringSize > streamSize) {
            // A ring that would run past the end of stream memory is logged and passed on as null
            // with size zero. For example, with 409600-byte rings and 1,500,000 bytes of memory,
            // channel index 3 needs 4 × 409600 = 1,638,400 bytes and gets no ring.
            AppendLogLine("Stream memory too small, Channel=%d size=%d", {c + 1, static_cast<long long>(streamSize)});
            setup.streamBuf = nullptr;
            setup.streamBufSize = 0;
        }
        setup.pictureArea = pictureHost;
        setup.d1PairFlag = d1PairFlag;
        setup.modelCode = modelCode;
        setup.pictureFormat = format;
        setup.dspLock = &dspLock;
        setup.eventSlot = eventSlot;
        auto channel = std::make_unique<CChannel>(*this, c);
        // A channel that fails ends the loop. The channels created before it stay in their slots,
        // and Start returns 0.
        if (!channel->Create(setup)) {
            AppendLogLine("Channel Init Fail, Channel=%d", {c + 1});
            return false;
        }
        // The channel enters its slot only after Create succeeds, so a slot never holds a
        // half-built channel.
        channels[c] = std::move(channel);
    }
    return true;
}

// The flag is set under imageMutex_ before the notify, so a waiter that tests imagePending_ under
// the same mutex cannot miss a signal that comes between its test and its wait.
void CDsp::SignalImageStream() {
    {
        std::lock_guard lock(imageMutex_);
        imagePending_ = true;
    }
    imageEvent_.notify_one();
}

// The order matters. The image thread is stopped first, SHUTDOWN_DSP goes while the link is still
// up, the channels are destroyed, and then the link is taken down, the DSP reset and the device
// released. A second call finds no joinable thread and a null device, so it only clears started
// and the channels.
void CDsp::Stop() {
    imageStreamRunning = false;
    imageAlive_->store(false);
    if (imageThread_.joinable()) {
        imageThread_.request_stop();
        // A callback on the image-stream thread that shuts down must not
        // wait for itself; the thread ends on its own when it returns.
        if (imageThread_.get_id() == std::this_thread::get_id())
            imageThread_.detach();
        else
            imageThread_.join();
    }
    if (device && linkUp_ && Send(SHUTDOWN_DSP) != 1) AppendLogLine("Dsp shutdown failed id = %d\n", {index});
    started = false;
    for (auto& channel : channels) channel.reset();
    if (device) {
        if (linkUp_ && DspMsgDeInit(device) != LINK_OK) AppendLogLine("DeInit Dsp msg failed id = %d\n", {index});
        linkUp_ = false;
        if (R44Drv_ResetDsp(device) != LINK_OK) AppendLogLine("Reset Dsp failed id = %d\n", {index});
        R44DrvDevice* d = device;
        // ReleaseDevice takes a pointer to a pointer, so it gets a local copy, and the member is
        // cleared afterwards in every case.
        if (R44Drv_ReleaseDevice(&d) != LINK_OK) AppendLogLine("Close Dsp msg failed id = %d\n", {index});
        device = nullptr;
    }
}

// Reads the 64-word status block. Each channel c has a four-word record starting at word 4c: the
// top byte of the first word is the video-lost flag, followed by the video frame count, the audio
// frame count and one further count. For channel 0 that first word is also the tick word, whose
// low 24 bits hold the tick. A failed read resets missedTicks and returns 0.
int CDsp::ReadStatus() {
    std::lock_guard lock(statusMutex);
    statusRead = true;
    std::uint32_t words[64] = {};
    if (!device || R44Drv_ReadBytes(device, sizeof words, kStatusBlockAddress, words) != LINK_OK) {
        missedTicks = 0;
        return 0;
    }
    auto& lost = manager.videoLost_;
    for (int c = 0; c < channelCount; ++c) {
        CChannel* channel = channels[c].get();
        if (!channel || !channel->ready) continue;
        const std::uint32_t* record = words + 4 * c;
        const std::uint32_t flag = record[0] >> 24;
        CEncodeChannel& encoder = *channel->encoder;
        encoder.videoLost = flag;
        encoder.videoFrames = record[1];
        encoder.audioFrames = record[2];
        encoder.furtherCount = record[3];
        const int global = channel->globalChannel;
        if (global < 0) continue;
        // D1 pairing. A DSP with flag 1 sets the lost flag of its channel and of the channel two
        // above it from local record c+2; for example, global 0 takes record 0 and global 2 takes
        // record 2. A DSP with flag 2 writes no lost flags and takes its channel's flag from the
        // shared table instead.
        if (d1PairFlag != 2) lost[global] = flag == 1;
        if (d1PairFlag == 1 && c + 2 < kLocalChannels && global + 2 < kGlobalChannels)
            lost[global + 2] = (words[4 * (c + 2)] >> 24) == 1;
        if (d1PairFlag == 2) encoder.videoLost = static_cast<std::uint32_t>(lost[global].load());
    }
    // Returns 1 when the tick has moved since the last read. The same tick read twice in a row
    // counts one missed tick, and MonitorPass resets the DSP once more than five have been missed
    // and a heartbeat has been seen.
    const std::uint32_t tick = words[0] & 0xFFFFFF;
    if (tick != lastTick) {
        lastTick = tick;
        missedTicks = 0;
        return 1;
    }
    ++missedTicks;
    return 0;
}

int CDsp::Test(int globalChannel, int operation, std::uint32_t value, std::uint32_t* word) {
    // The top byte carries the global channel modulo 8; for example, global 11 becomes 3 << 24.
    // Operations 17 and 34 send the value to the DSP, 170 reads the word at address `value` into
    // *word, 187 writes *word there, and any other operation does nothing and returns 1.
    const std::uint32_t command = TEST_DSP | static_cast<std::uint32_t>(globalChannel % 8) << 24;
    switch (operation) {
    case 17: return Send(command, 17, value, word ? *word : 0);
    case 34: return Send(command, 34, value);
    case 170:
        if (!word || R44Drv_ReadMem(device, 1, value, word) != LINK_OK) {
            AppendLogLine("Test dsp failed id = %d\n", {index});
            return 0;
        }
        return 1;
    case 187:
        if (!word || R44Drv_WriteMem(device, 1, value, word) != LINK_OK) {
            AppendLogLine("Test dsp failed1 id = %d\n", {index});
            return 0;
        }
        return 1;
    default: return 1;
    }
}

// ---- CDspManager ------------------------------------------------------------

void CDspManager::SetThreads(Threads threads) { gThreads = threads; }

CDspManager::CDspManager() = default;

CDspManager::~CDspManager() { DeInitAllDsps(); }

std::uint32_t CDspManager::modelCode(int dsp) {
    // Holds the DSP's lock shared while the code is read, and gives 0 for an index out of range or
    // an empty slot.
    Ref ref = HoldDsp(dsp);
    return ref ? ref.dsp()->modelCode : 0;
}

// Returns 1 once every boot has ended within kBootLimitMs, even if some DSPs failed; those keep
// started_ false, get no channel numbers and get no INIT_DSP. It returns 0 on a failed buffer,
// link, count or board type query, or on a boot time-out, and leaves what it set up for
// DeInitAllDsps.
int CDspManager::InitAllDsps() {
    // All four allocations are tried before any result is checked, and the first failure in the
    // listed order is the one logged.
    const bool buffers[4] = {AllocateBuffer(audioBuffer_, kAudioBufferBytes),
                             AllocateBuffer(d1Buffer_, kD1BufferBytes),
                             AllocateBuffer(previewBuffer_, kPreviewBufferBytes),
                             AllocateBuffer(cifBuffer_, kCifBufferBytes)};
    const char* const failures[4] = {"allocate audio mem error", "allocate d1 preview mem error",
                                     "allocate video preview mem error", "allocate cif preview mem error"};
    for (int i = 0; i < 4; ++i) {
        if (!buffers[i]) {
            AppendLogLine(failures[i]);
            return 0;
        }
    }
    if (R44Drv_Open() != LINK_OK) {
        SetLastError(LASTERR_NO_DSP);
        AppendLogLine("Dsp cannot be found");
        return 0;
    }
    linkOpen_ = true;
    int count = 0;
    if (R44Drv_GetDspCount(&count) != LINK_OK || count <= 0) {
        SetLastError(LASTERR_NO_DSP);
        AppendLogLine("Dsp num error");
        return 0;
    }
    // A count larger than the table is cut down to kDspTable.
    dspCount_ = std::min(count, kDspTable);
    std::vector<std::uint32_t> types(static_cast<std::size_t>(dspCount_));
    // Each device is opened here only to read its board type and is released again; each boot
    // opens its device anew.
    for (int i = 0; i < dspCount_; ++i) {
        R44DrvDevice* device = nullptr;
        if (R44Drv_GetDevice(i, &device) != LINK_OK) {
            AppendLogLine("Dsp Open0 failed id = %d\n", {i});
            return 0;
        }
        if (R44Drv_GetBoardType(device, &types[static_cast<std::size_t>(i)]) != LINK_OK) {
            AppendLogLine("Dsp GetBoardType error id = %d\n", {i});
            return 0;
        }
        R44Drv_ReleaseDevice(&device);
    }
    // DSPs of board type 0x704 are paired in the order they come and take flags 1, 2, 1, 2 and so
    // on, while every other DSP keeps 0. For example, types {0x352, 0x704, 0x704, 0x704} give
    // flags {0, 1, 2, 1}.
    int next = 1;
    for (int i = 0; i < kDspTable; ++i) Library().d1PairFlag[i] = 0;
    for (int i = 0; i < dspCount_; ++i) {
        if (types[static_cast<std::size_t>(i)] != 0x704) continue;
        Library().d1PairFlag[i] = next;
        next = next == 1 ? 2 : 1;
    }

    // While booting_ is true, BootDsp's firstChannel waits for the earlier boots to end. It is
    // cleared only after every boot thread has been joined.
    booting_ = true;
    boots_.start(dspCount_, [this](int dsp, std::stop_token stop) { return BootDsp(dsp, false, stop) == 1; });
    const bool allEnded = boots_.waitAll(kBootLimitMs);
    // waitAll joins only on a time-out; this call also joins the threads after a normal end, when
    // they have all returned.
    boots_.stopAndJoin();
    booting_ = false;
    if (!allEnded) {
        AppendLogLine("Init dsp timeout");
        return 0;
    }
    // startTime_ starts the delay DspMonitor waits before its first pass.
    startTime_ = clk::tickCount();
    // The numbering runs after every boot has ended, so each started DSP's channel count is known.
    NumberChannels();

    running_ = true;
    // Each run gets a fresh stop source. StopThreads requests it, and the replay's sleeps take its
    // token.
    stop_ = std::stop_source();
    // The pack heads carry this time of day: it is set before any capture
    // can start, not left to the tick thread's first pass.
    Library().setTimeOfDay(clk::localTime());
    preview_ = std::make_unique<PreviewSurfaces>(*this);
    preview_->StartThreads();
    if (gThreads.tick) tick_ = std::jthread([this](std::stop_token s) { TickThread(s); });
    if (gThreads.monitor) monitor_ = std::jthread([this](std::stop_token s) { DspMonitor(s); });

    // INIT_DSP goes to each started DSP, with two tries, once the threads are running.
    for (int i = 0; i < dspCount_; ++i) {
        if (!started_[i]) continue;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (dsps_[i]->Send(INIT_DSP) == 1) break;
            AppendLogLine("Dsp init cmd failed id = %d try=%d\n", {i, attempt});
        }
    }
    // started__ tells DeInitAllDsps to write its start and end log lines.
    started__ = true;
    return 1;
}

// Zeroes the whole preview memory of the given DSP and keeps its host address, size and bus
// address, which ImageAreaOf splits into one slice per DSP. BootDsp calls it only for DSP 0 at
// start-up, so a replay of DSP 0 keeps the first mapping.
int CDspManager::SetupPreviewMemory(CDsp& dsp) {
    void* host = nullptr;
    std::uint32_t size = 0;
    if (R44Drv_GetPreviewMemory(dsp.device, &host, &size) != LINK_OK || !host) return 0;
    std::memset(host, 0, size);
    std::uint32_t bus = 0;
    if (R44Drv_TranslateAddress(dsp.device, host, size, &bus) != LINK_OK) return 0;
    previewHost_ = static_cast<std::uint8_t*>(host);
    previewSize_ = size;
    previewBus_ = bus;
    return 1;
}

// Puts a new CDsp into slot i and starts it. firstChannel counts the global channels that come
// before this DSP. In a replay it counts from channelDsp_: for example, {0, 0, 1, 1, 2} with i = 2
// gives 4. At start-up it adds the channel counts of the earlier DSPs that started.
int CDspManager::BootDsp(int i, bool replay, std::stop_token stop) {
    started_[i] = false;
    // started_ is cleared and the old object destroyed before the new one is built, and destroying
    // it runs its Stop.
    dsps_[i].reset();
    dsps_[i] = std::make_unique<CDsp>(*this, i);
    auto firstChannel = [&]() -> int {
        int first = 0;
        // A replay keeps the numbering of the start: an earlier DSP whose own
        // replay failed, or runs meanwhile, still owns its channels.
        if (replay) {
            for (int g = 0; g < channelCount_; ++g)
                if (channelDsp_[g] < i) ++first;
            return first;
        }
        for (int j = 0; j < i; ++j) {
            // At start-up the earlier boots run beside this one: wait for
            // each to end, and count only those that started.
            if (booting_ && !replay && !boots_.waitEnded(j, stop)) {
                // A false from waitEnded means the earlier boot failed or the wait was stopped.
                // Only a stop aborts, with -1, which Start treats as a failure; a failed earlier
                // DSP is skipped, and its channels are not counted.
                if (stop.stop_requested()) return -1;
                continue;
            }
            if (started_[j] && dsps_[j]) first += dsps_[j]->channelCount;
        }
        return first;
    };
    CDsp& dsp = *dsps_[i];
    int ok = dsp.Start(firstChannel, stop);
    if (ok && i == 0 && !replay && !SetupPreviewMemory(dsp)) {
        AppendLogLine("get videop error!");
        ok = 0;
    }
    if (!ok) {
        AppendLogLine("Dsp Init Fail, Dsp=%d", {i});
        return 0;
    }
    // The device and started_ are recorded only after the start and the preview setup succeeded,
    // with started_ last.
    devices_[i] = dsp.device;
    started_[i] = true;
    return 1;
}

// DSP i's slice of the second preview area: 16 / DSP count slots (at most
// 8) of lines x 352 bytes each.
ImageArea CDspManager::ImageAreaOf(int i) const {
    // The slots per DSP are 16 divided by the DSP count, at most 8: one or two DSPs get 8, four
    // get 4. With four DSPs and 288 lines, DSP 1's slice starts 4 × 288 × 352 = 405504 bytes past
    // kSecondPreviewArea.
    const int slots = std::min(16 / std::max(dspCount_, 1), 8);
    const std::uint32_t offset =
        kSecondPreviewArea + static_cast<std::uint32_t>(slots * Library().lines.load() * i * 352);
    // The host side is used only when the whole slice lies in the preview
    // memory the driver gave: the pictures are copied out of it.
    const std::uint64_t end = offset + static_cast<std::uint64_t>(slots) * Library().lines.load() * 352;
    // The host address is 0 when the slice runs past previewSize_ or there is no host mapping; the
    // bus address is 0 without a bus address.
    return {previewHost_ && end <= previewSize_ ? reinterpret_cast<std::uintptr_t>(previewHost_) + offset : 0,
            previewBus_ ? previewBus_ + offset : 0, slots};
}

// Global numbers run in DSP order and cover only started DSPs and ready channels, up to
// kGlobalChannels. channelDsp_ and channelLocal_ map each number back to its DSP and local
// channel, and a DSP that failed to boot gets no numbers, so the DSPs after it move down.
void CDspManager::NumberChannels() {
    int global = 0;
    for (int i = 0; i < dspCount_; ++i) {
        if (!started_[i]) continue;
        CDsp& dsp = *dsps_[i];
        dsp.firstGlobalChannel = global;
        dsp.imageArea = ImageAreaOf(i);
        for (int c = 0; c < dsp.channelCount && global < kGlobalChannels; ++c) {
            CChannel* channel = dsp.channels[c].get();
            if (!channel || !channel->ready) continue;
            NumberChannel(*channel, global, dsp.imageArea);
            // The second DSP of a D1 pair sends video-input commands to the device of the DSP
            // before it.
            if (dsp.d1PairFlag == 2 && i > 0 && dsps_[i - 1]) channel->preview->inputDevice = dsps_[i - 1]->device;
            channelDsp_[global] = i;
            channelLocal_[global] = c;
            ++global;
        }
    }
    channelCount_ = global;
}

// ---- holding a DSP's objects ------------------------------------------------

bool CDspManager::LockShared(int dsp, bool tryOnly) {
    // tHolds is per thread, so a thread that already holds this DSP only counts up. Taking the
    // writer-preferring lock shared again could block forever behind a waiting writer. The first
    // hold takes the lock, and Unlock releases it when the count falls back to 0.
    if (tHolds[dsp] > 0) {
        ++tHolds[dsp];
        return true;
    }
    // The try form lets the message callback and the tick give up instead of waiting behind a
    // reset.
    if (tryOnly) {
        if (!locks_[dsp].try_lock_shared()) return false;
    } else {
        locks_[dsp].lock_shared();
    }
    ++tHolds[dsp];
    return true;
}

void CDspManager::Unlock(int dsp) {
    if (--tHolds[dsp] == 0) locks_[dsp].unlock_shared();
}

CDspManager::Ref::Ref(Ref&& other) noexcept { *this = std::move(other); }

// The assignment first releases this Ref's own hold and then takes the other's, leaving the other
// empty, so each hold is released exactly once.
CDspManager::Ref& CDspManager::Ref::operator=(Ref&& other) noexcept {
    if (this != &other) {
        if (manager_) manager_->Unlock(index_);
        manager_ = std::exchange(other.manager_, nullptr);
        index_ = other.index_;
        object_ = std::exchange(other.object_, nullptr);
        dsp_ = std::exchange(other.dsp_, nullptr);
        local_ = other.local_;
    }
    return *this;
}

CDspManager::Ref::~Ref() {
    if (manager_) manager_->Unlock(index_);
}

CDspManager::Ref CDspManager::HoldDsp(int i) { return Hold(i, false); }

CDspManager::Ref CDspManager::TryHoldDsp(int i) { return Hold(i, true); }

CDspManager::Ref CDspManager::Hold(int i, bool tryOnly) {
    Ref ref;
    // An index out of range or a failed try gives an empty Ref. A Ref over an empty slot keeps the
    // hold but has null dsp and object pointers.
    if (i < 0 || i >= dspCount_ || !LockShared(i, tryOnly)) return ref;
    ref.manager_ = this;
    ref.index_ = i;
    if (dsps_[i]) {
        ref.dsp_ = dsps_[i].get();
        ref.object_ = ref.dsp_;
    }
    return ref;
}

// Maps a global channel to its DSP and local channel and holds that DSP shared. It returns the
// requested object only when the manager's started_ and the DSP's own started are both set and the
// channel is ready; otherwise the hold is dropped and LASTERR_BAD_CHANNEL is set. The returned Ref
// keeps the hold, so a reset, which needs the exclusive lock, waits until the caller lets go.
CDspManager::Ref CDspManager::LookupChannelObject(int global, ObjectKind kind) {
    if (global < 0 || global >= channelCount_) {
        SetLastError(LASTERR_BAD_CHANNEL);
        return {};
    }
    const int i = channelDsp_[global];
    const int local = channelLocal_[global];
    Ref ref = HoldDsp(i);
    CDsp* dsp = ref.dsp();
    CChannel* channel = dsp && started_[i] && dsp->started ? dsp->channels[local].get() : nullptr;
    void* object = nullptr;
    if (channel && channel->ready) {
        switch (kind) {
        case ObjectKind::Preview: object = channel->preview.get(); break;
        case ObjectKind::Encode: object = channel->encoder.get(); break;
        case ObjectKind::Motion: object = channel->motion.get(); break;
        case ObjectKind::Dsp: object = dsp; break;
        }
    }
    if (!object) {
        SetLastError(LASTERR_BAD_CHANNEL);
        return {};
    }
    ref.object_ = object;
    ref.local_ = local;
    return ref;
}

// ---- messages -----------------------------------------------------------------

void CDspManager::DspMsgCallback(std::uint32_t w0, std::uint32_t w1, std::uint32_t, void* user) {
    // user is the CDsp that Start registered with the callback.
    auto* dsp = static_cast<CDsp*>(user);
    CDspManager& m = dsp->manager;
    const int i = dsp->index;
    // The top byte of w0 is the local channel and its low 24 bits the message code; for example,
    // 0x02000000 ORed with a code is meant for local channel 2.
    const int local = static_cast<int>(w0 >> 24);
    // The started flag first: the channel count is written before it.
    if (!dsp->started || local >= dsp->channelCount || !m.started_[i] || m.resetting_[i]) return;
    // A replay holds the lock while it stops this receive thread: leave it.
    if (!m.LockShared(i, true)) return;
    CChannel* channel = dsp->channels[local].get();
    switch (w0 & 0xFFFFFF) {
    // heartbeatSeen_ has to be set before MonitorPass will reset a DSP over missed ticks.
    case HEARTBEAT: m.heartbeatSeen_[i] = true; break;
    case AUDIO_PREVIEW_READY:
        if (channel && channel->preview) channel->preview->SignalAudio();
        break;
    case PREVIEW_FRAME_READY:
        if (channel && channel->preview) channel->preview->FrameReady(w1);
        break;
    case PICTURE_READY:
        if (channel && channel->encoder) channel->encoder->SignalPictureReady();
        break;
    // The channel and slot are recorded before the image-stream thread is woken.
    case IMAGE_STREAM_READY:
        if (channel) {
            dsp->imageStreamChannel = local;
            dsp->imageStreamSlot = w1;
            dsp->SignalImageStream();
        }
        break;
    default: break;
    }
    m.Unlock(i);
}

// ---- tick and watchdog ---------------------------------------------------------

void CDspManager::Tick(std::uint32_t count) {
    // The time of day in the library is refreshed on every tick.
    Library().setTimeOfDay(clk::localTime());
    for (int i = 0; i < dspCount_; ++i) {
        // A DSP that is not started, or whose lock is taken or awaited by a reset, is skipped for
        // this tick.
        if (!started_[i] || !LockShared(i, true)) continue;
        CDsp* dsp = dsps_[i].get();
        if (dsp && dsp->started) {
            // Audio levels are read on four ticks out of five, on every tick whose count is not a
            // multiple of 5. The video status is synced on every 24th tick, which at 20 ms per
            // tick is every 480 ms.
            if (count % 5 != 0) {
                std::uint32_t levels[8] = {};
                if (R44Drv_ReadBytes(dsp->device, sizeof levels, kAudioLevelAddress, levels) == LINK_OK) {
                    for (int c = 0; c < dsp->channelCount; ++c)
                        if (auto& channel = dsp->channels[c]; channel && channel->ready)
                            channel->encoder->rawAudioLevel = levels[c];
                }
            }
            if (count % 24 == 0) {
                std::uint32_t flags[2] = {};
                // Only the second DSP of a D1 pair sends real flags, those of its first two global
                // channels, taken from the shared table; every other DSP sends zeros.
                if (dsp->d1PairFlag == 2) {
                    for (int k = 0; k < 2; ++k) {
                        const int global = dsp->firstGlobalChannel + k;
                        if (global < kGlobalChannels) flags[k] = static_cast<std::uint32_t>(videoLost_[global].load());
                    }
                }
                dsp->Send(SYNC_VIDEO_STATUS, flags[0], flags[1]);
            }
        }
        Unlock(i);
    }
}

void CDspManager::TickThread(std::stop_token stop) {
    SetNice(2);
    std::uint32_t count = 0;
    Library().setTimeOfDay(clk::localTime());
    while (running_) {
        // A requested stop makes sleepFor give false and ends the loop.
        if (!clk::sleepFor(20, stop)) break;
        // The count wraps to 0 after 0xFFFFFFF. Since 0 is a multiple of both 5 and 24, the tick
        // right after the wrap syncs the status and skips the audio levels.
        count = count >= 0xFFFFFFF ? 0 : count + 1;
        Tick(count);
    }
}

// A forced reset, which a failed replay sets, is retried by DSP index. Otherwise, under a shared
// hold, the pass checks the status through channel 0 and each capturing encoder's null counter,
// and after the hold has ended it runs the replay, which takes the lock exclusively.
void CDspManager::MonitorPass() {
    for (int i = 0; i < dspCount_ && running_; ++i) {
        if (forceReset_[i]) {
            ResetAndRestoreDsp(i, true);
            AppendLogLine("Force reset dsp = %d", {i});
            continue;
        }
        if (!started_[i] || resetting_[i]) continue;
        int resetChannel = -1;
        {
            Ref ref = HoldDsp(i);
            CDsp* dsp = ref.dsp();
            if (!dsp || !dsp->started) continue;
            for (int c = 0; c < dsp->channelCount && resetChannel < 0; ++c) {
                CChannel* channel = dsp->channels[c].get();
                if (!channel || !channel->ready) continue;
                if (c == 0) {
                    // The status is read only when channel 0 is ready. Clearing heartbeatSeen_
                    // means the next reset over missed ticks waits for a new heartbeat.
                    if (!dsp->ReadStatus()) {
                        std::lock_guard status(dsp->statusMutex);
                        if (dsp->missedTicks > 5 && heartbeatSeen_[i]) {
                            AppendLogLine("Dsp Message Fail, Channel = %d, Count = %d",
                                          {dsp->firstGlobalChannel + 1, dsp->missedTicks});
                            heartbeatSeen_[i] = false;
                            resetChannel = dsp->firstGlobalChannel;
                            break;
                        }
                    }
                }
                CEncodeChannel& encoder = *channel->encoder;
                // The counter goes up once per pass while the channel captures. The pass that
                // finds it at 5, the sixth from 0, clears it and resets the channel's DSP.
                if (encoder.capturing && encoder.encodeNullCount++ > 4) {
                    encoder.encodeNullCount = 0;
                    AppendLogLine("Encode Null = %d channel = %d", {i, c});
                    heartbeatSeen_[i] = false;
                    resetChannel = dsp->firstGlobalChannel + c;
                }
            }
        }
        // The replay runs with the DSP let go of.
        if (resetChannel >= 0) ResetAndRestoreDsp(resetChannel, false);
    }
}

void CDspManager::DspMonitor(std::stop_token stop) {
    SetNice(2);
    // The first pass waits kWatchdogDelayMs past startTime_, in 1 ms steps, so DSPs that have just
    // booted are not judged yet.
    while (running_ && clk::tickCount() - startTime_ < kWatchdogDelayMs)
        if (!clk::sleepFor(1, stop)) return;
    AppendLogLine("DspMonitor start");
    while (running_) {
        // One pass per second, ended early by a requested stop.
        if (!clk::sleepFor(1000, stop)) break;
        MonitorPass();
    }
    AppendLogLine("exit DspMonitor = %d\n", {running_ ? 1 : 0});
}

// ---- reset replay -----------------------------------------------------------

void CDspManager::SetResetting(CDsp& dsp, bool on) {
    for (auto& channel : dsp.channels) {
        if (!channel || !channel->ready) continue;
        // While resetting is set, the preview and encoder know their DSP is being replaced;
        // ReplaySettings clears it channel by channel.
        channel->preview->resetting = on;
        channel->encoder->resetting = on;
    }
}

void CDspManager::SaveSettings(int i) {
    // A replay whose boot failed left empty channels behind: what it saved
    // before still stands for the retry.
    if (savedPending_[i]) return;
    // saved_[i] gets kLocalChannels entries. Entries of channels that are not ready keep ready
    // false, and the replay skips them.
    auto& saved = saved_[i];
    saved.assign(kLocalChannels, {});
    if (CDsp* dsp = dsps_[i].get()) {
        for (int c = 0; c < dsp->channelCount; ++c) {
            CChannel* channel = dsp->channels[c].get();
            if (!channel || !channel->ready) continue;
            ChannelSettings& s = saved[c];
            s.ready = true;
            s.capturing = channel->encoder->capturing;
            s.subCapturing = channel->encoder->subCapturing;
            s.motionRunning = channel->motion->running;
            s.motionBlocks = channel->motion->settings.Blocks();
            s.motionGrade = channel->motion->grade;
            s.motionInterval = channel->motion->interval;
            s.imageStreamBuffer = channel->encoder->imageStreamBuffer;
            s.imageStreamRate = channel->encoder->imageStreamRate;
            if (auto& stream = channel->encoder->stream) {
                // The stream's counters are saved with the stamp before the DSP is replaced, and
                // ResumeAfterReset takes the stamp back.
                stream->SaveCounters(channel->encoder->stamp);
                // The newest pack waits for the next one before it is
                // indexed: the reset loses it. Said, not silent.
                if (const std::uint32_t held = stream->ring.HeldBack())
                    AppendLogLine("Reset drops %d bytes not yet handed out, Channel=%d",
                                  {static_cast<long long>(held), channel->globalChannel + 1});
            }
            s.stamp = channel->encoder->stamp;
            s.encoder = channel->encoder->Save(channel->preview.get());
            CPreviewChannel& p = *channel->preview;
            s.brightness = p.brightness;
            s.contrast = p.contrast;
            s.saturation = p.saturation;
            s.hue = p.hue;
            s.clipValue = p.clipValue;
            s.clipMode = p.clipMode;
            s.sharpness = p.sharpness;
            s.nightFilter = p.nightFilter;
            {
                // These fields are read under previewMutex, the same lock ReplaySettings takes to
                // write them back.
                std::lock_guard lock(p.previewMutex);
                s.previewOn = p.previewOn;
                s.previewSource = p.source;
                s.previewWindow = p.windowRect;
                s.previewScreen = p.screenRect;
                s.ownWindow = p.ownWindow;
                s.previewRate = p.previewRate;
            }
            s.audioOn = p.audioRunning();
            s.volume = p.volume;
        }
        SetResetting(*dsp, true);
    }
    // savedPending_ stays true until a replay succeeds, so failed boots in between do not
    // overwrite these settings.
    savedPending_[i] = true;
}

void CDspManager::ReplaySettings(CDsp& dsp) {
    const auto& saved = saved_[dsp.index];
    for (int c = 0; c < dsp.channelCount && c < static_cast<int>(saved.size()); ++c) {
        CChannel* channel = dsp.channels[c].get();
        const ChannelSettings& s = saved[c];
        if (!channel || !channel->ready || !s.ready) continue;
        // The local channel goes in the top byte, as in the DSP's own messages.
        const std::uint32_t ch = static_cast<std::uint32_t>(c) << 24;
        CPreviewChannel& p = *channel->preview;
        // The saved encoder block and a function carrying the preview's picture, filter, clip,
        // sharpness and audio settings both go to the encoder's ReplaySettings.
        channel->encoder->ReplaySettings(s.encoder, &p, [&] {
            p.SetVideoPara(s.brightness, s.contrast, s.saturation, s.hue);
            p.SetNightFilter(s.nightFilter);
            p.SetVideoClip(s.clipValue, s.clipMode);
            p.SetVideoSharp(s.sharpness);
            p.volume = s.volume;
            if (s.audioOn) p.StartAudio();
        });
        // The new motion object takes the rectangles and precision back;
        // the DSP gets the precision again before detection restarts.
        channel->motion->settings.SetBlocks(s.motionBlocks);
        channel->motion->grade = s.motionGrade;
        channel->motion->interval = s.motionInterval;
        if (s.motionRunning) {
            std::uint32_t interval = 0, step = 0;
            // The precision is computed again from the saved grade and interval and sent before
            // detection is restarted.
            MotionSettings::Precision(s.motionGrade, s.motionInterval, s.motionInterval, &interval, &step);
            dsp.Send(SET_MOTION_PRECISION | ch, interval, step);
            dsp.Send(START_MOTION_DETECT | ch);
            channel->motion->running = true;
        }
        dsp.Send(SET_VIDEO_LOST_MODE | ch, Library().videoLostMode);
        dsp.Send(SET_D1_VERTICAL_FILTER, Library().d1VerticalFilter);
        if (s.capturing) {
            // The capture is started, EncodeStarting runs, and then START_ENCODE is sent.
            dsp.Send(START_CAPTURE | ch);
            channel->encoder->EncodeStarting();
            dsp.Send(START_ENCODE | ch);
            channel->encoder->capturing = true;
        }
        if (s.subCapturing) {
            channel->encoder->ReplaySubSettings(s.encoder);
            // The sub-stream's commands carry SUB_CHANNEL_FLAG on top of the channel.
            dsp.Send(START_SUB_CAPTURE | ch | SUB_CHANNEL_FLAG);
            dsp.Send(START_ENCODE | ch | SUB_CHANNEL_FLAG);
            channel->encoder->subCapturing = true;
        }
        // A running image stream goes on into the same buffer, as the
        // channel's other streams do.
        if (s.imageStreamBuffer) channel->encoder->SetImageStream(true, s.imageStreamRate, s.imageStreamBuffer);
        // The preview on its rectangle (placed once the replay has let the
        // DSP go).
        if (s.previewOn) {
            {
                std::lock_guard lock(p.previewMutex);
                p.windowRect = s.previewWindow;
                p.screenRect = s.previewScreen;
                p.ownWindow = s.ownWindow;
                p.previewRate = s.previewRate;
            }
            p.StartOnRect(s.previewSource);
        }
        channel->preview->resetting = false;
        channel->encoder->resetting = false;
        // The resetting flags are cleared and the saved stamp restored channel by channel, and the
        // stream resumes counting from that stamp.
        channel->encoder->stamp = s.stamp;
        if (channel->encoder->stream) channel->encoder->stream->ResumeAfterReset(s.stamp);
    }
}

// `which` is a global channel, or a DSP index when byIndex is set, and the log lines print which +
// 1 either way. It gives 0 when the reset is refused (out of range, held by this thread, already
// resetting) or when the boot fails.
int CDspManager::ResetAndRestoreDsp(int which, bool byIndex) {
    int i = which;
    if (!byIndex) {
        if (which < 0 || which >= channelCount_) return 0;
        i = channelDsp_[which];
    }
    if (i < 0 || i >= dspCount_) return 0;
    // A caller that holds this DSP (from inside a callback) cannot wait for
    // its own hold to end.
    if (tHolds[i] > 0) return 0;
    // The exchange lets a single replay per DSP run at a time; a second caller gets 0.
    if (resetting_[i].exchange(true)) return 0;
    // The stream threads are stopped before the exclusive lock is taken.
    StopStreams(i);
    AppendLogLine("Reset Dsp Start, Channel = %d", {which + 1});
    {
        // The exclusive lock waits until every shared hold has ended, and the writer preference
        // makes new holds wait behind it.
        std::unique_lock lock(locks_[i]);
        SaveSettings(i);
        started_[i] = false;
        dsps_[i].reset();
        // A 10 ms pause lies between the old DSP's release and the new boot; it ends early on
        // shutdown.
        clk::sleepFor(10, stop_.get_token());
        // If the boot fails, started_ and heartbeatSeen_ are set back and forceReset_ is raised,
        // so the next MonitorPass tries again by index with the settings still saved.
        if (!BootDsp(i, true, stop_.get_token())) {
            started_[i] = true;
            resetting_[i] = false;
            heartbeatSeen_[i] = true;
            forceReset_[i] = true;
            AppendLogLine("Dsp fail nDsp = %d", {i});
            return 0;
        }
        CDsp& dsp = *dsps_[i];
        // Each new channel takes back the global numbers that mapped to (i, c) before, so the
        // global numbering is unchanged.
        dsp.imageArea = ImageAreaOf(i);
        // The numbering stays as it was.
        for (int c = 0; c < dsp.channelCount; ++c) {
            CChannel* channel = dsp.channels[c].get();
            if (!channel) continue;
            for (int g = 0; g < channelCount_; ++g) {
                if (channelDsp_[g] != i || channelLocal_[g] != c) continue;
                NumberChannel(*channel, g, dsp.imageArea);
            }
            // Video-input commands of a second D1 DSP go to its partner.
            R44DrvDevice* partner = nullptr;
            if (dsp.d1PairFlag == 2 && i > 0 && R44Drv_GetDevice(i - 1, &partner) == LINK_OK)
                channel->preview->inputDevice = partner;
        }
        {
            // As long as the logo handshake waits for an answer: a DSP busy
            // for a moment still gets every setting.
            PatientSends patient(kEventWaitLimitMs);
            // ReplaySettings runs inside the patient-sends window, and any packets still lost are
            // counted and logged.
            ReplaySettings(dsp);
            if (const std::uint32_t lost = patient.lost())
                AppendLogLine("Reset replay lost %d commands, Dsp = %d", {static_cast<long long>(lost), i});
        }
        // The saved settings are used up, and the next reset saves afresh.
        savedPending_[i] = false;
        clk::sleepFor(20, stop_.get_token());
        // INIT_DSP goes out after a 20 ms pause, while the exclusive lock is still held.
        if (dsp.Send(INIT_DSP) != 1) AppendLogLine("Dsp init cmd failed id = %d\n", {i});
    }
    // The flags are cleared after the lock has been released, so the callback goes on dropping
    // messages until the DSP can be held again.
    resetting_[i] = false;
    forceReset_[i] = false;
    // The preview surfaces get their turn outside the lock, once the replay has let the DSP go.
    if (preview_) preview_->AfterReplay();
    AppendLogLine("Reset Dsp End, Channel = %d", {which + 1});
    return 1;
}

// ---- shutdown ------------------------------------------------------------------

void CDspManager::StopStreams(int which) {
    for (int i = 0; i < kDspTable; ++i) {
        // A negative `which` covers every slot; otherwise only that DSP's stream threads are
        // stopped.
        if (which >= 0 && i != which) continue;
        CDsp* dsp = dsps_[i].get();
        if (!dsp) continue;
        for (auto& channel : dsp->channels)
            if (channel && channel->encoder && channel->encoder->stream) channel->encoder->stream->StopThread();
    }
}

void CDspManager::StopThreads() {
    // running_ goes false first, ending the loops that test it. The stop request then ends the
    // replay's sleeps, the preview is shut down, and the tick and monitor threads are joined.
    running_ = false;
    stop_.request_stop();
    if (preview_) preview_->Shutdown();
    for (auto* t : {&tick_, &monitor_}) {
        if (t->joinable()) {
            t->request_stop();
            t->join();
        }
    }
}

// Takes everything down in order: threads, boots, stream threads, then each DSP destroyed under
// its exclusive lock, then the preview surfaces, the link and the buffers. The destructor runs it
// too, and a second call writes no log lines because started__ is false by then.
void CDspManager::DeInitAllDsps() {
    const std::uint32_t t0 = clk::tickCount();
    const bool wasStarted = started__;
    if (wasStarted) AppendLogLine("Deinit exit = %d\n", {0});
    StopThreads();
    boots_.stopAndJoin();
    StopStreams();
    for (int i = 0; i < kDspTable; ++i) {
        std::unique_lock lock(locks_[i]);
        started_[i] = false;
        dsps_[i].reset();
        devices_[i] = nullptr;
    }
    preview_.reset();
    if (linkOpen_) R44Drv_Close();
    linkOpen_ = false;
    previewHost_ = nullptr;
    // Swapping each buffer with an empty vector releases its memory, which clear alone would keep
    // as capacity.
    for (auto* b : {&audioBuffer_, &d1Buffer_, &previewBuffer_, &cifBuffer_}) std::vector<std::uint8_t>().swap(*b);
    channelCount_ = 0;
    // The end line reports how many milliseconds the shutdown took.
    if (wasStarted) AppendLogLine("R4400 SDK End=%d\n", {static_cast<int>(clk::tickCount() - t0)});
    started__ = false;
}

}  // namespace r44
