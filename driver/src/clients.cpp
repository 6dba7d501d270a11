// Open and close of the control device: the client record of each open
// handle, its views of every DSP's core, and their release.
#include "clients.h"

#include <new>

#include "requests.h"

namespace varnholt {

// Unmaps only a view that has an MDL, then clears both fields, so a second call on the same view
// does nothing; the release paths rely on this to sweep views that were never mapped.
void unmapView(View& v) {
    if (v.mdl) sectionUnmapPhysicalAddress(v.user, v.mdl);
    v = {};
}

namespace {

// The slot of an open handle's record, kClientSlotCount when it has none.
std::size_t clientSlotOf(k::FileObject* file) {
    // Compares the published file pointers and never reads a record, so a lookup does not touch a
    // record that close is freeing; a record whose file is not yet stored, or is already cleared,
    // is not found.
    TMManGlobal* g = tmmanGlobal();
    if (!g || !file) return kClientSlotCount;
    for (std::size_t i = 0; i < kClientSlotCount; ++i)
        if (g->clientFiles[i].load() == file) return i;
    return kClientSlotCount;
}

// Releases the physical buffer when this client owns it.
void releasePhysicalBuffer(TMManGlobal* g, TMManClient* owner) {
    std::lock_guard lock(g->physicalLock);
    // A null owner, passed by clientsDropAll, releases the buffer whoever holds it; otherwise only
    // the recorded owner releases it.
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
        // halUnmapSDRAM runs once per on-request view, through the layer recorded for them, before
        // that layer is forgotten.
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

// The record was built by placement new in memAllocate's memory, so its destructor runs explicitly
// before that memory is freed.
void freeClient(TMManClient* c) {
    c->~TMManClient();
    memFree(c);
}

}  // namespace

TMManClient* findClient(k::FileObject* file) {
    const std::size_t slot = clientSlotOf(file);
    return slot < kClientSlotCount ? tmmanGlobal()->clients[slot].load() : nullptr;
}

k::Status finish(k::Irp* irp, k::Status status, std::size_t information) {
    irp->status = status;
    irp->information = information;
    k::completeRequest(irp);
    return status;
}

TMManDevice* dspOf(TMManClient* c, std::uint32_t handle) {
    if (!c || handle == 0) return nullptr;
    // The remainder picks the slot and the whole handle must match: handle 33 looks at slot 1 and
    // passes only if that entry holds 33 with at least one open. Handle 0 is refused first because
    // it is the value of an entry never opened.
    const std::uint32_t n = handle % kDspSlotCount;
    {
        std::lock_guard lock(c->lock);
        if (c->dsps[n].dspHandle != handle || c->dsps[n].opens == 0) return nullptr;
    }
    TMManDevice* d = tmmanGlobal()->dsps[n].load();
    // The core is checked after the client lock is released; a handle whose DSP has no core gives
    // null.
    return d && d->coreHeld ? d : nullptr;
}

void dropOpen(TMManDevice* d) {
    std::lock_guard lock(d->openLock);
    // A count already at 0 is left alone rather than wrapping. fetch_sub returns the old value, so
    // 1 marks the last open, and that open signals both no-client events while openLock orders
    // them with the stop and remove flags.
    if (d->openCount.load() == 0) return;
    if (d->openCount.fetch_sub(1) == 1) {
        d->noClient.set();
        d->noClientForRemove.set();
    }
}

// ---------------------------------------------------------------------------
// Open and close.

k::Status tmmanOpen(k::DeviceObject*, k::Irp* irp) {
    TMManGlobal* g = tmmanGlobal();
    // Held shared for the whole open, so no DSP's core is torn down while its views are being
    // mapped.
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
        // Compare-exchange claims the first empty slot, so two opens never take the same one; with
        // all 20 slots taken, the record is freed and the open fails.
        if (g->clients[i].compare_exchange_strong(empty, c)) {
            slot = i;
            break;
        }
    }
    if (slot < kClientSlotCount) {
        // The file pointer is stored last and lookups go by it, so the record can be found only
        // once its slot is complete.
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
        // XIO is mapped only when the layer has an XIO range, and SDRAM only when MapSDRAM is 1;
        // MMIO and the memory block are mapped for every DSP with a core.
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
        // One failed map undoes the views of every DSP mapped so far. The slot is then emptied
        // file first, so lookups miss it before the record goes.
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
    // This slot is already emptied, so any match is another open record of the same process.
    for (auto& p : g->clientProcesses)
        if (p.load() == c->process) another = true;
    for (std::uint32_t n = 0; n < kDspSlotCount; ++n) {
        TMManDevice* d = g->dsps[n].load();
        ClientDsp& e = c->dsps[n];
        if (d && e.opens) {
            // Each open this client still holds is returned to the device, and the last one
            // returned signals its no-client events.
            for (; e.opens; --e.opens) dropOpen(d);
        }
        // Objects owned by the process go only with its last record, and only on DSPs whose core
        // exists.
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

// Only DSP n's core views go, each under its record's lock; the frame-memory windows vd and p
// stay.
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
        // Exchange takes each record out exactly once, so none is freed twice; the physical buffer
        // then goes, whoever owns it.
        if (TMManClient* c = g->clients[i].exchange(nullptr)) {
            releaseViews(c);
            freeClient(c);
        }
    }
    releasePhysicalBuffer(g, nullptr);
}

}  // namespace varnholt
