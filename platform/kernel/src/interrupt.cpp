// Interrupt lines, service routines and DPCs on the machine's two service
// threads, and the DMA adapter.
#include <algorithm>

#include "machine_impl.h"

namespace platform::kernel {

namespace {
// Set on the service threads: a DPC queued there is taken by the same thread
// when its service routine returns, so nobody else needs waking for it.
thread_local bool onServiceThread = false;

// Waits on `work` for `ready`, after a brief look at the kicks with the lock
// let go: the other side's notification usually comes within that look.
// One thread looks at a time: the other sleeps at once, and leaves the
// processor to the threads whose answer the looking one waits for.
template <class Ready>
void sleepUntil(std::unique_lock<std::mutex>& lock, Machine::Impl& impl, Ready ready) {
    if (ready()) return;
    const std::uint32_t seen = impl.serviceKicks.load();
    std::uint32_t none = 0;
    if (impl.serviceLooking.compare_exchange_strong(none, 1)) {
        lock.unlock();
        spinBriefly([&] { return impl.serviceKicks.load() != seen; });
        // A kick that saw this thread looking sent no notification; the work
        // it announced was made under the lock, which `ready` reads below.
        impl.serviceLooking.store(0);
        lock.lock();
    }
    impl.serviceWork.wait(lock, ready);
}

// A thread that is looking takes the work: the sleeping one is left asleep.
void kick(Machine::Impl& impl) {
    impl.serviceKicks.fetch_add(1);
    if (impl.serviceLooking.load() == 0) impl.serviceWork.notify_one();
}
}  // namespace

// Two interchangeable threads serve the lines and the DPC queue, as one
// processor would: one service routine at a time, one DPC at a time in queue
// order, none starting while a routine runs. A thread that has run a service
// routine takes the DPC it queued at once, as a processor runs its DPCs as
// soon as its IRQL drops (no hand-off to another thread); the other thread
// meanwhile serves the lines, so that an interrupt still comes through while
// a DPC runs.
struct InterruptCore {
    static bool lineHasWork(const Machine::Impl::Line& line) {
        return line.edge || (line.asserted && !line.heldUnclaimed);
    }

    static bool isrReady(const Machine::Impl& impl) {
        return !impl.isrBusy && std::any_of(impl.lines.begin(), impl.lines.end(),
                                            [](const auto& l) { return lineHasWork(l.second); });
    }

    // No DPC starts while a service routine runs (its IRQL masks theirs);
    // the thread that ran it takes the DPC next, with the lock still held.
    static bool dpcReady(const Machine::Impl& impl) {
        return !impl.dpcRunning && !impl.isrBusy && !impl.dpcQueue.empty();
    }

    static void serviceLoop(Machine& m, Machine::Impl& impl) {
        onServiceThread = true;
        std::unique_lock lock(impl.irqMutex);
        for (;;) {
            sleepUntil(lock, impl, [&] { return impl.stopping || isrReady(impl) || dpcReady(impl); });
            if (impl.stopping) return;
            // Lines first: their IRQL is above the DPCs'.
            if (isrReady(impl)) runIsr(m, impl, lock);
            else runDpc(impl, lock);
        }
    }

    static void runIsr(Machine& m, Machine::Impl& impl, std::unique_lock<std::mutex>& lock) {
        for (auto& [vector, line] : impl.lines) {
            if (!lineHasWork(line)) continue;
            line.edge = false;
            impl.isrBusy = true;
            bool claimed = false;
            impl.isrRoutines.assign(impl.interrupts.begin(), impl.interrupts.end());
            for (Interrupt* in : impl.isrRoutines) {
                if (in->params.vector != vector) continue;
                impl.runningIsr = in;
                lock.unlock();
                Irql previous = raiseIrql(in->params.irql);
                claimed = in->routine(in, in->context);
                lowerIrql(previous);
                lock.lock();
                impl.runningIsr = nullptr;
                if (claimed) break;
            }
            impl.isrBusy = false;
            if (!claimed) {
                m.unclaimed_.fetch_add(1);
                // A level line nobody claims would keep the service threads
                // spinning; they wait for the line to change.
                line.heldUnclaimed = true;
            }
            impl.irqChanged.notify_all();
            return;
        }
    }

    static void runDpc(Machine::Impl& impl, std::unique_lock<std::mutex>& lock) {
        Dpc* dpc = impl.dpcQueue.front();
        impl.dpcQueue.pop_front();
        dpc->queued_ = false;
        impl.dpcRunning = true;
        Dpc::Routine routine = dpc->routine_;
        void* context = dpc->context_;
        void* a1 = dpc->arg1_;
        void* a2 = dpc->arg2_;
        lock.unlock();
        Irql previous = raiseIrql(kDispatchLevel);
        routine(dpc, context, a1, a2);
        lowerIrql(previous);
        lock.lock();
        impl.dpcRunning = false;
        impl.irqChanged.notify_all();
    }
};

void startInterruptThreads(Machine::Impl& impl) {
    Machine* m = &machine();
    for (std::thread& t : impl.serviceThreads) t = std::thread([m, &impl] { InterruptCore::serviceLoop(*m, impl); });
}

void stopInterruptThreads(Machine::Impl& impl) {
    {
        std::lock_guard lock(impl.irqMutex);
        impl.stopping = true;
    }
    impl.serviceKicks.fetch_add(1);
    impl.serviceWork.notify_all();
    impl.irqChanged.notify_all();
    for (std::thread& t : impl.serviceThreads) t.join();
}

// Notified after the lock is let go: a woken thread that had to wait for the
// lock first would cost a second switch on every hop.
void Machine::assertLine(std::uint32_t vector, const void* driver) {
    assertLineQuietly(vector, driver);
    wakeLines();
}

void Machine::assertLineQuietly(std::uint32_t vector, const void* driver) {
    std::lock_guard lock(impl_->irqMutex);
    auto& line = impl_->lines[vector];
    if (!line.asserted) line.edge = true;
    if (std::find(line.drivers.begin(), line.drivers.end(), driver) == line.drivers.end())
        line.drivers.push_back(driver);
    line.asserted = true;
    line.heldUnclaimed = false;
}

// The line's state is read under the machine's lock: a service thread that
// looks before this kick already finds the work, one that sleeps is woken.
void Machine::wakeLines() { kick(*impl_); }

void Machine::deassertLine(std::uint32_t vector, const void* driver) {
    {
        std::lock_guard lock(impl_->irqMutex);
        auto& line = impl_->lines[vector];
        std::erase(line.drivers, driver);
        line.asserted = !line.drivers.empty();
        line.heldUnclaimed = false;
    }
    impl_->irqChanged.notify_all();
}

bool Machine::lineAsserted(std::uint32_t vector) {
    std::lock_guard lock(impl_->irqMutex);
    return impl_->lines[vector].asserted;
}

void Machine::settle() {
    std::unique_lock lock(impl_->irqMutex);
    impl_->irqChanged.wait(lock, [&] {
        bool linesQuiet = std::none_of(impl_->lines.begin(), impl_->lines.end(), [](const auto& l) {
            return InterruptCore::lineHasWork(l.second);
        });
        return linesQuiet && !impl_->isrBusy && impl_->dpcQueue.empty() && !impl_->dpcRunning;
    });
}

Status connectInterrupt(ServiceRoutine routine, void* context, const InterruptParams& params, Interrupt** out) {
    Machine& m = machine();
    if (m.injectFault("connectInterrupt")) return kInsufficientResources;
    if (!routine || params.irql <= kDispatchLevel || params.irql > kHighLevel) return kInvalidParameter;
    Machine::Impl& impl = m.impl();
    Interrupt* in;
    {
        std::lock_guard lock(impl.irqMutex);
        for (Interrupt* other : impl.interrupts)
            if (other->params.vector == params.vector && (!other->params.shared || !params.shared))
                return kInvalidParameter;
        in = new Interrupt{routine, context, params};
        impl.interrupts.push_back(in);
        // A level line already up is looked at again by the new routine.
        auto& line = impl.lines[params.vector];
        line.heldUnclaimed = false;
    }
    kick(impl);
    *out = in;
    return kSuccess;
}

void disconnectInterrupt(Interrupt* interrupt) {
    if (!interrupt) return;
    Machine::Impl& impl = machine().impl();
    std::unique_lock lock(impl.irqMutex);
    auto it = std::find(impl.interrupts.begin(), impl.interrupts.end(), interrupt);
    if (it == impl.interrupts.end()) bugCheck("disconnecting an interrupt that is not connected");
    impl.interrupts.erase(it);
    impl.irqChanged.wait(lock, [&] { return impl.runningIsr != interrupt; });
    delete interrupt;
}

std::size_t connectedInterrupts() {
    Machine::Impl& impl = machine().impl();
    std::lock_guard lock(impl.irqMutex);
    return impl.interrupts.size();
}

void Dpc::initialize(Routine routine, void* context) {
    routine_ = routine;
    context_ = context;
    queued_ = false;
}

bool Dpc::queue(void* arg1, void* arg2) {
    Machine::Impl& impl = machine().impl();
    {
        std::lock_guard lock(impl.irqMutex);
        if (queued_) return false;
        queued_ = true;
        arg1_ = arg1;
        arg2_ = arg2;
        impl.dpcQueue.push_back(this);
    }
    // A service thread looks at the queue itself before it sleeps again.
    if (!onServiceThread) kick(impl);
    return true;
}

bool Dpc::remove() {
    Machine::Impl& impl = machine().impl();
    {
        std::lock_guard lock(impl.irqMutex);
        if (!queued_) return false;
        impl.dpcQueue.erase(std::find(impl.dpcQueue.begin(), impl.dpcQueue.end(), this));
        queued_ = false;
    }
    // A flush waiting for the queue to empty may be done now.
    impl.irqChanged.notify_all();
    return true;
}

void flushQueuedDpcs() {
    Machine::Impl& impl = machine().impl();
    std::unique_lock lock(impl.irqMutex);
    impl.irqChanged.wait(lock, [&] { return impl.dpcQueue.empty() && !impl.dpcRunning; });
}

// ---------------------------------------------------------------------------
// DMA.

DmaAdapter::DmaAdapter(std::uint32_t mapRegisters, std::uint32_t maximumLength)
    : mapRegisters_(mapRegisters), maximumLength_(maximumLength) {}

DmaAdapter* getDmaAdapter(const DmaDescription& desc, std::uint32_t* mapRegisters) {
    Machine& m = machine();
    if (m.injectFault("getDmaAdapter") || !desc.master) return nullptr;
    std::uint32_t n = std::min<std::uint32_t>(m.desc().dmaMapRegisters,
                                              desc.maximumLength / static_cast<std::uint32_t>(kPageSize) + 1);
    auto adapter = std::make_unique<DmaAdapter>(n, desc.maximumLength);
    DmaAdapter* raw = adapter.get();
    std::lock_guard lock(m.impl().mutex);
    m.impl().adapters.push_back(std::move(adapter));
    *mapRegisters = n;
    return raw;
}

void putDmaAdapter(DmaAdapter* adapter) {
    Machine::Impl& impl = machine().impl();
    std::lock_guard lock(impl.mutex);
    auto it = std::find_if(impl.adapters.begin(), impl.adapters.end(),
                           [&](const auto& a) { return a.get() == adapter; });
    if (it == impl.adapters.end()) bugCheck("putting an adapter that was not got");
    if ((*it)->registersInUse()) bugCheck("putting an adapter whose map registers are still allocated");
    impl.adapters.erase(it);
}

std::uint32_t DmaAdapter::registersInUse() {
    std::lock_guard lock(mutex_);
    return inUse_;
}

Status DmaAdapter::allocateChannel(std::uint32_t registers, ExecutionRoutine routine) {
    if (currentIrql() != kDispatchLevel) bugCheck("adapter channel allocated below dispatch level");
    if (machine().injectFault("allocateAdapterChannel")) return kInsufficientResources;
    if (registers == 0 || registers > mapRegisters_) return kInsufficientResources;
    void* base;
    {
        std::lock_guard lock(mutex_);
        if (inUse_ + registers > mapRegisters_) {
            waiting_.emplace_back(registers, std::move(routine));
            return kSuccess;
        }
        inUse_ += registers;
        base = reinterpret_cast<void*>(std::uintptr_t(nextBase_++) << 12);
    }
    AllocationAction action = routine(base);
    if (action == AllocationAction::DeallocateObject) freeMapRegisters(base, registers);
    return kSuccess;
}

std::uint64_t DmaAdapter::mapTransfer(Mdl* mdl, void* /*mapRegisterBase*/, std::uintptr_t currentVa,
                                      std::uint32_t* length, bool /*writeToDevice*/) {
    if (currentVa < mdl->va || currentVa - mdl->va >= mdl->byteCount || mdl->pages.empty()) {
        *length = 0;
        return 0;
    }
    std::size_t at = mdl->byteOffset() + (currentVa - mdl->va);
    std::size_t remaining = std::min<std::size_t>({*length, mdl->byteCount - (currentVa - mdl->va), maximumLength_});
    std::size_t page = at / kPageSize;
    std::uint64_t physical = mdl->pages[page] + at % kPageSize;
    std::size_t run = std::min(remaining, kPageSize - at % kPageSize);
    while (run < remaining && page + 1 < mdl->pages.size() && mdl->pages[page + 1] == mdl->pages[page] + kPageSize) {
        ++page;
        run = std::min(remaining, run + kPageSize);
    }
    *length = static_cast<std::uint32_t>(run);
    return physical;
}

bool DmaAdapter::flushBuffers(Mdl*, void*, std::uintptr_t, std::uint32_t, bool) {
    return !machine().injectFault("flushBuffers");
}

void DmaAdapter::freeMapRegisters(void* /*mapRegisterBase*/, std::uint32_t registers) {
    std::vector<std::pair<std::uint32_t, ExecutionRoutine>> ready;
    {
        std::lock_guard lock(mutex_);
        if (registers > inUse_) bugCheck("freeing more map registers than allocated");
        inUse_ -= registers;
        while (!waiting_.empty() && inUse_ + waiting_.front().first <= mapRegisters_) {
            inUse_ += waiting_.front().first;
            ready.push_back(std::move(waiting_.front()));
            waiting_.erase(waiting_.begin());
        }
    }
    for (auto& [n, routine] : ready) {
        void* base;
        {
            std::lock_guard lock(mutex_);
            base = reinterpret_cast<void*>(std::uintptr_t(nextBase_++) << 12);
        }
        if (routine(base) == AllocationAction::DeallocateObject) freeMapRegisters(base, n);
    }
}

void* DmaAdapter::allocateCommonBuffer(std::size_t bytes, std::uint64_t* physical) {
    if (machine().injectFault("allocateCommonBuffer")) return nullptr;
    void* v = allocateContiguous(bytes, 0xFFFFFFFFull);
    if (v) *physical = physicalAddressOf(v);
    return v;
}

void DmaAdapter::freeCommonBuffer(std::size_t, std::uint64_t, void* va) { freeContiguous(va); }

}  // namespace platform::kernel
