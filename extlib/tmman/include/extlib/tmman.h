// Stand-ins for the TriMedia Manager user library R26tmman32D and the CRT
// server R26crtD that the display board library is bound to.
//
// Each manager call becomes the display board driver's request of the same
// name, sent through the control device "\DosDevices\VED1500O" that the
// library opens once per process. The driver runs in the simulated kernel:
// when the process runs no simulated machine of its own, the first open boots
// one from the station description that DVR_DISPLAY_STATION names (no such
// variable: no device, and tmmanInitNew answers 0).
//
// Results: 0 is success for every manager call unless said otherwise; the
// driver's status otherwise (7 no device, 1 bad handle, ...).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The 84-byte DSP record of tmmanDSPGetInfo: words 0..2 the SDRAM (mapped
// address, physical address, length), 3..5 the MMIO block (the same), then
// class/revision, subsystem, DSP number, device/vendor, bridge device/vendor,
// bridge class/revision, bridge subsystem, and unused words.
typedef struct tmmanDSPInfo {
    uint32_t words[21];
} tmmanDSPInfo;

int tmmanInitNew(void);  // nonzero: the manager is ready
uint32_t tmmanDSPGetNum(void);
int tmmanDSPOpen(uint32_t index, uint32_t* handle);
int tmmanDSPClose(uint32_t handle);
int tmmanDSPGetInfo(uint32_t handle, tmmanDSPInfo* info);
int tmmanDSPGetEndianess(uint32_t handle, uint32_t* endianness);  // 2 swapped, 1 not
// Writes the image into the DSP's SDRAM through the process's SDRAM view and
// sends the load request; address 0xFFFFFFFF loads at the SDRAM's start.
int tmmanDSPLoadM(uint32_t handle, uint32_t address, const void* image, uint32_t length);
int tmmanDSPStart(uint32_t handle);
int tmmanDSPStop(uint32_t handle);
int tmmanDSPReset(uint32_t handle);
// The frame-memory windows mapped into the process: host address, 0 on failure.
int tmmanDSPGetVdAddr(uint32_t handle, uint32_t* host);
int tmmanDSPGetPAddr(uint32_t handle, uint32_t* host);
int tmmanDSPGetVpAddr(uint32_t handle, uint32_t* host);
// Host address of a mapped window -> the address under which the DSP sees
// it; nonzero when the range does not lie wholly inside one window.
int tmmanTranslateAdapterAddress(uint32_t host, uint32_t length, uint32_t* dsp);
// A physical address inside a range of the DSP record {mapped, physical,
// length} -> its mapped address (0 outside the range).
uint32_t tmmanPhysicalToMapped(const uint32_t range[3], uint32_t physical);

// Synchronisation kind 2: `syncHandle` is a user-mode event of the process.
int tmmanEventCreate(uint32_t dsp, const char* name, uint32_t syncHandle, uint32_t syncKind, uint32_t* handle);
int tmmanEventDestroy(uint32_t handle);
int tmmanEventSignal(uint32_t handle);
int tmmanMessageCreate(uint32_t dsp, const char* name, uint32_t syncHandle, uint32_t syncKind, uint32_t* handle);
int tmmanMessageDestroy(uint32_t handle);
int tmmanMessageSend(uint32_t handle, const void* message24);
int tmmanMessageReceive(uint32_t handle, void* message24);  // 97: none waiting
int tmmanSharedMemoryCreate(uint32_t dsp, const char* name, uint32_t length, uint32_t* mapped, uint32_t* handle);
int tmmanSharedMemoryDestroy(uint32_t handle);

// The CRT server: one server per DSP, kept with the event it was given
// (word 6 of the parameters), which it sets when the server ends.
int cruntimeInit(void);
// 1 on success.
int cruntimeCreate(uint32_t index, uint32_t argc, const char* const* argv, const uint32_t params[8], uint32_t* session);
int cruntimeDestroy(uint32_t session, uint32_t* exitCode);
int cruntimeExit(void);

#ifdef __cplusplus
}
#endif
