// The TriMedia Manager's DSP side, as the DSP program plays it: written from
// the shared layouts (HalShared, NameSpaceShared, MemoryShared, VIntrShared,
// EventShared, ChannelShared), sharing no code with the driver.
//
// It finds host objects by name, reads and writes both mailboxes with their
// flag words, raises virtual interrupts to the host inside its HalShared
// claim, signals and acknowledges events, in either byte order (the core's).
// Knobs make it misbehave the ways a DSP program can.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "sim/display_board.h"

namespace sim {

struct TmmanLayout {
    std::uint32_t halShared = 0;      // DSP-side addresses
    std::uint32_t nameSpace = 0;
    std::uint32_t nameCount = 0;
    std::uint32_t memoryShared = 0;
    std::uint32_t memoryBlock = 0;
    std::uint32_t vintrCount = 4;
    std::uint32_t eventCount = 8;
    std::uint32_t mailboxCount = 64;
};

// What the host leaves for the DSP program at the start of SharedData before
// it starts the core: versions, DSP-side addresses of the shared layouts,
// the counts and the PCI identities, 39 words in the core's byte order.
struct HostParameters {
    std::uint32_t hostMajor = 0, hostMinor = 0;
    std::uint32_t channelShared = 0, vintrShared = 0, eventShared = 0, debugShared = 0, memoryShared = 0,
                  memoryBlock = 0, nameSpaceShared = 0, sgbufferShared = 0, halShared = 0;
    std::uint32_t targetTraceBufferSize = 0, targetTraceLevelBitmap = 0, targetTraceType = 0;
    std::uint64_t systemTime = 0;
    std::uint32_t mailboxCount = 0, channelCount = 0, vintrCount = 0, messageCount = 0, eventCount = 0,
                  streamCount = 0, nameSpaceCount = 0, memoryCount = 0, memorySize = 0, sgbufferCount = 0;
    std::uint32_t pciInterruptNumber = 0, mmioInterruptNumber = 0;
    std::uint32_t tmDeviceVendor = 0, tmSubsystem = 0, tmClassRevision = 0;
    std::uint32_t bridgeDeviceVendor = 0, bridgeSubsystem = 0, bridgeClassRevision = 0;
};

// Reads the host's parameters at the DSP-side address of SharedData, as the
// program does at its start; nullopt outside memory the core reaches.
std::optional<HostParameters> readHostParameters(DspCore& core, std::uint32_t sharedData);
// The layout the program works with, from those parameters.
TmmanLayout layoutFrom(const HostParameters& p);

struct TmmanKnobs {
    bool stopReading = false;         // the host-to-DSP mailbox is never read
    bool badMailboxIndex = false;     // the DSP-to-host write index is set to MailboxCount
    bool unknownChannel = false;      // packets carry channel ID 0x7FFFFFFF
    bool countsFarAhead = false;      // counts jump by 2^31 instead of 1
    std::uint32_t delay = 0;          // yields before each host-to-DSP packet is read (a slow DSP)
};

struct TmmanPacket {
    std::uint32_t sequence = 0;
    std::uint32_t channel = 0;
    std::array<std::uint8_t, 24> data{};
};

class TmmanDsp {
public:
    TmmanDsp(DspCore& core, const TmmanLayout& layout) : core_(core), layout_(layout) {}
    TmmanKnobs knobs;

    // The per-type index of a name-space entry of that type and name.
    std::optional<std::uint32_t> findEntry(std::uint32_t type, const std::string& name);
    // The DSP-side address of the shared memory of that name.
    std::optional<std::uint32_t> findMemory(const std::string& name);
    // Writes an entry as the DSP program would (16 name bytes as given).
    void writeEntry(std::uint32_t slot, std::uint32_t type, std::uint32_t index, const std::uint8_t (&name)[16]);

    void claim();
    void release();
    // DSP-to-host request of virtual interrupt n inside the claim, then the
    // host interrupt after it.
    void interruptHost(std::uint32_t vintr);
    // Host-to-DSP virtual interrupts: service counts caught up; the numbers
    // that had requests, as bits.
    std::uint32_t serviceHost();
    // The interrupt register bits the host raised that serviceHost took,
    // since last asked (the display program's doorbells).
    std::uint32_t takeRaised() { return std::exchange(raised_, 0); }

    void signalEvent(std::uint32_t index);              // DSP-to-host signal count + 1
    std::uint32_t eventAcknowledged(std::uint32_t index);
    // Host-to-DSP events signalled since last asked, acknowledged; as bits.
    std::uint32_t takeHostEvents();
    // Host-to-DSP signals of event `index` since last asked (each counted),
    // acknowledged.
    std::uint32_t takeHostSignals(std::uint32_t index);

    std::optional<TmmanPacket> takePacket();            // from the host-to-DSP mailbox
    bool putPacket(const TmmanPacket& packet);          // into the DSP-to-host mailbox
    void setFlag(std::uint32_t flag);                   // the DSP-to-host flag word
    std::uint32_t hostFlag();                           // the host-to-DSP flag word

    DspCore& core() { return core_; }

private:
    std::uint32_t memory(const char* name);
    std::uint32_t catchUp(std::uint32_t pairs, std::uint32_t count);
    DspCore& core_;
    TmmanLayout layout_;
    std::uint32_t vintrs_ = 0, events_ = 0, channels_ = 0;
    std::uint32_t raised_ = 0;
};

}  // namespace sim
