/*
 * Plays the DSP side of a shared-memory link with a host, reading and writing a DspCore's memory
 * at addresses given by a TmmanLayout. Named blocks are found through a name table, and their
 * addresses are cached in vintrs_, events_ and channels_ on first use. Interrupts and events are
 * arrays of {count, answered} word pairs: one side bumps a count and the other copies it into
 * answered. Packets travel through two ring-buffer mailboxes. readHostParameters reads the host's
 * parameter block, layoutFrom copies the fields this class needs, and the knobs members change
 * individual steps.
 */
#include "sim/tmman_dsp.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace sim {

namespace {
// One name-table entry: a type word, an index word, then a 16-byte NUL-terminated name, 4+4+16
// bytes.
constexpr std::uint32_t kEntrySize = 24;
constexpr std::uint32_t kTypeMemory = 4;
// Words at the head of each mailbox before its packets: read index at +0, write index at +4, flag
// at +8.
constexpr std::uint32_t kMailboxControl = 12;
// One packet slot: a sequence word, a channel word and 24 data bytes.
constexpr std::uint32_t kPacket = 32;
}  // namespace

// A name of 16 or more characters never matches, because the compare includes its terminator,
// which must fit in the 16 name bytes; the terminator also keeps a name from matching a longer one
// it prefixes. Returns the entry's index word, not its address.
std::optional<std::uint32_t> TmmanDsp::findEntry(std::uint32_t type, const std::string& name) {
    for (std::uint32_t i = 0; i < layout_.nameCount; ++i) {
        const std::uint32_t e = layout_.nameSpace + kEntrySize * i;
        if (core_.load32(e) != type) continue;
        const auto* text = reinterpret_cast<const char*>(core_.at(e + 8, 16));
        if (!text || name.size() >= 16 || std::memcmp(text, name.c_str(), name.size() + 1) != 0) continue;
        return core_.load32(e + 4);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> TmmanDsp::findMemory(const std::string& name) {
    auto index = findEntry(kTypeMemory, name);
    if (!index) return std::nullopt;
    // Each index owns an 8-byte record in memoryShared whose first word is an offset into
    // memoryBlock; index 2 reads memoryShared+16.
    return layout_.memoryBlock + core_.load32(layout_.memoryShared + 8 * *index);
}

// Stores the type last. findEntry checks the type first, so any entry it matches on type already
// holds its name and index.
void TmmanDsp::writeEntry(std::uint32_t slot, std::uint32_t type, std::uint32_t index, const std::uint8_t (&name)[16]) {
    const std::uint32_t e = layout_.nameSpace + kEntrySize * slot;
    std::memcpy(core_.at(e + 8, 16), name, 16);
    core_.store32(e + 4, index);
    core_.store32(e, type);
}

std::uint32_t TmmanDsp::memory(const char* name) {
    auto a = findMemory(name);
    // Zero means "not found" and is also the unset cache value in the callers, so a block missing
    // now is looked up again on every later call.
    return a ? *a : 0;
}

// Two-flag handshake in halShared, with the host's flag at +0 and this side's at +4. It waits for
// the host flag to clear, raises its own, then rechecks; if the host raised its flag in the
// meantime, it withdraws and starts over.
void TmmanDsp::claim() {
    const std::uint32_t host = layout_.halShared, dsp = layout_.halShared + 4;
    for (;;) {
        while (core_.load32(host) != 0) __builtin_ia32_pause();
        core_.store32(dsp, 1);
        // Orders the store of this side's flag before the recheck's load; without it, both sides
        // could read the other's flag as clear and both proceed.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (core_.load32(host) != 1) return;
        core_.store32(dsp, 0);
    }
}

void TmmanDsp::release() { core_.store32(layout_.halShared + 4, 0); }

void TmmanDsp::interruptHost(std::uint32_t vintr) {
    if (!vintrs_) vintrs_ = memory("TMManVIntr");
    // The block holds vintrCount pairs that serviceHost catches up, followed by vintrCount pairs
    // that this side counts up; with vintrCount 4, vintr 1 lands at offset 40.
    const std::uint32_t request = vintrs_ + 8 * layout_.vintrCount + 8 * vintr;
    claim();
    core_.store32(request, core_.load32(request) + (knobs.countsFarAhead ? 0x80000000u : 1u));
    release();
    // Raised after the release: the host's service routine claims as well, and
    // would otherwise wait for this thread to run again. Nothing is lost: the
    // count is stored before the raise, so the routine this raise brings (or
    // one already under way, which then finds the count early) reads it.
    core_.raiseHostInterrupt();
}

// The second word of each {count, answered} pair caught up with the first;
// the pairs that moved, as bits.
std::uint32_t TmmanDsp::catchUp(std::uint32_t pairs, std::uint32_t count) {
    std::uint32_t bits = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t pair = pairs + 8 * i;
        const std::uint32_t r = core_.load32(pair);
        if (r != core_.load32(pair + 4)) {
            core_.store32(pair + 4, r);
            // Bit i marks pair i, so pairs 0 and 2 moving returns 5. Any difference counts,
            // whatever its size.
            bits |= 1u << i;
        }
    }
    return bits;
}

std::uint32_t TmmanDsp::serviceHost() {
    if (!vintrs_) vintrs_ = memory("TMManVIntr");
    // Interrupts taken from the core accumulate in raised_ across calls.
    raised_ |= core_.takeInterrupts();
    return catchUp(vintrs_, layout_.vintrCount);
}

void TmmanDsp::signalEvent(std::uint32_t index) {
    if (!events_) events_ = memory("TMManEvent");
    // Same two-array layout as the vintr block: signalEvent counts in the second eventCount pairs,
    // and takeHostEvents catches up the first. Unlike interruptHost, no claim is taken here.
    const std::uint32_t at = events_ + 8 * layout_.eventCount + 8 * index;
    core_.store32(at, core_.load32(at) + (knobs.countsFarAhead ? 0x80000000u : 1u));
}

std::uint32_t TmmanDsp::eventAcknowledged(std::uint32_t index) {
    if (!events_) events_ = memory("TMManEvent");
    return core_.load32(events_ + 8 * layout_.eventCount + 8 * index + 4);
}

std::uint32_t TmmanDsp::takeHostEvents() {
    if (!events_) events_ = memory("TMManEvent");
    return catchUp(events_, layout_.eventCount);
}

// Returns how many signals arrived since the last take. Unsigned subtraction handles wraparound,
// so requested 2 after answered 0xFFFFFFFF gives 3. An index out of range returns 0 and leaves
// memory alone.
std::uint32_t TmmanDsp::takeHostSignals(std::uint32_t index) {
    if (!events_) events_ = memory("TMManEvent");
    if (index >= layout_.eventCount) return 0;
    const std::uint32_t pair = events_ + 8 * index;
    const std::uint32_t requested = core_.load32(pair);
    const std::uint32_t answered = core_.load32(pair + 4);
    core_.store32(pair + 4, requested);
    return requested - answered;
}

// Reads from the first mailbox, at channels_. Equal indices mean empty, and a read index at or
// past mailboxCount is refused rather than used to address a slot. The read index advances modulo
// mailboxCount only after the packet has been copied out.
std::optional<TmmanPacket> TmmanDsp::takePacket() {
    if (!channels_) channels_ = memory("TMManChannel");
    if (knobs.stopReading) return std::nullopt;
    for (std::uint32_t i = 0; i < knobs.delay; ++i) std::this_thread::yield();
    const std::uint32_t r = core_.load32(channels_), w = core_.load32(channels_ + 4);
    if (r == w || r >= layout_.mailboxCount) return std::nullopt;
    const std::uint32_t p = channels_ + kMailboxControl + r * kPacket;
    TmmanPacket packet;
    packet.sequence = core_.load32(p);
    packet.channel = core_.load32(p + 4);
    std::memcpy(packet.data.data(), core_.at(p + 8, 24), 24);
    core_.store32(channels_, (r + 1) % layout_.mailboxCount);
    return packet;
}

bool TmmanDsp::putPacket(const TmmanPacket& packet) {
    if (!channels_) channels_ = memory("TMManChannel");
    // The second mailbox starts right after the first mailbox's control words and its mailboxCount
    // packet slots.
    const std::uint32_t box = channels_ + kMailboxControl + layout_.mailboxCount * kPacket;
    const std::uint32_t r = core_.load32(box), w = core_.load32(box + 4);
    // One slot is always left empty so that full and empty look different: with 8 slots, read 0
    // and write 7 is full, so the ring holds at most 7 packets.
    if ((w + 1) % layout_.mailboxCount == r) return false;
    const std::uint32_t p = box + kMailboxControl + w * kPacket;
    core_.store32(p, packet.sequence);
    core_.store32(p + 4, knobs.unknownChannel ? 0x7FFFFFFFu : packet.channel);
    std::memcpy(core_.at(p + 8, 24), packet.data.data(), 24);
    // The packet before the index that publishes it.
    core_.store32(box + 4, knobs.badMailboxIndex ? layout_.mailboxCount : (w + 1) % layout_.mailboxCount);
    return true;
}

void TmmanDsp::setFlag(std::uint32_t flag) {
    if (!channels_) channels_ = memory("TMManChannel");
    // The flag word of the second mailbox; hostFlag reads the first mailbox's flag word instead.
    core_.store32(channels_ + kMailboxControl + layout_.mailboxCount * kPacket + 8, flag);
}

std::uint32_t TmmanDsp::hostFlag() {
    if (!channels_) channels_ = memory("TMManChannel");
    return core_.load32(channels_ + 8);
}

std::optional<HostParameters> readHostParameters(DspCore& core, std::uint32_t sharedData) {
    // All 39 words must be addressable before any is read; words 2, 3, 13, 14 and 30 are not used.
    if (!core.at(sharedData, 39 * 4)) return std::nullopt;
    auto w = [&](std::uint32_t i) { return core.load32(sharedData + 4 * i); };
    HostParameters p;
    p.hostMajor = w(0);
    p.hostMinor = w(1);
    p.channelShared = w(4);
    p.vintrShared = w(5);
    p.eventShared = w(6);
    p.debugShared = w(7);
    p.memoryShared = w(8);
    p.memoryBlock = w(9);
    p.nameSpaceShared = w(10);
    p.sgbufferShared = w(11);
    p.halShared = w(12);
    p.targetTraceBufferSize = w(15);
    p.targetTraceLevelBitmap = w(16);
    p.targetTraceType = w(17);
    // Word 18 is the high half and word 19 the low half.
    p.systemTime = std::uint64_t(w(18)) << 32 | w(19);
    p.mailboxCount = w(20);
    p.channelCount = w(21);
    p.vintrCount = w(22);
    p.messageCount = w(23);
    p.eventCount = w(24);
    p.streamCount = w(25);
    p.nameSpaceCount = w(26);
    p.memoryCount = w(27);
    p.memorySize = w(28);
    p.sgbufferCount = w(29);
    p.pciInterruptNumber = w(31);
    p.mmioInterruptNumber = w(32);
    p.tmDeviceVendor = w(33);
    p.tmSubsystem = w(34);
    p.tmClassRevision = w(35);
    p.bridgeDeviceVendor = w(36);
    p.bridgeSubsystem = w(37);
    p.bridgeClassRevision = w(38);
    return p;
}

TmmanLayout layoutFrom(const HostParameters& p) {
    TmmanLayout l;
    l.halShared = p.halShared;
    l.nameSpace = p.nameSpaceShared;
    l.nameCount = p.nameSpaceCount;
    l.memoryShared = p.memoryShared;
    l.memoryBlock = p.memoryBlock;
    l.vintrCount = p.vintrCount;
    l.eventCount = p.eventCount;
    l.mailboxCount = p.mailboxCount;
    return l;
}

}  // namespace sim
