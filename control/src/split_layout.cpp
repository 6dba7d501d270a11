// The control's two split-screen calculators, the live view's
// (`TArithmetic::CalcLayout`) and the replay window's (`CalcWindowLayout`),
// over one grid of cells.
#include "split_layout.h"

#include <algorithm>
#include <array>

#include "arithmetic.h"

namespace control {
namespace {

constexpr std::array<int, 19> kLayoutCounts = {1, 4, 6, 9, 10, 11, 13, 16, 19, 22, 25, 27, 30, 33, 36, 40, 43, 46, 49};

int gridSize(int k) {
    if (k == 1) return 1;
    if (k == 4) return 2;
    if (k <= 9) return 3;
    if (k <= 16) return 4;
    if (k <= 25) return 5;
    if (k <= 36) return 6;
    return 7;
}

// A grid of g x g equal cells over an area; the last column and the last
// row take what the division leaves over, so that the cells cover the area.
struct Grid {
    Rect area;
    int g;
    int w = (area.right - area.left) / g;
    int h = (area.bottom - area.top) / g;

    int colLeft(int c) const { return area.left + c * w; }
    int colRight(int c) const { return c == g - 1 ? area.right : area.left + (c + 1) * w; }
    int rowTop(int r) const { return area.top + r * h; }
    int rowBottom(int r) const { return r == g - 1 ? area.bottom : area.top + (r + 1) * h; }
    Rect cell(int c, int r) const { return {colLeft(c), rowTop(r), colRight(c), rowBottom(r)}; }
    // From cell (c0, r0) to cell (c1, r1), both included.
    Rect span(int c0, int r0, int c1, int r1) const { return {colLeft(c0), rowTop(r0), colRight(c1), rowBottom(r1)}; }
    // The middle of cell (1, 1): where the four windows of the 11 layout meet.
    int midX() const { return colLeft(1) + (colRight(1) - colLeft(1)) / 2; }
    int midY() const { return rowTop(1) + (rowBottom(1) - rowTop(1)) / 2; }
};

}  // namespace

int TArithmetic::CalcLayout(const Rect& area, std::vector<Rect>& rects) {
    const int n = static_cast<int>(rects.size());
    if (n < 1 || n > 49) return 0;
    const int k = *std::find_if(kLayoutCounts.begin(), kLayoutCounts.end(), [n](int c) { return c >= n; });
    const Grid grid{area, gridSize(k)};
    const int g = grid.g;

    std::vector<Rect> layout;
    if (k == 11) {
        const int mx = grid.midX(), my = grid.midY();
        layout = {{area.left, area.top, mx, my},
                  {mx, area.top, grid.colLeft(3), my},
                  {area.left, my, mx, grid.rowTop(3)},
                  {mx, my, grid.colLeft(3), grid.rowTop(3)},
                  grid.cell(3, 0),
                  grid.cell(3, 1),
                  grid.cell(3, 2)};
        for (int c = 0; c < 4; ++c) layout.push_back(grid.cell(c, 3));
    } else {
        const int b = (g * g - k) / 3;  // big windows of 2 x 2 cells
        for (int j = 0; j < b; ++j) layout.push_back(grid.span(2 * j, 0, 2 * j + 1, 1));
        for (int r = 0; r < g; ++r)
            for (int c = r < 2 ? 2 * b : 0; c < g; ++c) layout.push_back(grid.cell(c, r));
    }
    for (int i = 0; i < n; ++i) {
        Rect r = layout[static_cast<std::size_t>(i)];
        --r.right;
        --r.bottom;
        rects[static_cast<std::size_t>(i)] = r;
    }
    return k;
}

std::vector<Rect> CalcWindowLayout(const Rect& area, int n) {
    if (n < 1 || n > 16) return {};
    const Grid grid{area, n == 1 ? 1 : n <= 4 ? 2 : n <= 9 ? 3 : 4};
    std::vector<Rect> out;
    const auto add = [&](std::initializer_list<std::array<int, 2>> cells) {
        for (auto [c, r] : cells) out.push_back(grid.cell(c, r));
    };
    if (n == 5 || n == 6) {
        out.push_back(grid.span(0, 0, 1, 1));
        add({{2, 0}, {2, 1}, {0, 2}, {1, 2}, {2, 2}});
    } else if (n == 10) {
        out.push_back(grid.span(0, 0, 1, 1));
        out.push_back(grid.span(2, 0, 3, 1));
        add({{0, 2}, {1, 2}, {2, 2}, {3, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}});
    } else if (n == 11) {
        const int x = grid.midX(), y = grid.midY();
        out.push_back({area.left, area.top, x, y});
        out.push_back({x, area.top, grid.colLeft(3), y});
        out.push_back({area.left, y, x, grid.rowBottom(2)});
        out.push_back({x, y, grid.colLeft(3), grid.rowBottom(2)});
        add({{3, 0}, {3, 1}, {3, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}});
    } else if (n == 12 || n == 13) {
        add({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}});
        out.push_back(grid.span(1, 1, 2, 2));
        add({{3, 1}, {0, 2}, {3, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}});
    } else {
        for (int r = 0; r < grid.g; ++r)
            for (int c = 0; c < grid.g; ++c) out.push_back(grid.cell(c, r));
    }
    out.resize(n);
    for (auto& r : out) r.bottom -= 1;
    return out;
}

}  // namespace control
