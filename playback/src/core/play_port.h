// One playback port: a recording file or a pushed stream, from open to close,
// with its buffers, its threads and its notifications.
//
// A port owns its source ring, key-frame index and three threads: play (reads
// packs, decodes, paces by the frames' times, draws), sound (feeds the looping
// sound buffer ahead of its play cursor) and index (walks the file once for
// the key-frame table, then calls back and posts its message). One mutex per
// port guards its state; the export layer (exports.cpp) resolves the port,
// applies the common rules and calls the port. The video decoder (src/video)
// keeps bitstream reading, macroblock decisions and the pixel kernels
// (video/dsp.h) apart; the speech decoders (src/speech) are the G.729 main
// body with Annex B's comfort noise and the G.711 A-law table.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_reader.h"
#include "platform/display.h"
#include "platform/sound.h"
#include "speech_decoder.h"
#include "video_decoder.h"
#include "format.h"
#include "r26dec.h"

namespace r26 {

// Lowers the calling thread's scheduling priority for the negative
// priorities (-7..-1) that callers give their threads; raising needs
// privileges a player does not have and is left out.
void applyThreadPriority(std::int32_t priority);

// Ends one of a port's threads: signals its stop and waits for it. A thread
// that ends itself (a close from its own callback) is let go instead, its
// stop not signalled (the rest of the close waits for its locks as usual):
// it touches nothing of the port after that call returns.
inline void endThread(std::jthread& thread) {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return;
    }
    thread.request_stop();
    thread.join();
}

// The levels expansion of a YUY2 picture (luma 16..235 and chroma 16..240 to
// the full range), then the colour adjustment with a region's stored values
// (brightness, contrast, saturation, hue). `bytePairs` counts (Y, chroma)
// byte pairs: one per pixel.
void expandLevelsAndAdjust(std::uint8_t* yuy2, std::size_t bytePairs, const std::int32_t adjust[4]);

constexpr std::size_t kSourceRingBytes = 1 << 20;
constexpr std::uint32_t kSourceRingMask = kSourceRingBytes - 1;
constexpr std::size_t kSoundRingBytes = 12288;
constexpr std::uint32_t kInputLimit = 0xE0001;  // pending + length must stay below
constexpr std::uint32_t kAudioInputLimit = 0xFFFFF;
constexpr std::uint32_t kIndexGrowth = 2048;
constexpr std::size_t kMaxPathLength = 127;
constexpr std::uint32_t kDefaultSourceThreshold = 32768;
constexpr std::uint32_t kFrameRingSlots = 500;
// Half-size pictures are enlarged to this size in snapshots.
constexpr std::int32_t kFullWidth = 352, kFullHeightPal = 288, kFullHeightNtsc = 240;

class PlayPort;

// Which ports' display, snapshot, decode or source-low callbacks the calling
// thread is in, and the other ports its calls from inside them are on
// (callback_waits.cpp). Those callbacks run with their port's lock held (on
// the play thread or on the thread of a move) or, for A-law sound fed to a
// live stream, with the API lock, while a caller holding the API lock may be
// waiting for that thread.
//
// A call on the callback's own port that takes those locks would wait for the
// callback itself: it is refused. A call on another port waits for that
// port's locks like any other caller, unless the threads holding them wait,
// through a chain of such calls, for this thread: that call is refused (the
// last call to close the chain, so the others go on).
bool inOwnCallback(const PlayPort* port);
void enterCallback(const PlayPort* port);
void leaveCallback(const PlayPort* port);
// Notes, before a lock of `port` is taken, that the calling thread may wait
// for it; throws CallFromOwnCallback (with the port's error word set to
// R26_ERR_CALLBACK_WAIT) when the wait would be for this thread's own
// callback. True when the thread is inside a callback (of another port).
bool beforeWaitingFor(const PlayPort* port);
// Sets the port's error word to R26_ERR_CALLBACK_WAIT and throws
// CallFromOwnCallback.
[[noreturn]] void refuseWait(const PlayPort* port);

// The port whose index callback the calling thread is in, and the index
// thread's stop. That callback holds no lock and may call anything, but a
// close on another thread holds the API lock while it waits for the index
// thread to end: the callback's wait for the API lock gives up when that
// close asks the thread to stop.
inline thread_local const PlayPort* tIndexCallbackOf = nullptr;
inline thread_local const std::stop_token* tIndexStop = nullptr;

#if defined(__SANITIZE_THREAD__)
#define DVR_RACE_DETECTOR 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DVR_RACE_DETECTOR 1
#endif
#endif
#ifndef DVR_RACE_DETECTOR
#define DVR_RACE_DETECTOR 0
#endif

// Thrown by a port's lock taken from inside that port's own callback, or
// whose wait would close a chain back to the calling thread's callback; the
// exported function it came through catches it and returns its failure.
struct CallFromOwnCallback {};

// A port's lock: taken from inside the port's own callback, or where the
// wait would be for the caller's own callback, it throws CallFromOwnCallback
// instead of waiting for a thread that will never let go.
template <class Mutex>
class PortMutex {
public:
    // heldWhileIndexEnds: a close holds this lock while it waits for the
    // index thread to end (the API lock).
    explicit PortMutex(const PlayPort* owner, bool heldWhileIndexEnds = false)
        : owner_(owner), heldWhileIndexEnds_(heldWhileIndexEnds) {}
    void lock() {
        // From inside another port's callback two ports' locks may be taken
        // in either order (a wait that would close a circle is refused
        // before it begins). The race detector would read blocking waits in
        // both orders as a potential deadlock, so under it the wait polls;
        // everywhere else it blocks, burning no processor however long the
        // other port's callback or seek takes.
        if (beforeWaitingFor(owner_)) {
#if DVR_RACE_DETECTOR
            while (!mutex_.try_lock()) std::this_thread::yield();
#else
            mutex_.lock();
#endif
            return;
        }
        if (heldWhileIndexEnds_ && tIndexCallbackOf == owner_) {
            while (!mutex_.try_lock()) {
                if (tIndexStop->stop_requested()) refuseWait(owner_);
                std::this_thread::yield();
            }
            return;
        }
        mutex_.lock();
    }
    bool try_lock() {
        beforeWaitingFor(owner_);
        return mutex_.try_lock();
    }
    void unlock() { mutex_.unlock(); }

private:
    const PlayPort* owner_;
    bool heldWhileIndexEnds_;
    Mutex mutex_;
};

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
    void setStreamPrebuffer(std::uint32_t frames) { prebufferFrames_ = frames; }
    void setStreamSpeed(std::int32_t factor, std::int32_t faster);
    void setSourceBufferCallback(std::uint32_t threshold, SourceBufferCallBackProc cb, std::uint32_t u1,
                                 std::uint32_t u2);
    void rearmSourceBufferCallback() { sourceArmed_ = true; }
    std::uint32_t sourcePending() const;

    // Properties of the open file or stream.
    bool pictureSize(std::int32_t& width, std::int32_t& height) const;
    std::optional<StartTime> startTime() const;
    std::uint32_t totalFrames() const { return fileOpen_ ? totalFrames_.load() : 0u; }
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

    // Play control.
    bool play(R26_HWND window);
    void pause();
    void stop();
    void fast();
    void slow();
    void setPlaySpeed(std::int32_t factor, bool slowPlay);
    bool oneByOne();
    bool playing() const { return playing_.load(); }
    bool paused() const { return paused_.load(); }
    std::int32_t speedFactor() const { return speedFactor_.load(); }
    bool fastPlay() const { return fastFlag_.load(); }
    bool slowPlay() const { return slowFlag_.load(); }
    void setThreadPriority(std::int32_t priority) { threadPriority_ = priority; }
    void setIndexPriority(std::int32_t priority) { indexPriority_ = priority; }

    // Position and statistics.
    std::uint32_t playTime() const;  // R26_GetPlayTime
    float playPos() const;
    std::uint32_t currentFrameNum() const;
    std::uint32_t framesDecoded() const { return framesDecoded_.load(); }
    float averageBps() const;
    float dynamicBps() const;

    // Notifications of play.
    void setFileEndMessage(R26_HWND window, std::uint32_t message);
    void setDecCallback(DecCallBackProc cb, std::optional<bool> planar);
    void setDisplayCallback(DisplayCallBackProc cb) { displayCallback_ = cb; }
    void setSnapShotCallback(SnapShotCallBackProc cb) { snapShotCallback_ = cb; }
    void setPicQuality(bool high) { lowQuality_ = !high; }
    bool picQuality() const { return !lowQuality_.load(); }

    // Display.
    bool setDisplayRegion(std::uint32_t region, const std::int32_t* rect, R26_HWND window, bool enable);
    void setWindowEdge(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom);
    void setOverlayMode(bool on, std::uint32_t colorKey);
    bool overlayMode() const { return overlay_; }
    std::uint32_t colorKey() const { return colorKey_; }
    bool setVideoColor(std::int32_t brightness, std::int32_t contrast, std::int32_t saturation, std::int32_t hue,
                       std::uint32_t region);
    bool videoColor(std::int32_t* values, std::uint32_t region) const;
    bool refresh(bool realtime);
    void updateDisplayRect(const std::int32_t rect[4]);
    std::int32_t outputFormat() const { return outputFormat_; }

    // Sound.
    bool openSound();
    void closeSound();
    bool soundOn() const { return soundOn_.load(); }
    void setVolume(std::uint32_t volume);
    std::uint32_t volume() const;
    std::uint32_t reportedAudioType() const;

    // Moves of a playing file (seek.cpp): each shows the frame moved to and
    // leaves the current frame number on it. seekFrames counts frames from
    // the first frame.
    bool oneByOneBack();
    bool seekFrames(std::uint64_t frames);
    bool setPlayTime(std::uint32_t ms);
    bool setPlayPos(float pos);
    bool setFilePos(std::uint64_t offset);
    // Decodes one picture of the open file, not playing, into buffer as
    // 24-bit B, G, R rows top-down (width x height x 3 bytes): the frame
    // value (mode 0) or at value ms (other modes) from the first frame.
    bool searchPicture(std::uint8_t* buffer, std::uint32_t value, std::uint32_t mode);

    // Still pictures (stills.cpp), on the utility port: the key frame nearest
    // ms, or the video pack at a file offset, drawn into the window.
    bool showKeyFrame(const std::string& path, std::uint32_t ms, R26_HWND window, KeyFramePos* out);
    bool showKeyFrameEx(const std::string& path, std::uint64_t offset, R26_HWND window);

    // Snapshots (snapshot.cpp). snapShot writes the picture shown while
    // playing; convertToBmp writes a picture the caller hands over, `size`
    // bytes of width x height pixels of the output format.
    bool snapShot(const std::string& path);
    // Writes the next `count` decoded pictures, each to the path with its
    // number (1, 2, ...) before the extension; a count of 0 or less ends a
    // series.
    bool snapFileEx(std::int32_t count, const std::string& path);
    bool convertToBmp(const std::uint8_t* picture, std::uint32_t size, std::int32_t width, std::int32_t height,
                      std::int32_t format, const std::string& path);

    // For tests of stream input without a play thread.
    void setPlayingForTest(bool on) { playing_.store(on); }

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

    // The BMP file of a picture of the output format; YUY2 pictures become
    // 24-bit, half-size ones enlarged. Empty for a format not written.
    void writeSeriesPicture();  // on the play thread, after a decode
    std::vector<std::uint8_t> encodeBmp(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                                        std::size_t pitch, std::int32_t format) const;

    // Moves (seek.cpp).
    struct StartKey {
        std::uint64_t offset = 0;
        std::uint32_t frameNum = 0;
    };
    bool indexBlocksMoves() const;
    std::optional<StartKey> startFromIndex(std::uint32_t target) const;
    std::optional<StartKey> startByWalk(std::uint32_t target) const;
    std::optional<StartKey> startByEstimate(std::uint32_t target) const;
    // The key frame R26_SearchPicture decodes its picture from.
    std::optional<StartKey> searchStart(std::uint32_t target) const;
    std::optional<std::uint64_t> packAtOrAfter(std::uint64_t pos) const;
    std::optional<std::uint32_t> videoFrameAt(std::uint64_t pos) const;
    void emptyRings();
    bool decodeForward(const StartKey& start, std::uint32_t target);
    bool stepBackLocked(std::uint32_t target);

    // Still pictures (stills.cpp).
    bool openStill(FileReader& f, const std::string& path, R26_HWND window);
    bool showStillPack(const FileReader& f, std::uint64_t offset);

    // Play (play.cpp).
    struct QueuedPack {
        const std::uint8_t* data = nullptr;  // the pack head, in the source ring or the pack buffer
        std::uint32_t ringPos = 0;           // where it starts in the ring (for the writer's limit)
        std::uint32_t length = 0;            // payload bytes
        bool key = false;
        std::uint32_t frameNum = 0;
    };
    bool setUpPlay();
    bool makeDisplay();
    void releaseDisplay();
    bool drawPicture(bool newPicture);
    void showOverlay(std::uint32_t fill);
    void expandAndAdjust();
    void routeSoundPayload(const std::uint8_t* payload, std::uint32_t length);
    void closeSoundOutput();
    void runPcmSound(std::stop_token stop);
    void runWaveSound(std::stop_token stop);
    bool refill(bool force);
    bool pumpFrame();
    bool routeSound(std::uint32_t pending);
    void peekSource(std::uint32_t pos, std::uint8_t* out, std::uint32_t n) const;
    std::uint32_t pendingFrom(std::uint32_t pos) const;
    void announceEnd();
    bool decodeOne(int kind);
    // Hands the picture to the decode callback when one is set, else draws
    // it; the draw's result (1 for a picture handed over).
    bool showPicture(bool newPicture);
    void handOutPicture();
    void stopPlay(bool endThreads);
    void resetPlayPositions();
    std::uint32_t playedMillis() const;
    std::int64_t anchorFor(std::uint32_t played) const;
    // The speed and the time until `played` is due, read under paceMutex_.
    // A due time more than `ahead` ms away or more than `behind` ms past (a
    // move or a wait the base did not follow) sets the base afresh: due 0.
    struct Pace {
        std::int32_t due;
        std::uint32_t factor;
        bool fast, slow;
    };
    Pace pace(std::uint32_t played, std::int32_t ahead, std::int32_t behind);
    // Sets the base so that the frame shown now is due now, at the speed set.
    void rebase();
    // Waits up to `due` / 2 ms for the next look, but never longer than a
    // frame: a resume or speed change made meanwhile is taken within a frame.
    void sleepTowards(std::int32_t due, const std::stop_token& stop) const;
    int fastPass(const Pace& p, std::int32_t late1, std::int32_t late2, const std::stop_token& stop);
    void runFilePlay(std::stop_token stop);
    void runRealtimePlay(std::stop_token stop);
    void runStreamFilePlay(std::stop_token stop);
    bool sleep(std::uint32_t ms, const std::stop_token& stop) const;
    // A stream's decode step waits for the next input (or at most ms), not
    // in 1-ms polls; under a test clock it sleeps 1 ms on that clock.
    void waitForInput(std::uint32_t seen, std::uint32_t ms);
    void inputArrived();
    std::uint32_t queuedFrames() const;

    // Identity.
    std::int32_t portNum_ = -1;
    bool openedByHandle_ = false;
    std::uint32_t handle_ = 0;
    std::atomic<std::uint32_t> lastError_{0};
    // Set by a play with a window on the caller's thread while the port's play
    // thread reads it for each picture.
    std::atomic<R26_HWND> displayWindow_{0};
    std::int32_t displayRect_[4] = {0, 0, 0, 0};
    std::mutex displayRectMutex_;

    // Serialises open, close and stream calls of this port.
    mutable PortMutex<std::recursive_mutex> apiMutex_{this, true};
    // The API lock, except on the thread of one of the port's own callbacks:
    // that thread holds the port lock (play thread, move) or the API lock (a
    // live stream's A-law feed), and a close or a buffer reset needs both, so
    // nothing the call uses goes away under it; waiting there for the API
    // lock could wait for a stop on another thread that waits for this one.
    std::unique_lock<PortMutex<std::recursive_mutex>> apiLockOutsideOwnCallback() const;
    // Orders the writers of the source ring: a caller's feed (under the API
    // lock) and a feed from the source-low callback (under the port lock).
    std::mutex feedMutex_;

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
    // Read by the getters on any thread while an open or close writes them.
    std::atomic<bool> palFlag_{true};
    std::atomic<std::uint32_t> framesPerSecond_{25}, frameMillis_{40};
    std::uint32_t audioType_ = AUDIO_NONE;
    bool hasSound_ = false;
    std::uint32_t headLen_ = kVideoHeadLength, soundHeadLen_ = kSoundHeadLength, minRead_ = kVideoHeadLength + 4;
    std::uint32_t soundFrameBytes_ = 10;
    bool packTimeFlag_ = false;
    StartTime startTime_;

    // Frames.
    std::atomic<std::uint32_t> firstFrameNum_{0}, lastFrameNum_{0}, totalFrames_{0};
    std::uint32_t streamFrameCount_ = 0;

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

    // Play state. Flags are written by one side and read by the other
    // without the port lock; what the play thread changes of the rings, the
    // play file and the current frame changes under portLock_.
    PortMutex<std::mutex> portLock_{this};
    std::mutex inputMutex_;
    std::condition_variable inputCv_;
    std::atomic<std::uint32_t> inputSerial_{0};  // counts inputs and stops
    std::jthread playThread_;
    std::atomic<bool> playing_{false}, paused_{false}, singleStep_{false}, afterStepBack_{false};
    std::atomic<bool> fastFlag_{false}, slowFlag_{false};
    std::atomic<std::int32_t> speedFactor_{1};
    std::atomic<std::int64_t> startTick_{0};
    // The time base and the speed (startTick_, speedFactor_, fastFlag_,
    // slowFlag_) change together while the play thread runs: under this
    // lock, so that no pass of the play thread pairs the base of one speed
    // with the factor of another (it would sleep for seconds, or set a base
    // that sends play seconds ahead).
    std::mutex paceMutex_;
    std::atomic<bool> needKeyFrame_{false};
    std::atomic<bool> endless_{true}, endReached_{false}, retime_{false}, soundRestart_{false};
    std::atomic<bool> realtimeRefresh_{false};
    std::atomic<int> refreshPasses_{0};
    std::atomic<bool> lowQuality_{false};
    std::atomic<std::int32_t> threadPriority_{1};
    bool directRead_ = false;
    std::atomic<bool> filePosBusy_{false};
    std::uint32_t prebufferFrames_ = 25;
    std::atomic<bool> streamSpeedSet_{false};
    std::atomic<std::int32_t> streamSpeedFactor_{1}, streamSpeedFaster_{0};
    std::atomic<std::uint32_t> curFrameNum_{0};
    std::atomic<std::uint32_t> framesDecoded_{0};
    bool noFrameRange_ = false;
    std::uint32_t lastIncompletePending_ = 0xFFFFFFFF;
    std::uint64_t fileReadPos_ = 0;  // where the refill reads next

    // Statistics.
    std::uint32_t keyPeriodBytes_ = 0, keyPeriodFrames_ = 0;
    std::atomic<std::uint32_t> avgFrameBytes_{0};
    std::atomic<std::uint64_t> totalBytes_{0};

    // Decoding.
    VideoDecoder* decoder_ = nullptr;
    std::vector<std::uint8_t> picture_;
    std::vector<std::uint8_t> packBuffer_;
    std::vector<QueuedPack> frameRing_;
    std::vector<std::uint8_t> planarBuffer_;
    std::int32_t outputFormat_ = VIDEO_OUT_YUY2;
    std::int32_t bytesPerPixel_ = 2;
    std::int32_t surfacePitch_ = 0;
    bool pictureValid_ = false;

    // Notifications of play.
    std::atomic<R26_HWND> fileEndWindow_{0};
    std::atomic<std::uint32_t> fileEndMsg_{0};
    std::atomic<DisplayCallBackProc> displayCallback_{nullptr};
    std::atomic<SnapShotCallBackProc> snapShotCallback_{nullptr};
    std::atomic<DecCallBackProc> decCallback_{nullptr};
    std::atomic<bool> decPlanar_{false};

    // Buffers.
    std::unique_ptr<std::uint8_t[]> sourceRing_;
    std::atomic<std::uint32_t> sourceWrite_{0}, sourceRead_{0};
    std::unique_ptr<std::uint8_t[]> soundRing_;
    // The sound ring's positions: the frame pump writes, the sound thread reads.
    std::atomic<std::uint32_t> soundWrite_{0}, soundRead_{0};
    std::atomic<std::uint32_t> frameWrite_{0}, frameRead_{0};
    // Where the oldest queued pack starts in the source ring: the writer
    // never overwrites a pack that waits to be decoded.
    std::atomic<std::uint32_t> sourceTail_{0};
    std::uint64_t directPos_ = 0;

    // Display regions and the display objects. The draw runs on the play
    // thread and, for refreshes, on the caller's: displayMutex_ orders them.
    DisplayRegion regions_[4];
    bool edgeSet_ = false;
    std::int32_t edge_[4] = {0, 0, 0, 0};
    std::int32_t colorAdjust_[4][4] = {};  // brightness, contrast, saturation, hue as stored
    std::atomic<bool> overlay_{false};
    std::atomic<std::uint32_t> colorKey_{0xFF00FF};
    std::recursive_mutex displayMutex_;
    std::unique_ptr<platform::display::Device> ddraw_;
    std::shared_ptr<platform::display::Surface> primary_, pictureSurface_;
    std::shared_ptr<platform::display::Clipper> clipper_;
    bool displayReady_ = false;
    bool pictureAdjusted_ = false;
    // Counts the writes into picture_ (and new picture surfaces): a draw of
    // the same count shows the same pixels.
    std::atomic<std::uint64_t> pictureSerial_{0};
    // What the last complete draw left in each region's window. A refresh of
    // the same picture to the same places, into windows nothing has drawn in
    // since (their framebuffers' change counts), would put back the very same
    // pixels: it draws nothing.
    struct DrawnRegion {
        R26_HWND window = 0;
        platform::window::Rect dst{}, src{};
        std::uint64_t changes = 0;
        bool drawn = false;
    };
    DrawnRegion drawn_[4];
    std::optional<std::uint64_t> drawnSerial_;
    bool regionTarget(int region, platform::window::Rect& dst, platform::window::Rect& src);
    bool stillOnScreen(std::uint64_t serial);

    // Sound output: a looping PCM buffer for G.729, the wave output for A-law.
    std::atomic<bool> soundOn_{false};
    std::jthread soundThread_;
    SpeechDecoder* speech_ = nullptr;
    std::unique_ptr<platform::sound::PcmBuffer> pcm_;
    std::uint32_t pcmWrite_ = 0;
    std::unique_ptr<platform::sound::WaveOut> wave_;
    // Guards the wave output's making and freeing, and the PCM buffer's
    // making, against R26_GetVolume and R26_SetVolume, which take no other
    // lock on a callback's thread (a callback on the play thread may call
    // them while a stop holds the API lock and waits for that thread).
    mutable std::mutex waveMutex_;
    std::vector<std::uint8_t> waveBuffer_;
    std::unique_ptr<platform::sound::WaveHeader[]> waveHeaders_;
    std::atomic<std::uint64_t> waveWritten_{0};  // bytes ever copied into the wave buffer
    std::atomic<std::int32_t> storedVolume_{0};  // of the PCM buffer, hundredths of a dB

    // Snapshots. The series fields are guarded by snapMutex_.
    std::string snapPath_;
    std::mutex snapMutex_;
    std::atomic<bool> snapSeriesOn_{false};
    std::string snapSeriesPath_;
    std::int32_t snapSeriesCount_ = 0, snapSeriesDone_ = 0;

    // Notifications.
    // Set by a caller (or the callback itself) while the play thread reads them.
    std::atomic<SourceBufferCallBackProc> sourceCallback_{nullptr};
    std::atomic<bool> sourceArmed_{false};
    std::atomic<std::uint32_t> sourceThreshold_{kDefaultSourceThreshold};
    std::atomic<std::uint32_t> sourceUser1_{0}, sourceUser2_{0};
};

// Marks the calling thread as inside one of the port's callbacks for the
// length of the call.
class InCallback {
public:
    explicit InCallback(const PlayPort* port) : port_(port) { enterCallback(port); }
    ~InCallback() { leaveCallback(port_); }
    InCallback(const InCallback&) = delete;
    InCallback& operator=(const InCallback&) = delete;

private:
    const PlayPort* port_;
};

// One exported call: the ports whose locks it noted it may wait for are
// taken off when it returns.
class ExportCall {
public:
    ExportCall();
    ~ExportCall();
    ExportCall(const ExportCall&) = delete;
    ExportCall& operator=(const ExportCall&) = delete;

private:
    std::size_t before_;
};

}  // namespace r26
