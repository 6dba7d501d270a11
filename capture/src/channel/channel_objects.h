// The three objects of a capture channel: its video input and preview side,
// its encoder and its motion detection. Here they hold what the board
// manager gives them at start-up and what it reads from the DSP's status;
// their own work is added by the preview, encoder and motion pieces.
#pragma once

#include "channel/encode_stream.h"
#include "link/link.h"
#include "channel/motion_detect.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "image/image.h"
#include "common/library_state.h"
#include "platform/devices.h"
#include "platform/sound.h"
#include "platform/window.h"

#include <thread>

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
    // ---- what the encoder side keeps on the preview (encode_preview.cpp):
    // OSD lines in CIF and D1 coordinates, logos prepared for drawing, the
    // mosaic. Written by application threads, read by the drawing.
    struct PreviewLogo {
        std::uint32_t position = 0, size = 0;  // x | y << 16, w | h << 16 (D1 pixels)
        std::uint32_t colourKey = 0;
        int translucent = 1;
        int width = 0, height = 0;             // of the picture as passed
        std::vector<std::uint8_t> picture;      // planar 4:4:4 as passed
        std::vector<std::uint8_t> prepared;     // for drawing (packed with its mask)
    };
    struct PreviewMosaic {
        int on = 0;
        std::uint32_t position = 0, size = 0;   // D1 pixels; blocks of 16 x 16
    };
    int SetOsdLines(std::uint32_t brightness, int size, int mode, int count, const std::uint16_t* const* lines,
                    bool ntsc);
    int SetOsd(bool on);
    int SetLogo(int x, int y, int width, int height, const std::uint8_t* picture, int index, std::uint32_t colourKey,
                int translucent);
    int EnableLogo(int on, int index);
    int SetMosaic(int on, int left, int top, int right, int bottom);
    // Draws the mosaic, the video-lost picture (prepared for drawing; null:
    // none) when the picture is dark, and the current logo into a 704 x lines
    // packed picture.
    void DrawOverlays(const PictureDescriptor& picture, const std::uint8_t* videoLost = nullptr);

    std::mutex overlayMutex;
    std::atomic<bool> osdOn{false};
    int osdLineCount = 0;
    int osdSize = 2;  // the character size given, 0..4
    bool osdNtsc = false;
    std::array<OsdLineRecord, 8> osdCif{};
    std::array<OsdLineRecord, 8> osdD1{};
    std::atomic<bool> logoOn{false};
    int currentLogo = 0;
    std::array<PreviewLogo, 4> logos;
    PreviewMosaic mosaicState;

    CPreviewChannel(int local, R44DrvDevice* dev) : localChannel(local), device(dev) {}
    virtual ~CPreviewChannel();

    // ---- video input (video_input.cpp). The values are kept whether or not
    // the DSP took the command; 1 always.
    int SetVideoPara(int brightness, int contrast, int saturation, int hue);
    int SetVideoClip(int value, int mode);
    int SetVideoSharp(int on);
    int SetNightFilter(int on);
    std::atomic<int> brightness{0}, contrast{0}, saturation{0}, hue{0};
    std::atomic<int> clipValue{15}, clipMode{4}, sharpness{0}, nightFilter{0};
    // A command of this channel to the DSP that digitises its video (the
    // partner with local channel + 2 on a D1 pair's second DSP) / to its own.
    int SendInput(std::uint32_t command, std::uint32_t a1 = 0, std::uint32_t a2 = 0, std::uint32_t a3 = 0,
                  std::uint32_t a4 = 0);
    int SendOwn(std::uint32_t command, std::uint32_t a1 = 0, std::uint32_t a2 = 0, std::uint32_t a3 = 0,
                std::uint32_t a4 = 0);

    // ---- preview (preview_channel.cpp). A rectangle of the video surface,
    // right and bottom inclusive.
    struct Area {
        int left = 0, top = 0, right = 703, bottom = 575;
        int width() const { return right - left + 1; }
        int height() const { return bottom - top + 1; }
        friend bool operator==(const Area&, const Area&) = default;
    };
    // Starts the preview on a rectangle of the video surface; 0 when it runs.
    int StartOnRect(Area area);
    void Stop();
    // What the DSP delivers, as the placement asked for it.
    struct Placement {
        bool placed = false;           // inside its bank; pictures are drawn
        std::uint32_t offset = 0;      // from a bank's start
        std::uint32_t pitchWord = 0;   // pixels
        int width = 0, height = 0;     // asked of the DSP
        bool full = false;             // a full picture (704 x lines)
        std::uint32_t bytes = 0;       // room it takes in each bank
    };
    // The slot queue between PREVIEW_FRAME_READY and the copy thread.
    // FrameReady drops the picture and frees the DSP's buffers when full.
    void FrameReady(std::uint32_t slot);
    bool ReadySlot(std::uint32_t* slot);
    void TakeSlot();
    void ClearSlots();
    // Frees the DSP's preview buffers up to a slot value (slot words not
    // above it); false when the words could not be read.
    bool ReleaseSlotWords(std::uint32_t slot);
    // Where DrawPicture reads and writes.
    struct DrawTarget {
        const std::uint8_t* memory = nullptr;  // the preview memory
        std::size_t memoryBytes = 0;
        std::uint8_t* surface = nullptr;       // the locked video surface
        std::int32_t pitch = 0, width = 0, height = 0;
        bool yuy2 = false;                     // surface (and the DSP's packed pictures) in YUY2 order
        bool videoLost = false;                // the channel's input is lost
    };
    // One ready picture of a bank into the surface; true when drawn.
    bool DrawPicture(int bank, const DrawTarget& target);
    // A DSP's full picture (720-wide planar) into a packed 704 x lines one
    // with the mosaic, video-lost picture and logo drawn.
    void ConvertFull(const std::uint8_t* from, std::uint8_t* out, bool videoLost);
    // The still picture of a running full preview: the current bank's
    // picture as ConvertFull makes it, with the time OSD; 0 when the preview
    // shows no full picture (then the DSP grabs).
    int GrabFromPreview(std::uint8_t* buffer, const std::uint8_t* memory, std::size_t memoryBytes, bool videoLost,
                        int osdCount);
    // Draws the time OSD lines (CIF or D1 records by the picture's width).
    void DrawTimeOsd(const PictureDescriptor& picture, int count);

    std::recursive_mutex previewMutex;  // the fields below
    platform::window::Rect windowRect{};  // client coordinates of the preview window
    platform::window::Rect screenRect{};  // on the screen
    platform::window::Handle ownWindow = 0;  // Ex1: the channel's own window
    Area source;
    std::atomic<bool> previewOn{false};
    bool needsPlacement = false;
    std::uint32_t lastStop = 0;
    int previewRate = 25;
    Placement placement;
    bool fullPicture = false, scaled = false;
    int targetWidth = 0, targetHeight = 0;
    std::vector<int> columns, chromaColumns, rows;  // kept by the scaling
    std::atomic<int> framesSinceStart{0};
    std::vector<std::uint8_t> work;  // a packed 704 x lines picture

    // ---- audio preview (audio_preview.cpp)
    int StartAudio();
    void StopAudio();
    int SetVolume(int volume);
    int GetSoundLevel();
    void SignalAudio();
    bool audioRunning() const { return audioRunning_; }
    std::atomic<int> volume{50};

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

private:
    struct SlotEntry {
        int state = -1;  // -1 free, 1 ready
        std::uint32_t value = 0;
    };
    std::mutex slotMutex_;
    std::array<SlotEntry, 8> slots_{};
    unsigned slotWrite_ = 0, slotRead_ = 0;
    void FeedAudio(std::uint32_t ringPosition);
    void SilenceStale();
    void AudioThread(std::stop_token stop);
    std::mutex audioMutex_;  // start and stop
    std::atomic<bool> audioRunning_{false};
    std::unique_ptr<platform::sound::PcmBuffer> pcm_;
    std::shared_ptr<platform::devices::Event> audioEvent_ = std::make_shared<platform::devices::Event>();
    std::array<std::uint8_t, 4096> audioRing_{};
    std::uint32_t ringWrite_ = 0;
    std::atomic<std::int32_t> lastWritten_{-1};
    // The sample at the last written position, for the sound level; kept by
    // the audio thread so that callers never read the ring it writes.
    std::atomic<std::int16_t> levelSample_{0};
    std::int32_t target_ = -1;
    std::uint32_t lastPlay_ = 0;
    int stillFeeds_ = 0;
    bool playStarted_ = false;
    std::uint32_t feedTick_ = 0, aheadAtFeed_ = 0;  // when the last block came, how much lay ahead
    bool runOut_ = false;
    std::jthread audioThread_;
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
        // The DSP's lock (format changes, logo uploads, grabs) and its
        // "R44Message" event slot.
        std::mutex* dspLock = nullptr;
        int eventSlot = -1;
    };
    CEncodeChannel(int local, R44DrvDevice* dev, const Setup& given);
    virtual ~CEncodeChannel() {
        if (stream) stream->StopThread();
    }

    const int localChannel;
    R44DrvDevice* const device;
    const Setup setup;
    int globalChannel = -1;
    ImageArea imageArea;
    // The application's picture buffer of the image stream (null: off) and
    // its switch (image_stream.cpp); 1 sent, 0 failed.
    std::atomic<std::uint8_t*> imageStreamBuffer{nullptr};
    std::atomic<std::uint32_t> imageStreamRate{0};
    int SetImageStream(bool on, std::uint32_t rate, std::uint8_t* buffer);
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
    // ---- settings, picture formats, logos, mosaic, OSD and grabs
    // (encode_settings.cpp, encode_logo.cpp, encode_grab.cpp). Plain values
    // written by application threads and read by the reset replay; what
    // touches the DSP's shared areas runs under the DSP's lock.
    struct StreamSettings {
        std::uint8_t mode = 0;
        std::uint32_t frameRate = 25;
        std::uint8_t audioType = 0;
        std::uint32_t quant = 0;
        std::uint32_t bitRate = 0;
        std::uint32_t keyInterval = 0;
    };
    struct Logo {
        int x = 0, y = 0, width = 0, height = 0;
        int byteSize = 0;
        int planeMode = 0;
        int index = 0;
    };
    static constexpr std::size_t kLogoSlotBytes = 0x6C00;

    // The settings of the main or sub stream, as the sub-stream switch says.
    StreamSettings& Addressed();
    // Commands of this channel (local channel in bits 24-29); 1 sent.
    int Send(std::uint32_t command, std::uint32_t a1 = 0, std::uint32_t a2 = 0, std::uint32_t a3 = 0,
             std::uint32_t a4 = 0);
    int SetIBPMode(int keyInterval, int frameRate);
    int SetQuant(int quant);
    int SetBitrateMode(int mode);
    int SetBitrate(std::uint32_t bitsPerSecond);
    int SetAudioType(int type);
    int SetStreamType(std::uint16_t type);
    int SetEncodePara(std::uint32_t modeWord, std::uint32_t quant, std::uint32_t bitRate, std::uint32_t keyInterval,
                      std::uint32_t spare);
    int TestEncPara(const std::uint32_t p[7]);
    int GetRawAudioVolume(int* level) const;
    int SetTimeOsd(bool on);
    int SetOsdLineCount(int count, bool ntsc);
    // Hands the preview's OSD line records (both sets) to the stream's heads.
    void UpdateOsdItems(CPreviewChannel* preview);
    // Stores a format and the picture size it gives; the first sends
    // SET_PICTURE_FORMAT when asked to, the second SWITCH_PICTURE_FORMAT.
    int SetPictureFormat(int code, bool send);
    int SwitchPictureFormat(int code);
    // The stream's heads and motion data follow the picture format and size.
    void PictureToStream();
    // The encoder starts: on a D1 DSP the picture becomes 704 x lines.
    void EncodeStarting();
    bool OnD1Dsp() const { return setup.d1PairFlag != 0; }
    bool LargeBoard() const { return setup.modelCode == 0x39204000 || setup.modelCode == 0x39208000; }

    int SetLogoDisplayMode(std::uint32_t colourKey, int translucent);
    int SetLogo(int x, int y, int width, int height, const std::uint8_t* picture, int index, int planeMode);
    int EnableLogo(int on, int index);
    int SetMosaic(int on, int left, int top, int right, int bottom);
    // Hands the logo's rectangle and switch to the motion data's masking.
    void UpdateLogoMask();

    // The picture-ready event (auto-reset): the message callback sets it.
    void SignalPictureReady();
    void ResetPictureReady();
    bool WaitPictureReady(std::uint32_t ms);
    // The preview gives the OSD lines and, for the full picture, the mosaic
    // and logo drawn in; 1 success (size 0 for formats without a grab).
    int GetPicture(std::uint8_t* buffer, int* size, int layout, CPreviewChannel* preview);
    int GetPictureEx(std::uint8_t* buffer, int* size, int layout, CPreviewChannel* preview);

    // What a reset replay puts back (the preview's logo, mosaic and OSD
    // lines with it).
    struct SavedState {
        StreamSettings main, sub;
        std::uint16_t streamType = 3;
        int pictureFormat = 0;
        bool logoEnabled = false;
        Logo logo;
        std::uint32_t logoColourKey = 0;
        int logoTranslucent = 1;
        std::vector<std::uint8_t> logoPicture;
        struct {
            int on = 0, left = 0, top = 0, right = 0, bottom = 0;
        } mosaic;
        bool timeOsd = false;
        int notifyThreshold = 3;
        int osdLineCount = 0;
        bool osdNtsc = false;
        bool previewOsdOn = false;
        int previewOsdLines = 0;
        int previewOsdSize = 2;
        std::array<OsdLineRecord, 8> osdCif{}, osdD1{};
    };
    SavedState Save(const CPreviewChannel* preview) const;
    // After a reset, before motion detection and capture restart: the
    // format, the main encoder words, the stream type, the logo, the OSD and
    // the mosaic, in this order.
    // videoInput runs right after the format (the video input settings and
    // the audio preview go back there).
    void ReplaySettings(const SavedState& saved, CPreviewChannel* preview,
                        const std::function<void()>& videoInput = {});
    // The sub stream's encoder words, before its capture restarts.
    void ReplaySubSettings(const SavedState& saved);

    StreamSettings mainSettings;
    StreamSettings subSettings{0, 25, 1, 5, 409600, 64};
    std::atomic<std::uint16_t> streamType{3};
    std::atomic<int> pictureFormat{setup.pictureFormat};
    std::atomic<int> pictureWidth{352};
    std::atomic<int> pictureHeight{0};  // lines / 2 until a format is set
    std::atomic<bool> halfHeight{false};
    Logo logo;
    std::uint32_t logoColourKey = 0;
    int logoTranslucent = 1;
    std::atomic<bool> logoEnabled{false};
    std::array<std::vector<std::uint8_t>, 4> logoSlots;
    struct Mosaic {
        int on = 0, left = 0, top = 0, right = 0, bottom = 0;
    } mosaic, mosaicGiven;  // as sent, and as the caller gave it
    std::atomic<bool> timeOsd{false};
    std::atomic<int> osdLineCount{0};
    std::atomic<bool> osdNtsc{false};

private:
    std::mutex pictureMutex_;
    bool pictureReady_ = false;
};


class CMotionDetect {
public:
    explicit CMotionDetect(int local) : localChannel(local) {}
    virtual ~CMotionDetect() = default;

    const int localChannel;
    int globalChannel = -1;
    std::atomic<bool> running{false};

    // ---- detection settings (motion_detect.h): rectangles, precision.
    std::atomic<bool> ready{true};
    MotionSettings settings;
    std::atomic<int> grade{2};
    std::atomic<int> interval{5};
};

}  // namespace r44
