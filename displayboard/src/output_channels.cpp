// Output channels and frame rings: pictures placed in each channel's three
// frame slots in the DSP's Vd window, counted as pending, and rung to the
// display program by one doorbell thread per group of four channels.
#include <array>
#include <cstring>
#include <new>
#include <thread>

#include "card_set.h"
#include "convert.h"

namespace boardlink {

namespace {

std::uint8_t* hostPointer(std::uint32_t address) {
    return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
}

// Words and half-words the display program reads at the same time: stored
// and loaded whole.
void store16(std::uint32_t address, std::uint16_t value) {
    std::atomic_ref(*reinterpret_cast<std::uint16_t*>(hostPointer(address))).store(value, std::memory_order_release);
}
std::uint16_t load16(std::uint32_t address) {
    return std::atomic_ref(*reinterpret_cast<std::uint16_t*>(hostPointer(address))).load(std::memory_order_acquire);
}
void store32(std::uint32_t address, std::uint32_t value) {
    std::atomic_ref(*reinterpret_cast<std::uint32_t*>(hostPointer(address))).store(value);
}
std::uint32_t load32(std::uint32_t address) {
    return std::atomic_ref(*reinterpret_cast<std::uint32_t*>(hostPointer(address))).load();
}

}  // namespace

std::uint16_t FrameFormat(int width, int height) {
    if (width == 352) return 1;
    if (width == 704) return height <= 288 ? 2 : 3;
    if (width > 704) return 3;
    return 4;
}

bool FrameSizeFits(int width, int height, int type) {
    if (width <= 0 || height <= 0) return false;
    // The slot's header states both in 16 bits: a larger one would be shown
    // with a cut-off size.
    if (width > 0xFFFF || height > 0xFFFF) return false;
    if ((type == kInputYuyv || type == kInputUyvy) && (width % 8 != 0 || height % 2 != 0)) return false;
    const std::int64_t bytes = std::int64_t(width) * std::int64_t(height) * 3 / 2;
    return bytes <= kSlotPictureBytes;
}

// ---------------------------------------------------------------------------
// CDspUnit

void CDspUnit::ClearSlotHeads(int sub) {
    for (int k = 3 * sub; k < 3 * sub + 3; ++k)
        for (std::uint32_t off = 0; off < 32; off += 4) store32(slots_[k] + off, 0);
}

int CDspUnit::OpenChannel(int sub) {
    if (open_[sub]) return 1;
    if (!started_) return 0;
    const std::uint32_t payload[1] = {64};
    tmmanSendCommand(chMessage_, CMD_OPEN_CHANNEL, std::uint32_t(sub), payload, 1);
    tmmanSignalEvt(evDecoder_);
    std::uint32_t reply[5];
    bool replied = false;
    for (int i = 0; i < kOpenReplyTries && !replied; ++i) replied = tmmanReceiveReply(chCommunication_, reply) == 0;
    if (!replied) return 0;
    ClearSlotHeads(sub);
    open_[sub] = 1;
    return 1;
}

int CDspUnit::CloseChannel(int sub) {
    const std::uint32_t payload[1] = {64};
    const int sent = chMessage_ && tmmanSendCommand(chMessage_, CMD_CLOSE_CHANNEL, std::uint32_t(sub), payload, 1) == 0;
    if (slots_[3 * sub]) ClearSlotHeads(sub);
    open_[sub] = 0;
    nextSlot_[sub] = 0;
    return sent;
}

int CDspUnit::InputFrame(int sub, const std::uint8_t* picture, int width, int height, int type) {
    if (!open_[sub]) return 0;
    // Checked before anything is converted or copied: a slot holds a planar
    // picture of at most 622,088 bytes.
    if (!picture || !FrameSizeFits(width, height, type)) return 0;
    const std::uint32_t bytes = std::uint32_t(std::int64_t(width) * height * 3 / 2);
    const std::uint32_t slot = slots_[3 * sub + nextSlot_[sub]];
    if (load16(slot) != 0) return 0;  // the program has not yet taken the picture three places back
    std::uint8_t* to = hostPointer(slot + kSlotHeaderBytes);
    if (type == kInputYuyv || type == kInputUyvy) {
        // Converted straight into the free slot (the program reads a slot
        // only once it is busy): the picture crosses memory once.
        const std::size_t luma = std::size_t(width) * std::size_t(height);
        (type == kInputYuyv ? ConvertYuyvToI420 : ConvertUyvyToI420)(to, to + luma, to + luma * 5 / 4, picture, width,
                                                                     height, width);
    } else {
        std::memcpy(to, picture, bytes);
    }
    store16(slot + 2, std::uint16_t(width));
    store16(slot + 4, std::uint16_t(height));
    store16(slot + 6, FrameFormat(width, height));
    store16(slot, 0xFFFF);  // last: the program takes a slot only once it is busy
    nextSlot_[sub] = (nextSlot_[sub] + 1) % 3;
    return 1;
}

int CDspUnit::SetVideoStandard(int standard) {
    const std::uint32_t payload[2] = {std::uint32_t(standard), std::uint32_t(standard)};
    return chMessage_ && tmmanSendCommand(chMessage_, CMD_VIDEO_STANDARD, 0, payload, 2) == 0 ? 1 : 0;
}

int CDspUnit::SetDeInterlaceMode(int sub, int mode) {
    const std::uint32_t payload[2] = {std::uint32_t(mode), std::uint32_t(mode)};
    return chMessage_ && tmmanSendCommand(chMessage_, CMD_DEINTERLACE, std::uint32_t(sub), payload, 2) == 0 ? 1 : 0;
}

bool CDspUnit::IsFramePending() const {
    if (!shm_[1]) return false;
    const std::uint32_t mem2 = tmmanShmAddress(shm_[1]);
    return load32(mem2) != 0 || load32(mem2 + 4) != 0;
}

void CDspUnit::SetFramePending(int sub) {
    if (shm_[1]) store32(tmmanShmAddress(shm_[1]) + 4 * std::uint32_t(sub), 1);
}

int CDspUnit::GetBoardInfo(std::uint32_t* boardCode, std::uint32_t* boardId) const {
    if (!boardCode || !boardId) return 0;
    *boardCode = boardCode_;
    *boardId = boardId_;
    return 1;
}

int CDspUnit::GetPCIType() const {
    if (boardCode_ == 0x2604D001u) return 1;
    if (boardCode_ == 0x2604DE01u) return 2;
    return 0;
}

// ---------------------------------------------------------------------------
// CCardSet

CDspUnit* CCardSet::channelUnit(int channel) const {
    if (channel < 0 || channel >= 2 * dspCount_) return nullptr;
    return units_[channel / 2];
}

bool CCardSet::hasDoorbellThread(int group) {
    std::lock_guard lock(doorbellLock_);
    return group >= 0 && group < kMaxGroups && doorbells_[group].joinable();
}

int CCardSet::OpenChannel(int channel) {
    if (channel < 0 || channel >= 2 * dspCount_) return 0;
    const int group = channel / 4;
    {
        std::lock_guard lock(doorbellLock_);
        // A thread that ended because the card set was not yet initialised
        // is started again once it is; otherwise the group is never rung.
        if (doorbells_[group].joinable() && doorbellEnded_[group] && initialised_) doorbells_[group].join();
        if (!doorbells_[group].joinable()) {
            doorbellEnded_[group] = false;
            doorbells_[group] = std::jthread([this, group](std::stop_token stop) {
                for (;;) {
                    DoorbellThread(group, stop);
                    // The end is decided under the lock that an open checks
                    // it under: an init and open that came in while the loop
                    // was leaving find the thread going on, or ended and to
                    // be started again, never in between.
                    std::lock_guard ending(doorbellLock_);
                    if (stop.stop_requested() || !initialised_ || !CardSet()) {
                        doorbellEnded_[group] = true;
                        return;
                    }
                }
            });
        }
    }
    CDspUnit* unit = units_[channel / 2];
    if (!unit || !unit->started()) return 0;
    return unit->OpenChannel(channel % 2);
}

int CCardSet::CloseChannel(int channel) {
    CDspUnit* unit = channelUnit(channel);
    if (!unit) return 0;
    unit->CloseChannel(channel % 2);
    // By exchange: a close racing the doorbell's decrement never leaves -1.
    g_pendingPictures[channel].exchange(0);
    return 1;
}

int CCardSet::InputData(int channel, const std::uint8_t* picture, int width, int height, int type) {
    CDspUnit* unit = channelUnit(channel);
    if (!unit || !unit->InputFrame(channel % 2, picture, width, height, type)) return 0;
    g_pendingPictures[channel].fetch_add(1);
    return 1;
}

int CCardSet::SetVideoStandard(int standard) {
    if (!initialised_) return 1;
    int result = 1;
    for (int i = 0; i < dspCount_; ++i) {
        CDspUnit* unit = units_[i];
        if (!unit || !unit->started() || unit->isOpen(0) || unit->isOpen(1)) continue;
        if (!unit->SetVideoStandard(standard)) result = 0;
    }
    return result;
}

int CCardSet::SetDeInterlaceMode(int channel, int mode) {
    CDspUnit* unit = channelUnit(channel);
    return unit ? unit->SetDeInterlaceMode(channel % 2, mode) : 0;
}

int CCardSet::GetBoardInfo(int index, std::uint32_t* boardCode, std::uint32_t* boardId) {
    if (index < 0 || index >= dspCount_ || !units_[index]) return 0;
    return units_[index]->GetBoardInfo(boardCode, boardId);
}

int CCardSet::GetPCIType(int channel) {
    CDspUnit* unit = channelUnit(channel);
    return unit ? unit->GetPCIType() : 0;
}

bool CCardSet::WaitGroupIdle(int group, std::stop_token stop) {
    // A missing DSP counts as having nothing pending. The wait spins without
    // sleeping but watches the stop, so a release ends it within a pass.
    const auto pending = [&](int dsp) {
        CDspUnit* unit = dsp < dspCount_ ? units_[dsp] : nullptr;
        return unit && unit->IsFramePending();
    };
    if (!pending(2 * group) && !pending(2 * group + 1)) return true;
    ++waitingDoorbells_;
    bool idle = true;
    while (pending(2 * group) || pending(2 * group + 1)) {
        if (stop.stop_requested()) {
            idle = false;
            break;
        }
        std::this_thread::yield();
    }
    --waitingDoorbells_;
    return idle;
}

void CCardSet::Ring(int group, int channel, std::stop_token stop) {
    std::atomic<int>& counter = g_pendingPictures[channel];
    if (counter.load() <= 0) return;
    if (!WaitGroupIdle(group, stop)) return;
    CDspUnit* unit = channel / 2 < dspCount_ ? units_[channel / 2] : nullptr;
    if (!unit) return;
    // Only a positive count is taken: a close may have set it to 0 meanwhile.
    int n = counter.load();
    do {
        if (n <= 0) return;
    } while (!counter.compare_exchange_weak(n, n - 1));
    const int sub = channel % 2;
    unit->SetFramePending(sub);
    if (const std::uint32_t mmio = mmio_[channel / 2]) store32(mmio + kDoorbellRegister, kDoorbellBits[sub]);
}

void CCardSet::DoorbellLoop(int group, std::stop_token stop) {
    const int first = 4 * group;
    while (initialised_ && !stop.stop_requested()) {
        HostSleep(1);
        if (g_pendingPictures[first].load() > 0) Ring(group, first, stop);
        else HostSleep(1);
        Ring(group, first + 1, stop);
        HostSleep(1);
        if (g_pendingPictures[first + 2].load() > 0) Ring(group, first + 2, stop);
        else HostSleep(1);
        Ring(group, first + 3, stop);
    }
}

void CCardSet::StopDoorbellThreads() {
    // Joined outside the lock, which an ending thread takes.
    std::array<std::jthread, kMaxGroups> ending;
    {
        std::lock_guard lock(doorbellLock_);
        for (int g = 0; g < kMaxGroups; ++g) {
            doorbells_[g].request_stop();
            ending[g] = std::move(doorbells_[g]);
        }
    }
    for (auto& t : ending)
        if (t.joinable()) t.join();
}

int DoorbellThread(int group, std::stop_token stop) {
    CCardSet* set = CardSet();
    if (!set) return 0;
    StopScope scope(stop);
    set->DoorbellLoop(group, stop);
    return 0;
}

}  // namespace boardlink

namespace boardlink {

// The exports' work: each resolves the card set and delegates.
int ZR26OpenChannel(int channel) {
    CCardSet* set = CardSet();
    return set ? set->OpenChannel(channel) : 0;
}
int ZR26CloseChannel(int channel) {
    CCardSet* set = CardSet();
    return set ? set->CloseChannel(channel) : 0;
}
int ZR26InputData(int channel, const void* picture, int width, int height, int type) {
    CCardSet* set = CardSet();
    return set ? set->InputData(channel, static_cast<const std::uint8_t*>(picture), width, height, type) : 0;
}
int ZR26SetVideoStandard(int standard) {
    CCardSet* set = CardSet();
    return set ? set->SetVideoStandard(standard) : 0;
}
int ZR26SetDeInterlaceMode(int channel, int mode) {
    CCardSet* set = CardSet();
    return set ? set->SetDeInterlaceMode(channel, mode) : 0;
}
int ZR26GetBoardInfo(int index, std::uint32_t* boardCode, std::uint32_t* boardId) {
    CCardSet* set = CardSet();
    return set ? set->GetBoardInfo(index, boardCode, boardId) : 0;
}
int ZR26GetChannels() {
    CCardSet* set = CardSet();
    return set ? set->GetChannels() : 0;
}
int ZR26GetDSPs() {
    CCardSet* set = CardSet();
    return set ? set->dspCount() : 0;
}
int ZR26GetPCIType(int channel) {
    CCardSet* set = CardSet();
    return set ? set->GetPCIType(channel) : 0;
}

}  // namespace boardlink
