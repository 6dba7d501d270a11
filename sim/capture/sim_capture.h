// A simulated capture board: its driver's devices (one per DSP) and, per DSP,
// memory, the PCI register window and a stand-in DSP program that speaks the
// board's queue protocol.
//
// Written from the board's documented tables (memory map, queue slots,
// requests, register bits), sharing no code with the capture library. Its
// log is the tests' oracle; its knobs inject the faults. See README.md.
#pragma once

#include "platform/devices.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim::capture {

inline constexpr const char* kInterfaceClass = "{E649A1C2-1917-48CE-9A76-7249B56C8B57}";

enum class Names { Interface, LegacyWdm, LegacyKpdrv, LegacyVxd, None };

// What a DSP program reports about its board in the BoardInfoBlock at start.
struct BoardInfo {
    std::uint32_t channels = 4;   // local channel count (at most 8 have status records)
    std::uint32_t modelCode = 0;  // 0: the DSP's board type << 12
    std::uint32_t boardWord = 0;
    std::uint32_t serial = 0;     // 0: 0x1000 + DSP index
};

// What a channel's encoder plays into its stream ring once capture starts:
// frames in the recordings' framing (bit 1 of the first byte set on P
// frames), cycled; sound bytes cut into one pack per video frame; motion
// entries (4 bytes a block) after every key frame.
struct StreamSource {
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::vector<std::uint8_t>> subFrames;
    std::uint32_t width = 352, height = 288;        // written into the Stamp word
    std::uint32_t subWidth = 352, subHeight = 288;
    std::uint32_t framesPerSecond = 25;
    std::vector<std::uint8_t> sound;
    std::uint32_t soundBytesPerFrame = 0;
    std::vector<std::uint8_t> motion;
    bool loop = true;
};

// Faults of the stream rings, each acting once on the next main pack (the
// counts go down as they act).
struct StreamFaults {
    int garbage = 0;          // bytes of garbage before the next pack
    int badLength = 0;        // packs whose Length word is beyond the ring
    int frameNum26 = 0;       // packs whose FrameNum says 26
    int ringFull = 0;         // polls whose fill word says the ring is full
    bool encoderStopped = false;  // the encoders write nothing
};

struct Knobs {
    int dspCount = 1;                      // DSPs the driver reports
    std::vector<std::uint32_t> boardTypes; // per DSP; missing entries 0x352
    int missingDevices = 0;                // the last n DSPs have no device
    Names names = Names::Interface;        // how the devices are named
    std::uint32_t failingRequest = 0;      // this request code always fails
    bool pciBootOff = false;               // HDCR bit 2 reads 0
    int corruptReadBacks = 0;              // the next n byte reads come back with one byte flipped
    bool slotLeftFilled = false;           // the DSP takes no OutQueue packet
    bool unknownEventNames = false;        // each event signal is preceded by one of an unknown name
    bool stall = false;                    // the program runs but serves nothing
    std::uint32_t stallDsps = 0;           // bit i: DSP i's program runs but serves nothing
    std::uint32_t heartbeatMs = 1000;      // HEARTBEAT period (0: none)
    std::uint32_t statusTickMs = 20;       // DspStatusBlock tick period
    std::vector<BoardInfo> boardInfo;      // per DSP; missing entries default
    std::uint32_t bootNeverLoaded = 0;     // bit i: DSP i never shows the loaded boot word (fails to boot)
    std::uint32_t bootNeverRunning = 0;    // bit i: DSP i never answers the host's ready word
    std::vector<std::uint32_t> videoLost;  // per DSP, bit c: local channel c has no input signal
    std::array<std::uint32_t, 8> audioLevels{};  // raw levels written at 0x3FA0 on every status tick
    // Encoder side: answers to the logo handshake before the DSP falls silent
    // (-1: every one); grabs answered after a delay or not at all; the planar
    // 4:2:2 picture a grab leaves in the grab area (empty: a pattern of the
    // DSP and channel).
    int logoAnswers = -1;
    std::uint32_t pictureDelayMs = 0;
    bool pictureNoAnswer = false;
    std::vector<std::uint8_t> grabPicture;
    // The rings and, from 0x320000 on, the grab area (a 720 x 576 planar
    // picture).
    std::size_t streamMemoryBytes = 0x400000;
    // Per DSP and local channel (key dsp << 8 | channel).
    std::map<int, StreamSource> streams;
    StreamFaults streamFaults;
    // The driver's preview memory: three picture banks (0x195000 bytes
    // apart) and, from 0x480000 on, the image-stream slots.
    std::size_t previewMemoryBytes = 8 << 20;
    // Preview pictures (sim_preview.cpp): the camera every preview picture is
    // made from, frames of 720 x 576 planar 4:2:2 (Y then U then V) one
    // after another, played at the channel's frame rate and cycled (one
    // frame: a still camera; empty: a moving pattern of the DSP and
    // channel); one picture per channel a frame period, or every
    // previewPeriodMs when set (low: pictures faster than the host draws
    // them).
    std::vector<std::uint8_t> previewSource;
    std::uint32_t previewPeriodMs = 0;
    // Audio preview: 16-bit PCM cycled in blocks of 2,048 bytes every 128 ms
    // (empty: a rising ramp); audioStopped: the DSP sends nothing more.
    std::vector<std::uint8_t> audioSource;
    bool audioStopped = false;
    // Program images the DSP recognises; it starts only when memory holds
    // one of them.
    std::vector<std::vector<std::uint8_t>> images;
};

class Board;

class Dsp {
public:
    Dsp(Board& board, int index);
    ~Dsp();

    // Memory through full DSP addresses.
    void write(std::uint32_t address, const std::uint8_t* data, std::size_t n);
    void read(std::uint32_t address, std::uint8_t* data, std::size_t n);
    std::uint32_t word(std::uint32_t address);
    void setWord(std::uint32_t address, std::uint32_t value);

    std::uint32_t readReg(std::uint32_t offset);
    void writeReg(std::uint32_t offset, std::uint32_t value);

    bool running() const { return running_; }
    // What the program was told by the host's commands: INIT_DSP count,
    // SHUTDOWN_DSP seen (cleared at start), the video-lost mode and the D1
    // vertical filter mode last set.
    int initCount() const { return initCount_; }
    bool shutDown() const { return shutDown_; }
    std::uint32_t videoLostMode() const { return videoLostMode_; }
    std::uint32_t d1VerticalFilter() const { return d1Filter_; }
    std::uint32_t page() const { return page_; }

    // What the DSP program sends the host.
    void postMessage(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2);
    void signalEvent(const std::string& name);
    void postDebug(const std::string& text);

    // The event the driver sets when the program posts (null: none). The
    // program thread reads it, so it changes only under the DSP's lock.
    void setMessageEvent(std::shared_ptr<platform::devices::Event> event);

    // The logo planes the host uploaded, by local channel, logo index and
    // plane number (empty: none).
    std::vector<std::uint8_t> logoPlane(int channel, int index, int plane);
    // The image stream START_IMAGE_STREAM asked for (slot area, slot count,
    // rate word, channel; cleared by STOP_IMAGE_STREAM) and the pictures put
    // so far. putImage leaves a picture in the next slot, marks the slot's
    // words and posts IMAGE_STREAM_READY with the slot value; false while
    // the stream is off or the slot lies outside the preview memory.
    struct ImageStream {
        bool active = false;
        int channel = 0;
        std::uint32_t bus = 0, slots = 0, rate = 0, count = 0;
    };
    ImageStream imageStream();
    bool putImage(const std::vector<std::uint8_t>& picture);

    // Where a grab leaves its picture in stream memory.
    static constexpr std::size_t kGrabArea = 0x320000;

    std::vector<std::uint8_t> streamMemory;
    int index;

    // What the stream rings hold: the write position of a local channel's
    // ring, the packs written so far and its ring's size.
    // The preview window SET_PREVIEW_WINDOW gave a local channel (active
    // false after STOP_PREVIEW), the pictures put and skipped so far, and the
    // audio blocks sent.
    struct PreviewWindow {
        bool active = false;
        std::uint32_t bus = 0, pitchWord = 0, width = 0, height = 0;
        std::uint32_t count = 0, skipped = 0;
        std::uint64_t due = 0;
    };
    PreviewWindow previewWindow(int channel);
    std::uint64_t audioBlocks();
    // The video decoder's settings of an input (SET_VIDEO_PARA; each 0..255,
    // 128 leaves the picture as the camera gives it): brightness adds
    // (b - 128) to the luma, contrast scales the luma above black (16) by
    // c / 128, saturation scales the chroma by s / 128, hue turns it by
    // (h - 128) x 180 / 128 degrees (from U towards V); the results are held
    // to BT.601 levels (luma 16..235, chroma 16..240). Until the first
    // SET_VIDEO_PARA the camera's samples go through as they are.
    struct VideoPara {
        bool set = false;
        std::uint32_t brightness = 128, contrast = 128, saturation = 128, hue = 128;
        friend bool operator==(const VideoPara&, const VideoPara&) = default;
    };
    // The picture the DSP leaves for a window (as it lies in a bank), from
    // one camera frame (720 x 576 planar 4:2:2) seen `shift` columns to the
    // right (wrapping), through the decoder's settings.
    static std::vector<std::uint8_t> previewPicture(const std::vector<std::uint8_t>& source, bool d1Dsp,
                                                    std::uint32_t pitchWord, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t shift,
                                                    const VideoPara& para);
    static std::vector<std::uint8_t> previewPicture(const std::vector<std::uint8_t>& source, bool d1Dsp,
                                                    std::uint32_t pitchWord, std::uint32_t width,
                                                    std::uint32_t height);

    std::uint32_t streamWritePosition(int channel);
    std::uint64_t packsWritten(int channel);
    std::uint32_t ringSize();

private:
    friend class Board;
    void start();
    void stop();
    void run(std::stop_token stop);
    // Answers the host's ready word with the running word unless the knobs
    // hold the program back; whether it did.
    bool answerHostReady();
    void serveOutQueue();
    void command(const std::uint32_t w[5]);
    void flushHostQueues();
    void encoderCommand(const std::uint32_t w[5]);
    void imageStreamCommand(const std::uint32_t w[5]);
    std::mutex imageMutex_;
    ImageStream image_;
    void logoPiece();
    void answerLogo();
    void answerGrabs();
    void statusTick();
    BoardInfo boardInfo();
    bool imageInMemory();
    // The encoders (sim_stream.cpp).
    void streamCommand(std::uint32_t code, std::uint32_t channel, bool sub);
    void feedStreams(std::uint32_t now);
    // Preview pictures and audio preview (sim_preview.cpp).
    bool previewCommand(const std::uint32_t w[5]);
    void feedPreview(std::uint32_t now);
    std::array<PreviewWindow, 8> previews_;
    // A channel's last picture and what it was drawn from. Drawing one takes
    // long under a sanitizer, and the program's pass holds its lock, which
    // every memory access of the host waits for (at most 300 ms on the host's
    // side): a real board's memory answers while its program works.
    // With the camera frame, its shift and the settings it was drawn with: a
    // picture is drawn again only when one of them or the window changed.
    struct PictureCache {
        std::vector<std::uint8_t> pattern, source, picture;
        bool d1 = false;
        std::uint32_t pitchWord = 0, width = 0, height = 0;
        std::uint32_t shift = 0;
        VideoPara para;
        bool holds(const std::uint8_t* from, std::size_t size, bool d1Dsp, const PreviewWindow& window) const {
            return !picture.empty() && d1 == d1Dsp && pitchWord == window.pitchWord && width == window.width &&
                   height == window.height && source.size() == size &&
                   std::memcmp(source.data(), from, size) == 0;
        }
    };
    // What a channel's camera shows now: the frame (the source's bytes, its
    // number in time and its shift) and the settings of its input.
    struct Camera {
        const std::uint8_t* frame = nullptr;
        std::uint64_t number = 0;
        std::uint32_t shift = 0;
        VideoPara para;
    };
    Camera cameraOf(int channel, std::uint32_t now, const Knobs& kn, bool own);
    std::uint32_t frameRate(int channel, const Knobs& kn) const;
    std::array<PictureCache, 8> pictures_;
    // Draws, without the program's lock, the pictures that the coming pass
    // puts and has not drawn yet.
    void drawPreviews();
    int audioChannel_ = -1;
    std::uint64_t audioDue_ = 0, audioBlocks_ = 0;
    std::size_t audioPos_ = 0;
    struct ChannelStream {
        bool capturing = false, subCapturing = false, iFrame = false, subIFrame = false;
        std::uint32_t write = 0;
        std::uint64_t mainDue = 0, subDue = 0;  // ms since start of the next frame
        std::uint32_t startTick = 0;
        std::size_t frame = 0, subFrame = 0, sound = 0;
        std::uint64_t packs = 0;
        std::uint32_t skipped = 0, subSkipped = 0;
    };
    std::array<ChannelStream, 8> streams_;

    Board& board_;
    std::recursive_mutex mutex_;
    std::map<std::uint32_t, std::array<std::uint8_t, 4096>> memory_;
    std::uint32_t hdcr_ = 0, page_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<bool> doorbell_{false};
    bool booted_ = false;  // the program answered the host's ready word; under mutex_
    std::jthread program_;
    std::uint32_t outCursor_ = 0, inCursor_ = 0, dbgCursor_ = 0;
    struct Item {
        std::uint32_t kind;
        std::array<std::uint8_t, 40> bytes;
    };
    std::deque<Item> toHost_, debug_;
    std::array<std::uint32_t, 3> timer_{};
    std::atomic<int> initCount_{0};
    std::atomic<bool> shutDown_{false};
    std::atomic<std::uint32_t> videoLostMode_{0}, d1Filter_{0};
    std::shared_ptr<platform::devices::Event> messageEvent_;
    struct LogoUpload {
        bool active = false;
        int channel = 0, index = 0, plane = 0;
        std::size_t size = 0;
        std::vector<std::uint8_t> data;
    } upload_;
    int logoAnswersGiven_ = 0;
    std::map<std::uint32_t, std::vector<std::uint8_t>> logoPlanes_;
    struct Grab {
        std::uint32_t due;
        std::uint32_t channel;
    };
    std::vector<Grab> grabs_;
};

class Board final : public platform::devices::Provider,
                    public std::enable_shared_from_this<Board> {
public:
    explicit Board(Knobs knobs);
    ~Board() override;

    std::vector<std::string> interfaces(std::string_view classGuid) override;
    std::unique_ptr<platform::devices::Device> open(std::string_view path) override;

    Dsp& dsp(int i) { return *dsps_.at(i); }
    int dspCount() const { return static_cast<int>(dsps_.size()); }
    Knobs& knobs() { return knobs_; }
    std::vector<std::uint8_t>& previewMemory() { return preview_; }

    // Bus address of host memory the driver knows (stream and preview memory,
    // locked buffers); 0 when unknown. And back.
    std::uint32_t busAddress(const void* host, std::size_t size);
    std::uint8_t* hostAddress(std::uint32_t bus);
    // The video decoder settings of a DSP's input (set by SET_VIDEO_PARA)
    // and those that apply to a DSP's channel: on the second DSP of a D1
    // pair its first DSP digitises the video, on its channels + 2.
    void setVideoPara(int dsp, int channel, const Dsp::VideoPara& para);
    Dsp::VideoPara inputVideoPara(int dsp, int channel);

    // A DSP's bus-master write of `n` bytes into host memory. The board's DMA
    // is no thread of the host's program, and the host may write the same
    // memory meanwhile (the library blackens the whole preview memory while
    // pictures arrive): on a board the later write wins and nothing more
    // happens, and no lock of the host's could hold the bus master off. So
    // ThreadSanitizer is told not to take the copy for an access of the
    // program's; the words that hand a picture over stay the ordering the
    // host reads by.
    static void dmaToHost(std::uint8_t* to, const std::uint8_t* from, std::size_t n);

    void log(std::string line);
    std::vector<std::string> logLines();
    void clearLog();
    // Lines that contain `text`.
    std::vector<std::string> grep(const std::string& text);

    std::recursive_mutex knobMutex;

private:
    Knobs knobs_;
    std::vector<std::unique_ptr<Dsp>> dsps_;
    std::vector<std::uint8_t> preview_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
    std::mutex paraMutex_;
    std::map<int, Dsp::VideoPara> para_;  // by dsp << 8 | channel
    std::mutex busMutex_;
    struct Mapping {
        std::uint8_t* host;
        std::size_t size;
        std::uint32_t bus;
    };
    std::vector<Mapping> mappings_;
    std::uint32_t nextBus_ = 0x40000000;
};

}  // namespace sim::capture
