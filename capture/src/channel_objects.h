// The three objects of a capture channel: its video input and preview side,
// its encoder and its motion detection. Here they hold what the board
// manager gives them at start-up and what it reads from the DSP's status;
// their own work is added by the preview, encoder and motion pieces.
#pragma once

#include "encode_stream.h"
#include "link.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace r44 {

// A DSP's part of the second preview area (image-stream slots).
struct ImageArea {
    std::uintptr_t host = 0;
    std::uint32_t bus = 0;
    int slots = 0;
};

// Time base and counters the pack heads' Stamp runs on; kept over a reset.
struct StampBase {
    std::uint32_t base = 0;
    std::uint32_t counter1 = 0;
    std::uint32_t counter2 = 0;
};

class CPreviewChannel {
public:
    CPreviewChannel(int local, R44DrvDevice* dev) : localChannel(local), device(dev) {}
    virtual ~CPreviewChannel() = default;

    const int localChannel;
    R44DrvDevice* const device;
    int globalChannel = -1;
    int d1PairFlag = 0;
    // The device that digitises this channel's video: the DSP before it on
    // the second DSP of a D1 pair, else its own.
    R44DrvDevice* inputDevice = nullptr;
    std::atomic<bool> resetting{false};
    // Messages of the DSP for this channel.
    std::atomic<std::uint32_t> audioReadyCount{0};
    std::atomic<std::uint32_t> previewFrames{0};
    std::atomic<std::uint32_t> lastPreviewSlot{0};
};

class CEncodeChannel {
public:
    struct Setup {
        std::uint8_t* streamBuf = nullptr;
        std::uint32_t streamBufSize = 0;
        std::uint8_t* pictureArea = nullptr;
        int d1PairFlag = 0;
        std::uint32_t modelCode = 0;
        int pictureFormat = 0;
    };
    CEncodeChannel(int local, R44DrvDevice* dev, const Setup& given) : localChannel(local), device(dev), setup(given) {}
    virtual ~CEncodeChannel() {
        if (stream) stream->StopThread();
    }

    const int localChannel;
    R44DrvDevice* const device;
    const Setup setup;
    int globalChannel = -1;
    ImageArea imageArea;
    std::atomic<bool> resetting{false};
    std::atomic<bool> capturing{false};
    std::atomic<bool> subCapturing{false};
    // Stream polls since the last new data while capturing (the watchdog's).
    std::atomic<int> encodeNullCount{0};
    // From the DSP's status record and raw audio levels.
    std::atomic<std::uint32_t> videoLost{0};
    std::atomic<std::uint32_t> videoFrames{0};
    std::atomic<std::uint32_t> audioFrames{0};
    std::atomic<std::uint32_t> furtherCount{0};
    std::atomic<std::uint32_t> rawAudioLevel{0};
    std::atomic<std::uint32_t> pictureReadyCount{0};
    StampBase stamp;

    // ---- stream side (encode_stream.h): the ring, its StreamThread and the
    // capture operations. Made and started by StartStream when the channel
    // is set up; stopped before its DSP goes.
    std::shared_ptr<EncodeStream> stream;
    // 1 started (also with an empty ring), 0 when it could not be made.
    int StartStream();
};

class CMotionDetect {
public:
    explicit CMotionDetect(int local) : localChannel(local) {}
    virtual ~CMotionDetect() = default;

    const int localChannel;
    int globalChannel = -1;
    std::atomic<bool> running{false};
};

}  // namespace r44
