// The display board driver's interface to its clients: the control device's
// names, the request codes and the size of each request's buffer, as both the
// driver and its user-side manager library build and read them. Every buffer
// is a run of 32-bit words, word 0 the tmman status of the answer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnholt {

inline constexpr char kControlDeviceName[] = "\\Device\\VED1500O";
inline constexpr char kControlLinkName[] = "\\DosDevices\\VED1500O";

inline constexpr std::uint32_t kIoctlNegotiateVersion = 0x222004;
inline constexpr std::uint32_t kIoctlDSPGetNum = 0x222040;
inline constexpr std::uint32_t kIoctlDSPOpen = 0x222044;
inline constexpr std::uint32_t kIoctlDSPClose = 0x222048;
inline constexpr std::uint32_t kIoctlDSPLoad = 0x22204C;
inline constexpr std::uint32_t kIoctlDSPStart = 0x222050;
inline constexpr std::uint32_t kIoctlDSPStop = 0x222054;
inline constexpr std::uint32_t kIoctlDSPReset = 0x222058;
inline constexpr std::uint32_t kIoctlDSPInfo = 0x22205C;
inline constexpr std::uint32_t kIoctlDSPStatus = 0x222060;
inline constexpr std::uint32_t kIoctlDSPGetInternalInfo = 0x222064;
inline constexpr std::uint32_t kIoctlDSPSetInternalInfo = 0x222068;
inline constexpr std::uint32_t kIoctlDSPGetEndianess = 0x22206C;
inline constexpr std::uint32_t kIoctlXIOInfo = 0x222070;
inline constexpr std::uint32_t kIoctlGetRegistryPath = 0x222074;
inline constexpr std::uint32_t kIoctlDSPGetAdapterInfo = 0x222078;
inline constexpr std::uint32_t kIoctlReadSDRAM = 0x22207D;
inline constexpr std::uint32_t kIoctlWriteSDRAM = 0x222082;
inline constexpr std::uint32_t kIoctlMessageCreate = 0x2220C0;
inline constexpr std::uint32_t kIoctlMessageDestroy = 0x2220C4;
inline constexpr std::uint32_t kIoctlMessageSend = 0x2220C8;
inline constexpr std::uint32_t kIoctlMessageReceive = 0x2220CC;
inline constexpr std::uint32_t kIoctlSharedMemoryCreate = 0x222100;
inline constexpr std::uint32_t kIoctlSharedMemoryDestroy = 0x222104;
inline constexpr std::uint32_t kIoctlSharedMemoryGetAddress = 0x222110;
inline constexpr std::uint32_t kIoctlSGBufferCreate = 0x222140;
inline constexpr std::uint32_t kIoctlSGBufferDestroy = 0x222144;
inline constexpr std::uint32_t kIoctlDebugTargetBuffer1 = 0x222240;
inline constexpr std::uint32_t kIoctlDebugHostBuffer = 0x222244;
inline constexpr std::uint32_t kIoctlDebugTargetBuffer2 = 0x222248;
inline constexpr std::uint32_t kIoctlDebugPrintf = 0x22224C;
inline constexpr std::uint32_t kIoctlEventCreate = 0x222280;
inline constexpr std::uint32_t kIoctlEventDestroy = 0x222284;
inline constexpr std::uint32_t kIoctlEventSignal = 0x222288;
inline constexpr std::uint32_t kIoctlSetPhysicalBuffer = 0x2222C2;
inline constexpr std::uint32_t kIoctlGetPhysicalBuffer = 0x2222C4;
inline constexpr std::uint32_t kIoctlMapSDRAM = 0x2222C8;
inline constexpr std::uint32_t kIoctlUnmapSDRAM = 0x2222CC;
inline constexpr std::uint32_t kIoctlVideoPrevMemory = 0x222314;
inline constexpr std::uint32_t kIoctlVdMemory = 0x222318;
inline constexpr std::uint32_t kIoctlPMemory = 0x22231C;
inline constexpr std::uint32_t kIoctlSharedMemoryOpen = 0x222390;
inline constexpr std::uint32_t kIoctlDSPLoad2 = 0x222394;
inline constexpr std::size_t kRequestCodeCount = 43;


// The manager library's version, which the driver checks at negotiation.
inline constexpr std::uint32_t kHostMajorVersion = 6;
inline constexpr std::uint32_t kHostMinorVersion = 2;
// Lengths of the frame-memory windows a client maps (preview, Vd, P).
inline constexpr std::uint32_t kVpBytes = 0x400000;
inline constexpr std::uint32_t kVdBytes = 0x400000;
inline constexpr std::uint32_t kPBytes = 0xE0000;

// The buffer of each request: the bytes the driver reads, the bytes it
// copies back (for direct data buffers, their length), and whether the buffer
// must be exactly that long.
struct RequestShape {
    std::uint32_t code;
    std::uint32_t input;
    std::uint32_t reply;
    bool exact;
};

}  // namespace varnholt
