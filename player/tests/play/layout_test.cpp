// The container's layouts: the cells in the main window's 731 x 581
// container, the factory's classes and its refusal above 16.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "layout.h"

namespace {

using namespace kestrel;
using Cells = std::vector<TLayoutArea>;

// Copies only the first `size` entries of Areas, so any later entries are left out of every
// comparison; 731 x 581 is the main window's container size.
Cells cellsOf(int size, int w = 731, int h = 581) {
    const auto layout = TLayoutFactory::CreateLayout(size, w, h);
    return Cells(layout->Areas.begin(), layout->Areas.begin() + size);
}

// For each size the whole cell list must match, and the cells leave a one-pixel gap between
// neighbours without always reaching the far edges: for 9, three 242-wide columns at 0, 243 and
// 486 end at 728 of 731, and 6's large cell is two small ones plus the gap, 2 x 242 + 1 = 485.
TEST(Layout, CellsInTheMainWindowsContainer) {
    struct Case {
        int size;
        Cells cells;
    } cases[] = {
        {1, {{0, 0, 731, 581}}},
        {4, {{0, 0, 364, 289}, {365, 0, 364, 289}, {0, 290, 364, 289}, {365, 290, 364, 289}}},
        {6, {{0, 0, 485, 385}, {486, 0, 242, 192}, {486, 193, 242, 192},
             {0, 386, 242, 192}, {243, 386, 242, 192}, {486, 386, 242, 192}}},
        {9, {{0, 0, 242, 192}, {243, 0, 242, 192}, {486, 0, 242, 192},
             {0, 193, 242, 192}, {243, 193, 242, 192}, {486, 193, 242, 192},
             {0, 386, 242, 192}, {243, 386, 242, 192}, {486, 386, 242, 192}}},
        {10, {{0, 0, 363, 289}, {364, 0, 363, 289},
              {0, 290, 181, 144}, {182, 290, 181, 144}, {364, 290, 181, 144}, {546, 290, 181, 144},
              {0, 435, 181, 144}, {182, 435, 181, 144}, {364, 435, 181, 144}, {546, 435, 181, 144}}},
        {11, {{0, 0, 272, 216}, {273, 0, 273, 216}, {0, 217, 272, 217}, {273, 217, 273, 217},
              {546, 0, 181, 144}, {546, 145, 181, 144}, {546, 290, 181, 144},
              {0, 435, 181, 144}, {182, 435, 181, 144}, {364, 435, 181, 144}, {546, 435, 181, 144}}},
        {13, {{0, 0, 181, 144}, {182, 0, 181, 144}, {364, 0, 181, 144}, {546, 0, 181, 144},
              {0, 145, 181, 144}, {182, 145, 363, 289}, {546, 145, 181, 144},
              {0, 290, 181, 144}, {546, 290, 181, 144},
              {0, 435, 181, 144}, {182, 435, 181, 144}, {364, 435, 181, 144}, {546, 435, 181, 144}}},
    };
    for (const auto& c : cases) {
        // One EXPECT_EQ covers every case, so the trace is what names the failing size.
        SCOPED_TRACE(c.size);
        EXPECT_EQ(cellsOf(c.size), c.cells);
    }
    // 16: a 4 x 4 grid of 181 x 144 cells, the last at (546, 435).
    const auto sixteen = cellsOf(16);
    // For 16 only two cells are pinned: the first cell of the second row's second column, and the
    // last cell.
    EXPECT_EQ(sixteen[5], (TLayoutArea{182, 145, 181, 144}));
    EXPECT_EQ(sixteen[15], (TLayoutArea{546, 435, 181, 144}));
}

// Holds for every size in three areas, not just the main window's: each cell stays within 0..w and
// 0..h, and no two cells share any pixel.
TEST(Layout, CellsLieInsideTheAreaWithoutOverlap) {
    for (int size : {1, 4, 6, 9, 10, 11, 13, 16}) {
        for (auto [w, h] : {std::pair{731, 581}, std::pair{1024, 768}, std::pair{353, 289}}) {
            SCOPED_TRACE(testing::Message() << size << " in " << w << " x " << h);
            const auto cells = cellsOf(size, w, h);
            for (std::size_t i = 0; i < cells.size(); ++i) {
                const auto& p = cells[i];
                EXPECT_GE(p.Left, 0);
                EXPECT_GE(p.Top, 0);
                EXPECT_LE(p.Left + p.Width, w);
                EXPECT_LE(p.Top + p.Height, h);
                for (std::size_t j = i + 1; j < cells.size(); ++j) {
                    const auto& q = cells[j];
                    // Two rectangles are apart when one ends at or before the other begins on
                    // either axis; because of `<=`, cells whose edges touch still count as apart.
                    const bool apart = p.Left + p.Width <= q.Left || q.Left + q.Width <= p.Left ||
                                       p.Top + p.Height <= q.Top || q.Top + q.Height <= p.Top;
                    EXPECT_TRUE(apart) << i << " and " << j;
                }
            }
        }
    }
}

// Several counts share one class. Examples are 2 and 3 with TLayout4, and 14 with TLayout14_16.
// LayoutSizeFor gives that class's cell count, such as 7 to 9 and 12 to 13. 0 and 17 map to
// themselves although the factory refuses them.
TEST(Layout, FactoryClassesAndSizes) {
    struct Case {
        int number;
        const std::type_info& type;
    } cases[] = {
        {1, typeid(TLayout1)},      {2, typeid(TLayout4)},      {3, typeid(TLayout4)},
        {4, typeid(TLayout4)},      {5, typeid(TLayout5_6)},    {6, typeid(TLayout5_6)},
        {7, typeid(TLayout7_9)},    {9, typeid(TLayout7_9)},    {10, typeid(TLayout10)},
        {11, typeid(TLayout11)},    {12, typeid(TLayout12_13)}, {13, typeid(TLayout12_13)},
        {14, typeid(TLayout14_16)}, {16, typeid(TLayout14_16)},
    };
    for (const auto& c : cases) {
        const auto layout = TLayoutFactory::CreateLayout(c.number, 100, 100);
        // typeid on the dereferenced pointer yields the object's dynamic class, so this checks the
        // class the factory picked, not the declared type.
        EXPECT_EQ(typeid(*layout), c.type) << c.number;
    }
    const int sizes[][2] = {{0, 0}, {1, 1}, {2, 4}, {3, 4}, {4, 4}, {5, 6}, {6, 6}, {7, 9}, {9, 9},
                            {10, 10}, {11, 11}, {12, 13}, {13, 13}, {14, 16}, {16, 16}, {17, 17}};
    for (const auto& s : sizes) EXPECT_EQ(LayoutSizeFor(s[0]), s[1]) << s[0];
}

// Each number outside 1..16 must throw LayoutFactoryException whose text ends with that number.
// Returning normally reaches ADD_FAILURE, and any other exception type escapes and fails the test.
TEST(Layout, FactoryRefusesOtherNumbers) {
    for (int n : {0, 17, -1, 32}) {
        try {
            TLayoutFactory::CreateLayout(n, 731, 581);
            ADD_FAILURE() << n << " accepted";
        } catch (const LayoutFactoryException& e) {
            EXPECT_EQ(std::string(e.what()), "not supported layout:areaNumber=" + std::to_string(n));
        }
    }
}

TEST(Layout, SetSizeRecomputesOnlyOnChange) {
    auto layout = TLayoutFactory::CreateLayout(4, 731, 581);
    // SetSize with the size the layout already has must leave this zeroed cell untouched, which
    // shows nothing was recomputed.
    layout->Areas[0] = {};  // a stale cell shows whether the cells were recomputed
    layout->SetSize(731, 581);
    EXPECT_EQ(layout->Areas[0], (TLayoutArea{}));
    layout->SetSize(400, 300);
    // At 400 x 300 the fourth cell starts at 200, 150 and is 199 x 149, one pixel short of each
    // half.
    EXPECT_EQ(layout->Areas[3], (TLayoutArea{200, 150, 199, 149}));
    // An empty area leaves the cells as they were made: all 0.
    const auto empty = TLayoutFactory::CreateLayout(9, 0, 0);
    // Every entry of Areas is checked here, not only the first nine.
    for (const auto& a : empty->Areas) EXPECT_EQ(a, (TLayoutArea{}));
}

}  // namespace
