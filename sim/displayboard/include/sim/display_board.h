// A simulated PNX1500 display board on the simulated machine.
//
// The board answers PCI configuration (0x1131:0x5405, BAR0 SDRAM, BAR1 MMIO,
// BAR2 XIO or none), optionally behind a PCI bridge (0x1011:0x0046 or
// 0x8086:0xB555) that reaches it through its window registers 0x80/0x84.
// Its MMIO registers act as the DSP's do: TM32_CTL runs and stops a core
// thread that executes a program the test supplies; 0x60000 = 5 holds the
// DSP in reset and clears its configuration, 2 releases it; 0x63050 bit 0
// raises the interrupt line; bits written to 0x100820 are latched for the
// core, none lost, whether written through the kernel's accessors or by a
// user view as plain memory (a board thread takes those).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/kernel.h"

namespace sim {

// Registers of the PNX1500 at their MMIO offsets.
namespace reg {
inline constexpr std::uint32_t kTm32Ctl = 0x100030;
inline constexpr std::uint32_t kTm32DramLo = 0x100034;
inline constexpr std::uint32_t kTm32DramHi = 0x100038;
inline constexpr std::uint32_t kTm32DramClimit = 0x10003C;
inline constexpr std::uint32_t kTm32Apert1Lo = 0x100040;
inline constexpr std::uint32_t kTm32Apert1Hi = 0x100044;
inline constexpr std::uint32_t kTm32StartAdr = 0x100048;
inline constexpr std::uint32_t kTm32Pc = 0x10004C;
inline constexpr std::uint32_t kPciBase1Lo = 0x40018;
inline constexpr std::uint32_t kPciBase1Hi = 0x4001C;
inline constexpr std::uint32_t kDspInterrupt = 0x100820;
inline constexpr std::uint32_t kDspInterrupt2 = 0x100824;
inline constexpr std::uint32_t kDspInterrupt3 = 0x100828;
inline constexpr std::uint32_t kReset = 0x60000;
inline constexpr std::uint32_t kHostStatus = 0x63050;
}  // namespace reg

enum class BridgeKind { None, Dec, Intel };

struct BoardDesc {
    int bus = 0;
    int device = 4;
    std::uint32_t vector = 11;            // the interrupt line
    std::uint64_t sdramPhysical = 0xC0000000;
    std::size_t sdramBytes = 4u << 20;
    std::uint64_t mmioPhysical = 0xC8000000;
    std::size_t mmioBytes = 2u << 20;
    std::uint64_t xioPhysical = 0;        // 0: no XIO window
    std::size_t xioBytes = 0;
    std::uint32_t subsystem = 0x00011131;
    std::uint32_t classRevision = 0x04800002;
    BridgeKind bridge = BridgeKind::None;
    std::uint32_t accessAddress = 0x10000;  // where the PNX1500 answers behind the bridge
    std::uint32_t behindSdram = 0x40000000; // its BARs as seen behind the bridge
    std::uint32_t behindMmio = 0x48000000;
    std::uint64_t bridgeCsrPhysical = 0xCC000000;
};

class DisplayBoard;

// What the DSP program sees: memory at DSP-side addresses, the interrupts the
// host raised, and the line towards the host.
class DspCore {
public:
    explicit DspCore(DisplayBoard& board) : board_(board) {}
    // Host memory or SDRAM at a DSP-side address; null outside both.
    std::uint8_t* at(std::uint32_t dspAddress, std::size_t length);
    std::uint32_t load32(std::uint32_t dspAddress);   // in the core's byte order
    void store32(std::uint32_t dspAddress, std::uint32_t value);
    std::uint8_t* sdram();
    std::uint32_t takeInterrupts();                    // bits the host raised since last taken
    bool waitInterrupts(std::stop_token stop, int realMs);
    void raiseHostInterrupt();
    std::uint32_t reg(std::uint32_t offset);
    bool bigEndian = false;
private:
    DisplayBoard& board_;
};

using DspProgram = std::function<void(DspCore& core, std::stop_token stop)>;

class DisplayBoard : public platform::kernel::RegisterHandler {
public:
    DisplayBoard(platform::kernel::Machine& machine, const BoardDesc& desc);
    ~DisplayBoard() override;

    const BoardDesc& desc() const { return desc_; }
    void setProgram(DspProgram program);
    bool coreRunning() const { return coreRunning_.load(); }
    int coreStarts() const { return coreStarts_.load(); }
    bool heldInReset() const { return inReset_.load(); }

    // Knob: every MMIO register reads all ones (a board that was reset away).
    void setRegistersReadAllOnes(bool on) { allOnes_ = on; }

    // The board's own views.
    std::uint8_t* sdram() { return sdram_; }
    std::uint8_t* mmio() { return mmio_; }
    std::uint32_t mmioWord(std::uint32_t offset);
    std::uint32_t config(std::uint8_t offset);        // the PNX1500's configuration
    std::uint32_t bridgeRegister(std::uint8_t offset);
    // Configuration writes to the PNX1500 in order: {offset, value}.
    std::vector<std::pair<std::uint8_t, std::uint32_t>> configWrites();
    void clearConfigWrites();
    // Called on every accessor write to MMIO, after its effect (a write to the
    // interrupt register: after its bits are latched, before the core is woken).
    std::function<void(std::uint32_t offset, std::uint32_t value)> onRegisterWrite;

    // As the core would: status bit 0 and the line.
    void raiseHostInterrupt();
    std::uint32_t takeInterrupts() { return pending_.exchange(0); }
    bool waitInterrupts(std::stop_token stop, int realMs);

    // DSP-side address -> board view; null outside SDRAM and host RAM.
    std::uint8_t* dspView(std::uint32_t dspAddress, std::size_t length);

    // RegisterHandler
    std::uint32_t registerRead(std::uint64_t offset, std::uint32_t memory) override;
    bool registerWrite(std::uint64_t offset, std::uint32_t value) override;

private:
    class PnxConfig;
    class BridgeConfig;
    friend class PnxConfig;
    friend class BridgeConfig;
    std::uint32_t pnxConfigRead(std::uint8_t offset);
    void pnxConfigWrite(std::uint8_t offset, std::uint32_t value);
    void startCore();
    void stopCore();
    void boardLoop(std::stop_token stop);
    void wakeCore();
    std::atomic<std::uint32_t>& word(std::uint32_t offset);

    platform::kernel::Machine& machine_;
    BoardDesc desc_;
    std::uint8_t* sdram_ = nullptr;
    std::uint8_t* mmio_ = nullptr;
    std::unique_ptr<PnxConfig> pnx_;
    std::unique_ptr<BridgeConfig> bridge_;

    std::mutex configMutex_;
    std::uint32_t config_[64]{};
    std::uint32_t bridgeRegs_[64]{};
    std::vector<std::pair<std::uint8_t, std::uint32_t>> configWrites_;

    std::atomic<std::uint32_t> pending_{0};
    // The line follows the status bit: a raise and the host's clear of the
    // bit change both together, so the line is never left up over a clear bit.
    std::mutex lineMutex_;
    std::mutex wakeMutex_;
    std::condition_variable_any wake_;
    std::atomic<bool> allOnes_{false};
    std::atomic<bool> inReset_{false};

    std::mutex coreMutex_;
    DspProgram program_;
    std::jthread core_;
    std::atomic<bool> coreRunning_{false};
    std::atomic<int> coreStarts_{0};
    std::mutex boardMutex_;
    std::condition_variable_any boardTick_;
    std::jthread boardThread_;
};

}  // namespace sim
