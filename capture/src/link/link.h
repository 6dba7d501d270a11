// The capture library's link to the board: one device per DSP found and
// opened, DSP memory and registers reached through the driver, program
// images loaded into stopped DSPs, and messages, named events and debug
// texts exchanged through the three queues in DSP memory.
#pragma once

#include "platform/devices.h"
#include "platform/ipc.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <thread>

namespace r44 {

enum LinkError : int {
    LINK_OK = 0,
    LINK_ERR_IOCTL = 2,
    LINK_ERR_OPEN = 4,
    LINK_ERR_HANDLE = 5,
    LINK_ERR_ALREADY_OPEN = 6,
    LINK_ERR_READ = 7,
    LINK_ERR_WRITE = 8,
    LINK_ERR_NO_MEMORY = 9,
    LINK_ERR_LOAD = 10,
    LINK_ERR_START = 11,
    LINK_ERR_NOT_INIT = 12,
    LINK_ERR_NOT_STARTED = 13,
    LINK_ERR_QUEUE = 14,
    LINK_ERR_EVENT = 15,
    LINK_ERR_NO_DEBUG = 16,
};

inline constexpr const char* kR44InterfaceClass = "{E649A1C2-1917-48CE-9A76-7249B56C8B57}";
inline constexpr int kMaxDsps = 16;
inline constexpr int kEventSlots = 20;

// DSP addresses and register offsets the link uses.
inline constexpr std::uint32_t kOutQueueFirst = 0x200;
inline constexpr std::uint32_t kInQueueFirst = 0x1200;
inline constexpr std::uint32_t kDbgQueueFirst = 0x3600;
inline constexpr std::uint32_t kInQueuePosition = 0x3E00;
inline constexpr std::uint32_t kDoorbellTimer = 0x01980000;
inline constexpr std::uint32_t kRegHsr = 0x41FFF0;
inline constexpr std::uint32_t kRegHdcr = 0x41FFF4;
inline constexpr std::uint32_t kRegPage = 0x41FFF8;

// How long DspWaitEvent waits for a signal before it gives up.
inline constexpr std::uint32_t kEventWaitLimitMs = 1000;

using DspMsgCallback = void (*)(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, void* user);

struct R44DrvDevice {
    std::unique_ptr<platform::devices::Device> handle;  // null: slot free
    int dspIndex = 0;
    std::shared_ptr<platform::devices::Event> messageEvent;
    std::shared_ptr<platform::devices::Event> driverEvent;
    std::jthread receiveThread;
    std::array<std::shared_ptr<platform::devices::Event>, 3> overlapped;
    std::unique_ptr<platform::ipc::NamedMutex> mutex;
    std::atomic<DspMsgCallback> callback{nullptr};
    std::atomic<void*> user{nullptr};
    std::atomic<int> stop{0};
    std::atomic<int> started{0};
    // Requested (and replaced by a fresh one) on every reset and stop, so
    // that a waiting DspWaitEvent ends at once.
    std::stop_source wake;
};

// Device table and link.
int R44Drv_Open();
int R44Drv_Close();
int R44Drv_GetDspCount(int* count);
int R44Drv_GetDevice(int dsp, R44DrvDevice** device);
int R44Drv_ReleaseDevice(R44DrvDevice** device);
int R44Drv_InitDevice(R44DrvDevice* device);
int R44Drv_FreeDevice(R44DrvDevice* device);
int R44Drv_SetMessageEvent(R44DrvDevice* device);
int R44Drv_ClearMessageEvent(R44DrvDevice* device);
int R44Drv_GetBoardType(R44DrvDevice* device, std::uint32_t* type);
int R44Drv_GetStreamMemory(R44DrvDevice* device, void** host, std::uint32_t* size);
int R44Drv_GetPreviewMemory(R44DrvDevice* device, void** host, std::uint32_t* size);
int R44Drv_TranslateAddress(R44DrvDevice* device, void* host, std::uint32_t size, std::uint32_t* bus);

// DSP memory and registers.
int R44Drv_ReadMem(R44DrvDevice* device, std::uint32_t words, std::uint32_t address, std::uint32_t* buffer);
int R44Drv_WriteMem(R44DrvDevice* device, std::uint32_t words, std::uint32_t address, const std::uint32_t* data);
int R44Drv_ReadBytes(R44DrvDevice* device, std::uint32_t bytes, std::uint32_t address, void* buffer);
int R44Drv_WriteBytes(R44DrvDevice* device, std::uint32_t bytes, std::uint32_t address, const void* data);
int R44Drv_ReadReg(R44DrvDevice* device, std::uint32_t words, std::uint32_t offset, std::uint32_t* buffer);
int R44Drv_WriteReg(R44DrvDevice* device, std::uint32_t words, std::uint32_t offset, const std::uint32_t* data);
int R44Drv_SetDSPP(R44DrvDevice* device, std::uint32_t address);
int R44Drv_ResetDsp(R44DrvDevice* device);
int LoadProgram(R44DrvDevice* device, std::span<const unsigned char> image);

// Message link.
int DspMsgInit(R44DrvDevice* device);
int DspMsgDeInit(R44DrvDevice* device);
int DspRegisterMsgCallback(R44DrvDevice* device, DspMsgCallback callback, void* user);
int DspSendMsg(R44DrvDevice* device, const std::uint32_t message[5]);
// While one lives, DspSendMsg on this thread waits up to `ms` (1 ms steps)
// for the DSP to take its previous packet instead of failing at once: a
// reset replay sends a whole channel's settings in a burst and loses none.
// The packets that still found no room are counted, so that a loss is said.
class PatientSends {
public:
    explicit PatientSends(std::uint32_t ms);
    ~PatientSends();
    PatientSends(const PatientSends&) = delete;
    PatientSends& operator=(const PatientSends&) = delete;
    // The packets DspSendMsg on this thread failed to send since the start.
    std::uint32_t lost() const;

private:
    std::uint32_t previous_;
    std::uint32_t lostBefore_;
};
int DspReadMessage(R44DrvDevice* device, std::uint32_t message[3]);
int DspOpenEvent(R44DrvDevice* device, const char* name, int* slot);
int DspWaitEvent(R44DrvDevice* device, int slot);
int DspSignalEvent(R44DrvDevice* device, int slot);
int DspReadEvent(R44DrvDevice* device);
int DspReadDebugMessage(R44DrvDevice* device, char text[40]);

// Console of the DSPs' debug texts, on the "Console" switch.
void ConsoleOpen();
void ConsoleClose();
bool ConsoleRunning();

}  // namespace r44
