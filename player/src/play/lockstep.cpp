#include "lockstep.h"

#include <algorithm>

namespace kestrel {

LaneState StateOf(const Lane& lane) {
    if (lane.held) return LaneState::Held;
    if (lane.seekTo >= 0) return LaneState::Seeking;
    if (lane.stepping) return LaneState::Stepping;
    if (lane.grant) return LaneState::Granted;
    if (lane.parked) return LaneState::Parked;
    return LaneState::Arriving;
}

bool SyncShared::Hold(Lane& lane) {
    if (lane.held) return false;
    lane.held = true;
    ++lane.holds;
    lane.parked = false;
    lane.grant = false;
    lane.seekTo = -1;
    lane.waker.request_stop();
    // The control thread must not wait for a step that will not end.
    controlWaker.request_stop();
    return true;
}

bool SyncShared::Release(Lane& lane) {
    if (!lane.held) return false;
    lane.held = false;
    // Where it stands is not known yet: the thread parks it first.
    lane.parked = false;
    lane.grant = false;
    lane.seekTo = -1;
    // A control thread that found no lanes takes this one in.
    if (controlIdle) {
        controlIdle = false;
        controlHeld = false;
    }
    released.notify_all();
    controlWaker.request_stop();
    return true;
}

void SyncShared::Drop(Lane& lane) {
    lane.held = true;
    lane.parked = false;
    lane.grant = false;
    lane.seekTo = -1;
    controlWaker.request_stop();
}

void SyncShared::Grant(Lane& lane, std::int64_t target) {
    lane.grant = true;
    lane.target = target;
    lane.parked = false;
    lane.waker.request_stop();
}

void SyncShared::Seek(Lane& lane, std::int64_t ms, std::uint32_t now, std::uint32_t delayMs, bool joins) {
    if (lane.seekTo < 0) lane.seekSince = now;
    // A user's seek pending stays one: it shows the time asked for.
    lane.seekJoins = joins && (lane.seekTo < 0 || lane.seekJoins);
    lane.seekTo = ms;
    lane.seekAt = now + delayMs;
    lane.grant = false;
    lane.parked = false;
    lane.waker.request_stop();
    controlWaker.request_stop();
}

void SyncShared::Parked(Lane& lane, std::int64_t pos) {
    lane.pos = pos;
    lane.parked = true;
    controlWaker.request_stop();
}

bool SyncShared::TakeStep(Lane& lane, std::uint64_t holds, std::int64_t& target, std::int64_t& pos) {
    if (!lane.grant || lane.held || lane.holds != holds || lane.seekTo >= 0) return false;
    lane.grant = false;
    lane.parked = false;
    lane.stepping = true;
    target = lane.target;
    pos = lane.pos;
    return true;
}

void SyncShared::StartAt(std::int64_t dayMs, std::uint32_t now, const std::vector<Lane*>& lanes) {
    commonMs = WholeSecondMs(dayMs);
    ++generation;
    startPending = true;
    startTick = now;
    // Steps handed out before go no further: the windows meet at the time.
    for (Lane* lane : lanes) {
        if (!lane->held && lane->grant) {
            lane->grant = false;
            lane->parked = true;
        }
    }
    controlWaker.request_stop();
}

bool SyncShared::AtBarrier(const Lane& lane) {
    return lane.held || (lane.parked && !lane.grant && lane.seekTo < 0 && !lane.stepping);
}

std::uint32_t SyncShared::RoundBound(const std::vector<std::shared_ptr<Lane>>& lanes) {
    std::uint32_t bound = kSyncWaitMs;
    for (const auto& l : lanes)
        if (!l->held && l->rate > 0 && l->rate < 1)
            bound = std::max(bound, static_cast<std::uint32_t>(1000.0 / l->rate) + 1000);
    return bound;
}

bool SyncShared::CloseRound(const std::vector<std::shared_ptr<Lane>>& lanes, std::uint32_t now, bool& waitedAgain,
                            BarrierInfo& info) {
    info.positions.clear();
    info.late = 0;
    info.commonMs = -1;
    bool common = false;
    std::int64_t furthest = -1;
    for (const auto& l : lanes) {
        if (l->held) continue;
        common = common || l->common;
        if (AtBarrier(*l)) furthest = std::max(furthest, l->pos);
    }
    if (common) {
        // Started from where they stood (no play from a time): the second
        // of the furthest window is the common one.
        if (commonMs < 0) {
            if (furthest < 0) return false;
            commonMs = WholeSecondMs(furthest);
        }
        // Not one window has reached the common second yet while seeks to
        // it are still pending (slow on a busy machine): the round waits
        // once more. Moving the common second on without them would send
        // every window a second further each bound, so that they jump ahead
        // when their seeks at last land. Only once, and only for pending
        // seeks: a window that stalls must not hold the others longer.
        bool anyAtCommon = false, allAtBarrier = true, seeking = false;
        for (const auto& l : lanes) {
            if (l->held) continue;
            const bool at = AtBarrier(*l);
            allAtBarrier = allAtBarrier && at;
            seeking = seeking || l->seekTo >= 0;
            anyAtCommon = anyAtCommon || (at && l->pos >= 0 && WholeSecondMs(l->pos) == commonMs);
        }
        if (!anyAtCommon && !allAtBarrier && seeking && !waitedAgain) {
            waitedAgain = true;
            return false;
        }
        waitedAgain = false;
        const std::int64_t next = commonMs + 1000;
        for (const auto& l : lanes) {
            if (l->held) continue;
            if (AtBarrier(*l) && l->pos >= 0 && WholeSecondMs(l->pos) == commonMs) {
                info.positions.push_back(l->pos);
                Grant(*l, next);
            } else {
                // A seek still waiting for its time keeps its wait.
                const std::uint32_t delay =
                    l->seekTo >= 0 && static_cast<std::int32_t>(l->seekAt - now) > 0 ? l->seekAt - now : 0;
                Seek(*l, next, now, delay, true);
                ++info.late;
            }
        }
        info.commonMs = commonMs;
        commonMs = next;
    } else {
        for (const auto& l : lanes) {
            if (l->held || !AtBarrier(*l) || l->pos < 0) continue;
            info.positions.push_back(l->pos);
            Grant(*l, WholeSecondMs(l->pos) + 1000);
        }
    }
    if (info.positions.empty()) return false;
    info.firstAfterStart = startPending;
    startPending = false;
    info.tick = now;
    info.sinceStartMs = info.firstAfterStart ? now - startTick : 0;
    return true;
}

}  // namespace kestrel
