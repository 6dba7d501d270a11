// The board manager: finds and pairs the DSPs, boots them in parallel,
// numbers their channels, reads their status and audio levels, resets a
// silent DSP and replays its channels' settings, dispatches the DSPs'
// messages and shuts everything down.
//
// Calls into a DSP's objects hold the shared side of that DSP's lock for
// their duration (re-entrant on one thread); a reset replay takes the
// exclusive side, so no object is deleted under a caller. The message
// callback and the tick thread only try the lock and leave a DSP alone while
// its replay runs.
#pragma once

#include "manager/boot_group.h"
#include "channel/channel_objects.h"
#include "common/library_state.h"
#include "link/link.h"
#include "manager/preview.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <stop_token>
#include <thread>
#include <vector>

namespace r44 {

// DSP commands of the manager and of the replay.
inline constexpr std::uint32_t INIT_DSP = 0x02;
inline constexpr std::uint32_t SHUTDOWN_DSP = 0x04;
inline constexpr std::uint32_t TEST_DSP = 0x06;
inline constexpr std::uint32_t START_MOTION_DETECT = 0x34;
inline constexpr std::uint32_t SET_VIDEO_LOST_MODE = 0x56;
inline constexpr std::uint32_t SET_D1_VERTICAL_FILTER = 0x5A;
inline constexpr std::uint32_t SYNC_VIDEO_STATUS = 0x63;
inline constexpr std::uint32_t START_IMAGE_STREAM = 0x5F;
inline constexpr std::uint32_t STOP_IMAGE_STREAM = 0x60;

// DSP-to-host messages.
inline constexpr std::uint32_t HEARTBEAT = 2;
inline constexpr std::uint32_t AUDIO_PREVIEW_READY = 0x51;
inline constexpr std::uint32_t PREVIEW_FRAME_READY = 0x52;
inline constexpr std::uint32_t PICTURE_READY = 0x53;
inline constexpr std::uint32_t IMAGE_STREAM_READY = 0x61;

// DSP memory the manager uses.
inline constexpr std::uint32_t kStatusBlockAddress = 0x3E20;
inline constexpr std::uint32_t kAudioLevelAddress = 0x3FA0;
inline constexpr std::uint32_t kLogoAddress0 = 0x6000;
inline constexpr std::uint32_t kLogoAddress1 = 0xF000;
inline constexpr std::uint32_t kStreamRingBytes = 0x320000;
inline constexpr std::uint32_t kSecondPreviewArea = 0x480000;
inline constexpr std::uint32_t kImageAckAddress = 0x3EA0;
inline constexpr std::uint32_t kImageSlotWordsAddress = 0x3EE0;

// Sizes of the host buffers allocated at start-up.
inline constexpr std::size_t kAudioBufferBytes = 4096;
inline constexpr std::size_t kD1BufferBytes = 829440;
inline constexpr std::size_t kPreviewBufferBytes = 0x195000;
inline constexpr std::size_t kCifBufferBytes = 202752;

inline constexpr std::uint32_t kBootLimitMs = 120000;
inline constexpr std::uint32_t kWatchdogDelayMs = 5000;

enum class ObjectKind { Preview = 0, Encode = 1, Motion = 2, Dsp = 3 };

// Board types (BoardModelCode >> 12): DSPs and channels per board, and the
// logo plane modes of the two logo exports.
struct BoardType {
    int dsps;
    int channels;
    int logoPlaneMode;
    int logoExPlaneMode;
};
BoardType BoardTypeOf(std::uint32_t code);

// Which stand-in program a DspBoardType runs; false for unknown types.
bool SelectDspProgram(std::uint32_t boardType, int* program);

class CDspManager;
class CDsp;

// A reader-writer lock on which a waiting writer keeps new readers out, so
// that callers in a loop cannot starve a reset replay. Not recursive: the
// manager counts a thread's holds itself.
class DspLock {
public:
    DspLock();
    ~DspLock();
    DspLock(const DspLock&) = delete;
    DspLock& operator=(const DspLock&) = delete;
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();
    void lock();
    void unlock();

private:
    pthread_rwlock_t lock_;
};

class CChannel {
public:
    CChannel(CDsp& dsp, int localChannel);
    virtual ~CChannel();
    // Creates the three objects; false (logged) when one cannot be made.
    bool Create(const CEncodeChannel::Setup& setup);

    const int localChannel;
    bool ready = false;
    std::uint32_t streamRingSize = 0;
    std::uint8_t* streamRing = nullptr;
    R44DrvDevice* device = nullptr;
    int globalChannel = -1;
    std::unique_ptr<CPreviewChannel> preview;
    std::unique_ptr<CEncodeChannel> encoder;
    std::unique_ptr<CMotionDetect> motion;
};

class CDsp {
public:
    CDsp(CDspManager& manager, int index);
    virtual ~CDsp();

    // Boots the DSP: program, message link, stream memory, handshake,
    // default logos, image-stream thread, channels. 1 started, 0 failed.
    // The first global channel is asked for only when the HostConfigBlock
    // needs it (after the load), so that the loads run in parallel; a
    // negative answer (stopped) fails the start.
    int Start(const std::function<int()>& firstGlobalChannel, std::stop_token stop = {});
    void Stop();
    // Reads the status records into the channels; 1 when the tick moved.
    int ReadStatus();
    // One command with the local channel in bits 24-29; 1 sent.
    int Send(std::uint32_t command, std::uint32_t a1 = 0, std::uint32_t a2 = 0, std::uint32_t a3 = 0,
             std::uint32_t a4 = 0);
    // The four test operations of R44_TestDSP; 1 success.
    int Test(int globalChannel, int operation, std::uint32_t value, std::uint32_t* word);

    CDspManager& manager;
    const int index;
    std::atomic<bool> started{false};
    int firstGlobalChannel = 0;
    int eventSlot = -1;
    R44DrvDevice* device = nullptr;
    int channelCount = 0;
    std::uint32_t modelCode = 0;
    std::uint32_t boardWord = 0;
    std::uint32_t serial = 0;
    std::uint32_t boardType = 0;
    std::uint8_t* streamHost = nullptr;
    std::uint32_t streamSize = 0;
    std::uint32_t streamBus = 0;
    std::uint8_t* pictureHost = nullptr;
    std::uint32_t pictureBus = 0;
    std::array<std::unique_ptr<CChannel>, kLocalChannels> channels;
    int d1PairFlag = 0;
    ImageArea imageArea;
    std::mutex dspLock;  // picture format changes, logo uploads, grabs
    std::atomic<bool> statusRead{false};
    int missedTicks = 0;
    std::uint32_t lastTick = 0xFFFFFFFF;
    std::mutex statusMutex;

    // The image-stream thread waits for this DSP's IMAGE_STREAM_READY.
    std::atomic<bool> imageStreamRunning{false};
    std::atomic<int> imageStreamChannel{0};
    std::atomic<std::uint32_t> imageStreamSlot{0};
    std::atomic<std::uint32_t> imageStreamSignals{0};
    void SignalImageStream();

private:
    bool WriteDefaultLogos();
    bool CreateChannels();
    void ImageStreamThread(std::stop_token stop);
    // One IMAGE_STREAM_READY served; false when the DSP failed.
    bool ServeImageStream(int local, std::uint32_t slot);
    // Cleared when the DSP stops, also from inside an image-stream callback:
    // the thread then ends without touching this object again.
    std::shared_ptr<std::atomic<bool>> imageAlive_ = std::make_shared<std::atomic<bool>>(true);
    bool linkUp_ = false;
    std::mutex imageMutex_;
    std::condition_variable_any imageEvent_;
    bool imagePending_ = false;
    std::jthread imageThread_;
};

// The settings of one channel kept over a reset.
struct ChannelSettings {
    bool ready = false;
    bool capturing = false;
    bool subCapturing = false;
    bool motionRunning = false;
    // The motion object's rectangles (blocks) and precision.
    std::vector<MotionRect> motionBlocks;
    int motionGrade = 2, motionInterval = 5;
    // A running image stream: the application's buffer and the rate word.
    std::uint8_t* imageStreamBuffer = nullptr;
    std::uint32_t imageStreamRate = 0;
    StampBase stamp;
    CEncodeChannel::SavedState encoder;
    // The video input and the preview.
    int brightness = 0, contrast = 0, saturation = 0, hue = 0;
    int clipValue = 15, clipMode = 4, sharpness = 0, nightFilter = 0;
    bool previewOn = false;
    CPreviewChannel::Area previewSource;
    platform::window::Rect previewWindow{}, previewScreen{};
    platform::window::Handle ownWindow = 0;
    int previewRate = 25;
    bool audioOn = false;
    int volume = 50;
};

class CDspManager {
public:
    CDspManager();
    virtual ~CDspManager();

    // 1 started, 0 failed (everything it began is undone).
    int InitAllDsps();
    void DeInitAllDsps();
    int BootDsp(int dsp, bool replay, std::stop_token stop = {});
    // Stops the StreamThreads of DSP i (every DSP for -1) without holding any
    // lock, so that a stream callback inside an export can finish; before a
    // DSP's objects go.
    void StopStreams(int dsp = -1);
    // Ends the tick thread and the watchdog (and a reset replay the watchdog
    // runs); nothing restarts them.
    void StopThreads();
    // By index, or the DSP that holds a global channel. 1 replayed.
    int ResetAndRestoreDsp(int which, bool byIndex);

    // A channel's object, held for the caller under the shared side of its
    // DSP's lock; empty (last error 3) when there is none.
    class Ref {
    public:
        Ref() = default;
        Ref(Ref&&) noexcept;
        Ref& operator=(Ref&&) noexcept;
        ~Ref();
        explicit operator bool() const { return object_ != nullptr; }
        template <class T>
        T* as() const {
            return static_cast<T*>(object_);
        }
        CDsp* dsp() const { return dsp_; }
        int localChannel() const { return local_; }

    private:
        friend class CDspManager;
        CDspManager* manager_ = nullptr;
        int index_ = -1;
        void* object_ = nullptr;
        CDsp* dsp_ = nullptr;
        int local_ = 0;
    };
    Ref LookupChannelObject(int globalChannel, ObjectKind kind);
    // Holds DSP `dsp` (started or not) for the caller; empty without one.
    Ref HoldDsp(int dsp);
    // The same without waiting: empty while a reset replay runs or waits.
    Ref TryHoldDsp(int dsp);
    // The live preview (null before start-up and after shutdown).
    PreviewSurfaces* preview() { return preview_.get(); }

    static void DspMsgCallback(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, void* user);

    // One tick of the tick thread and one pass of the watchdog (the threads
    // run them; tests may run them by hand with the threads left out).
    void Tick(std::uint32_t count);
    void MonitorPass();

    int dspCount() const { return dspCount_; }
    int channelCount() const { return channelCount_; }
    bool dspStarted(int i) const { return started_[i]; }
    bool resetting(int i) const { return resetting_[i]; }
    int videoLost(int global) const { return videoLost_[global]; }
    std::uint32_t startTime() const { return startTime_; }
    // A board's DSP model code (0 when the DSP has none).
    std::uint32_t modelCode(int dsp);

    // Which threads start with the manager (tests run some by hand).
    struct Threads {
        bool tick = true;
        bool monitor = true;
    };
    static void SetThreads(Threads threads);

    std::uint8_t* previewHost() const { return previewHost_; }
    std::uint32_t previewBus() const { return previewBus_; }
    std::uint32_t previewSize() const { return previewSize_; }

private:
    friend class CDsp;
    int SetupPreviewMemory(CDsp& dsp);
    void TickThread(std::stop_token stop);
    void DspMonitor(std::stop_token stop);
    void NumberChannels();
    ImageArea ImageAreaOf(int dsp) const;
    void SaveSettings(int dsp);
    void ReplaySettings(CDsp& dsp);
    void SetResetting(CDsp& dsp, bool on);
    void Unlock(int dsp);
    bool LockShared(int dsp, bool tryOnly);
    Ref Hold(int dsp, bool tryOnly);

    int dspCount_ = 0;
    std::atomic<int> channelCount_{0};
    std::array<std::unique_ptr<CDsp>, kDspTable> dsps_;
    std::array<std::atomic<bool>, kDspTable> started_{};
    std::array<R44DrvDevice*, kDspTable> devices_{};
    std::array<std::atomic<bool>, kDspTable> heartbeatSeen_{};
    std::array<std::atomic<int>, kGlobalChannels> videoLost_{};
    std::array<int, kGlobalChannels> channelDsp_{};
    std::array<int, kGlobalChannels> channelLocal_{};
    std::atomic<bool> running_{false};
    std::array<std::atomic<bool>, kDspTable> resetting_{};
    std::array<std::atomic<bool>, kDspTable> forceReset_{};
    std::array<DspLock, kDspTable> locks_;
    std::array<std::vector<ChannelSettings>, kDspTable> saved_;
    std::array<bool, kDspTable> savedPending_{};
    BootGroup boots_;
    bool booting_ = false;
    std::uint32_t startTime_ = 0;
    std::vector<std::uint8_t> audioBuffer_, d1Buffer_, previewBuffer_, cifBuffer_;
    std::uint8_t* previewHost_ = nullptr;
    std::uint32_t previewSize_ = 0;
    std::uint32_t previewBus_ = 0;
    bool linkOpen_ = false;
    bool started__ = false;
    std::stop_source stop_;
    std::jthread tick_, monitor_;
    std::unique_ptr<PreviewSurfaces> preview_;
};

}  // namespace r44
