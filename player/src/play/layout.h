// Split-screen layouts of the play container: the cells of 1, 4, 6, 9, 10,
// 11, 13 or 16 play windows in a client area of W x H pixels. Every cell
// leaves its right and bottom pixel free for the outline drawn between the
// windows.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace kestrel {

struct TLayoutArea {
    std::int32_t Left = 0;
    std::int32_t Top = 0;
    std::int32_t Width = 0;
    std::int32_t Height = 0;

    friend bool operator==(const TLayoutArea&, const TLayoutArea&) = default;
};

// The most play windows the player shows at once: the largest layout. The
// plays of both modes refuse more before they change anything.
inline constexpr int kMaxLayoutAreas = 16;

class TLayout {
public:
    virtual ~TLayout() = default;

    // Stores the size and recomputes the cells when either side changed.
    void SetSize(std::int32_t width, std::int32_t height);

    std::int32_t Width = 0;
    std::int32_t Height = 0;
    // Cells beyond the layout's count stay all 0.
    std::array<TLayoutArea, kMaxLayoutAreas> Areas{};

protected:
    virtual void CalcAreas() = 0;
    // Cell `index` of a grid of n x n equal cells.
    void GridCell(int index, int n, int row, int column);
};

class TLayout1 final : public TLayout { protected: void CalcAreas() override; };
class TLayout4 final : public TLayout { protected: void CalcAreas() override; };
class TLayout5_6 final : public TLayout { protected: void CalcAreas() override; };
class TLayout7_9 final : public TLayout { protected: void CalcAreas() override; };
class TLayout10 final : public TLayout { protected: void CalcAreas() override; };
class TLayout11 final : public TLayout { protected: void CalcAreas() override; };
class TLayout12_13 final : public TLayout { protected: void CalcAreas() override; };
class TLayout14_16 final : public TLayout { protected: void CalcAreas() override; };

// "not supported layout:areaNumber=" and the number.
class LayoutFactoryException : public std::runtime_error {
public:
    explicit LayoutFactoryException(int areaNumber);
};

class TLayoutFactory {
public:
    // A new layout for `areaNumber` cells holding its cells for width x
    // height; throws LayoutFactoryException for 0, negative or above 16.
    static std::unique_ptr<TLayout> CreateLayout(int areaNumber, std::int32_t width, std::int32_t height);
};

// The layout size the container uses for `windows` windows (0 for none; the
// count itself above 16, which the factory refuses).
int LayoutSizeFor(int windows);

}  // namespace kestrel
