#include "channel/encode_stream.h"

#include "channel/channel_objects.h"
#include "common/library_state.h"
#include "common/log.h"
#include "platform/clock.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace r44 {

EncodeStream::EncodeStream(R44DrvDevice* device, int localChannel, std::uint8_t* ringHost, std::uint32_t size,
                           int globalChannel, EncodeFlags f)
    : ring(ringHost, size, globalChannel), flags(f), device_(device), local_(static_cast<std::uint32_t>(localChannel)) {
    ring.encodeNullCount = &flags.encodeNullCount;
}

void EncodeStream::ResumeAfterReset(const StampBase& saved) {
    ring.SetCounters(saved.base, saved.counter1, saved.counter2);
    if (flags.capturing) {
        ring.StartCapture();
        ring.encoderRunning = true;
        encoding = true;
    }
}

std::atomic<int>& SubStreamSwitch() {
    static std::atomic<int> value{0};
    return value;
}

std::uint8_t* EncodeStream::SystemHeader() {
    WriteSystemHeader(systemHeader_);
    return systemHeader_;
}

void EncodeStream::SaveCounters(StampBase& saved) { ring.GetCounters(&saved.base, &saved.counter1, &saved.counter2); }

EncodeStream::~EncodeStream() { StopThread(); }

void EncodeStream::StartThread() {
    if (thread_.joinable()) return;
    // The thread keeps the object: a stop from inside a callback lets it end
    // on its own once the callback returns.
    thread_ = std::jthread([self = shared_from_this()](std::stop_token stop) { self->Run(stop); });
}

void EncodeStream::StopThread() {
    {
        // Under the ring's lock: a read or an indexing pass at hand ends
        // first, and none starts after this.
        std::lock_guard lock(ring.Lock());
        ring.stopping = true;
    }
    if (!thread_.joinable()) return;
    thread_.request_stop();
    if (threadId_.load() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    // A thread held up in the application's callback is given 1,000 ms.
    // It is not killed after that (it may hold locks or be inside the
    // caller's code): it is let go, keeps this object alive, touches
    // neither the ring nor the device any more and ends once the callback
    // returns. Only the callback counts: a thread anywhere else (preempted
    // on a busy machine, or in a read of the DSP) ends at once when it
    // runs, and is waited for, since let go it would reach the device, the
    // clock and the channel after they are gone.
    std::uint32_t start = platform::clock::tickCount();
    while (!ended_.load()) {
        if (!ring.inCallback.load()) {
            start = platform::clock::tickCount();
        } else if (platform::clock::tickCount() - start >= kStreamStopMs) {
            AppendLogLine("StreamThread did not end in time chn=%d", {ring.GlobalChannel()});
            thread_.detach();
            return;
        }
        platform::clock::sleepFor(1);
    }
    thread_.join();
}

bool EncodeStream::Poll() {
    {
        // The flags are the channel's: a thread let go by a stop reads
        // them no more, since the channel may be gone (the stop marks the
        // ring stopping under this lock before it lets the thread go).
        std::lock_guard lock(ring.Lock());
        if (ring.stopping || (!flags.capturing && !flags.subCapturing)) return false;
        ring.resetting = flags.resetting.load();
    }
    std::uint32_t words[2] = {};
    if (!device_ || R44Drv_ReadMem(device_, 2, kStreamPositionAddress + 8 * local_, words) != LINK_OK) return false;
    const std::uint32_t fill = words[0], write = words[1];
    if (write == lastPolled_) return false;
    ring.StreamReadCallback(write, fill);
    lastPolled_ = write;
    if (ring.stopping) return true;  // the device may be gone already
    if (R44Drv_WriteMem(device_, 1, kStreamReadBackAddress + 4 * local_, &write) != LINK_OK && Library().verbose)
        AppendLogLine("Dsp write  enc failed =%d", {static_cast<int>(local_)});
    return true;
}

void EncodeStream::Run(std::stop_token stop) {
    threadId_ = std::this_thread::get_id();
    tid_ = static_cast<int>(::syscall(SYS_gettid));
    // Above normal (where the system permits it): the ring is followed
    // every 10 ms whatever else the machine does.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid_.load()), -2);
    struct Ended {
        std::atomic<bool>& flag;
        ~Ended() { flag = true; }
    } ended{ended_};
    while (!stop.stop_requested() && platform::clock::sleepFor(kStreamPollMs, stop)) Poll();
}

void EncodeStream::ClearStatus() {
    for (std::atomic<std::uint32_t>* word : flags.status)
        if (word) *word = 0;
}

int EncodeStream::StartCapture(bool sub, const Sender& send) {
    const std::uint32_t ch = local_ << 24;
    if (sub) {
        if (!send(START_SUB_CAPTURE | ch | SUB_CHANNEL_FLAG)) return 0;
        flags.subCapturing = true;
        return 1;
    }
    if (flags.capturing) return 1;
    ring.StartCapture();
    ClearStatus();
    lastPolled_ = 0xFFFFFFFF;
    if (!send(START_CAPTURE | ch)) return 0;
    flags.capturing = true;
    return 1;
}

int EncodeStream::StartEncode(bool sub, const Sender& send) {
    const std::uint32_t ch = local_ << 24;
    if (sub) {
        if (!send(START_ENCODE | ch | SUB_CHANNEL_FLAG)) return 0;
        flags.subCapturing = true;
        return 1;
    }
    if (!send(START_ENCODE | ch)) return 0;
    encoding = true;
    ClearStatus();
    ring.StartEncode();
    return 1;
}

int EncodeStream::StopCapture(bool sub, const Sender& send) {
    const std::uint32_t ch = local_ << 24;
    if (sub) {
        flags.subCapturing = false;
        return send(STOP_SUB_CAPTURE | ch | SUB_CHANNEL_FLAG);
    }
    if (!flags.capturing) return 1;
    flags.capturing = false;
    ring.StopCapture();
    const int sent = send(STOP_CAPTURE | ch);
    ClearStatus();
    return sent;
}

int EncodeStream::StopEncode(bool sub, const Sender& send) {
    const std::uint32_t ch = local_ << 24;
    if (sub) {
        flags.subCapturing = false;
        return send(STOP_SUB_CAPTURE | ch | SUB_CHANNEL_FLAG);
    }
    encoding = false;
    ring.StopEncode();
    return 1;
}

int EncodeStream::CaptureIFrame(bool sub, const Sender& send) {
    ring.RequestIFrame(sub);
    return send(CAPTURE_I_FRAME | local_ << 24 | (sub ? SUB_CHANNEL_FLAG : 0));
}

}  // namespace r44

namespace r44 {

int CEncodeChannel::StartStream() {
    try {
        stream = std::make_shared<EncodeStream>(device, localChannel, setup.streamBuf, setup.streamBufSize, globalChannel,
                                                EncodeFlags{capturing, subCapturing, resetting, encodeNullCount,
                                                            {&videoLost, &videoFrames, &audioFrames, &furtherCount}});
    } catch (const std::bad_alloc&) {
        AppendLogLine("allocate videopack_head mem error");
        return 0;
    }
    stream->ring.pictureRule = {setup.d1PairFlag != 0, setup.modelCode, setup.pictureFormat, Library().lines.load()};
    stream->ring.pictureFormat = setup.pictureFormat;
    stream->ring.motionWidth = 352;
    stream->ring.motionHeight = static_cast<std::uint32_t>(Library().lines.load() / 2);
    stream->ring.videoLostFlag = &videoLost;
    stream->StartThread();
    return 1;
}

}  // namespace r44
