/*
 * Simulates a display board on the host's PCI bus: its MMIO and SDRAM windows in machine memory,
 * its configuration space (attached directly, or behind a bridge reached through a 0x80/0x84
 * address-data window), and a DSP core that runs an installed DspProgram on its own thread. Host
 * register writes arrive through registerWrite, which starts and stops the core, resets
 * configuration and collects interrupt bits into pending_. A board thread also picks up bits
 * written straight into memory. The core waits on those bits in waitInterrupts, reaches memory
 * through dspView and signals the host through the status register and the interrupt line.
 */
#include "sim/display_board.h"

#include <chrono>
#include <cstring>

namespace sim {

namespace k = platform::kernel;

namespace {
constexpr std::uint32_t kPnxId = 0x54051131;
// Only these ten offsets change on a write. Identity words such as 0x00, 0x08 and 0x2C keep what
// the constructor set, and a reset (value 5 to reg::kReset) zeroes exactly these.
bool writableConfig(std::uint8_t offset) {
    switch (offset) {
    case 0x04: case 0x0C: case 0x10: case 0x14: case 0x18: case 0x1C: case 0x20: case 0x24:
    case 0x30: case 0x3C:
        return true;
    default:
        return false;
    }
}
}  // namespace

// Exposes the board's own configuration to the machine; both calls go to DisplayBoard, which takes
// configMutex_ for them.
class DisplayBoard::PnxConfig : public k::PciFunction {
public:
    explicit PnxConfig(DisplayBoard& b) : b_(b) {}
    std::uint32_t configRead32(std::uint8_t offset) override { return b_.pnxConfigRead(offset); }
    void configWrite32(std::uint8_t offset, std::uint32_t value) override { b_.pnxConfigWrite(offset, value); }
private:
    DisplayBoard& b_;
};

// The bridge: its own configuration with registers 0x44-0xA4, and the window
// 0x80 (access address) / 0x84 (data) onto the function behind it.
class DisplayBoard::BridgeConfig : public k::PciFunction {
public:
    explicit BridgeConfig(DisplayBoard& b) : b_(b) {}
    // Reading 0x84 forwards to the function behind the bridge only when the upper 24 bits of
    // register 0x80 equal desc_.accessAddress; the low byte, rounded down to a multiple of 4, is
    // the offset there. For example 0x80 holding accessAddress|0x13 reads offset 0x10. A mismatch
    // answers all-ones.
    std::uint32_t configRead32(std::uint8_t offset) override {
        if (offset == 0x84) {
            std::uint32_t a;
            {
                std::lock_guard lock(b_.configMutex_);
                a = b_.bridgeRegs_[0x80 / 4];
            }
            // The lock is released before forwarding because pnxConfigRead takes configMutex_
            // itself.
            if ((a & ~0xFFu) != b_.desc_.accessAddress) return 0xFFFFFFFF;
            return b_.pnxConfigRead(static_cast<std::uint8_t>(a & 0xFC));
        }
        std::lock_guard lock(b_.configMutex_);
        return b_.bridgeRegs_[offset / 4];
    }
    void configWrite32(std::uint8_t offset, std::uint32_t value) override {
        if (offset == 0x84) {
            std::uint32_t a;
            {
                std::lock_guard lock(b_.configMutex_);
                a = b_.bridgeRegs_[0x80 / 4];
            }
            // A write through 0x84 with a non-matching address is dropped; a match goes to
            // pnxConfigWrite, which records it even when the offset is read-only.
            if ((a & ~0xFFu) == b_.desc_.accessAddress) b_.pnxConfigWrite(static_cast<std::uint8_t>(a & 0xFC), value);
            return;
        }
        // Below 0x40 only 0x04, 0x0C and 0x3C accept writes; from 0x40 up every write is kept.
        if (offset < 0x40 && offset != 0x04 && offset != 0x0C && offset != 0x3C) return;
        std::lock_guard lock(b_.configMutex_);
        b_.bridgeRegs_[offset / 4] = value;
    }
private:
    DisplayBoard& b_;
};

DisplayBoard::DisplayBoard(k::Machine& machine, const BoardDesc& desc) : machine_(machine), desc_(desc) {
    const bool bridged = desc.bridge != BridgeKind::None;
    sdram_ = machine.addWindow(desc.sdramPhysical, desc.sdramBytes, nullptr);
    mmio_ = machine.addWindow(desc.mmioPhysical, desc.mmioBytes, this);
    if (desc.xioBytes) machine.addWindow(desc.xioPhysical, desc.xioBytes, nullptr);
    config_[0] = kPnxId;
    config_[0x08 / 4] = desc.classRevision;
    config_[0x2C / 4] = desc.subsystem;
    // With a bridge, the inner function gets the behind-bridge addresses and a zero command word,
    // and only the bridge is attached to the bus, so the host reaches the inner one only through
    // the 0x84 window. Without one, the inner function is attached directly with host physical
    // addresses.
    if (bridged) {
        config_[0x10 / 4] = desc.behindSdram | 8;
        config_[0x14 / 4] = desc.behindMmio;
    } else {
        config_[0x04 / 4] = 6;
        config_[0x10 / 4] = static_cast<std::uint32_t>(desc.sdramPhysical) | 8;
        config_[0x14 / 4] = static_cast<std::uint32_t>(desc.mmioPhysical);
        config_[0x18 / 4] = static_cast<std::uint32_t>(desc.xioPhysical);
        // The vector goes in the low byte and 1 in the byte above it.
        config_[0x3C / 4] = desc.vector | 0x100;
    }
    pnx_ = std::make_unique<PnxConfig>(*this);
    if (bridged) {
        bridgeRegs_[0] = desc.bridge == BridgeKind::Dec ? 0x00461011 : 0xB5558086;
        bridgeRegs_[0x04 / 4] = 6;
        bridgeRegs_[0x08 / 4] = 0x06800000;
        bridgeRegs_[0x10 / 4] = static_cast<std::uint32_t>(desc.bridgeCsrPhysical);
        bridgeRegs_[0x14 / 4] = static_cast<std::uint32_t>(desc.sdramPhysical) | 8;
        bridgeRegs_[0x18 / 4] = static_cast<std::uint32_t>(desc.mmioPhysical);
        bridgeRegs_[0x2C / 4] = desc.subsystem;
        bridgeRegs_[0x3C / 4] = desc.vector | 0x100;
        bridge_ = std::make_unique<BridgeConfig>(*this);
        machine.attachPci(desc.bus, desc.device, 0, bridge_.get());
    } else {
        machine.attachPci(desc.bus, desc.device, 0, pnx_.get());
    }
    // Started last, once every field the loop touches is set.
    boardThread_ = std::jthread([this](std::stop_token st) { boardLoop(st); });
}

DisplayBoard::~DisplayBoard() {
    // Assigning an empty jthread requests stop on the board loop and joins it, so no more bits are
    // moved into pending_ while the core is stopped and the device detached.
    boardThread_ = {};
    stopCore();
    machine_.attachPci(desc_.bus, desc_.device, 0, nullptr);
}

// Views the 4 bytes at offset in the MMIO window as an atomic word, so the board thread, the core
// and host writes exchange bits without a lock; the static_assert keeps the atomic exactly
// register-sized.
std::atomic<std::uint32_t>& DisplayBoard::word(std::uint32_t offset) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == 4);
    return *reinterpret_cast<std::atomic<std::uint32_t>*>(mmio_ + offset);
}

std::uint32_t DisplayBoard::mmioWord(std::uint32_t offset) { return word(offset).load(); }

std::uint32_t DisplayBoard::pnxConfigRead(std::uint8_t offset) {
    std::lock_guard lock(configMutex_);
    return config_[offset / 4];
}

void DisplayBoard::pnxConfigWrite(std::uint8_t offset, std::uint32_t value) {
    std::lock_guard lock(configMutex_);
    // Every write is recorded, even to an offset that ignores it, so configWrites shows all the
    // host attempted.
    configWrites_.emplace_back(offset, value);
    if (writableConfig(offset)) config_[offset / 4] = value;
}

std::uint32_t DisplayBoard::config(std::uint8_t offset) { return pnxConfigRead(offset); }

std::uint32_t DisplayBoard::bridgeRegister(std::uint8_t offset) {
    std::lock_guard lock(configMutex_);
    return bridgeRegs_[offset / 4];
}

std::vector<std::pair<std::uint8_t, std::uint32_t>> DisplayBoard::configWrites() {
    std::lock_guard lock(configMutex_);
    return configWrites_;
}

void DisplayBoard::clearConfigWrites() {
    std::lock_guard lock(configMutex_);
    configWrites_.clear();
}

void DisplayBoard::setProgram(DspProgram program) {
    std::lock_guard lock(coreMutex_);
    program_ = std::move(program);
}

void DisplayBoard::startCore() {
    std::lock_guard lock(coreMutex_);
    // A second start while running, or any start while held in reset, does nothing. Without a
    // program the core still counts as started and running, but no thread is made.
    if (coreRunning_ || inReset_) return;
    coreRunning_ = true;
    ++coreStarts_;
    // Copied under the lock, so a later setProgram does not change what the running thread
    // executes.
    DspProgram program = program_;
    if (!program) return;
    core_ = std::jthread([this, program](std::stop_token st) {
        DspCore core(*this);
        program(core, st);
    });
}

void DisplayBoard::stopCore() {
    // The thread is moved out under the lock and joined by the jthread destructor when this scope
    // ends, so the join, which waits for the program to return, never holds coreMutex_.
    std::jthread core;
    {
        std::lock_guard lock(coreMutex_);
        coreRunning_ = false;
        core = std::move(core_);
    }
    if (core.joinable()) {
        core.request_stop();
        wake_.notify_all();
    }
}

void DisplayBoard::boardLoop(std::stop_token stop) {
    // User views write the interrupt register as plain memory: the board takes
    // those bits as it would from the bus.
    while (!stop.stop_requested()) {
        // Bits stored directly into the register's memory, not through registerWrite, are taken
        // with exchange(0), so each one is moved to pending_ only once.
        std::uint32_t bits = word(reg::kDspInterrupt).exchange(0);
        if (bits) {
            pending_.fetch_or(bits);
            wakeCore();
        }
        // Its own wait, not the core's: a wake-up meant for the core must not
        // pass through this thread as well.
        std::unique_lock lock(boardMutex_);
        // The predicate is always false: the wait ends after 1 ms or on a stop request, making
        // this a 1 ms poll.
        boardTick_.wait_for(lock, stop, std::chrono::milliseconds(1), [] { return false; });
    }
}

void DisplayBoard::wakeCore() {
    // Through the mutex: a core between its look at the bits and its wait
    // would otherwise miss the wake-up and sleep its whole timeout.
    { std::lock_guard lock(wakeMutex_); }
    wake_.notify_all();
}

void DisplayBoard::raiseHostInterrupt() {
    {
        // Status bit 0 and the line change together under lineMutex_, the lock a host write to
        // kHostStatus also takes, so the two updates cannot interleave.
        std::lock_guard lock(lineMutex_);
        word(reg::kHostStatus).fetch_or(1);
        machine_.assertLineQuietly(desc_.vector, this);
    }
    // The routine this wakes clears the status under the line's lock.
    machine_.wakeLines();
}

// Returns true only when bits are pending: a stop seen while spinning falls through to the wait,
// whose predicate again checks only pending_.
bool DisplayBoard::waitInterrupts(std::stop_token stop, int realMs) {
    // The host's next interrupt often comes at once: no sleep for it then.
    if (k::spinBriefly([&] { return pending_.load() != 0 || stop.stop_requested(); }) && pending_.load() != 0)
        return true;
    std::unique_lock lock(wakeMutex_);
    return wake_.wait_for(lock, stop, std::chrono::milliseconds(realMs), [&] { return pending_.load() != 0; });
}

std::uint32_t DisplayBoard::registerRead(std::uint64_t offset, std::uint32_t memory) {
    // While allOnes_ is set every register reads 0xFFFFFFFF.
    if (allOnes_) return 0xFFFFFFFF;
    // The interrupt register reads as pending_, not memory, since registerWrite never stores to
    // it.
    if (offset == reg::kDspInterrupt) return pending_.load();
    return memory;
}

// Returns whether the caller should still store value into memory; cases that store for
// themselves, or must not store, clear store.
bool DisplayBoard::registerWrite(std::uint64_t offset, std::uint32_t value) {
    const auto off = static_cast<std::uint32_t>(offset);
    bool store = true, ring = false;
    switch (off) {
    case reg::kTm32Ctl:
        word(off).store(value);
        store = false;
        // The top two bits command the core: 2 starts it, 1 stops it, 0 and 3 only store. For
        // example 0x80000000 >> 30 is 2.
        if ((value >> 30) == 2) startCore();
        else if ((value >> 30) == 1) stopCore();
        break;
    case reg::kReset:
        word(off).store(value);
        store = false;
        // Value 5 stops the core, blocks later starts and zeroes every writable config word; value
        // 2 lifts the block without starting the core.
        if (value == 5) {
            stopCore();
            inReset_ = true;
            std::lock_guard lock(configMutex_);
            for (std::uint8_t o = 4; o < 0x40; o += 4)
                if (writableConfig(o)) config_[o / 4] = 0;
        } else if (value == 2) {
            inReset_ = false;
        }
        break;
    case reg::kDspInterrupt:
        // Bits are OR-ed into pending_ and the value is not stored; reads of this register come
        // from pending_.
        pending_.fetch_or(value);
        ring = true;
        store = false;
        break;
    case reg::kHostStatus: {
        std::lock_guard lock(lineMutex_);
        word(off).store(value);
        store = false;
        // Clearing bit 0 drops the line and a value with bit 0 set raises it, so the line follows
        // the stored bit.
        if (!(value & 1)) machine_.deassertLine(desc_.vector, this);
        // The host setting the bit itself raises the line.
        if (word(off).load() & 1) machine_.assertLine(desc_.vector, this);
        break;
    }
    default:
        break;
    }
    // With a watcher installed the store happens here first, so the watcher sees memory already
    // updated, and the caller is told not to store again.
    if (onRegisterWrite) {
        if (store) word(off).store(value);
        onRegisterWrite(off, value);
        store = false;
    }
    // A core that looks at its bits already has them; one asleep is woken
    // last, so that a watcher's time of the write leaves the wake out.
    if (ring) wakeCore();
    return store;
}

std::uint8_t* DisplayBoard::dspView(std::uint32_t dspAddress, std::size_t length) {
    const bool bridged = desc_.bridge != BridgeKind::None;
    const std::uint64_t sdramDsp = bridged ? desc_.behindSdram : desc_.sdramPhysical;
    // The length is compared with the bytes left after dspAddress, so no sum can overflow: with
    // sdramBytes 0x1000, an address at base+0xFFE and length 4 leaves 2 bytes and falls through.
    if (dspAddress >= sdramDsp && dspAddress - sdramDsp < desc_.sdramBytes &&
        length <= desc_.sdramBytes - (dspAddress - sdramDsp))
        return sdram_ + (dspAddress - sdramDsp);
    // Addresses outside SDRAM are host physical addresses shifted by bridge register 0x58, or
    // unshifted without a bridge; below that base nothing maps.
    std::uint32_t systemBase = bridged ? bridgeRegister(0x58) : 0;
    if (dspAddress < systemBase) return nullptr;
    return machine_.physicalView(dspAddress - systemBase, length);
}

std::uint8_t* DspCore::at(std::uint32_t dspAddress, std::size_t length) { return board_.dspView(dspAddress, length); }

std::uint32_t DspCore::load32(std::uint32_t dspAddress) {
    auto* p = board_.dspView(dspAddress, 4);
    // An unmapped address reads all-ones and a store to one is dropped; bigEndian swaps bytes in
    // both directions.
    if (!p) return 0xFFFFFFFF;
    std::uint32_t v = std::atomic_ref(*reinterpret_cast<std::uint32_t*>(p)).load();
    return bigEndian ? __builtin_bswap32(v) : v;
}

void DspCore::store32(std::uint32_t dspAddress, std::uint32_t value) {
    auto* p = board_.dspView(dspAddress, 4);
    if (!p) return;
    std::atomic_ref(*reinterpret_cast<std::uint32_t*>(p)).store(bigEndian ? __builtin_bswap32(value) : value);
}

std::uint8_t* DspCore::sdram() { return board_.sdram(); }
std::uint32_t DspCore::takeInterrupts() { return board_.takeInterrupts(); }
bool DspCore::waitInterrupts(std::stop_token stop, int realMs) { return board_.waitInterrupts(stop, realMs); }
void DspCore::raiseHostInterrupt() { board_.raiseHostInterrupt(); }
std::uint32_t DspCore::reg(std::uint32_t offset) { return board_.mmioWord(offset); }

}  // namespace sim
