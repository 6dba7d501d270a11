// Boot, fault knobs, debugger sink, pool, registry, PCI, IRQL, locks, events.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "machine_impl.h"
#include "platform/clock.h"

namespace platform::kernel {

namespace {
// The one Machine allowed per process: the constructor claims this slot with a compare-exchange,
// the destructor clears it, and machine() and booted() read it.
std::atomic<Machine*> booted_{nullptr};
// IRQL is per thread and starts at passive level; raiseIrql, lowerIrql and the spin locks change
// only the calling thread's copy.
thread_local Irql threadIrql = kPassiveLevel;
}  // namespace

// Registry keys and value names are stored lowercased, which makes every registry lookup here
// case-insensitive. Each char goes through unsigned char because std::tolower is undefined for
// negative values other than EOF.
std::string lowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

Machine& machine() {
    Machine* m = booted_.load();
    // Every kernel call below reaches the machine through here, so calling one with no Machine
    // alive stops the process instead of returning null.
    if (!m) bugCheck("no machine booted");
    return *m;
}

bool booted() { return booted_.load() != nullptr; }

Machine::Machine(MachineDesc desc) : desc_(std::move(desc)) {
    Machine* expected = nullptr;
    // Only the first Machine gets the slot; a second constructor throws before building any Impl,
    // leaving the booted one untouched.
    if (!booted_.compare_exchange_strong(expected, this))
        throw std::logic_error("a simulated machine is already booted in this process");
    impl_ = std::make_unique<Impl>(desc_);
    // Seeded values become DWORDs when dword is set and strings otherwise. A later entry with the
    // same key and name replaces an earlier one, and a seeded key can be opened by
    // registryOpenKey.
    for (const auto& v : desc_.registry) {
        RegistryValue value;
        if (v.dword) {
            value.type = kRegDword;
            value.dword = *v.dword;
        } else {
            value.type = kRegSz;
            value.text = v.text;
        }
        impl_->registry[lowerCase(v.key)][lowerCase(v.name)] = value;
    }
}

Machine::~Machine() {
    // The Impl is destroyed before the slot is freed, so a new Machine cannot be constructed while
    // the old state is still being torn down.
    impl_.reset();
    booted_.store(nullptr);
}

// The knob fires on the nth call counted after arming. For example, with 3 calls already counted
// and nth 2 the target is 5: it fires on call 5, or on every call from 5 on when always is set.
// With nth 0 the target is the current count, so only an always knob ever fires, starting on the
// next call.
void Machine::armFault(std::string_view service, std::uint32_t nth, bool always) {
    std::lock_guard lock(impl_->mutex);
    // Accesses counted without the lock look for knobs once this is raised:
    // each is either in the count read below or checked against the knob.
    impl_->knobCount.fetch_add(1);
    // operator[] makes a zero counter for a service never called, so the target then counts from
    // zero. The atomic_ref load is needed because countAccess can bump this counter without the
    // mutex.
    auto& count = impl_->callCounts[std::string(service)];
    impl_->knobs[std::string(service)] = {static_cast<std::uint32_t>(std::atomic_ref(count).load()) + nth, always};
    // Sets knobCount to the real number of knobs, undoing the temporary raise when an existing
    // service is re-armed.
    impl_->knobCount.store(impl_->knobs.size());
}

void Machine::clearFaults() {
    std::lock_guard lock(impl_->mutex);
    // Call counts are kept, so a knob armed later still counts from the running totals.
    impl_->knobs.clear();
    impl_->knobCount.store(0);
}

bool Machine::injectFault(std::string_view service) {
    std::lock_guard lock(impl_->mutex);
    // Counts one call of the service and reports whether an armed knob fires on that count.
    return impl_->countCallLocked(service, nullptr);
}

bool Machine::Impl::countCallLocked(std::string_view service, std::uint64_t* counter) {
    // The caller holds the mutex. A caller may pass its counter directly to skip the map lookup;
    // null means find or create the counter by name.
    if (!counter) {
        // A name already counted is found without building a string.
        auto counted = callCounts.find(service);
        if (counted == callCounts.end()) counted = callCounts.emplace(service, 0).first;
        counter = &counted->second;
    }
    // Counted under the lock, without a locked add: the one counter that
    // moves without the lock (readRegister32's, by countAccess) is not
    // counted here.
    std::atomic_ref count(*counter);
    const std::uint64_t now = count.load(std::memory_order_relaxed) + 1;
    count.store(now, std::memory_order_relaxed);
    return knobFiresLocked(service, now);
}

// Example: with nth 5, a one-shot knob fires only on count 5, while an always knob fires on 5, 6,
// 7 and so on.
bool Machine::Impl::knobFiresLocked(std::string_view service, std::uint64_t count) const {
    if (knobs.empty()) return false;
    auto it = knobs.find(service);
    if (it == knobs.end()) return false;
    return count == it->second.nth || (it->second.always && count >= it->second.nth);
}

bool Machine::Impl::countAccess(std::string_view service, std::uint64_t* counter) {
    // Lock-free path: the counter is bumped atomically, and the mutex is taken only while some
    // knob is armed. knobCount must be read after the increment for the pairing described in
    // armFault to hold.
    const std::uint64_t count = std::atomic_ref(*counter).fetch_add(1) + 1;
    if (knobCount.load() == 0) return false;
    std::lock_guard lock(mutex);
    return knobFiresLocked(service, count);
}

std::uint64_t Machine::calls(std::string_view service) {
    std::lock_guard lock(impl_->mutex);
    // Returns 0 for a service never counted, without creating an entry for it.
    auto it = impl_->callCounts.find(service);
    return it == impl_->callCounts.end() ? 0 : std::atomic_ref(it->second).load();
}

void Machine::debugPrint(std::string_view text) {
    std::lock_guard lock(impl_->mutex);
    // Lines are kept in call order; text is stored and echoed exactly as given, so any line break
    // must come from the caller.
    impl_->debugLines.emplace_back(text);
    if (impl_->echoDebugger) std::fprintf(stderr, "%.*s", static_cast<int>(text.size()), text.data());
}

std::vector<std::string> Machine::debugLines() {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy, so the caller can read it after the mutex is released.
    return impl_->debugLines;
}

void Machine::clearDebugLines() {
    std::lock_guard lock(impl_->mutex);
    impl_->debugLines.clear();
}

std::vector<RegisterAccess> Machine::registerLog() {
    std::lock_guard lock(impl_->mutex);
    return impl_->registerLog;
}

void Machine::clearRegisterLog() {
    std::lock_guard lock(impl_->mutex);
    impl_->registerLog.clear();
}

std::size_t Machine::poolBytes(std::uint32_t tag) {
    std::lock_guard lock(impl_->mutex);
    std::size_t total = 0;
    // Walks every live block on each call. Blocks freed through poolFree are already gone from the
    // map and are not counted.
    for (const auto& [p, b] : impl_->pool)
        if (b.tag == tag) total += b.bytes;
    return total;
}

std::size_t Machine::poolBlocks(std::uint32_t tag) {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    for (const auto& [p, b] : impl_->pool)
        if (b.tag == tag) ++n;
    return n;
}

void Machine::attachPci(int bus, int device, int function, PciFunction* fn) {
    std::lock_guard lock(impl_->mutex);
    // The pointer is stored, not owned, and must outlive its use by the port and bus-data calls.
    // Attaching at the same bus, device and function replaces the earlier one, and a null entry
    // reads as no device.
    impl_->pci[{bus, device, function}] = fn;
}

// Forwards to the booted machine and stops if there is none.
void debugPrint(std::string_view text) { machine().debugPrint(text); }

// ---------------------------------------------------------------------------
// IRQL and locks.

[[noreturn]] void bugCheck(std::string_view why) {
    // Written and flushed before abort, which does not flush stdio streams.
    std::fprintf(stderr, "kernel stop: %.*s\n", static_cast<int>(why.size()), why.data());
    std::fflush(stderr);
    std::abort();
}

Irql currentIrql() { return threadIrql; }

Irql raiseIrql(Irql to) {
    // Raising to the current level is allowed; the returned level is what the caller later passes
    // to lowerIrql.
    Irql previous = threadIrql;
    if (to < previous) bugCheck("raising to a lower IRQL");
    threadIrql = to;
    return previous;
}

void lowerIrql(Irql to) {
    // Lowering to the current level is allowed.
    if (to > threadIrql) bugCheck("lowering to a higher IRQL");
    threadIrql = to;
}

Irql SpinLock::acquire() {
    // A spin lock is always held at dispatch level. The level is raised before spinning, and the
    // old level is returned for release().
    if (threadIrql > kDispatchLevel) bugCheck("spin lock taken above dispatch level");
    Irql previous = raiseIrql(kDispatchLevel);
    acquireAtDpcLevel();
    return previous;
}

void SpinLock::release(Irql previous) {
    // The lock is freed before the IRQL drops back, the reverse of acquire().
    releaseFromDpcLevel();
    lowerIrql(previous);
}

void SpinLock::acquireAtDpcLevel() {
    // The exchange writes only when the lock looks free. While it is held, the inner loop just
    // reads and yields the thread, then the exchange is retried.
    while (held_.exchange(true, std::memory_order_acquire))
        while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
}

void SpinLock::releaseFromDpcLevel() {
    // Only whether the lock is held is checked, not which thread holds it.
    if (!held_.load(std::memory_order_relaxed)) bugCheck("releasing a spin lock not held");
    held_.store(false, std::memory_order_release);
}

// Increment and decrement return the new value, while exchange returns the old one.
std::int32_t interlockedIncrement(std::int32_t* p) { return std::atomic_ref(*p).fetch_add(1) + 1; }
std::int32_t interlockedDecrement(std::int32_t* p) { return std::atomic_ref(*p).fetch_sub(1) - 1; }
std::int32_t interlockedExchange(std::int32_t* p, std::int32_t v) { return std::atomic_ref(*p).exchange(v); }
std::int32_t interlockedCompareExchange(std::int32_t* p, std::int32_t exchange, std::int32_t comparand) {
    // On failure compare_exchange_strong stores the current value into comparand, and on success
    // comparand already equals it, so comparand holds the old value in both cases.
    std::atomic_ref(*p).compare_exchange_strong(comparand, exchange);
    return comparand;
}

// ---------------------------------------------------------------------------
// Events: one dispatcher lock for them all.

namespace {
// A single mutex guards every Event's state and timedWaitList. All waiters share the one condition
// variable, so each set wakes them all.
std::mutex dispatcherMutex;
std::condition_variable dispatcherChanged;
// Lets waitUntil notice a set while spinning without holding the mutex.
std::atomic<std::uint32_t> dispatcherSets{0};  // bumped by every set

// The timed waits under way, for timedWaits(); each entry lives on its
// waiter's stack and is entered and left under the dispatcher lock.
struct TimedWait {
    // ready is a type-erased call to the waiter's predicate with readyOf as its object, so
    // timedWaits() can ask any waiter without knowing its lambda type.
    std::uint32_t start, timeoutMs;
    bool (*ready)(const void*);
    const void* readyOf;
};
std::vector<TimedWait*> timedWaitList;

// Registers the wait on construction and removes it on destruction, including on early returns.
// Both happen inside waitUntil with dispatcherMutex held, and ready outlives the entry.
template <class Ready>
struct TimedWaitEntry {
    TimedWait wait;
    TimedWaitEntry(std::uint32_t start, std::uint32_t timeoutMs, const Ready& ready)
        : wait{start, timeoutMs, [](const void* r) { return (*static_cast<const Ready*>(r))(); }, &ready} {
        timedWaitList.push_back(&wait);
    }
    ~TimedWaitEntry() { std::erase(timedWaitList, &wait); }
};

// Above passive level only a zero timeout, which is a poll, is allowed; an infinite or nonzero
// timeout stops the machine.
void requireWaitable(std::optional<std::uint32_t> timeoutMs) {
    if (threadIrql > kPassiveLevel && !(timeoutMs && *timeoutMs == 0))
        bugCheck("wait above passive level");
}

// Waits until `ready` holds or the timeout on the platform clock passes.
template <class Ready>
bool waitUntil(std::unique_lock<std::mutex>& lock, std::optional<std::uint32_t> timeoutMs, Ready ready) {
    // The timeout counts from the call, not from the end of the look below.
    const std::uint32_t start = clock::tickCount();
    if (ready()) return true;
    // A zero-timeout poll skips the spin: after the single check, the loop below returns false at
    // once because passed is at least 0.
    if (!timeoutMs || *timeoutMs > 0) {
        // A set that follows at once is seen without a sleep.
        const std::uint32_t seen = dispatcherSets.load();
        // The mutex is dropped so a setter can take it while this thread spins.
        lock.unlock();
        spinBriefly([&] { return dispatcherSets.load() != seen; });
        lock.lock();
    }
    if (!timeoutMs) {
        // The predicate form rechecks ready after every wakeup, so spurious and unrelated wakeups
        // go back to waiting.
        dispatcherChanged.wait(lock, ready);
        return true;
    }
    // A test clock moves without telling anyone: its time is looked at each
    // millisecond. Real time is waited for whole; a set wakes either at once.
    const bool testClock = dynamic_cast<clock::TestClock*>(&clock::current()) != nullptr;
    const TimedWaitEntry<Ready> entry(start, *timeoutMs, ready);
    while (!ready()) {
        // Unsigned subtraction survives the tick count wrapping: start 0xFFFFFFF0 and now 0x10
        // give 0x20, which is 32 ms.
        const std::uint32_t passed = clock::tickCount() - start;
        if (passed >= *timeoutMs) return false;
        // Example on the real clock: with a 100 ms timeout and 30 ms passed, the wait is for the
        // remaining 70 ms, and a set ends it early.
        dispatcherChanged.wait_for(lock, std::chrono::milliseconds(testClock ? 1 : *timeoutMs - passed));
    }
    return true;
}
}  // namespace

TimedWaits timedWaits() {
    std::lock_guard lock(dispatcherMutex);
    const std::uint32_t now = clock::tickCount();
    TimedWaits out;
    for (TimedWait* w : timedWaitList) {
        // A wait is due once its condition holds or its time is up but it has not yet left the
        // wait. Otherwise it is resting, still blocked. The counts are a snapshot taken under the
        // dispatcher lock.
        if (w->ready(w->readyOf) || now - w->start >= w->timeoutMs) ++out.due;
        else ++out.resting;
    }
    return out;
}

Event::Event(EventKind kind, bool signalled) : kind_(kind), state_(signalled) {}

// Returns the previous state. dispatcherSets is bumped after the state changes, so a spinning
// waiter that sees the bump then finds the event set once it takes the lock.
bool Event::set() {
    bool previous;
    {
        std::lock_guard lock(dispatcherMutex);
        previous = state_;
        state_ = true;
    }
    dispatcherSets.fetch_add(1);
    // After the lock: the waiter it wakes takes the lock at once.
    dispatcherChanged.notify_all();
    return previous;
}

// No wakeup is sent, since no waiter waits for an event to become clear.
bool Event::reset() {
    std::lock_guard lock(dispatcherMutex);
    bool previous = state_;
    state_ = false;
    return previous;
}

bool Event::signalled() const {
    std::lock_guard lock(dispatcherMutex);
    return state_;
}

// A synchronization event is cleared under the lock as its wait succeeds, so each set releases one
// waiter. A notification event stays set and releases them all.
Status Event::wait(std::optional<std::uint32_t> timeoutMs) {
    requireWaitable(timeoutMs);
    std::unique_lock lock(dispatcherMutex);
    if (!waitUntil(lock, timeoutMs, [&] { return state_; })) return kTimeout;
    if (kind_ == EventKind::Synchronization) state_ = false;
    return kSuccess;
}

// With all, every event must be set at once under the lock, and which reports 0. With any, the
// lowest set index wins: if events 2 and 3 are set, which gets 2.
Status waitForSeveral(const std::vector<Event*>& events, bool all, std::optional<std::uint32_t> timeoutMs,
                      std::size_t* which) {
    requireWaitable(timeoutMs);
    // The IRQL is checked before the empty list is rejected.
    if (events.empty()) return kInvalidParameter;
    std::unique_lock lock(dispatcherMutex);
    std::size_t found = 0;
    auto ready = [&] {
        if (all) return std::all_of(events.begin(), events.end(), [](Event* e) { return e->state_; });
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i]->state_) {
                found = i;
                return true;
            }
        return false;
    };
    if (!waitUntil(lock, timeoutMs, ready)) return kTimeout;
    // With all, every synchronization event is cleared; with any, only the one reported.
    if (all) {
        for (Event* e : events)
            if (e->kind_ == EventKind::Synchronization) e->state_ = false;
    } else if (events[found]->kind_ == EventKind::Synchronization) {
        events[found]->state_ = false;
    }
    if (which) *which = found;
    return kSuccess;
}

Status delayExecution(std::uint32_t ms) {
    // Passing ms as a timeout means only a zero delay is allowed above passive level.
    requireWaitable(ms);
    return clock::sleepFor(ms) ? kSuccess : kUnsuccessful;
}

std::uint64_t systemTime() {
    clock::LocalTime t = clock::localTime();
    // Days from 1601-01-01 to the date (proleptic Gregorian).
    int y = t.year - (t.month <= 2);
    std::int64_t era = y / 400;
    std::int64_t yoe = y - era * 400;
    std::int64_t doy = (153 * (t.month + (t.month > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    std::int64_t days = era * 146097 + doe - 584754;  // 1601-01-01 -> 0
    std::int64_t ms = ((days * 24 + t.hour) * 60 + t.minute) * 60000 + t.second * 1000 + t.millisecond;
    // Multiplying milliseconds by 10000 gives 100-nanosecond units. The result comes from local
    // time, not UTC.
    return static_cast<std::uint64_t>(ms) * 10000;
}

bool wdmVersionAvailable(std::uint32_t major, std::uint32_t minor) {
    if (machine().injectFault("wdmVersionAvailable")) return false;
    const MachineDesc& d = machine().desc();
    // Example: a machine at 1.30 answers true for 1.10 and 1.30 but false for 2.0. An injected
    // fault makes it answer false.
    return d.wdmMajor > major || (d.wdmMajor == major && d.wdmMinor >= minor);
}

// ---------------------------------------------------------------------------
// Pool.

void* poolAllocate(std::size_t bytes, std::uint32_t tag) {
    Machine& m = machine();
    // The fault is counted even for a zero-byte request, which returns null without allocating.
    // calloc runs outside the lock and hands back zeroed memory.
    if (m.injectFault("poolAllocate") || bytes == 0) return nullptr;
    void* p = std::calloc(1, bytes);
    if (!p) return nullptr;
    std::lock_guard lock(m.impl().mutex);
    m.impl().pool[p] = {tag, bytes};
    return p;
}

// Null is ignored. Freeing a pointer not from poolAllocate, or freeing one twice, stops the
// machine.
void poolFree(void* p) {
    if (!p) return;
    Machine& m = machine();
    {
        std::lock_guard lock(m.impl().mutex);
        if (m.impl().pool.erase(p) == 0) bugCheck("freeing pool that was not allocated");
    }
    // Freed only after the map entry is erased, so another thread's calloc cannot reuse the
    // address before the entry goes away.
    std::free(p);
}

// ---------------------------------------------------------------------------
// Registry.

Status registryCreateKey(std::string_view path, RegistryKey* key) {
    Machine& m = machine();
    if (m.injectFault("registryCreateKey")) return kUnsuccessful;
    std::lock_guard lock(m.impl().mutex);
    std::string p = lowerCase(path);
    // Creates the key if it is absent and opens it otherwise. Every call yields a fresh handle,
    // several handles may name one key, and handle numbers are never reused.
    m.impl().registry[p];
    *key = m.impl().nextKey++;
    m.impl().openKeys[*key] = p;
    return kSuccess;
}

Status registryOpenKey(std::string_view path, RegistryKey* key) {
    Machine& m = machine();
    if (m.injectFault("registryOpenKey")) return kUnsuccessful;
    std::lock_guard lock(m.impl().mutex);
    std::string p = lowerCase(path);
    // count() checks for the key without creating it, unlike operator[] in registryCreateKey.
    if (!m.impl().registry.count(p)) return kObjectNameNotFound;
    *key = m.impl().nextKey++;
    m.impl().openKeys[*key] = p;
    return kSuccess;
}

Status registryQueryValue(RegistryKey key, std::string_view name, RegistryValue* out) {
    Machine& m = machine();
    if (m.injectFault("registryQueryValue")) return kUnsuccessful;
    std::lock_guard lock(m.impl().mutex);
    auto k = m.impl().openKeys.find(key);
    if (k == m.impl().openKeys.end()) return kInvalidHandle;
    auto& values = m.impl().registry[k->second];
    auto v = values.find(lowerCase(name));
    if (v == values.end()) return kObjectNameNotFound;
    *out = v->second;
    return kSuccess;
}

Status registrySetValue(RegistryKey key, std::string_view name, const RegistryValue& value) {
    Machine& m = machine();
    if (m.injectFault("registrySetValue")) return kUnsuccessful;
    std::lock_guard lock(m.impl().mutex);
    auto k = m.impl().openKeys.find(key);
    if (k == m.impl().openKeys.end()) return kInvalidHandle;
    // Replaces any existing value of that name, including one of another type.
    m.impl().registry[k->second][lowerCase(name)] = value;
    return kSuccess;
}

void registryCloseKey(RegistryKey key) {
    Machine& m = machine();
    std::lock_guard lock(m.impl().mutex);
    // Unknown handles are ignored, and closing a handle leaves the key and its values in place.
    m.impl().openKeys.erase(key);
}

// ---------------------------------------------------------------------------
// PCI configuration: mechanism 1 ports and bus data.

namespace {
PciFunction* functionAt(Machine::Impl& impl, int bus, int device, int function) {
    auto it = impl.pci.find({bus, device, function});
    // Returns null both when nothing is attached and when a null pointer was attached.
    return it == impl.pci.end() ? nullptr : it->second;
}
}  // namespace

std::uint32_t readPort32(std::uint16_t port) {
    Machine& m = machine();
    if (m.injectFault("readPort32")) return 0xFFFFFFFFu;  // nothing answered
    std::lock_guard lock(m.impl().mutex);
    // Port 0xCF8 is the address register and reads back as last written. On the data port 0xCFC,
    // bit 31 enables access, bits 16-23 give the bus, 11-15 the device, 8-10 the function, and 2-7
    // the register. Example: 0x80001808 is bus 0, device 3, function 0, offset 0x08.
    if (port == 0xCF8) return m.impl().configAddress;
    if (port != 0xCFC) return 0xFFFFFFFF;
    std::uint32_t a = m.impl().configAddress;
    if (!(a & 0x80000000u)) return 0xFFFFFFFF;
    PciFunction* fn = functionAt(m.impl(), (a >> 16) & 0xFF, (a >> 11) & 0x1F, (a >> 8) & 7);
    // All ones is the answer when no function is present, as it is for other ports and for a
    // disabled address.
    return fn ? fn->configRead32(static_cast<std::uint8_t>(a & 0xFC)) : 0xFFFFFFFF;
}

void writePort32(std::uint16_t port, std::uint32_t value) {
    Machine& m = machine();
    if (m.injectFault("writePort32")) return;  // lost on the bus
    std::lock_guard lock(m.impl().mutex);
    // Writes to other ports, or with bit 31 clear in the address, are dropped.
    if (port == 0xCF8) {
        m.impl().configAddress = value;
        return;
    }
    if (port != 0xCFC) return;
    std::uint32_t a = m.impl().configAddress;
    if (!(a & 0x80000000u)) return;
    PciFunction* fn = functionAt(m.impl(), (a >> 16) & 0xFF, (a >> 11) & 0x1F, (a >> 8) & 7);
    if (fn) fn->configWrite32(static_cast<std::uint8_t>(a & 0xFC), value);
}

std::uint32_t getBusData(int bus, std::uint32_t slot, void* buffer, std::uint32_t offset, std::uint32_t length) {
    Machine& m = machine();
    if (m.injectFault("getBusData")) return 0;
    std::lock_guard lock(m.impl().mutex);
    if (bus < 0 || bus >= m.impl().pciBuses) return 0;
    // The slot's low 5 bits give the device and bits 5-7 the function.
    PciFunction* fn = functionAt(m.impl(), bus, slot & 0x1F, (slot >> 5) & 7);
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (!fn) {
        // With no function present, a buffer of at least 2 bytes gets 0xFF 0xFF and 2 is returned,
        // whatever the offset.
        if (length < 2) return 0;
        out[0] = out[1] = 0xFF;
        return 2;
    }
    if (offset >= 256) return 0;
    // The length is clipped to the 256-byte space: offset 250 with length 16 returns 6 bytes.
    length = std::min<std::uint32_t>(length, 256 - offset);
    for (std::uint32_t i = 0; i < length; ++i) {
        std::uint32_t at = offset + i;
        std::uint32_t dword = fn->configRead32(static_cast<std::uint8_t>(at & 0xFC));
        // Each byte comes from its own aligned dword read, shifted to its lane: offset 0x0E reads
        // dword 0x0C and takes bits 16-23.
        out[i] = static_cast<std::uint8_t>(dword >> (8 * (at & 3)));
    }
    return length;
}

std::uint32_t setBusData(int bus, std::uint32_t slot, const void* buffer, std::uint32_t offset, std::uint32_t length) {
    Machine& m = machine();
    if (m.injectFault("setBusData")) return 0;
    std::lock_guard lock(m.impl().mutex);
    if (bus < 0 || bus >= m.impl().pciBuses) return 0;
    PciFunction* fn = functionAt(m.impl(), bus, slot & 0x1F, (slot >> 5) & 7);
    // Nothing is written when no function is present or the offset is past 255.
    if (!fn || offset >= 256) return 0;
    length = std::min<std::uint32_t>(length, 256 - offset);
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    for (std::uint32_t i = 0; i < length;) {
        std::uint32_t at = offset + i;
        std::uint8_t base = static_cast<std::uint8_t>(at & 0xFC);
        std::uint32_t dword = fn->configRead32(base);
        // Bytes in the same dword are merged into one read-modify-write. Example: offset 2 with
        // length 4 patches bytes 2-3 of dword 0 and bytes 0-1 of dword 4, which takes two reads
        // and two writes.
        for (; i < length && ((offset + i) & 0xFC) == base; ++i) {
            unsigned shift = 8 * ((offset + i) & 3);
            dword = (dword & ~(0xFFu << shift)) | (std::uint32_t(in[i]) << shift);
        }
        fn->configWrite32(base, dword);
    }
    return length;
}

}  // namespace platform::kernel
