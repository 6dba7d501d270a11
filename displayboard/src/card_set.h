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

    int started_ = 0;
    int index_;
    const std::uint8_t* image_ = nullptr;
    std::uint32_t length_ = 0;
    std::uint32_t host_[3] = {}, dspAddr_[3] = {};
    int open_[2] = {};
    int nextSlot_[2] = {};
    ShmRecord* shm_[4] = {};
    std::uint32_t slots_[kSlots] = {};
    std::uint8_t* scratch_ = nullptr;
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

private:
    void StopStartThreads();

    std::atomic<int> initialised_{0};
    int dspCount_ = 0;
    std::uint32_t startEvent_[kMaxDsps] = {};
    CDspUnit* units_[kMaxDsps] = {};
    std::atomic<int> result_[kMaxDsps] = {};
    std::uint32_t mmio_[kMaxDsps] = {};
    std::vector<std::uint8_t> image_;
    std::uint32_t imageLength_ = 0;
    CDspLoader* loader_ = nullptr;
    std::jthread startThreads_[kMaxDsps];
};

// The process's card set (null when none).
CCardSet* CardSet();
// Runs StartDsp on the process's card set; 0 when there is none.
int DspStartThread(int index);

// Process-wide beside the card set.
extern std::atomic<int> g_pendingPictures[64];
extern std::uint32_t g_boardIds[kMaxDsps];

int ZR26InitCards();
int ZR26ReleaseCards();

}  // namespace boardlink
