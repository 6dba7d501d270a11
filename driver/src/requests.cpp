// The client requests on the control device: open and close of a client,
// its views, and the dispatcher of the control codes.
#include "requests.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "channel.h"
#include "sgbuffer.h"
#include "vintr.h"

namespace varnholt {

namespace {

// A view of a kernel range mapped into the client's process.
struct View {
    void* user = nullptr;
    k::Mdl* mdl = nullptr;
};

struct ClientDsp {
    View sdram, mmio, xio, memory;       // made at open
    std::vector<View> sdramOnRequest;    // constIOCTLtmmanMapSDRAM
    HalObject* sdramHal = nullptr;       // the layer those were mapped through
    std::vector<View> vd, p;             // the frame-memory windows mapped for this client
    std::uint32_t dspHandle = 0;         // what constIOCTLtmmanDSPOpen answered
    std::uint32_t opens = 0;             // opens this client holds
};

}  // namespace

// One record per open handle of the control device: the owner of its
// objects' and views' release at close.
struct TMManClient {
    k::FileObject* file = nullptr;
    k::Process* process = nullptr;
    std::uint32_t dspCountAtOpen = 0;
    std::mutex lock;                     // the threads of one handle share the record
    ClientDsp dsps[kDspSlotCount];
    std::vector<View> vp;
};

namespace {

std::atomic<std::uint32_t> nextDspHandle{0x2A5};

void unmapView(View& v) {
    if (v.mdl) sectionUnmapPhysicalAddress(v.user, v.mdl);
    v = {};
}

std::uint32_t low32(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

// The record of an open handle: only that handle's own requests and close
// use it, and the I/O manager runs the close after them.
// The slot of an open handle's record, kClientSlotCount when it has none.
std::size_t clientSlotOf(k::FileObject* file) {
    TMManGlobal* g = tmmanGlobal();
    if (!g || !file) return kClientSlotCount;
    for (std::size_t i = 0; i < kClientSlotCount; ++i)
        if (g->clientFiles[i].load() == file) return i;
    return kClientSlotCount;
}

TMManClient* findClient(k::FileObject* file) {
    const std::size_t slot = clientSlotOf(file);
    return slot < kClientSlotCount ? tmmanGlobal()->clients[slot].load() : nullptr;
}

// Completes a request with its status and the bytes it returns.
k::Status finish(k::Irp* irp, k::Status status, std::size_t information = 0) {
    irp->status = status;
    irp->information = information;
    k::completeRequest(irp);
    return status;
}

// The device a DSP handle names, when this client holds that DSP open and
// its core exists; else null.
TMManDevice* dspOf(TMManClient* c, std::uint32_t handle) {
    if (!c || handle == 0) return nullptr;
    const std::uint32_t n = handle % kDspSlotCount;
    {
        std::lock_guard lock(c->lock);
        if (c->dsps[n].dspHandle != handle || c->dsps[n].opens == 0) return nullptr;
    }
    TMManDevice* d = tmmanGlobal()->dsps[n].load();
    return d && d->coreHeld ? d : nullptr;
}

// Drops one open of the DSP; the last sets both no-client events.
void dropOpen(TMManDevice* d) {
    std::lock_guard lock(d->openLock);
    if (d->openCount.load() == 0) return;
    if (d->openCount.fetch_sub(1) == 1) {
        d->noClient.set();
        d->noClientForRemove.set();
    }
}

// Releases the physical buffer when this client owns it.
void releasePhysicalBuffer(TMManGlobal* g, TMManClient* owner) {
    std::lock_guard lock(g->physicalLock);
    if (!g->physicalMdl || (owner && g->physicalOwner != owner)) return;
    k::unlockPages(g->physicalMdl);
    k::freeMdl(g->physicalMdl);
    g->physicalMdl = nullptr;
    g->physicalOwner = nullptr;
    g->physicalBuffer = 0;
}

// Undoes the client's views of a DSP's core: its SDRAM, MMIO, XIO and
// MemoryBlock and the SDRAM views made on request.
void releaseCoreViews(ClientDsp& e) {
    unmapView(e.sdram);
    unmapView(e.mmio);
    unmapView(e.xio);
    unmapView(e.memory);
    for (View& v : e.sdramOnRequest) {
        unmapView(v);
        if (e.sdramHal) halUnmapSDRAM(e.sdramHal);
    }
    e.sdramOnRequest.clear();
    e.sdramHal = nullptr;
}

// Undoes every view of the record.
void releaseViews(TMManClient* c) {
    for (ClientDsp& e : c->dsps) {
        releaseCoreViews(e);
        for (View& v : e.vd) unmapView(v);
        for (View& v : e.p) unmapView(v);
        e.vd.clear();
        e.p.clear();
    }
    for (View& v : c->vp) unmapView(v);
    c->vp.clear();
}

void freeClient(TMManClient* c) {
    c->~TMManClient();
    memFree(c);
}

// Runs `fn` over the pages of a locked buffer, a physically contiguous run
// at a time, through a kernel mapping of its own; false when a run cannot
// be mapped.
template <typename Fn>
bool forEachRun(k::Mdl* mdl, Fn fn) {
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

}  // namespace

// ---------------------------------------------------------------------------
// Open and close.

k::Status tmmanOpen(k::DeviceObject*, k::Irp* irp) {
    TMManGlobal* g = tmmanGlobal();
    std::shared_lock core(g->coreLock);
    // 2. before 1: the record is claimed into its slot whole.
    void* raw = memAllocate(sizeof(TMManClient));
    if (!raw) {
        VARNHOLT_TRACE(kTraceFail, "tmman:tmmanOpen:memAllocate:FAIL\n");
        return finish(irp, kStatusOpenFail);
    }
    auto* c = new (raw) TMManClient;
    c->file = irp->currentLocation().file;
    c->process = irp->process;
    c->dspCountAtOpen = g->dspCount.load();
    std::size_t slot = kClientSlotCount;
    for (std::size_t i = 0; i < kClientSlotCount; ++i) {
        TMManClient* empty = nullptr;
        if (g->clients[i].compare_exchange_strong(empty, c)) {
            slot = i;
            break;
        }
    }
    if (slot < kClientSlotCount) {
        g->clientProcesses[slot].store(c->process);
        g->clientFiles[slot].store(c->file);
    } else {
        VARNHOLT_TRACE(kTraceFail, "tmman:tmmanOpen:NoMoreClientsFree\n");
        freeClient(c);
        return finish(irp, kStatusOpenFail);
    }
    // 3. Views of every DSP whose core exists.
    for (std::uint32_t n = 0; n < kDspSlotCount; ++n) {
        TMManDevice* d = g->dsps[n].load();
        if (!d || !d->coreHeld) continue;
        ClientDsp& e = c->dsps[n];
        HalObject* hal = d->hal;
        const char* failed = nullptr;
        e.mmio.user = sectionMapPhysicalAddress(hal->mmioKernel, hal->mmioLength, &e.mmio.mdl);
        if (!e.mmio.user) failed = "MMIO";
        if (!failed && hal->xioLength) {
            e.xio.user = sectionMapPhysicalAddress(hal->xioKernel, hal->xioLength, &e.xio.mdl);
            if (!e.xio.user) failed = "XIO";
        }
        if (!failed && g->settings.mapSDRAM == 1) {
            e.sdram.user = sectionMapPhysicalAddress(hal->sdramKernel, hal->sdramLength, &e.sdram.mdl);
            if (!e.sdram.user) failed = "SDRAM";
        }
        if (!failed) {
            e.memory.user = sectionMapPhysicalAddress(d->memoryBlock, d->memoryBlockSize, &e.memory.mdl);
            if (!e.memory.user) failed = "MEMORY";
        }
        if (failed) {
            VARNHOLT_TRACE(kTraceFail, "tmman:tmmanOpen:sectionMapPhysicalAddress:%s:FAIL\n", failed);
            releaseViews(c);
            g->clientFiles[slot].store(nullptr);
            g->clientProcesses[slot].store(nullptr);
            g->clients[slot].store(nullptr);
            freeClient(c);
            return finish(irp, kStatusOpenFail);
        }
    }
    return finish(irp, k::kSuccess);
}

k::Status tmmanClose(k::DeviceObject*, k::Irp* irp) {
    TMManGlobal* g = tmmanGlobal();
    std::shared_lock core(g->coreLock);
    const std::size_t slot = clientSlotOf(irp->currentLocation().file);
    TMManClient* c = slot < kClientSlotCount ? g->clients[slot].load() : nullptr;
    if (!c) {
        VARNHOLT_TRACE(kTraceFail, "tmman:tmmanClose:PANIC:InvalidHandle:Process[%x]\n",
                       irp->process ? irp->process->id() : 0u);
        return finish(irp, kStatusOpenFail);
    }
    g->clientFiles[slot].store(nullptr);
    g->clientProcesses[slot].store(nullptr);
    g->clients[slot].store(nullptr);
    // The process's objects go with its last record.
    bool another = false;
    for (auto& p : g->clientProcesses)
        if (p.load() == c->process) another = true;
    for (std::uint32_t n = 0; n < kDspSlotCount; ++n) {
        TMManDevice* d = g->dsps[n].load();
        ClientDsp& e = c->dsps[n];
        if (d && e.opens) {
            for (; e.opens; --e.opens) dropOpen(d);
        }
        if (!another && d && d->coreHeld) {
            memoryManagerDestroyMemoryByClient(d->memory, c->process);
            messageManagerDestroyMessageByClient(d->messages, c->process);
            eventManagerDestroyEventByClient(d->events, c->process);
            sgbufferManagerDestroySGBufferByClient(d->sgbuffers, c->process);
        }
    }
    releaseViews(c);
    releasePhysicalBuffer(g, c);
    freeClient(c);
    return finish(irp, k::kSuccess);
}

void clientsReleaseCoreViews(std::uint32_t n) {
    TMManGlobal* g = tmmanGlobal();
    if (!g || n >= kDspSlotCount) return;
    for (auto& slot : g->clients) {
        TMManClient* c = slot.load();
        if (!c) continue;
        std::lock_guard lock(c->lock);
        releaseCoreViews(c->dsps[n]);
    }
}

void clientsDropAll() {
    TMManGlobal* g = tmmanGlobal();
    if (!g) return;
    for (std::size_t i = 0; i < kClientSlotCount; ++i) {
        g->clientFiles[i].store(nullptr);
        g->clientProcesses[i].store(nullptr);
        if (TMManClient* c = g->clients[i].exchange(nullptr)) {
            releaseViews(c);
            freeClient(c);
        }
    }
    releasePhysicalBuffer(g, nullptr);
}

// ---------------------------------------------------------------------------
// The dispatcher.

const RequestShape* requestShape(std::uint32_t code) {
    static const RequestShape shapes[] = {
        {kIoctlNegotiateVersion, 16, 20, false},
        {kIoctlDSPGetNum, 0, 8, false},
        {kIoctlDSPOpen, 8, 12, false},
        {kIoctlDSPClose, 8, 8, false},
        {kIoctlDSPLoad, 24, 24, false},
        {kIoctlDSPStart, 8, 8, false},
        {kIoctlDSPStop, 8, 8, false},
        {kIoctlDSPReset, 8, 8, false},
        {kIoctlDSPInfo, 8, 92, false},
        {kIoctlDSPStatus, 8, 12, false},
        {kIoctlDSPGetInternalInfo, 8, 44, false},
        {kIoctlDSPSetInternalInfo, 16, 44, false},
        {kIoctlDSPGetEndianess, 8, 12, false},
        {kIoctlXIOInfo, 8, 20, false},
        {kIoctlGetRegistryPath, 8, 520, true},
        {kIoctlDSPGetAdapterInfo, 8, 116, true},
        {kIoctlReadSDRAM, 8, 0, false},
        {kIoctlWriteSDRAM, 8, 0, false},
        {kIoctlMessageCreate, 32, 36, false},
        {kIoctlMessageDestroy, 8, 8, false},
        {kIoctlMessageSend, 32, 32, false},
        {kIoctlMessageReceive, 8, 32, false},
        {kIoctlSharedMemoryCreate, 28, 40, false},
        {kIoctlSharedMemoryDestroy, 8, 8, false},
        {kIoctlSharedMemoryGetAddress, 8, 12, false},
        {kIoctlSGBufferCreate, 36, 40, false},
        {kIoctlSGBufferDestroy, 8, 8, false},
        {kIoctlDebugTargetBuffer1, 8, 24, false},
        {kIoctlDebugHostBuffer, 0, 32784, false},
        {kIoctlDebugTargetBuffer2, 8, 24, false},
        {kIoctlDebugPrintf, 0, 0, false},
        {kIoctlEventCreate, 32, 36, false},
        {kIoctlEventDestroy, 8, 8, false},
        {kIoctlEventSignal, 8, 8, false},
        {kIoctlSetPhysicalBuffer, 0, 0, false},
        {kIoctlGetPhysicalBuffer, 0, 8, false},
        {kIoctlMapSDRAM, 8, 8, false},
        {kIoctlUnmapSDRAM, 8, 8, false},
        {kIoctlVideoPrevMemory, 0, 8, false},
        {kIoctlVdMemory, 8, 8, false},
        {kIoctlPMemory, 8, 8, false},
        {kIoctlSharedMemoryOpen, 24, 40, false},
        {kIoctlDSPLoad2, 24, 24, false},
    };
    static_assert(std::size(shapes) == kRequestCodeCount);
    for (const RequestShape& s : shapes)
        if (s.code == code) return &s;
    return nullptr;
}

namespace {

struct Request {
    k::Irp* irp;
    TMManGlobal* g;
    TMManClient* client;
    std::uint32_t* w;            // the system buffer as words
    std::uint32_t bufferLength;  // bytes of the system buffer
    std::uint32_t reply;         // bytes copied back
    k::Status irpStatus = k::kSuccess;
    std::uint32_t processId() const { return irp->process ? irp->process->id() : 0u; }
    k::Process* process() const { return irp->process; }
};

// The name in words 2..5: a text of at most 15 characters, or null.
const char* nameIn(const std::uint32_t* w) {
    const char* name = reinterpret_cast<const char*>(w + 2);
    return std::memchr(name, 0, 16) ? name : nullptr;
}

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
    r.w[0] = r.w[1] = 0;
    View v;
    if (kernel) v.user = sectionMapPhysicalAddress(kernel, length, &v.mdl);
    if (!v.user) {
        r.irpStatus = k::kUnsuccessful;
        return;
    }
    {
        std::lock_guard lock(r.client->lock);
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
    const std::size_t words = length / 4;
    std::vector<std::uint8_t> staging(words * 4);
    if (read) {
        for (std::size_t i = 0; i < words; ++i) {
            const std::uint32_t v = sdram[i];
            std::memcpy(&staging[4 * i], &v, 4);
        }
    }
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
    if (!read) {
        for (std::size_t i = 0; i < words; ++i) {
            std::uint32_t v;
            std::memcpy(&v, &staging[4 * i], 4);
            sdram[i] = v;
        }
    }
    r.reply = read ? static_cast<std::uint32_t>(length) : 0;
}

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
    std::string path = r.g->parametersPath + "\\Device" + std::to_string(d->dspNumber);
    if (r.g->wdm110) {
        std::size_t at = 0;
        for (int i = 0; i < 3 && at != std::string::npos; ++i) at = path.find('\\', at == 0 && i == 0 ? 0 : at + 1);
        if (at != std::string::npos) path = path.substr(at + 1);
    }
    auto* bytes = reinterpret_cast<char*>(r.w);
    const std::size_t n = std::min<std::size_t>(path.size(), 255);
    for (std::size_t half : {std::size_t(8), std::size_t(264)}) {
        std::memset(bytes + half, 0, 256);
        std::memcpy(bytes + half, path.data(), n);
    }
}

void dispatch(Request& r, std::uint32_t code) {
    TMManGlobal* g = r.g;
    std::uint32_t* w = r.w;
    const Settings& set = g->settings;
    auto needClient = [&]() {
        if (r.client) return true;
        w[0] = statusInvalidHandle;
        return false;
    };
    // A request on a DSP handle: word 1 (word 0 for the SDRAM transfers).
    auto dsp = [&](int word = 1) -> TMManDevice* {
        TMManDevice* d = dspOf(r.client, w[word]);
        if (!d) w[0] = statusInvalidHandle;
        return d;
    };
    switch (code) {
    case kIoctlNegotiateVersion: {
        std::uint32_t major, minor, build;
        w[0] = tmmanKernelModeNegotiateVersion(w[2], w[3], &major, &minor, &build);
        w[2] = major;
        w[3] = minor;
        w[4] = build;
        return;
    }
    case kIoctlDSPGetNum:
        w[0] = statusSuccess;
        w[1] = g->dspCount.load();
        return;
    case kIoctlDSPOpen: {
        if (!needClient()) return;
        const std::uint32_t n = w[1];
        TMManDevice* d = n < kDspSlotCount ? g->dsps[n].load() : nullptr;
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
            if (d->openCount.fetch_add(1) == 0) {
                d->noClient.reset();
                d->noClientForRemove.reset();
            }
        }
        std::lock_guard lock(r.client->lock);
        ClientDsp& e = r.client->dsps[n];
        if (!e.dspHandle) {
            std::uint32_t h;
            do h = nextDspHandle.fetch_add(1) * kDspSlotCount + n;
            while (h == 0);
            e.dspHandle = h;
        }
        ++e.opens;
        w[0] = statusSuccess;
        w[2] = e.dspHandle;
        return;
    }
    case kIoctlDSPClose: {
        if (w[1] == 0) {
            w[0] = statusDeviceGoing;
            return;
        }
        if (!needClient()) return;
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
        if (TMManDevice* d = g->dsps[n].load()) dropOpen(d);
        w[0] = statusSuccess;
        return;
    }
    case kIoctlDSPLoad:
    case kIoctlDSPLoad2: {
        TMManDevice* d = dsp();
        if (!d) return;
        VARNHOLT_TRACE(kTraceInfo, "%s:constIOCTLtmmanDSPLoad Load Addr=%08x \n", "tmman", w[5]);
        halSetStartAddress(d->hal, w[5]);
        halSwapEndianess(d->hal, w[2] == 2 ? 1 : 0);
        w[0] = halSetPeerVersion(d->hal, w[3], w[4]);
        return;
    }
    case kIoctlDSPStart: {
        TMManDevice* d = dsp();
        if (!d) return;
        d->dspState = 2;
        fillHostParameters(d, set);
        halReset(d->hal);
        channelManagerReset(d->channels);
        vintrManagerReset(d->vintrs);
        eventManagerReset(d->events);
        namespaceManagerReset(d->names);
        memoryManagerReset(d->memory);
        sgbufferManagerReset(d->sgbuffers);
        w[0] = halStartDSP(d->hal, d->sharedAddress, d->sharedDataSize);
        return;
    }
    case kIoctlDSPStop:
    case kIoctlDSPReset: {
        TMManDevice* d = dsp();
        if (!d) return;
        d->dspState = 1;
        w[0] = code == kIoctlDSPStop ? halStopDSP(d->hal) : halResetDSP(d->hal);
        return;
    }
    case kIoctlDSPInfo: {
        if (!r.client)
            VARNHOLT_TRACE(kTraceFail, "tmman:tmmanDeviceControl:PANIC:tmmanDSPInfo:InvalidHandle:Process[%x]\n",
                           r.processId());
        TMManDevice* d = dsp();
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
            sdramUser = e.sdram.user ? e.sdram.user
                                     : (e.sdramOnRequest.empty() ? nullptr : e.sdramOnRequest.back().user);
            mmioUser = e.mmio.user;
        }
        w[2] = sdramUser ? low32(sdramUser) + hal->tm32DramOffset : 0;
        w[3] = static_cast<std::uint32_t>(physical);
        w[4] = length;
        halGetMMIOInfo(hal, &physical, &kernel, &length);
        w[5] = low32(mmioUser);
        w[6] = static_cast<std::uint32_t>(physical);
        w[7] = length;
        halGetTMPCIInfo(hal, &w[11], &w[9], &w[8]);
        w[10] = d->dspNumber;
        halGetBridgePCIInfo(hal, &w[12], &w[14], &w[13]);
        w[0] = statusSuccess;
        return;
    }
    case kIoctlDSPStatus: {
        TMManDevice* d = dsp();
        if (!d) return;
        w[0] = statusSuccess;
        w[2] = d->dspState;
        return;
    }
    case kIoctlDSPGetInternalInfo: {
        TMManDevice* d = dsp();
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
        return;
    }
    case kIoctlDSPSetInternalInfo: {
        TMManDevice* d = dsp();
        if (!d) return;
        d->internalInfo[0] = w[2];
        d->internalInfo[1] = w[3];
        w[0] = statusSuccess;
        return;
    }
    case kIoctlDSPGetEndianess: {
        TMManDevice* d = dsp();
        if (!d) return;
        std::uint32_t swapped = 0;
        halGetEndianess(d->hal, &swapped);
        w[2] = swapped ? 2 : 1;
        w[0] = statusSuccess;
        return;
    }
    case kIoctlXIOInfo: {
        if (!r.client)
            VARNHOLT_TRACE(kTraceFail, "tmman:tmmanDeviceControl:PANIC:tmmanXIOInfo:InvalidHandle:Process[%x]\n",
                           r.processId());
        TMManDevice* d = dsp();
        if (!d) return;
        std::uint64_t physical;
        void* kernel;
        std::uint32_t length;
        halGetXIOInfo(d->hal, &physical, &kernel, &length);
        w[2] = low32(r.client->dsps[d->dspNumber].xio.user);
        w[3] = static_cast<std::uint32_t>(physical);
        w[4] = length;
        w[0] = statusSuccess;
        return;
    }
    case kIoctlGetRegistryPath: {
        TMManDevice* d = dsp();
        if (!d) return;
        registryPath(r, d);
        w[0] = statusSuccess;
        return;
    }
    case kIoctlDSPGetAdapterInfo: {
        TMManDevice* d = dsp();
        if (!d) return;
        HalObject* hal = d->hal;
        w[4] = hal->sdramLength;
        w[5] = hal->systemBaseAddress;
        w[6] = hal->tm32DramOffset;
        w[7] = hal->tm32DramLen;
        w[8] = hal->tm32DramCLimitOffset;
        w[9] = hal->tm32StartOffset;
        w[10] = hal->tm32Apert1Lo;
        w[11] = hal->tm32Apert1Hi;
        w[0] = statusSuccess;
        return;
    }
    case kIoctlReadSDRAM:
    case kIoctlWriteSDRAM: {
        TMManDevice* d = dspOf(r.client, w[0]);
        if (!d) {
            // No reply words go back on these: the handle is refused whole.
            r.irpStatus = k::kInvalidHandle;
            r.reply = 0;
            return;
        }
        sdramTransfer(r, d, code == kIoctlReadSDRAM);
        return;
    }
    case kIoctlMessageCreate:
    case kIoctlEventCreate: {
        TMManDevice* d = dsp();
        if (!d) return;
        const char* name = nameIn(w);
        if (!name) {
            w[0] = statusNameSpaceNameInvalid;
            return;
        }
        std::uint32_t handle = 0;
        w[0] = code == kIoctlMessageCreate
                   ? messageCreate(d->messages, r.process(), name, w[6], w[7], &handle)
                   : eventCreate(d->events, r.process(), name, w[6], w[7], &handle);
        w[8] = handle;
        return;
    }
    case kIoctlMessageDestroy:
        w[0] = messageDestroy(w[1], r.process());
        return;
    case kIoctlMessageSend:
        w[0] = messageSend(w[1], r.process(), reinterpret_cast<const std::uint8_t*>(w + 2));
        return;
    case kIoctlMessageReceive:
        w[0] = messageReceive(w[1], r.process(), reinterpret_cast<std::uint8_t*>(w + 2));
        return;
    case kIoctlSharedMemoryCreate: {
        TMManDevice* d = dsp();
        if (!d) return;
        const char* name = nameIn(w);
        if (!name) {
            w[0] = statusNameSpaceNameInvalid;
            return;
        }
        void* kernel = nullptr;
        std::uint32_t handle = 0;
        w[0] = memoryCreate(d->memory, r.process(), name, w[6], &kernel, &handle);
        w[7] = w[0] == statusSuccess ? static_cast<std::uint32_t>(static_cast<std::uint8_t*>(kernel) - d->memoryBlock)
                                     : 0;
        w[9] = handle;
        return;
    }
    case kIoctlSharedMemoryOpen: {
        TMManDevice* d = dsp();
        if (!d) return;
        const char* name = nameIn(w);
        std::uint32_t length = 0, offset = 0, handle = 0;
        w[0] = name ? memoryOpen(d->memory, r.process(), name, &length, &offset, &handle)
                    : statusNameSpaceNameInvalid;
        w[6] = w[0] == statusSuccess ? length : 0;
        w[7] = w[0] == statusSuccess ? offset : 0;
        w[9] = handle;
        return;
    }
    case kIoctlSharedMemoryDestroy:
        w[0] = memoryDestroy(w[1], r.process());
        return;
    case kIoctlSharedMemoryGetAddress: {
        void* kernel = nullptr;
        HalObject* hal = nullptr;
        w[0] = memoryGetAddress(w[1], r.process(), &kernel);
        if (w[0] == statusSuccess) w[0] = memoryGetHal(w[1], r.process(), &hal);
        if (w[0] != statusSuccess) return;
        w[2] = static_cast<std::uint32_t>(k::physicalAddressOf(kernel) + (hal->behindBridge ? hal->systemBaseAddress : 0));
        return;
    }
    case kIoctlSGBufferCreate: {
        TMManDevice* d = dsp();
        if (!d) return;
        const char* name = nameIn(w);
        std::uint32_t handle = 0;
        w[0] = name ? sgbufferCreate(d->sgbuffers, r.process(), name, w[6], w[7], w[8], &handle)
                    : statusNameSpaceNameInvalid;
        w[9] = handle;
        return;
    }
    case kIoctlSGBufferDestroy:
        w[0] = sgbufferDestroy(w[1], r.process());
        return;
    case kIoctlEventDestroy:
        w[0] = eventDestroy(w[1], r.process());
        return;
    case kIoctlEventSignal:
        w[0] = eventSignal(w[1], r.process());
        return;
    case kIoctlDebugTargetBuffer1:
    case kIoctlDebugTargetBuffer2: {
        TMManDevice* d = dsp();
        if (!d) return;
        w[0] = statusSuccess;
        targetBuffer(r, d, code == kIoctlDebugTargetBuffer1);
        return;
    }
    case kIoctlDebugHostBuffer: {
        std::uint32_t olderLength, position;
        auto* bytes = reinterpret_cast<char*>(w);
        debugCopyHostBuffer(bytes + 8, 32776 - 8, &olderLength, &position);
        w[8194] = olderLength;
        w[8195] = position;
        w[0] = statusSuccess;
        return;
    }
    case kIoctlDebugPrintf: {
        // The client's bytes are data: printed as they are, up to their
        // length or their first NUL, never used as a format.
        const auto* text = reinterpret_cast<const char*>(w);
        const std::size_t length = text ? strnlen(text, r.irp->currentLocation().inputLength) : 0;
        if (traceLevelEnabled(kTraceClient)) tracePrintf("%.*s", static_cast<int>(length), text);
        return;
    }
    case kIoctlSetPhysicalBuffer:
        setPhysicalBuffer(r);
        return;
    case kIoctlGetPhysicalBuffer: {
        std::lock_guard lock(g->physicalLock);
        w[0] = statusSuccess;
        w[1] = static_cast<std::uint32_t>(g->physicalBuffer);
        return;
    }
    case kIoctlMapSDRAM:
    case kIoctlUnmapSDRAM: {
        if (!r.client && code == kIoctlUnmapSDRAM)
            VARNHOLT_TRACE(kTraceFail, "tmman:tmmanClose:PANIC:InvalidHandle:Process[%x]\n", r.processId());
        TMManDevice* d = dsp();
        if (!d) return;
        w[0] = statusSuccess;
        if (set.mapSDRAM != 0) return;
        ClientDsp& e = r.client->dsps[d->dspNumber];
        HalObject* hal = d->hal;
        if (code == kIoctlUnmapSDRAM) {
            View v;
            {
                std::lock_guard lock(r.client->lock);
                if (e.sdramOnRequest.empty()) return;
                v = e.sdramOnRequest.back();
                e.sdramOnRequest.pop_back();
            }
            unmapView(v);
            halUnmapSDRAM(hal);
            return;
        }
        if (halMapSDRAM(hal) != statusSuccess) {
            VARNHOLT_TRACE(kTraceFail, "tmman:tmmanOpen:halMapAdapterMemory:SDRAM:FAIL\n");
            w[0] = statusOutOfMemory;
            return;
        }
        View v;
        v.user = sectionMapPhysicalAddress(hal->sdramKernel, hal->sdramLength, &v.mdl);
        if (!v.user) {
            VARNHOLT_TRACE(kTraceFail, "tmman:tmmanOpen:sectionMapPhysicalAddress:SDRAM:FAIL\n");
            halUnmapSDRAM(hal);
            w[0] = statusSectionMapFail;
            return;
        }
        std::lock_guard lock(r.client->lock);
        e.sdramOnRequest.push_back(v);
        e.sdramHal = hal;
        return;
    }
    case kIoctlVideoPrevMemory: {
        if (!r.client) {
            w[0] = w[1] = 0;
            r.irpStatus = k::kUnsuccessful;
            return;
        }
        std::uint8_t* kernel;
        std::uint64_t bus;
        {
            std::lock_guard lock(g->reservationLock);
            kernel = g->reservation;
            bus = g->reservationBus;
        }
        mapWindow(r, kernel, bus, kVpBytes, &r.client->vp);
        return;
    }
    case kIoctlVdMemory:
    case kIoctlPMemory: {
        TMManDevice* d = dspOf(r.client, w[1]);
        if (!d || !d->hasWindows) {
            w[0] = w[1] = 0;
            r.irpStatus = k::kUnsuccessful;
            return;
        }
        ClientDsp& e = r.client->dsps[d->dspNumber];
        if (code == kIoctlVdMemory) mapWindow(r, d->windowAKernel, d->windowABus, kVdBytes, &e.vd);
        else mapWindow(r, d->windowBKernel, d->windowBBus, kPBytes, &e.p);
        return;
    }
    default:
        return;
    }
}

}  // namespace

k::Status tmmanDeviceControl(k::DeviceObject*, k::Irp* irp) {
    TMManGlobal* g = tmmanGlobal();
    const k::StackLocation& loc = irp->currentLocation();
    const std::uint32_t code = loc.ioControlCode;
    const RequestShape* shape = requestShape(code);
    if (!shape) return finish(irp, k::kNotSupported);
    const auto method = static_cast<k::Method>(code & 3);
    const std::uint32_t bufferLength =
        method == k::kMethodBuffered ? std::max(loc.inputLength, loc.outputLength) : loc.inputLength;
    if (shape->exact ? (loc.outputLength != shape->reply || loc.inputLength > shape->reply)
                     : bufferLength < std::max(shape->input, shape->reply) || loc.inputLength < shape->input)
        return finish(irp, k::kInvalidUserBuffer);
    if (shape->input && !irp->systemBuffer) return finish(irp, k::kInvalidUserBuffer);
    std::shared_lock core(g->coreLock);
    Request r{irp, g, findClient(loc.file), static_cast<std::uint32_t*>(irp->systemBuffer), bufferLength, shape->reply};
    dispatch(r, code);
    return finish(irp, r.irpStatus, r.reply);
}

}  // namespace varnholt
