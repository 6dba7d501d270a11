// One YUY2 picture shown in up to 16 windows: the caller decodes pictures
// itself, hands each one over once, and every window shows its own part of
// it, stretched to the window's client area.
//
// The picture is copied into one off-screen YUY2 surface of the size given at
// creation and stretched from there onto the screen. When the display cannot
// be set up the object still exists, holds its window table, and every show
// does nothing and reports that it showed nothing.
//
// No lock: a caller uses an object from one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/display.h"

namespace r26 {

class MultiWindowDisplay {
public:
    static constexpr int kSlots = 16;

    // A picture part: right and bottom inclusive.
    struct SourceRect {
        std::int32_t left = 0;
        std::int32_t top = 0;
        std::int32_t right = 0;
        std::int32_t bottom = 0;
        friend bool operator==(const SourceRect&, const SourceRect&) = default;
    };

    // Whether a picture of this size can be shown: positive, even width.
    static bool validSize(std::int32_t width, std::int32_t height);

    // Sets up the display for pictures of width x height (validSize).
    MultiWindowDisplay(std::int32_t width, std::int32_t height);
    ~MultiWindowDisplay();
    MultiWindowDisplay(const MultiWindowDisplay&) = delete;
    MultiWindowDisplay& operator=(const MultiWindowDisplay&) = delete;

    // Whether the display was set up.
    bool ready() const { return device_ && primary_ && picture_; }

    // Shows the part (left, top, width, height) of each picture in the
    // window: the slot that holds the window is updated, else the first
    // free one is taken. False when all slots are taken, for window 0, or
    // for a part that is empty or not inside the picture.
    bool addWindow(platform::window::Handle window, std::int32_t left, std::int32_t top, std::int32_t width,
                   std::int32_t height);
    // Frees the window's slot; false when no slot holds it.
    bool delWindow(platform::window::Handle window);
    // The slot's window (0: free) and source rectangle.
    platform::window::Handle slotWindow(int slot) const;
    SourceRect slotRect(int slot) const;

    // Copies rows of pixelsPerRow YUY2 pixels (packed one after another)
    // into the picture and shows the copied area in the window, whether or
    // not it holds a slot; drawing failures are not reported. False for a
    // display that could not be set up and for bad arguments: no rows, a
    // non-positive or odd width, or more pixels or rows than the picture has.
    bool showPicture(platform::window::Handle window, const std::uint8_t* rows, std::int32_t pixelsPerRow,
                     std::int32_t rowCount);
    // Copies the rows likewise and shows each slot's source rectangle in its
    // window, in slot order; false for a display that could not be set up,
    // for bad arguments and at the first step that fails for a window.
    bool showPictureEx(const std::uint8_t* rows, std::int32_t pixelsPerRow, std::int32_t rowCount);

    // Restores a lost picture surface; false when it was not lost (or there
    // is none) or could not be restored.
    bool restoreSurface();

private:
    bool setUp();
    bool validRows(const std::uint8_t* rows, std::int32_t pixelsPerRow, std::int32_t rowCount) const;
    bool copyRows(const std::uint8_t* rows, std::int32_t pixelsPerRow, std::int32_t rowCount);
    bool draw(platform::window::Handle window, const platform::window::Rect& source);
    void release();

    const std::int32_t width_;
    const std::int32_t height_;
    // Released in the reverse order: picture, clipper, primary, device.
    std::unique_ptr<platform::display::Device> device_;
    std::shared_ptr<platform::display::Surface> primary_;
    std::shared_ptr<platform::display::Clipper> clipper_;
    std::shared_ptr<platform::display::Surface> picture_;
    std::array<SourceRect, kSlots> rects_{};
    std::array<platform::window::Handle, kSlots> windows_{};
};

}  // namespace r26
