// Values the capture library keeps for the whole process beside the board
// manager: the video standard, the D1 pairing, the verbose-log switch, the
// shared time of day, the modes last sent to every DSP and the last error.
#pragma once

#include "platform/clock.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace r44 {

enum LastError : int {
    LASTERR_NONE = 0,
    LASTERR_BAD_CHANNEL = 3,
    LASTERR_OUTSIDE_PICTURE = 4,
    LASTERR_DIRECTDRAW = 5,
    LASTERR_NO_DSP = 6,
};

inline constexpr int kDspTable = 64;
inline constexpr int kLocalChannels = 8;
inline constexpr int kGlobalChannels = 64;
inline constexpr std::uint32_t kHandleBase = 0xABCD;

inline constexpr int kNtsc = 1, kPal = 2;
// Where the video-lost picture (256 x 64) is drawn, in D1 pixels.
inline constexpr int kVideoLostX = 224, kVideoLostYPal = 256, kVideoLostYNtsc = 208;
inline constexpr int kVideoLostWidth = 256, kVideoLostHeight = 64;

struct LibraryState {
    std::atomic<int> videoStandard{kPal};
    std::atomic<int> lines{576};
    std::atomic<int> d1PairFlag[kDspTable] = {};
    std::atomic<bool> verbose{false};
    std::atomic<int> lastError{LASTERR_NONE};
    std::atomic<std::uint32_t> videoLostMode{0};
    std::atomic<bool> videoLostDrawing{false};
    std::atomic<std::uint32_t> d1VerticalFilter{0};

    // The time of day the pack heads carry, renewed by the tick thread.
    void setTimeOfDay(const platform::clock::LocalTime& t) {
        std::lock_guard lock(timeMutex_);
        timeOfDay_ = t;
    }
    platform::clock::LocalTime timeOfDay() {
        std::lock_guard lock(timeMutex_);
        return timeOfDay_;
    }

private:
    std::mutex timeMutex_;
    platform::clock::LocalTime timeOfDay_;
};

LibraryState& Library();

void SetLastError(int error);
// The video standard and its lines: 1 NTSC (480), anything else PAL (576).
void SetVideoStandard(int standard);
// HKEY_LOCAL_MACHINE "SOFTWARE\QLD" "console": four bytes, non-zero turns
// the optional log lines on; anything else (or nothing) off.
bool ReadVerboseSwitch();

}  // namespace r44
