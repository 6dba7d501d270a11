/*
 * Keeps a channel's motion rectangles as 16-pixel blocks under one mutex, works out the interval
 * and step sent to the DSP, and scans the motion data the DSP hands out. That data is a 16-byte
 * head of four little-endian words (format, columns, rows, value count) followed by one 16-bit
 * value per block. Analyze first counts how many of the 16 inner zones hold a value above the
 * threshold. It then checks each stored rectangle, scaled to the data's grid, for a value at or
 * above the threshold. Setup and SetBlocks both replace the whole list, and results needs one slot
 * per stored rectangle.
 */
#include "channel/motion_detect.h"

#include <algorithm>
#include <array>

namespace r44 {

namespace {

constexpr int kGridColumns = 22, kGridRows = 18, kZones = 16, kSceneChangeZones = 13;

std::uint32_t Le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }

// The zone of each block of the CIF grid: its outer ring is zone 0, its inner
// 20 x 16 blocks zones 1..16 of 5 x 4 blocks, numbered row by row.
constexpr std::array<std::uint8_t, kGridColumns * kGridRows> MakeZones() {
    std::array<std::uint8_t, kGridColumns * kGridRows> z{};
    for (int r = 0; r < kGridRows; ++r)
        for (int c = 0; c < kGridColumns; ++c) {
            const bool outer = r == 0 || c == 0 || r == kGridRows - 1 || c == kGridColumns - 1;
            z[static_cast<std::size_t>(r * kGridColumns + c)] =
                outer ? 0 : static_cast<std::uint8_t>(1 + (r - 1) / 4 * 4 + (c - 1) / 5);
        }
    return z;
}
constexpr auto kZoneTable = MakeZones();

// How many data values share one zone-table entry: Analyze divides a value's index by this to find
// the value's zone.
int BlocksPerZoneEntry(std::uint32_t format) {
    if (format == 3 || format == 8 || format == 9) return 4;
    if (format == 2 || format == 4 || format == 10) return 2;
    return 1;
}

}  // namespace

bool MotionSettings::Setup(const MotionRect* rects, int count) {
    // A count of 100 or more is refused. A count of 0 is accepted without rects and clears the
    // list.
    if (count < 0 || count >= kMotionRectLimit || (count > 0 && !rects)) return false;
    std::vector<MotionRect> blocks;
    for (int i = 0; i < count; ++i) {
        const MotionRect& r = rects[i];
        MotionRect b;
        // Rounded outward to blocks: left 20, top 10, right 50, bottom 40 gives 1, 0, 4, 3. An
        // empty or inverted rectangle stays all zero, so it covers no block and never reports
        // motion.
        if (r.right > r.left && r.bottom > r.top) b = {r.left / 16, r.top / 16, (r.right + 15) / 16, (r.bottom + 15) / 16};
        blocks.push_back(b);
    }
    std::lock_guard lock(mutex_);
    blocks_ = std::move(blocks);
    return true;
}

int MotionSettings::Count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(blocks_.size());
}

void MotionSettings::Precision(int grade, int fastInterval, int slowInterval, std::uint32_t* interval,
                               std::uint32_t* step) {
    // The fast interval wins over the slow one, and 5 is used when both are 0 or the chosen value
    // is outside 1..25.
    int i = fastInterval != 0 ? fastInterval : (slowInterval != 0 ? slowInterval : 5);
    if (i < 1 || i > 25) i = 5;
    // A grade outside 0..6 becomes 2. The step is 12 for grade 1 and 7 - grade otherwise, so grade
    // 0 gives 7 and grade 6 gives 1.
    if (grade < 0 || grade > 6) grade = 2;
    *interval = static_cast<std::uint32_t>(i);
    *step = grade == 1 ? 12u : static_cast<std::uint32_t>(7 - grade);
}

bool MotionSettings::Analyze(const std::uint8_t* data, std::size_t length, int threshold, int* results) const {
    if (!data || length < 16) return false;
    threshold = std::clamp(threshold, 1, 100);
    const std::uint32_t format = Le32(data), columns = Le32(data + 4), rows = Le32(data + 8), n = Le32(data + 12);
    // Example: format 3 with 44 x 36 values gives n = 1584 and k = 4, so 396 entries are needed,
    // which is exactly the 22 x 18 table.
    const int k = BlocksPerZoneEntry(format);
    // The data must be what its head says and fit the zone table.
    if (columns == 0 || rows == 0 || columns > 64 || rows > 64 || n != columns * rows || length < 16 + 2 * std::size_t(n) ||
        (n + static_cast<std::uint32_t>(k) - 1) / static_cast<std::uint32_t>(k) > kZoneTable.size())
        return false;
    auto value = [&](std::uint32_t i) { return static_cast<int>(data[16 + 2 * i] | data[17 + 2 * i] << 8); };
    std::array<int, kZones + 1> counts{};
    // Zone 0 (the outer ring) is counted too but is left out of the moving-zone count.
    for (std::uint32_t i = 0; i < n; ++i)
        if (value(i) > threshold) ++counts[kZoneTable[i / static_cast<std::uint32_t>(k)]];
    // The number of inner zones with at least one value above the threshold.
    const int moving = static_cast<int>(std::count_if(counts.begin() + 1, counts.end(), [](int c) { return c > 0; }));
    std::lock_guard lock(mutex_);
    for (std::size_t r = 0; r < blocks_.size(); ++r) {
        results[r] = 0;
        // A scene change leaves every result at 0.
        if (moving > kSceneChangeZones) continue;
        MotionRect b = blocks_[r];
        // Formats 2 and 4 double only the columns and format 3 doubles both axes. Every other
        // format uses the blocks as stored.
        if (format == 2 || format == 4) {
            b.left *= 2, b.right *= 2;
        } else if (format == 3) {
            b.left *= 2, b.right *= 2, b.top *= 2, b.bottom *= 2;
        }
        // Clipped to the data's grid, so a rectangle outside it finds nothing.
        const int left = std::max(b.left, 0), right = std::min(b.right, static_cast<int>(columns));
        const int top = std::max(b.top, 0), bottom = std::min(b.bottom, static_cast<int>(rows));
        for (int y = top; y < bottom && !results[r]; ++y)
            for (int x = left; x < right; ++x) {
                const int v = value(static_cast<std::uint32_t>(y) * columns + static_cast<std::uint32_t>(x));
                // Here a value equal to the threshold already counts, unlike in the zone count.
                // The first hit ends the rectangle's scan.
                if (v != 0 && v >= threshold) {
                    results[r] = 1;
                    break;
                }
            }
    }
    return true;
}

std::vector<MotionRect> MotionSettings::Blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_;
}

// Takes the list as given, with no pixel conversion or count check.
void MotionSettings::SetBlocks(std::vector<MotionRect> blocks) {
    std::lock_guard lock(mutex_);
    blocks_ = std::move(blocks);
}

}  // namespace r44
