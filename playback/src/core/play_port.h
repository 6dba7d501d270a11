// One playback port: a recording file or a pushed stream, from open to close,
// with its buffers, its threads and its notifications.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_reader.h"
#include "format.h"
#include "r26dec.h"

namespace r26 {

constexpr std::size_t kSourceRingBytes = 1 << 20;
constexpr std::uint32_t kSourceRingMask = kSourceRingBytes - 1;
constexpr std::size_t kSoundRingBytes = 12288;
constexpr std::uint32_t kInputLimit = 0xE0001;  // pending + length must stay below
constexpr std::uint32_t kAudioInputLimit = 0xFFFFF;
constexpr std::uint32_t kIndexGrowth = 2048;
constexpr std::size_t kMaxPathLength = 127;
constexpr std::uint32_t kDefaultSourceThreshold = 32768;

struct DisplayRegion {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;  // source rectangle
    R26_HWND window = 0;
    bool enabled = false;
};

class PlayPort {
public:
    PlayPort() = default;
    virtual ~PlayPort();
    PlayPort(const PlayPort&) = delete;
    PlayPort& operator=(const PlayPort&) = delete;

    // Identity.
    void setPortNum(std::int32_t n) { portNum_ = n; }
    std::int32_t portNum() const { return portNum_; }
    // What callbacks and messages name the port by.
    std::uint32_t identifier() const;

    // Error word.
    std::uint32_t lastError() const { return lastError_.load(); }
    void setError(std::uint32_t code) { lastError_.store(code); }

    void create(R26_HWND window, std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom);

    // Files. The identity the port takes with the file (its handle, and
    // whether it answers only to it) is set before the index thread starts,
    // which names the port by it.
    bool openFile(const std::string& path, std::uint32_t handle = 0, bool byHandle = false);
    void closeFile();
    bool fileOpen() const { return fileOpen_.load(); }
    bool streamMode() const { return streamMode_.load(); }
    bool holdsPlayFile() const;

    // Streams.
    bool openStream(const void* head, std::uint32_t length);
    bool setStreamOpenMode(std::uint32_t mode);
    std::uint32_t streamOpenMode() const { return streamOpenMode_; }
    bool inputData(const void* data, std::uint32_t length);
    void inputAudioData(const void* data, std::uint32_t length);
    void resetBuffer();
    void closeStream();
    std::uint32_t sourceBufferRemain() const;
    void setEndless(std::int32_t flag) { endless_ = flag != 0; }
    void setStreamSpeed(std::int32_t factor, std::int32_t faster);
    void setSourceBufferCallback(std::uint32_t threshold, SourceBufferCallBackProc cb, std::uint32_t u1,
                                 std::uint32_t u2);
    void rearmSourceBufferCallback() { sourceArmed_ = true; }
    std::uint32_t sourcePending() const;

    // Properties of the open file or stream.
    bool pictureSize(std::int32_t& width, std::int32_t& height) const;
    std::optional<StartTime> startTime() const;
    std::uint32_t totalFrames() const { return fileOpen_ ? totalFrames_ : 0; }
    std::uint32_t framesPerSecond() const { return framesPerSecond_; }
    std::uint32_t frameMillis() const { return frameMillis_; }
    std::uint32_t audioType() const { return audioType_; }
    bool halfSize() const { return halfSize_; }
    bool palFlag() const { return palFlag_; }
    std::uint32_t headLength() const { return headLen_; }
    std::uint32_t minRead() const { return minRead_; }
    std::uint64_t dataOffset() const { return dataOffset_; }
    std::uint64_t dataLength() const { return dataLength_; }
    std::uint32_t firstFrameNum() const { return firstFrameNum_; }
    std::uint32_t lastFrameNum() const { return lastFrameNum_; }

    // The key-frame index.
    void setIndexThread(bool enable, std::optional<std::int32_t> priority);
    void setIndexCallback(IndexInfoCallBackProc cb, std::uint32_t user);
    void setMsgWindow(R26_HWND window) { msgWindow_ = window; }
    bool indexReady() const;
    // Copies up to *bytes bytes of the index to buffer (when given) and sets
    // *bytes to the size of the whole index. False when not ready.
    bool indexInfo(KeyFrameIndexEntry* buffer, std::uint32_t& bytes) const;
    bool priorKeyFrame(std::uint32_t value, std::uint32_t mode, KeyFramePos& out) const;
    bool nextKeyFrame(std::uint32_t value, std::uint32_t mode, KeyFramePos& out) const;
    // Waits until the index thread has ended (tests and the demo).
    void waitForIndex();

    // The direct pack reader.
    bool keyFramePosQV(std::uint32_t ms, std::uint32_t& offset, std::uint32_t& length);
    bool nextFramePosQV(std::uint32_t& offset, std::uint32_t& length, std::uint32_t& kind);
    bool directRead() const { return directRead_; }

    // Play state that later stages drive; stream input needs it.
    bool playing() const { return playing_.load(); }
    void setPlaying(bool on) { playing_.store(on); }

private:
    void setHandle(std::uint32_t handle, bool openedByHandle);
    bool parseFile(const std::string& path);
    bool readHead(FileReader& f);
    bool scanEnd(FileReader& f);
    bool findFirstKeyFrame(FileReader& f);
    void resetRegions();
    void stopThreads();
    void releaseAll();
    void startIndexThread();
    void runIndex(std::stop_token stop, std::int32_t priority);
    void finishIndex(bool complete, std::stop_token stop);
    std::uint32_t toFrames(std::uint32_t value, std::uint32_t mode) const;
    void fillKeyFramePos(const KeyFrameIndexEntry& e, KeyFramePos& out) const;
    std::optional<std::uint64_t> resync(const FileReader& f, std::uint64_t from, std::stop_token* stop) const;
    void appendSource(const std::uint8_t* data, std::uint32_t length);

    // Identity.
    std::int32_t portNum_ = -1;
    bool openedByHandle_ = false;
    std::uint32_t handle_ = 0;
    std::atomic<std::uint32_t> lastError_{0};
    R26_HWND displayWindow_ = 0;
    std::int32_t displayRect_[4] = {0, 0, 0, 0};

    // Serialises open, close and stream calls of this port.
    mutable std::recursive_mutex apiMutex_;

    // Source.
    std::atomic<bool> fileOpen_{false};
    std::atomic<bool> streamOpen_{false};
    std::atomic<bool> streamMode_{false};
    std::uint32_t streamOpenMode_ = STREAM_REALTIME;
    std::string path_;
    FileReader playFile_;
    std::uint64_t dataOffset_ = 0;
    std::uint64_t dataLength_ = 0;
    bool atEof_ = false;

    // Format.
    std::int32_t width_ = 0, height_ = 0;
    bool halfSize_ = false;
    bool palFlag_ = true;
    std::uint32_t framesPerSecond_ = 25, frameMillis_ = 40;
    std::uint32_t audioType_ = AUDIO_NONE;
    bool hasSound_ = false;
    std::uint32_t headLen_ = kVideoHeadLength, soundHeadLen_ = kSoundHeadLength, minRead_ = kVideoHeadLength + 4;
    std::uint32_t soundFrameBytes_ = 10;
    bool packTimeFlag_ = false;
    StartTime startTime_;

    // Frames.
    std::uint32_t firstFrameNum_ = 0, lastFrameNum_ = 0, totalFrames_ = 0;
    std::uint32_t streamFrameCount_ = 0;
    std::uint32_t framesDecoded_ = 0;

    // Index: the array, its count and the ready flag are guarded by indexMutex_.
    mutable std::mutex indexMutex_;
    std::vector<KeyFrameIndexEntry> index_;
    std::uint32_t indexCapacity_ = kIndexGrowth;
    std::uint32_t indexCount_ = 0;
    bool indexReady_ = false;
    std::atomic<bool> indexEnabled_{true};
    std::atomic<std::int32_t> indexPriority_{-2};
    std::jthread indexThread_;
    std::atomic<IndexInfoCallBackProc> indexCallback_{nullptr};
    std::atomic<std::uint32_t> indexUser_{0};
    std::atomic<R26_HWND> msgWindow_{0};

    // Play state.
    std::atomic<bool> playing_{false};
    bool endless_ = true;
    bool endReached_ = false;
    bool retime_ = false;
    bool directRead_ = false;
    bool filePosBusy_ = false;
    std::uint32_t prebufferFrames_ = 25;
    bool streamSpeedSet_ = false;
    std::int32_t streamSpeedFactor_ = 1, streamSpeedFaster_ = 0;

    // Buffers.
    std::unique_ptr<std::uint8_t[]> sourceRing_;
    std::atomic<std::uint32_t> sourceWrite_{0}, sourceRead_{0};
    std::unique_ptr<std::uint8_t[]> soundRing_;
    std::uint32_t soundWrite_ = 0, soundRead_ = 0;
    std::uint32_t frameWrite_ = 0, frameRead_ = 0;
    std::uint64_t directPos_ = 0;

    // Display regions.
    DisplayRegion regions_[4];

    // Notifications.
    SourceBufferCallBackProc sourceCallback_ = nullptr;
    bool sourceArmed_ = false;
    std::uint32_t sourceThreshold_ = kDefaultSourceThreshold;
    std::uint32_t sourceUser1_ = 0, sourceUser2_ = 0;
};

}  // namespace r26
