// A capture channel's stream side: its ring, the StreamThread that follows
// the DSP's write position, and the capture operations (start and stop of
// the main and sub streams, key-frame requests).
//
// The thread holds the object alive while it runs, so that a channel
// stopped from inside its own stream callback does not wait for itself:
// the thread ends when the callback returns.
#pragma once

#include "link/link.h"
#include "channel/stream_ring.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

namespace r44 {

// DSP memory of the stream: per local channel the fill word and write
// position (DSP-written) and the read position (host-written).
inline constexpr std::uint32_t kStreamPositionAddress = 0x3F40;
inline constexpr std::uint32_t kStreamReadBackAddress = 0x3EC0;
inline constexpr std::uint32_t kStreamPollMs = 10;
// How long a stop waits for the StreamThread to end.
inline constexpr std::uint32_t kStreamStopMs = 1000;

inline constexpr std::uint32_t START_CAPTURE = 0x1F;
inline constexpr std::uint32_t STOP_CAPTURE = 0x20;
inline constexpr std::uint32_t CAPTURE_I_FRAME = 0x21;
inline constexpr std::uint32_t START_ENCODE = 0x23;
inline constexpr std::uint32_t START_SUB_CAPTURE = 0x2B;
inline constexpr std::uint32_t STOP_SUB_CAPTURE = 0x2C;
// Added to a command word that addresses the sub stream.
inline constexpr std::uint32_t SUB_CHANNEL_FLAG = 0x40000000;

struct StampBase;

// The channel's flags the stream shares with the board manager (watchdog,
// reset replay).
struct EncodeFlags {
    std::atomic<bool>& capturing;
    std::atomic<bool>& subCapturing;
    std::atomic<bool>& resetting;
    std::atomic<int>& encodeNullCount;
    // The DSP's status words (video-lost flag, video frames, audio frames,
    // the further count): cleared when a capture or encoder starts and when
    // the capture stops, so that no earlier run's counts are shown.
    std::array<std::atomic<std::uint32_t>*, 4> status{};
};

// The process-wide sub-stream switch (0 main, 1 sub) that the encoder
// operations, the settings and the capture calls alike, address.
std::atomic<int>& SubStreamSwitch();

class EncodeStream : public std::enable_shared_from_this<EncodeStream> {
public:
    // Sends one command word (channel bits included) with its arguments; 1 sent.
    using Sender = std::function<int(std::uint32_t command)>;

    EncodeStream(R44DrvDevice* device, int localChannel, std::uint8_t* ring, std::uint32_t size, int globalChannel,
                 EncodeFlags flags);
    ~EncodeStream();

    // Starts the StreamThread (when the channel is set up).
    void StartThread();
    // Stops it: waits for it unless called on it; for a thread held up in
    // the application's callback at most kStreamStopMs.
    void StopThread();
    // The StreamThread's system thread id (0 before it runs).
    int ThreadTid() const { return tid_.load(); }
    // One poll of the DSP's words; whether it found a new write position.
    bool Poll();

    // The capture operations; `sub` is the process-wide sub-stream switch.
    // 1 done, 0 when the command could not be sent.
    int StartCapture(bool sub, const Sender& send);
    int StartEncode(bool sub, const Sender& send);
    int StopCapture(bool sub, const Sender& send);
    int StopEncode(bool sub, const Sender& send);
    int CaptureIFrame(bool sub, const Sender& send);

    // After a DSP reset the replayed capture continues the stream: the
    // ring starts again, the Stamp base and frame counters go on.
    void ResumeAfterReset(const StampBase& saved);
    void SaveCounters(StampBase& saved);

    // The channel's SystemHeader buffer, filled anew.
    std::uint8_t* SystemHeader();

    StreamRing ring;
    EncodeFlags flags;
    std::atomic<bool> encoding{false};

private:
    void Run(std::stop_token stop);
    void ClearStatus();

    R44DrvDevice* const device_;
    const std::uint32_t local_;
    // Set back by a capture start on the caller's thread while the stream thread
    // polls (a format switch restarts the main capture beside a running
    // sub-stream).
    std::atomic<std::uint32_t> lastPolled_{0xFFFFFFFF};
    std::jthread thread_;
    std::atomic<std::thread::id> threadId_{};
    std::atomic<int> tid_{0};
    std::atomic<bool> ended_{false};
    std::uint8_t systemHeader_[kSystemHeaderBytes] = {};
};

}  // namespace r44
