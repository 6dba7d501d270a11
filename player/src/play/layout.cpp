/*
 * Computes the cell rectangles of each split-screen layout from the client size. SetSize stores
 * the size and calls the subclass's CalcAreas only when a side changed, and each CalcAreas fills
 * Areas with left, top, width and height from integer halves, thirds or quarters of the area. The
 * factory maps a cell count to a layout class, and LayoutSizeFor maps the container's window count
 * to the count it asks the factory for.
 */
#include "layout.h"

#include <string>

namespace kestrel {

void TLayout::SetSize(std::int32_t width, std::int32_t height) {
    if (width == Width && height == Height) return;
    Width = width;
    Height = height;
    CalcAreas();
}

void TLayout::GridCell(int index, int n, int row, int column) {
    // Integer division leaves the remainder unused: width 1000 with n 3 gives a = 333, so column 2
    // starts at 666 and is 332 wide, ending at 998.
    const std::int32_t a = Width / n, b = Height / n;
    Areas[index] = {a * column, b * row, a - 1, b - 1};
}

void TLayout1::CalcAreas() { Areas[0] = {0, 0, Width, Height}; }

void TLayout4::CalcAreas() {
    for (int i = 0; i < 4; ++i) GridCell(i, 2, i / 2, i % 2);
}

void TLayout7_9::CalcAreas() {
    for (int i = 0; i < 9; ++i) GridCell(i, 3, i / 3, i % 3);
}

void TLayout14_16::CalcAreas() {
    for (int i = 0; i < 16; ++i) GridCell(i, 4, i / 4, i % 4);
}

void TLayout5_6::CalcAreas() {
    const std::int32_t a = Width / 3, b = Height / 3;
    // One double cell at the upper left, two single cells down its right, three along the bottom
    // row.
    Areas[0] = {0, 0, 2 * a - 1, 2 * b - 1};
    Areas[1] = {2 * a, 0, a - 1, b - 1};
    Areas[2] = {2 * a, b, a - 1, b - 1};
    for (int c = 0; c < 3; ++c) Areas[3 + c] = {a * c, 2 * b, a - 1, b - 1};
}

void TLayout10::CalcAreas() {
    const std::int32_t a = Width / 4, b = Height / 4;
    // Two double cells across the upper half, then two rows of four single cells below.
    Areas[0] = {0, 0, 2 * a - 1, 2 * b - 1};
    Areas[1] = {2 * a, 0, 2 * a - 1, 2 * b - 1};
    for (int c = 0; c < 4; ++c) {
        Areas[2 + c] = {a * c, 2 * b, a - 1, b - 1};
        Areas[6 + c] = {a * c, 3 * b, a - 1, b - 1};
    }
}

void TLayout11::CalcAreas() {
    const std::int32_t a = Width / 4, b = Height / 4;
    // The four big cells are a 4-cell layout of the upper left 3a x 3b,
    // widened and heightened by the pixel the grid leaves free inside.
    const auto big = TLayoutFactory::CreateLayout(4, 3 * a, 3 * b);
    for (int i = 0; i < 4; ++i) Areas[i] = big->Areas[i];
    Areas[1].Width += 1;
    Areas[3].Width += 1;
    Areas[2].Height += 1;
    Areas[3].Height += 1;
    // Three single cells down the right column beside the big block, then four along the bottom
    // row.
    for (int r = 0; r < 3; ++r) Areas[4 + r] = {3 * a, b * r, a - 1, b - 1};
    for (int c = 0; c < 4; ++c) Areas[7 + c] = {a * c, 3 * b, a - 1, b - 1};
}

void TLayout12_13::CalcAreas() {
    const std::int32_t a = Width / 4, b = Height / 4;
    // Four single cells each along the top and bottom rows; between them the double cell 5 is
    // framed by single cells on its left and right.
    for (int c = 0; c < 4; ++c) {
        Areas[c] = {a * c, 0, a - 1, b - 1};
        Areas[9 + c] = {a * c, 3 * b, a - 1, b - 1};
    }
    Areas[4] = {0, b, a - 1, b - 1};
    Areas[5] = {a, b, 2 * a - 1, 2 * b - 1};
    Areas[6] = {3 * a, b, a - 1, b - 1};
    Areas[7] = {0, 2 * b, a - 1, b - 1};
    Areas[8] = {3 * a, 2 * b, a - 1, b - 1};
}

LayoutFactoryException::LayoutFactoryException(int areaNumber)
    : std::runtime_error("not supported layout:areaNumber=" + std::to_string(areaNumber)) {}

std::unique_ptr<TLayout> TLayoutFactory::CreateLayout(int areaNumber, std::int32_t width, std::int32_t height) {
    std::unique_ptr<TLayout> layout;
    switch (areaNumber) {
        case 1: layout = std::make_unique<TLayout1>(); break;
        // Counts 2 and 3 get the same four cells as 4.
        case 2: case 3: case 4: layout = std::make_unique<TLayout4>(); break;
        case 5: case 6: layout = std::make_unique<TLayout5_6>(); break;
        case 7: case 8: case 9: layout = std::make_unique<TLayout7_9>(); break;
        case 10: layout = std::make_unique<TLayout10>(); break;
        case 11: layout = std::make_unique<TLayout11>(); break;
        case 12: case 13: layout = std::make_unique<TLayout12_13>(); break;
        case 14: case 15: case 16: layout = std::make_unique<TLayout14_16>(); break;
        default: throw LayoutFactoryException(areaNumber);
    }
    // A 0 x 0 area leaves the cells all 0.
    layout->SetSize(width, height);
    return layout;
}

// Examples: 5 windows give 6, 12 give 13, 14 give 16.
int LayoutSizeFor(int windows) {
    if (windows <= 0) return 0;
    if (windows == 1) return 1;
    if (windows <= 4) return 4;
    if (windows <= 6) return 6;
    if (windows <= 9) return 9;
    // 10 and 11 have layouts of their own; 12 and 13 both use the 13-cell one.
    if (windows <= 13) return windows <= 11 ? windows : 13;
    if (windows <= 16) return 16;
    return windows;
}

}  // namespace kestrel
