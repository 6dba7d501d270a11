// The control codes of the control device: one handler per code and the
// table that names, for each code, its buffer's shape, what it asks of the
// caller's client record and its handler. The codes and shapes that the
// driver and its clients share are in the public header varnholt/requests.h.
//
// A request passes three checks before its handler runs: a known code, a
// buffer of its shape, and (for ClientRule::required) a client record.
#include "requests.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <shared_mutex>

#include "channel.h"
#include "clients.h"
#include "sgbuffer.h"
#include "vintr.h"

namespace varnholt {

namespace {

// Source of DSP handles: each handle is counter × kDspSlotCount + slot, so handle % kDspSlotCount
// recovers the slot in onDSPClose.
std::atomic<std::uint32_t> nextDspHandle{0x2A5};

// One request's working state. reply starts as the shape's reply size; handlers set it to 0 when
// they fail the request whole.
struct Request {
    k::Irp* irp;
    TMManGlobal* g;
    TMManClient* client;
    std::uint32_t code;
    std::uint32_t* w;            // the system buffer as words
    std::uint32_t bufferLength;  // bytes of the system buffer
    std::uint32_t reply;         // bytes copied back
    k::Status irpStatus = k::kSuccess;
    // Without a process this gives 0, which keeps the trace lines printable.
    std::uint32_t processId() const { return irp->process ? irp->process->id() : 0u; }
    k::Process* process() const { return irp->process; }
};

// Runs `fn` over the pages of a locked buffer, a physically contiguous run
// at a time, through a kernel mapping of its own; false when a run cannot
// be mapped.
template <typename Fn>
bool forEachRun(k::Mdl* mdl, Fn fn) {
    // The byte offset applies to the first page only. Example with 4 KiB pages, offset 0x100,
    // 0x2000 bytes over three physically consecutive pages: one run of min(0x3000 − 0x100, 0x2000)
    // = 0x2000 bytes. fn receives each run's offset within the buffer.
    std::size_t done = 0;
    std::size_t page = 0;
    std::uint32_t offset = mdl->byteOffset();
    while (done < mdl->byteCount) {
        std::size_t pages = 1;
        while (page + pages < mdl->pages.size() && mdl->pages[page + pages] == mdl->pages[page] + pages * k::kPageSize)
            ++pages;
        const std::size_t length = std::min(pages * k::kPageSize - offset, mdl->byteCount - done);
        auto* v = static_cast<std::uint8_t*>(k::mapIoSpace(mdl->pages[page] + offset, length, true));
        if (!v) return false;
        fn(v, done, length);
        k::unmapIoSpace(v, length);
        done += length;
        page += pages;
        offset = 0;
    }
    return true;
}

// The name in words 2..5: a text of at most 15 characters, or null.
const char* nameIn(const std::uint32_t* w) {
    // The name is accepted only if a NUL falls within its 16 bytes, so at most 15 characters are
    // read.
    const char* name = reinterpret_cast<const char*>(w + 2);
    return std::memchr(name, 0, 16) ? name : nullptr;
}

// Fills the shared-data words the DSP program reads at start, each through halSharedWrite, and
// traces each value. Words 2, 3, 13 and 14 are not written. The 64-bit system time is split into
// high and low halves.
void fillHostParameters(TMManDevice* d, const Settings& s) {
    HalObject* hal = d->hal;
    auto* words = reinterpret_cast<volatile std::uint32_t*>(d->sharedData);
    auto put = [&](int i, std::uint64_t v, const char* what) {
        halSharedWrite(hal, &words[i], static_cast<std::uint32_t>(v));
        VARNHOLT_TRACE(kTraceInfo, "tmman:tmmanDeviceControl:constIOCTLtmmanDSPStart:%s[%x]\n", what,
                       static_cast<unsigned>(v));
    };
    const std::uint64_t now = k::systemTime();
    put(0, kHostMajorVersion, "HostKernelMajorVersion");
    put(1, kHostMinorVersion, "HostKernelMinorVersion");
    put(4, d->channelSharedDsp, "ChannelShared");
    put(5, d->vintrSharedDsp, "VIntrShared");
    put(6, d->eventSharedDsp, "EventShared");
    put(7, d->debugSharedDsp, "DebugShared");
    put(8, d->memorySharedDsp, "MemoryShared");
    put(9, d->memoryBlockDsp, "MemoryBlock");
    put(10, d->nameSpaceSharedDsp, "NameSpaceShared");
    put(11, d->sgbufferSharedDsp, "SGBufferShared");
    put(12, d->halSharedDsp, "HalShared");
    put(15, s.targetTraceBufferSize, "TargetTraceBufferSize");
    put(16, s.targetTraceLevelBitmap, "TargetTraceLevelBitmap");
    put(17, s.targetTraceType, "TargetTraceType");
    put(18, now >> 32, "SystemTimeHigh");
    put(19, now & 0xFFFFFFFFu, "SystemTimeLow");
    put(20, s.mailboxCount, "MailboxCount");
    put(21, s.channelCount, "ChannelCount");
    put(22, s.vintrCount, "VIntrCount");
    put(23, s.messageCount, "MessageCount");
    put(24, s.eventCount, "EventCount");
    put(25, s.streamCount, "StreamCount");
    put(26, s.nameSpaceCount, "NameSpaceCount");
    put(27, s.memoryCount, "MemoryCount");
    put(28, s.memorySize, "MemorySize");
    put(29, s.sgbufferCount, "SGBufferCount");
    put(30, 0, "Reserved");
    put(31, s.pciInterruptNumber, "PCIInterruptNumber");
    put(32, s.mmioInterruptNumber, "MMIOInterruptNumber");
    put(33, hal->tmDeviceVendorId, "TMDeviceVendorID");
    put(34, hal->tmSubsystemId, "TMSubsystemID");
    put(35, hal->tmClassRevisionId, "TMClassRevisionID");
    put(36, hal->bridgeDeviceVendorId, "BridgeDeviceVendorID");
    put(37, hal->bridgeSubsystemId, "BridgeSubsystemID");
    put(38, hal->bridgeClassRevisionId, "BridgeClassRevisionID");
}

// Maps a window into the caller and records it with the client; words 0
// and 1 get the user and bus addresses, or zeros and STATUS_UNSUCCESSFUL.
void mapWindow(Request& r, std::uint8_t* kernel, std::uint64_t bus, std::uint32_t length, std::vector<View>* list) {
    // Both words are cleared first, so a failed mapping answers zeros. A null kernel address, such
    // as a missing reservation, fails the same way.
    r.w[0] = r.w[1] = 0;
    View v;
    if (kernel) v.user = sectionMapPhysicalAddress(kernel, length, &v.mdl);
    if (!v.user) {
        r.irpStatus = k::kUnsuccessful;
        return;
    }
    {
        std::lock_guard lock(r.client->lock);
        // The view is recorded under the client lock, so a mapping that succeeded is never left
        // untracked.
        list->push_back(v);
    }
    r.w[0] = low32(v.user);
    r.w[1] = static_cast<std::uint32_t>(bus);
}

// Holds the SDRAM's kernel mapping for the length of a request when it is
// mapped on request: another client's unmap must wait until the request no
// longer reads through it.
class SdramHold {
public:
    // With mapSdram set, the SDRAM mapping exists the whole time and nothing is held. Otherwise
    // the constructor waits on sdramMapLock and the destructor sets it again.
    explicit SdramHold(HalObject* hal) : hal_(hal->mapSdram ? nullptr : hal) {
        if (hal_) hal_->sdramMapLock.wait();
    }
    ~SdramHold() {
        if (hal_) hal_->sdramMapLock.set();
    }
    SdramHold(const SdramHold&) = delete;
    SdramHold& operator=(const SdramHold&) = delete;

private:
    HalObject* hal_;
};

// SDRAM read and write on the request's data buffer.
void sdramTransfer(Request& r, TMManDevice* d, bool read) {
    k::Mdl* mdl = r.irp->mdl;
    HalObject* hal = d->hal;
    SdramHold hold(hal);
    const std::uint64_t offset = r.w[1];
    const std::uint64_t length = mdl ? mdl->byteCount : 0;
    // The check avoids overflowing offset + length: with 0x800000 bytes of SDRAM, offset 0x7FFFF0
    // and length 0x20 are refused because 0x20 > 0x10.
    if (offset > hal->sdramLength || length > hal->sdramLength - offset) {
        r.irpStatus = k::kInvalidUserBuffer;
        r.reply = 0;
        return;
    }
    if (!hal->sdramKernel) {
        r.irpStatus = k::kUnsuccessful;
        r.reply = 0;
        return;
    }
    // Whole words, each through one register access.
    auto* sdram = reinterpret_cast<volatile std::uint32_t*>(hal->sdramKernel + offset);
    // Only whole words move: a 7-byte buffer transfers its first 4 bytes.
    const std::size_t words = length / 4;
    std::vector<std::uint8_t> staging(words * 4);
    if (read) {
        for (std::size_t i = 0; i < words; ++i) {
            const std::uint32_t v = sdram[i];
            std::memcpy(&staging[4 * i], &v, 4);
        }
    }
    // An empty transfer skips mapping. Inside the callback, runs are clamped to the staging size.
    const bool ok = words == 0 || forEachRun(mdl, [&](std::uint8_t* run, std::size_t at, std::size_t runLength) {
        if (at >= staging.size()) return;
        const std::size_t n = std::min(runLength, staging.size() - at);
        if (read) std::memcpy(run, &staging[at], n);
        else std::memcpy(&staging[at], run, n);
    });
    if (!ok) {
        r.irpStatus = k::kUnsuccessful;
        r.reply = 0;
        return;
    }
    // A write reaches SDRAM only after every run was copied into staging, so a mapping failure
    // leaves SDRAM unchanged.
    if (!read) {
        for (std::size_t i = 0; i < words; ++i) {
            std::uint32_t v;
            std::memcpy(&v, &staging[4 * i], 4);
            sdram[i] = v;
        }
    }
    r.reply = read ? static_cast<std::uint32_t>(length) : 0;
}

// Offsets are answered relative to the SDRAM's kernel mapping; a null piece answers 0. When not
// found, the status replaces the success onDebugTargetBuffer wrote.
void targetBuffer(Request& r, TMManDevice* d, bool first) {
    SdramHold hold(d->hal);
    TargetBuffer t;
    const bool found = first ? debugGetTargetBuffer1(d->hal, &t) : debugGetTargetBuffer2(d->hal, &t);
    if (!found) {
        r.w[0] = statusDebugBufferNotFound;
        return;
    }
    const std::uint8_t* base = d->hal->sdramKernel;
    auto offset = [&](const std::uint8_t* p) { return p ? static_cast<std::uint32_t>(p - base) : 0u; };
    r.w[2] = offset(t.older);
    r.w[3] = t.olderLength;
    r.w[4] = offset(t.newer);
    r.w[5] = t.newerLength;
}

// A single buffer serves the whole driver: a new one unlocks and frees the previous one under
// physicalLock. Only the first byte's physical address is recorded.
void setPhysicalBuffer(Request& r) {
    k::Mdl* data = r.irp->mdl;
    if (!data || !data->byteCount) {
        r.irpStatus = k::kInvalidUserBuffer;
        r.reply = 0;
        return;
    }
    // A lock of its own: the DSP may write there long after this request.
    k::Mdl* mdl = k::allocateMdl(reinterpret_cast<void*>(data->va), data->byteCount);
    if (!mdl || k::probeAndLockPages(mdl, k::AccessMode::User, true) != k::kSuccess) {
        if (mdl) k::freeMdl(mdl);
        r.irpStatus = k::kUnsuccessful;
        r.reply = 0;
        return;
    }
    {
        std::lock_guard lock(r.g->physicalLock);
        if (r.g->physicalMdl) {
            k::unlockPages(r.g->physicalMdl);
            k::freeMdl(r.g->physicalMdl);
        }
        r.g->physicalMdl = mdl;
        r.g->physicalOwner = r.client;
        r.g->physicalBuffer = mdl->pages[0] + mdl->byteOffset();
    }
    r.reply = static_cast<std::uint32_t>(data->byteCount);
}

void registryPath(Request& r, TMManDevice* d) {
    // With wdm110 set, everything through the third backslash is dropped: "\A\B\C\D" becomes
    // "C\D".
    std::string path = r.g->parametersPath + "\\Device" + std::to_string(d->dspNumber);
    if (r.g->wdm110) {
        std::size_t at = 0;
        for (int i = 0; i < 3 && at != std::string::npos; ++i) at = path.find('\\', at == 0 && i == 0 ? 0 : at + 1);
        if (at != std::string::npos) path = path.substr(at + 1);
    }
    auto* bytes = reinterpret_cast<char*>(r.w);
    const std::size_t n = std::min<std::size_t>(path.size(), 255);
    // The path goes twice, at bytes 8 and 264, each copy zero-padded to 256 bytes and cut to 255
    // characters, so it always ends in a NUL and fills the 520-byte reply.
    for (std::size_t half : {std::size_t(8), std::size_t(264)}) {
        std::memset(bytes + half, 0, 256);
        std::memcpy(bytes + half, path.data(), n);
    }
}

// ---------------------------------------------------------------------------
// One function per request code. Each reads its words from r.w and answers
// in them (word 0 the tmman status), or sets r.irpStatus and r.reply where the
// request fails as a whole.

// A request on a DSP handle (word 1 unless said): the device, or null with
// statusInvalidHandle answered.
TMManDevice* dspIn(Request& r, int word = 1) {
    TMManDevice* d = dspOf(r.client, r.w[word]);
    if (!d) r.w[0] = statusInvalidHandle;
    return d;
}

// The DSP (word 1) and the object name (words 2 to 5) of a request that
// names an object; the name is null, its status written, when the DSP is
// unknown (d null too) or the name is not ended within its 16 bytes.
const char* namedIn(Request& r, TMManDevice*& d) {
    d = dspIn(r);
    if (!d) return nullptr;
    const char* name = nameIn(r.w);
    if (!name) r.w[0] = statusNameSpaceNameInvalid;
    return name;
}

// Words 2 and 3 carry the caller's version in; words 2 to 4 answer the kernel's major, minor and
// build.
void onNegotiateVersion(Request& r) {
    std::uint32_t* w = r.w;
    std::uint32_t major, minor, build;
    w[0] = tmmanKernelModeNegotiateVersion(w[2], w[3], &major, &minor, &build);
    w[2] = major;
    w[3] = minor;
    w[4] = build;
}

void onDSPGetNum(Request& r) {
    r.w[0] = statusSuccess;
    r.w[1] = r.g->dspCount.load();
}

// Word 1 is a DSP number, not a handle. A device without a core answers statusNoDevice.
void onDSPOpen(Request& r) {
    std::uint32_t* w = r.w;
    const std::uint32_t n = w[1];
    TMManDevice* d = n < kDspSlotCount ? r.g->dsps[n].load() : nullptr;
    if (!d || !d->coreHeld) {
        w[0] = statusNoDevice;
        return;
    }
    {
        std::lock_guard lock(d->openLock);
        if (d->stopFlag || d->removeFlag) {
            w[0] = statusDeviceGoing;
            return;
        }
        // The first open resets both no-client events that the stop and remove paths wait on. The
        // stop and remove flags are checked under the same lock that the PnP paths set them under.
        if (d->openCount.fetch_add(1) == 0) {
            d->noClient.reset();
            d->noClientForRemove.reset();
        }
    }
    std::lock_guard lock(r.client->lock);
    ClientDsp& e = r.client->dsps[n];
    // A client gets one handle per DSP, reused by later opens; opens counts them. 0 is skipped
    // because onDSPClose treats handle 0 specially.
    if (!e.dspHandle) {
        std::uint32_t h;
        do h = nextDspHandle.fetch_add(1) * kDspSlotCount + n;
        while (h == 0);
        e.dspHandle = h;
    }
    ++e.opens;
    w[0] = statusSuccess;
    w[2] = e.dspHandle;
}

// Handle 0 answers statusDeviceGoing whether or not the caller is a client.
void onDSPClose(Request& r) {
    // The slot comes from the handle, and the handle must match the client's record with at least
    // one open; the count drops under the client lock before dropOpen runs.
    std::uint32_t* w = r.w;
    if (w[1] == 0) {
        w[0] = statusDeviceGoing;
        return;
    }
    if (!r.client) {
        w[0] = statusInvalidHandle;
        return;
    }
    const std::uint32_t n = w[1] % kDspSlotCount;
    {
        std::lock_guard lock(r.client->lock);
        ClientDsp& e = r.client->dsps[n];
        if (e.dspHandle != w[1] || e.opens == 0) {
            w[0] = statusInvalidHandle;
            return;
        }
        --e.opens;
    }
    if (TMManDevice* d = r.g->dsps[n].load()) dropOpen(d);
    w[0] = statusSuccess;
}

// DSPLoad and DSPLoad2.
void onDSPLoad(Request& r) {
    // Word 5 is the start address, word 2 equal to 2 selects swapped endianness, and words 3 and 4
    // are the peer version.
    std::uint32_t* w = r.w;
    TMManDevice* d = dspIn(r);
    if (!d) return;
    VARNHOLT_TRACE(kTraceInfo, "%s:constIOCTLtmmanDSPLoad Load Addr=%08x \n", "tmman", w[5]);
    halSetStartAddress(d->hal, w[5]);
    halSwapEndianess(d->hal, w[2] == 2 ? 1 : 0);
    w[0] = halSetPeerVersion(d->hal, w[3], w[4]);
}

// The shared data is filled and the HAL and every manager reset before halStartDSP, so the DSP
// program starts against fresh state. dspState is what onDSPStatus reports.
void onDSPStart(Request& r) {
    TMManDevice* d = dspIn(r);
    if (!d) return;
    d->dspState = 2;
    fillHostParameters(d, r.g->settings);
    halReset(d->hal);
    channelManagerReset(d->channels);
    vintrManagerReset(d->vintrs);
    eventManagerReset(d->events);
    namespaceManagerReset(d->names);
    memoryManagerReset(d->memory);
    sgbufferManagerReset(d->sgbuffers);
    r.w[0] = halStartDSP(d->hal, d->sharedAddress, d->sharedDataSize);
}

// DSPStop and DSPReset.
void onDSPStop(Request& r) {
    TMManDevice* d = dspIn(r);
    if (!d) return;
    d->dspState = 1;
    r.w[0] = r.code == kIoctlDSPStop ? halStopDSP(d->hal) : halResetDSP(d->hal);
}

// The reply words: 2–4 SDRAM, 5–7 MMIO, 8, 9 and 11 the TriMedia PCI values, 10 the DSP number,
// 12–14 the bridge's.
void onDSPInfo(Request& r) {
    std::uint32_t* w = r.w;
    if (!r.client)
        VARNHOLT_TRACE(kTraceFail, "tmman:tmmanDeviceControl:PANIC:tmmanDSPInfo:InvalidHandle:Process[%x]\n",
                       r.processId());
    TMManDevice* d = dspIn(r);
    if (!d) return;
    HalObject* hal = d->hal;
    const ClientDsp& e = r.client->dsps[d->dspNumber];
    std::uint64_t physical;
    void* kernel;
    std::uint32_t length;
    halGetSDRAMInfo(hal, &physical, &kernel, &length);
    const void* sdramUser;
    const void* mmioUser;
    {
        // Another thread of the handle may map or unmap the SDRAM meanwhile.
        std::lock_guard lock(r.client->lock);
        // The at-open SDRAM view is preferred; otherwise the newest on-request view, or none.
        sdramUser = e.sdram.user ? e.sdram.user
                                 : (e.sdramOnRequest.empty() ? nullptr : e.sdramOnRequest.back().user);
        mmioUser = e.mmio.user;
    }
    // The user address is shifted by TM32DramOffset.
    w[2] = sdramUser ? low32(sdramUser) + hal->tm32DramOffset : 0;
    w[3] = static_cast<std::uint32_t>(physical);
    w[4] = length;
    halGetMMIOInfo(hal, &physical, &kernel, &length);
    w[5] = low32(mmioUser);
    w[6] = static_cast<std::uint32_t>(physical);
    w[7] = length;
    // The out-parameter order places the three values in words 11, 9 and 8.
    halGetTMPCIInfo(hal, &w[11], &w[9], &w[8]);
    w[10] = d->dspNumber;
    halGetBridgePCIInfo(hal, &w[12], &w[14], &w[13]);
    w[0] = statusSuccess;
}

void onDSPStatus(Request& r) {
    TMManDevice* d = dspIn(r);
    if (!d) return;
    r.w[0] = statusSuccess;
    r.w[2] = d->dspState;
}

// Words 2 and 3 echo onDSPSetInternalInfo's values, 4 is zero, 5 and 6 hold the peer version, and
// 7 to 10 hold the shared address, this client's memory view and the memory block.
void onDSPGetInternalInfo(Request& r) {
    std::uint32_t* w = r.w;
    TMManDevice* d = dspIn(r);
    if (!d) return;
    w[2] = d->internalInfo[0];
    w[3] = d->internalInfo[1];
    w[4] = 0;
    halGetPeerVersion(d->hal, &w[5], &w[6]);
    w[7] = static_cast<std::uint32_t>(d->sharedAddress);
    w[8] = low32(r.client->dsps[d->dspNumber].memory.user);
    w[9] = static_cast<std::uint32_t>(d->memoryBlockDsp);
    w[10] = d->memoryBlockSize;
    w[0] = statusSuccess;
}

void onDSPSetInternalInfo(Request& r) {
    TMManDevice* d = dspIn(r);
    if (!d) return;
    d->internalInfo[0] = r.w[2];
    d->internalInfo[1] = r.w[3];
    r.w[0] = statusSuccess;
}

void onDSPGetEndianess(Request& r) {
    TMManDevice* d = dspIn(r);
    if (!d) return;
    std::uint32_t swapped = 0;
    halGetEndianess(d->hal, &swapped);
    // Mirrors DSPLoad's word 2: 2 for swapped, 1 otherwise.
    r.w[2] = swapped ? 2 : 1;
    r.w[0] = statusSuccess;
}

void onXIOInfo(Request& r) {
    std::uint32_t* w = r.w;
    if (!r.client)
        VARNHOLT_TRACE(kTraceFail, "tmman:tmmanDeviceControl:PANIC:tmmanXIOInfo:InvalidHandle:Process[%x]\n",
                       r.processId());
    TMManDevice* d = dspIn(r);
    if (!d) return;
    std::uint64_t physical;
    void* kernel;
    std::uint32_t length;
    halGetXIOInfo(d->hal, &physical, &kernel, &length);
    w[2] = low32(r.client->dsps[d->dspNumber].xio.user);
    w[3] = static_cast<std::uint32_t>(physical);
    w[4] = length;
    w[0] = statusSuccess;
}

void onGetRegistryPath(Request& r) {
    TMManDevice* d = dspIn(r);
    if (!d) return;
    registryPath(r, d);
    r.w[0] = statusSuccess;
}

void onDSPGetAdapterInfo(Request& r) {
    std::uint32_t* w = r.w;
    TMManDevice* d = dspIn(r);
    if (!d) return;
    HalObject* hal = d->hal;
    // Words 1 to 3 are not written, so word 1 still holds the handle.
    w[4] = hal->sdramLength;
    w[5] = hal->systemBaseAddress;
    w[6] = hal->tm32DramOffset;
    w[7] = hal->tm32DramLen;
    w[8] = hal->tm32DramCLimitOffset;
    w[9] = hal->tm32StartOffset;
    w[10] = hal->tm32Apert1Lo;
    w[11] = hal->tm32Apert1Hi;
    w[0] = statusSuccess;
}

// ReadSDRAM and WriteSDRAM: the DSP handle is in word 0, and no reply words
// go back on these: a refused handle fails the request whole.
void onSDRAMTransfer(Request& r) {
    // Word 0 carries the handle here; a bad handle fails the whole request with kInvalidHandle.
    TMManDevice* d = dspOf(r.client, r.w[0]);
    if (!d) {
        r.irpStatus = k::kInvalidHandle;
        r.reply = 0;
        return;
    }
    sdramTransfer(r, d, r.code == kIoctlReadSDRAM);
}

// MessageCreate and EventCreate.
void onObjectCreate(Request& r) {
    // Words 6 and 7 pass to the create call, and the new handle goes in word 8.
    std::uint32_t* w = r.w;
    TMManDevice* d = nullptr;
    const char* name = namedIn(r, d);
    if (!name) return;
    std::uint32_t handle = 0;
    w[0] = r.code == kIoctlMessageCreate ? messageCreate(d->messages, r.process(), name, w[6], w[7], &handle)
                                         : eventCreate(d->events, r.process(), name, w[6], w[7], &handle);
    w[8] = handle;
}

void onMessageDestroy(Request& r) { r.w[0] = messageDestroy(r.w[1], r.process()); }

void onMessageSend(Request& r) {
    // The message occupies the buffer from word 2, 24 bytes within the 32-byte shape.
    r.w[0] = messageSend(r.w[1], r.process(), reinterpret_cast<const std::uint8_t*>(r.w + 2));
}

void onMessageReceive(Request& r) {
    r.w[0] = messageReceive(r.w[1], r.process(), reinterpret_cast<std::uint8_t*>(r.w + 2));
}

void onSharedMemoryCreate(Request& r) {
    std::uint32_t* w = r.w;
    TMManDevice* d = nullptr;
    const char* name = namedIn(r, d);
    if (!name) return;
    void* kernel = nullptr;
    std::uint32_t handle = 0;
    w[0] = memoryCreate(d->memory, r.process(), name, w[6], &kernel, &handle);
    // Answers the new block's offset within the device's memory block, 0 on failure.
    w[7] = w[0] == statusSuccess ? static_cast<std::uint32_t>(static_cast<std::uint8_t*>(kernel) - d->memoryBlock)
                                 : 0;
    w[9] = handle;
}

void onSharedMemoryOpen(Request& r) {
    std::uint32_t* w = r.w;
    TMManDevice* d = nullptr;
    const char* name = namedIn(r, d);
    // Runs on when only the name was refused, so words 6 and 7 answer 0 beside namedIn's status.
    if (!d) return;
    std::uint32_t length = 0, offset = 0, handle = 0;
    if (name) w[0] = memoryOpen(d->memory, r.process(), name, &length, &offset, &handle);
    w[6] = w[0] == statusSuccess ? length : 0;
    w[7] = w[0] == statusSuccess ? offset : 0;
    w[9] = handle;
}

void onSharedMemoryDestroy(Request& r) { r.w[0] = memoryDestroy(r.w[1], r.process()); }

void onSharedMemoryGetAddress(Request& r) {
    std::uint32_t* w = r.w;
    void* kernel = nullptr;
    HalObject* hal = nullptr;
    w[0] = memoryGetAddress(w[1], r.process(), &kernel);
    if (w[0] == statusSuccess) w[0] = memoryGetHal(w[1], r.process(), &hal);
    if (w[0] != statusSuccess) return;
    // Physical address of the block, plus the system base address behind a bridge, cut to 32 bits.
    w[2] = static_cast<std::uint32_t>(k::physicalAddressOf(kernel) + (hal->behindBridge ? hal->systemBaseAddress : 0));
}

void onSGBufferCreate(Request& r) {
    std::uint32_t* w = r.w;
    TMManDevice* d = nullptr;
    const char* name = namedIn(r, d);
    // As with SharedMemoryOpen, a refused name still answers handle 0 in word 9.
    if (!d) return;
    std::uint32_t handle = 0;
    if (name) w[0] = sgbufferCreate(d->sgbuffers, r.process(), name, w[6], w[7], w[8], &handle);
    w[9] = handle;
}

void onSGBufferDestroy(Request& r) { r.w[0] = sgbufferDestroy(r.w[1], r.process()); }

void onEventDestroy(Request& r) { r.w[0] = eventDestroy(r.w[1], r.process()); }

void onEventSignal(Request& r) { r.w[0] = eventSignal(r.w[1], r.process()); }

// DebugTargetBuffer1 and DebugTargetBuffer2.
void onDebugTargetBuffer(Request& r) {
    TMManDevice* d = dspIn(r);
    if (!d) return;
    // Success is written first; targetBuffer overwrites it when the buffer is not found.
    r.w[0] = statusSuccess;
    targetBuffer(r, d, r.code == kIoctlDebugTargetBuffer1);
}

void onDebugHostBuffer(Request& r) {
    std::uint32_t olderLength, position;
    auto* bytes = reinterpret_cast<char*>(r.w);
    // Bytes 8 to 32775 receive up to 32768 ring bytes; the two lengths go to words 8194 and 8195,
    // at bytes 32776 and 32780, ending the 32784-byte reply.
    debugCopyHostBuffer(bytes + 8, 32776 - 8, &olderLength, &position);
    r.w[8194] = olderLength;
    r.w[8195] = position;
    r.w[0] = statusSuccess;
}

// The client's bytes are data: printed as they are, up to their length or
// their first NUL, never used as a format.
void onDebugPrintf(Request& r) {
    const auto* text = reinterpret_cast<const char*>(r.w);
    // The text is bounded by the input length, so a string without a NUL is not read past the
    // buffer.
    const std::size_t length = text ? strnlen(text, r.irp->currentLocation().inputLength) : 0;
    if (traceLevelEnabled(kTraceClient)) tracePrintf("%.*s", static_cast<int>(length), text);
}

void onSetPhysicalBuffer(Request& r) { setPhysicalBuffer(r); }

void onGetPhysicalBuffer(Request& r) {
    std::lock_guard lock(r.g->physicalLock);
    r.w[0] = statusSuccess;
    r.w[1] = static_cast<std::uint32_t>(r.g->physicalBuffer);
}

// With MapSDRAM set to map at open, both SDRAM requests succeed and do nothing.
void onMapSDRAM(Request& r) {
    // Each request adds one view and one halMapSDRAM; onUnmapSDRAM pops the newest view and undoes
    // one map, so the two must pair.
    std::uint32_t* w = r.w;
    TMManDevice* d = dspIn(r);
    if (!d) return;
    w[0] = statusSuccess;
    if (r.g->settings.mapSDRAM != 0) return;
    ClientDsp& e = r.client->dsps[d->dspNumber];
    HalObject* hal = d->hal;
    if (halMapSDRAM(hal) != statusSuccess) {
        VARNHOLT_TRACE(kTraceFail, "tmman:tmmanOpen:halMapAdapterMemory:SDRAM:FAIL\n");
        w[0] = statusOutOfMemory;
        return;
    }
    View v;
    v.user = sectionMapPhysicalAddress(hal->sdramKernel, hal->sdramLength, &v.mdl);
    if (!v.user) {
        VARNHOLT_TRACE(kTraceFail, "tmman:tmmanOpen:sectionMapPhysicalAddress:SDRAM:FAIL\n");
        // The HAL map is undone when the section mapping fails, so the counts stay paired.
        halUnmapSDRAM(hal);
        w[0] = statusSectionMapFail;
        return;
    }
    std::lock_guard lock(r.client->lock);
    e.sdramOnRequest.push_back(v);
    e.sdramHal = hal;
}

void onUnmapSDRAM(Request& r) {
    if (!r.client) VARNHOLT_TRACE(kTraceFail, "tmman:tmmanClose:PANIC:InvalidHandle:Process[%x]\n", r.processId());
    TMManDevice* d = dspIn(r);
    if (!d) return;
    r.w[0] = statusSuccess;
    if (r.g->settings.mapSDRAM != 0) return;
    ClientDsp& e = r.client->dsps[d->dspNumber];
    View v;
    {
        std::lock_guard lock(r.client->lock);
        // With no on-request view, nothing is unmapped, and the answer is still success.
        if (e.sdramOnRequest.empty()) return;
        v = e.sdramOnRequest.back();
        e.sdramOnRequest.pop_back();
    }
    unmapView(v);
    halUnmapSDRAM(d->hal);
}

// The frame-memory windows: a refused request fails whole, with zero words.
void onVideoPrevMemory(Request& r) {
    if (!r.client) {
        r.w[0] = r.w[1] = 0;
        r.irpStatus = k::kUnsuccessful;
        return;
    }
    std::uint8_t* kernel;
    std::uint64_t bus;
    {
        // The reservation is read under its lock; before any DSP has started it is null and
        // mapWindow fails.
        std::lock_guard lock(r.g->reservationLock);
        kernel = r.g->reservation;
        bus = r.g->reservationBus;
    }
    mapWindow(r, kernel, bus, kVpBytes, &r.client->vp);
}

// VdMemory and PMemory.
void onDspWindowMemory(Request& r) {
    TMManDevice* d = dspOf(r.client, r.w[1]);
    // hasWindows is false until a start succeeds and again after releaseCore, so windows are
    // mapped only while a core exists.
    if (!d || !d->hasWindows) {
        r.w[0] = r.w[1] = 0;
        r.irpStatus = k::kUnsuccessful;
        return;
    }
    ClientDsp& e = r.client->dsps[d->dspNumber];
    if (r.code == kIoctlVdMemory) mapWindow(r, d->windowAKernel, d->windowABus, kVdBytes, &e.vd);
    else mapWindow(r, d->windowBKernel, d->windowBBus, kPBytes, &e.p);
}

// ---------------------------------------------------------------------------
// The table: every code the driver serves, in the public header's order,
// with its buffer's shape (checked before the handler runs), what it asks
// of the caller's client record, and its handler.

enum class ClientRule : std::uint8_t {
    none,      // served whether or not the handle has a client record
    required,  // without one the answer is statusInvalidHandle, and the handler does not run
    own,       // needs one; its handler gives its own answer (or trace) without it
};

struct RequestEntry {
    RequestShape shape;
    ClientRule client;
    void (*handle)(Request&);
};

// Each shape lists code, minimum input bytes, reply bytes, and whether the output length must
// equal the reply exactly.
constexpr RequestEntry kRequests[] = {
    {{kIoctlNegotiateVersion, 16, 20, false}, ClientRule::none, onNegotiateVersion},
    {{kIoctlDSPGetNum, 0, 8, false}, ClientRule::none, onDSPGetNum},
    {{kIoctlDSPOpen, 8, 12, false}, ClientRule::required, onDSPOpen},
    {{kIoctlDSPClose, 8, 8, false}, ClientRule::own, onDSPClose},
    {{kIoctlDSPLoad, 24, 24, false}, ClientRule::required, onDSPLoad},
    {{kIoctlDSPStart, 8, 8, false}, ClientRule::required, onDSPStart},
    {{kIoctlDSPStop, 8, 8, false}, ClientRule::required, onDSPStop},
    {{kIoctlDSPReset, 8, 8, false}, ClientRule::required, onDSPStop},
    {{kIoctlDSPInfo, 8, 92, false}, ClientRule::own, onDSPInfo},
    {{kIoctlDSPStatus, 8, 12, false}, ClientRule::required, onDSPStatus},
    {{kIoctlDSPGetInternalInfo, 8, 44, false}, ClientRule::required, onDSPGetInternalInfo},
    {{kIoctlDSPSetInternalInfo, 16, 44, false}, ClientRule::required, onDSPSetInternalInfo},
    {{kIoctlDSPGetEndianess, 8, 12, false}, ClientRule::required, onDSPGetEndianess},
    {{kIoctlXIOInfo, 8, 20, false}, ClientRule::own, onXIOInfo},
    {{kIoctlGetRegistryPath, 8, 520, true}, ClientRule::required, onGetRegistryPath},
    {{kIoctlDSPGetAdapterInfo, 8, 116, true}, ClientRule::required, onDSPGetAdapterInfo},
    {{kIoctlReadSDRAM, 8, 0, false}, ClientRule::own, onSDRAMTransfer},
    {{kIoctlWriteSDRAM, 8, 0, false}, ClientRule::own, onSDRAMTransfer},
    {{kIoctlMessageCreate, 32, 36, false}, ClientRule::required, onObjectCreate},
    {{kIoctlMessageDestroy, 8, 8, false}, ClientRule::none, onMessageDestroy},
    {{kIoctlMessageSend, 32, 32, false}, ClientRule::none, onMessageSend},
    {{kIoctlMessageReceive, 8, 32, false}, ClientRule::none, onMessageReceive},
    {{kIoctlSharedMemoryCreate, 28, 40, false}, ClientRule::required, onSharedMemoryCreate},
    {{kIoctlSharedMemoryDestroy, 8, 8, false}, ClientRule::none, onSharedMemoryDestroy},
    {{kIoctlSharedMemoryGetAddress, 8, 12, false}, ClientRule::none, onSharedMemoryGetAddress},
    {{kIoctlSGBufferCreate, 36, 40, false}, ClientRule::required, onSGBufferCreate},
    {{kIoctlSGBufferDestroy, 8, 8, false}, ClientRule::none, onSGBufferDestroy},
    {{kIoctlDebugTargetBuffer1, 8, 24, false}, ClientRule::required, onDebugTargetBuffer},
    {{kIoctlDebugHostBuffer, 0, 32784, false}, ClientRule::none, onDebugHostBuffer},
    {{kIoctlDebugTargetBuffer2, 8, 24, false}, ClientRule::required, onDebugTargetBuffer},
    {{kIoctlDebugPrintf, 0, 0, false}, ClientRule::none, onDebugPrintf},
    {{kIoctlEventCreate, 32, 36, false}, ClientRule::required, onObjectCreate},
    {{kIoctlEventDestroy, 8, 8, false}, ClientRule::none, onEventDestroy},
    {{kIoctlEventSignal, 8, 8, false}, ClientRule::none, onEventSignal},
    {{kIoctlSetPhysicalBuffer, 0, 0, false}, ClientRule::none, onSetPhysicalBuffer},
    {{kIoctlGetPhysicalBuffer, 0, 8, false}, ClientRule::none, onGetPhysicalBuffer},
    {{kIoctlMapSDRAM, 8, 8, false}, ClientRule::required, onMapSDRAM},
    {{kIoctlUnmapSDRAM, 8, 8, false}, ClientRule::own, onUnmapSDRAM},
    {{kIoctlVideoPrevMemory, 0, 8, false}, ClientRule::own, onVideoPrevMemory},
    {{kIoctlVdMemory, 8, 8, false}, ClientRule::own, onDspWindowMemory},
    {{kIoctlPMemory, 8, 8, false}, ClientRule::own, onDspWindowMemory},
    {{kIoctlSharedMemoryOpen, 24, 40, false}, ClientRule::required, onSharedMemoryOpen},
    {{kIoctlDSPLoad2, 24, 24, false}, ClientRule::required, onDSPLoad},
};
// Fails the build when the table and the header's count of codes disagree.
static_assert(std::size(kRequests) == kRequestCodeCount);

// A linear search that returns the first entry with the code.
const RequestEntry* requestEntry(std::uint32_t code) {
    for (const RequestEntry& e : kRequests)
        if (e.shape.code == code) return &e;
    return nullptr;
}

}  // namespace

const RequestShape* requestShape(std::uint32_t code) {
    const RequestEntry* e = requestEntry(code);
    return e ? &e->shape : nullptr;
}

k::Status tmmanDeviceControl(k::DeviceObject*, k::Irp* irp) {
    TMManGlobal* g = tmmanGlobal();
    const k::StackLocation& loc = irp->currentLocation();
    const std::uint32_t code = loc.ioControlCode;
    const RequestEntry* entry = requestEntry(code);
    if (!entry) return finish(irp, k::kNotSupported);
    const RequestShape* shape = &entry->shape;
    // The low two bits of the code give the transfer method. A buffered request's system buffer is
    // the larger of its input and output.
    const auto method = static_cast<k::Method>(code & 3);
    const std::uint32_t bufferLength =
        method == k::kMethodBuffered ? std::max(loc.inputLength, loc.outputLength) : loc.inputLength;
    // Example, DSPInfo (8 in, 92 out): output 92 passes, output 64 gives 64 < 92 and is refused.
    // Exact shapes such as GetRegistryPath need an output of exactly 520 and an input of at most
    // 520.
    if (shape->exact ? (loc.outputLength != shape->reply || loc.inputLength > shape->reply)
                     : bufferLength < std::max(shape->input, shape->reply) || loc.inputLength < shape->input)
        return finish(irp, k::kInvalidUserBuffer);
    if (shape->input && !irp->systemBuffer) return finish(irp, k::kInvalidUserBuffer);
    // Held shared for the whole handler, so releaseCore's exclusive lock waits until the request
    // returns.
    std::shared_lock core(g->coreLock);
    Request r{irp, g, findClient(loc.file), code, static_cast<std::uint32_t*>(irp->systemBuffer), bufferLength,
              shape->reply};
    // A required-client code without a record answers statusInvalidHandle and its handler never
    // runs.
    if (entry->client == ClientRule::required && !r.client) r.w[0] = statusInvalidHandle;
    else entry->handle(r);
    return finish(irp, r.irpStatus, r.reply);
}

}  // namespace varnholt
