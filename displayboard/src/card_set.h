// The card set of the process, its DSP units and the program loader.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tmman_message.h"

namespace boardlink {

inline constexpr int kMaxDsps = 32;
inline constexpr std::uint32_t kImageCap = 0x400000;
inline constexpr std::uint32_t kWindowBytes = 0x400000;   // Vd and Vp
inline constexpr std::uint32_t kPBytes = 0xC6000;         // the library's part of the P window
inline constexpr std::uint32_t kShmBytes = 0xD000;
inline constexpr std::uint32_t kSlotStride = 0x97E10;
inline constexpr int kSlots = 6;
inline constexpr std::uint32_t kInitWaitMs = 60000;
inline constexpr int kMaxChannels = 2 * kMaxDsps;
inline constexpr int kMaxGroups = kMaxChannels / 4;
inline constexpr std::uint32_t kSlotHeaderBytes = 8;
inline constexpr std::uint32_t kSlotPictureBytes = kSlotStride - kSlotHeaderBytes;  // 622,088
inline constexpr std::uint32_t kDoorbellRegister = 0x100820;
inline constexpr std::uint32_t kDoorbellBits[2] = {0x20000000, 0x00020000};
inline constexpr int kOpenReplyTries = 30;
inline constexpr int kInputYuyv = 2;
inline constexpr int kInputUyvy = 3;

// The Format word of a slot's header for a picture of that size.
std::uint16_t FrameFormat(int width, int height);
// Whether a picture of that size and input type may be placed: positive
// sizes (packed: width a multiple of 8, height even) of at most 65,535
// (the header's 16-bit fields) whose planar form, width x height x 3 / 2,
// fits a slot.
bool FrameSizeFits(int width, int height, int type);

// Serialises program loads; owns the CRT server's init and exit.
class CDspLoader {
public:
    CDspLoader();
    virtual ~CDspLoader();
    // The session, or null (its own CRT server, if made, is ended).
    CrtSession* LoadAndStart(const std::uint8_t* image, std::uint32_t length, DspRecord* dsp, std::uint32_t index);

private:
    std::mutex mutex_;
};

class CDspUnit {
public:
    CDspUnit(int index, CDspLoader* loader, const std::uint8_t* image, std::uint32_t length);
    virtual ~CDspUnit();
    CDspUnit(const CDspUnit&) = delete;
    CDspUnit& operator=(const CDspUnit&) = delete;

    void SetImage(const std::uint8_t* image, std::uint32_t length);
    // The handshake: 1 when started, else 0 with the step's code logged.
    int Start();
    // Undoes whatever Start made, whether it completed or not.
    void Shutdown();

    // The output channels (sub-channel 0 or 1): 1 or 0.
    int OpenChannel(int sub);
    // 1 when the close command was sent, 0 when it could not be; the host
    // side is closed either way.
    int CloseChannel(int sub);
    int InputFrame(int sub, const std::uint8_t* picture, int width, int height, int type);
    // 1 when sent (a DSP with an open channel keeps its standard and
    // answers 1 too), 0 when the command could not be sent.
    int SetVideoStandard(int standard);
    int SetDeInterlaceMode(int sub, int mode);
    // Whether either FramePending word is set.
    bool IsFramePending() const;
    void SetFramePending(int sub);
    int GetBoardInfo(std::uint32_t* boardCode, std::uint32_t* boardId) const;
    int GetPCIType() const;
    bool isOpen(int sub) const { return open_[sub] != 0; }
    int nextSlot(int sub) const { return nextSlot_[sub]; }

    int started() const { return started_; }
    int index() const { return index_; }
    std::uint32_t boardCode() const { return boardCode_; }
    std::uint32_t boardId() const { return boardId_; }
    std::uint32_t frameSlot(int k) const { return slots_[k]; }
    // Host and DSP-side addresses of the windows: Vd, P, Vp.
    std::uint32_t windowHost(int w) const { return host_[w]; }
    std::uint32_t windowDsp(int w) const { return dspAddr_[w]; }
    std::uint32_t sharedMemory(int n) const { return tmmanShmAddress(shm_[n]); }

private:
    int StartSteps();
    bool StepWait();
    void ClearSlotHeads(int sub);

    int started_ = 0;
    int index_;
    const std::uint8_t* image_ = nullptr;
    std::uint32_t length_ = 0;
    std::uint32_t host_[3] = {}, dspAddr_[3] = {};
    int open_[2] = {};
    int nextSlot_[2] = {};
    ShmRecord* shm_[4] = {};
    std::uint32_t slots_[kSlots] = {};
    std::uint32_t boardCode_ = 0, reply2_ = 0, boardId_ = 0;
    CDspLoader* loader_;
    DspRecord* dsp_ = nullptr;
    CrtSession* crt_ = nullptr;
    EventRecord* evMessage_ = nullptr;
    EventRecord* evPicture_ = nullptr;
    EventRecord* evDecoder_ = nullptr;
    MsgChnRecord* chMessage_ = nullptr;
    MsgChnRecord* chCommunication_ = nullptr;
    MsgChnRecord* chMonitor_ = nullptr;
};

class CCardSet {
public:
    CCardSet() = default;
    virtual ~CCardSet();
    CCardSet(const CCardSet&) = delete;
    CCardSet& operator=(const CCardSet&) = delete;

    // ZR26_InitCards's work on this card set; 1 or 0.
    int Init();
    void StartDsp(int index);
    void StopDsp(int index);
    void ResetDsp(int index, int clearSdram, int sleep);
    // Stops the start threads and every unit (also those a failed start left
    // running), closes the start events, frees the loader and the image.
    void Release();

    // How long ZR26_InitCards waits for the start threads (tests shorten it).
    static inline std::uint32_t initWaitMs = kInitWaitMs;

    int initialised() const { return initialised_.load(); }
    int dspCount() const { return dspCount_; }
    CDspUnit* unit(int i) const { return units_[i]; }
    std::uint32_t mmio(int i) const { return mmio_[i]; }
    CDspLoader* loader() const { return loader_; }
    void setLoader(CDspLoader* loader) { loader_ = loader; }  // tests: a card set without its Init
    const std::uint8_t* image() const { return image_.data(); }
    std::uint32_t imageLength() const { return imageLength_; }
    // Reads the program file into the image buffer (capped, words swapped).
    bool LoadImage(const std::string& path);

    // The output channels: unit channel / 2, sub-channel channel % 2. A
    // channel outside 0 .. 2 x DSP count - 1 gets 0 and touches nothing.
    int OpenChannel(int channel);
    int CloseChannel(int channel);
    int InputData(int channel, const std::uint8_t* picture, int width, int height, int type);
    int SetVideoStandard(int standard);
    int SetDeInterlaceMode(int channel, int mode);
    int GetBoardInfo(int index, std::uint32_t* boardCode, std::uint32_t* boardId);
    int GetPCIType(int channel);
    int GetChannels() const { return 2 * dspCount_; }
    // One pass after another while initialised and not stopped: rings each
    // pending picture of the group's four channels, one doorbell of the
    // group outstanding at a time.
    void DoorbellLoop(int group, std::stop_token stop);
    // Whether the group has a doorbell thread (ended or running).
    bool hasDoorbellThread(int group);
    // Doorbell threads now waiting for a pending picture of their group to
    // be taken.
    int waitingDoorbells() const { return waitingDoorbells_.load(); }

private:
    void StopStartThreads();
    void StopDoorbellThreads();
    CDspUnit* channelUnit(int channel) const;
    // Waits until neither DSP of the group has a FramePending word set;
    // false when stopped first.
    bool WaitGroupIdle(int group, std::stop_token stop);
    void Ring(int group, int channel, std::stop_token stop);

    std::atomic<int> initialised_{0};
    std::atomic<int> waitingDoorbells_{0};
    int dspCount_ = 0;
    std::uint32_t startEvent_[kMaxDsps] = {};
    CDspUnit* units_[kMaxDsps] = {};
    std::atomic<int> result_[kMaxDsps] = {};
    std::uint32_t mmio_[kMaxDsps] = {};
    std::vector<std::uint8_t> image_;
    std::uint32_t imageLength_ = 0;
    CDspLoader* loader_ = nullptr;
    std::jthread startThreads_[kMaxDsps];
    // Doorbell threads, one per group of four channels; ended_ is set when
    // a thread's loop returned.
    std::mutex doorbellLock_;
    std::jthread doorbells_[kMaxGroups];
    std::atomic<bool> doorbellEnded_[kMaxGroups] = {};
};

// The process's card set (null when none).
CCardSet* CardSet();
// Runs StartDsp on the process's card set; 0 when there is none.
int DspStartThread(int index);
// Runs DoorbellLoop on the process's card set.
int DoorbellThread(int group, std::stop_token stop);

// Process-wide beside the card set.
extern std::atomic<int> g_pendingPictures[kMaxChannels];
extern std::uint32_t g_boardIds[kMaxDsps];

int ZR26InitCards();
int ZR26ReleaseCards();
int ZR26OpenChannel(int channel);
int ZR26CloseChannel(int channel);
int ZR26InputData(int channel, const void* picture, int width, int height, int type);
int ZR26SetVideoStandard(int standard);
int ZR26SetDeInterlaceMode(int channel, int mode);
int ZR26GetBoardInfo(int index, std::uint32_t* boardCode, std::uint32_t* boardId);
int ZR26GetChannels();
int ZR26GetDSPs();
int ZR26GetPCIType(int channel);

}  // namespace boardlink
