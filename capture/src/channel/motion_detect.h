// Motion detection of a channel: its rectangles in 16 x 16 blocks, the
// precision sent to the DSP, and the analysis of handed-out motion data
// (a scene change in more than 13 of the 16 zones reports nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace r44 {

inline constexpr std::uint32_t SET_MOTION_PRECISION = 0x33;
inline constexpr std::uint32_t STOP_MOTION_DETECT = 0x35;
inline constexpr int kMotionRectLimit = 100;

struct MotionRect {
    int left = 0, top = 0, right = 0, bottom = 0;
};

class MotionSettings {
public:
    // Pixels in; kept in blocks. False for a count outside 0..99.
    bool Setup(const MotionRect* rects, int count);
    // The interval and sensitivity step the DSP is sent.
    static void Precision(int grade, int fastInterval, int slowInterval, std::uint32_t* interval, std::uint32_t* step);
    // One result (0/1) per stored rectangle; false when the data's head does
    // not fit the zone table.
    bool Analyze(const std::uint8_t* data, std::size_t length, int threshold, int* results) const;
    int Count() const;
    // The rectangles as kept (blocks), for a reset replay.
    std::vector<MotionRect> Blocks() const;
    void SetBlocks(std::vector<MotionRect> blocks);

private:
    mutable std::mutex mutex_;
    std::vector<MotionRect> blocks_;
};

}  // namespace r44
