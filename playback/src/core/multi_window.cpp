/*
 * Keeps one off-screen YUY2 picture surface and a table of 16 window slots, each holding a window
 * handle and an inclusive source rectangle. The constructor builds the device, the primary
 * surface, the clipper and the picture surface, and drops them all if any step fails. Each show
 * first checks the rows, then copies them into the picture through copyRows, then blits through
 * draw. draw rebinds the one shared clipper to the target window before every blit. Slots are
 * filled by addWindow and freed by delWindow, and showPictureEx draws every filled slot in table
 * order.
 */
#include "multi_window.h"

#include <algorithm>
#include <cstring>

namespace r26 {

namespace pd = platform::display;
using platform::window::Handle;
using platform::window::Rect;

namespace {

// A window's rectangle on the screen starts on an even column: its left
// edge moves toward zero when odd.
std::int32_t evenTowardZero(std::int32_t v) { return v - v % 2; }

}  // namespace

bool MultiWindowDisplay::validSize(std::int32_t width, std::int32_t height) {
    // Only the width must be even; the height may be odd.
    return width > 0 && height > 0 && width % 2 == 0;
}

MultiWindowDisplay::MultiWindowDisplay(std::int32_t width, std::int32_t height) : width_(width), height_(height) {
    // Slot 0's rectangle starts as the whole picture, inclusive, though no window holds the slot
    // until addWindow.
    rects_[0] = {0, 0, width - 1, height - 1};
    // An invalid size skips setUp entirely, and a failed setUp releases whatever it made, so in
    // both cases ready() is false while the slot table still works.
    if (validSize(width, height) && !setUp()) release();
}

// Every step must succeed; the caller releases what was made when one fails.
bool MultiWindowDisplay::setUp() {
    device_ = pd::Device::create();
    // The cooperative level is first set with window 0, for the device as a whole; draw sets it
    // again for each window.
    if (!device_ || device_->setCooperativeLevel(0) != pd::Result::ok) return false;
    primary_ = device_->createPrimary();
    clipper_ = device_->createClipper();
    picture_ = device_->createOffscreen(width_, height_, pd::PixelFormat::yuy2);
    if (!primary_ || !clipper_ || !picture_) return false;
    // The surface must take pictures: it is locked once to see that it can be.
    pd::Mapping map;
    if (picture_->lock(map) != pd::Result::ok) return false;
    picture_->unlock();
    return true;
}

MultiWindowDisplay::~MultiWindowDisplay() { release(); }

void MultiWindowDisplay::release() {
    // Each reset leaves its pointer empty, so the destructor calling release after a failed setup
    // does nothing more.
    picture_.reset();
    clipper_.reset();
    primary_.reset();
    device_.reset();
}

bool MultiWindowDisplay::addWindow(Handle window, std::int32_t left, std::int32_t top, std::int32_t width,
                                   std::int32_t height) {
    // The sums are 64-bit so a large left or width cannot wrap: in a 704-wide picture, left 600
    // with width 104 fits (right 703), and width 105 does not.
    const bool inside = width > 0 && height > 0 && left >= 0 && top >= 0 &&
                        std::int64_t{left} + width <= width_ && std::int64_t{top} + height <= height_;
    if (window == 0 || !inside) return false;
    auto slot = std::find(windows_.begin(), windows_.end(), window);
    // A window already in a slot keeps that slot, so it never holds two; only otherwise is the
    // first free slot taken.
    if (slot == windows_.end()) slot = std::find(windows_.begin(), windows_.end(), Handle{0});
    if (slot == windows_.end()) return false;
    const auto i = static_cast<std::size_t>(slot - windows_.begin());
    windows_[i] = window;
    rects_[i] = {left, top, left + width - 1, top + height - 1};
    return true;
}

bool MultiWindowDisplay::delWindow(Handle window) {
    if (window == 0) return false;
    auto slot = std::find(windows_.begin(), windows_.end(), window);
    if (slot == windows_.end()) return false;
    *slot = 0;
    return true;
}

Handle MultiWindowDisplay::slotWindow(int slot) const {
    return slot >= 0 && slot < kSlots ? windows_[static_cast<std::size_t>(slot)] : 0;
}

MultiWindowDisplay::SourceRect MultiWindowDisplay::slotRect(int slot) const {
    return slot >= 0 && slot < kSlots ? rects_[static_cast<std::size_t>(slot)] : SourceRect{};
}

bool MultiWindowDisplay::validRows(const std::uint8_t* rows, std::int32_t pixelsPerRow,
                                   std::int32_t rowCount) const {
    // The row count may be odd; the row width must be even and no wider than the picture.
    return rows && validSize(pixelsPerRow, rowCount) && pixelsPerRow <= width_ && rowCount <= height_;
}

bool MultiWindowDisplay::copyRows(const std::uint8_t* rows, std::int32_t pixelsPerRow, std::int32_t rowCount) {
    if (picture_->isLost()) picture_->restore();
    pd::Mapping map;
    if (picture_->lock(map) != pd::Result::ok) return false;
    // Two bytes per YUY2 pixel, so 352 pixels make 704 bytes per source row, while surface rows
    // are map.pitch bytes apart.
    const auto rowBytes = static_cast<std::size_t>(pixelsPerRow) * 2;
    for (std::int32_t r = 0; r < rowCount; ++r) {
        std::memcpy(map.data + static_cast<std::size_t>(r) * static_cast<std::size_t>(map.pitch),
                    rows + static_cast<std::size_t>(r) * rowBytes, rowBytes);
    }
    picture_->unlock();
    if (primary_->isLost()) primary_->restore();
    return true;
}

// Stretches the source part (right and bottom exclusive) of the picture into
// the window's client area.
bool MultiWindowDisplay::draw(Handle window, const Rect& source) {
    auto screen = device_->clientScreenRect(window);
    if (!screen) return false;
    screen->left = evenTowardZero(screen->left);
    // The cooperative level and the clipper are rebound to this window on every draw, which is
    // what lets the one clipper serve all slots in turn.
    if (device_->setCooperativeLevel(window) != pd::Result::ok) return false;
    if (clipper_->setWindow(window) != pd::Result::ok) return false;
    if (primary_->setClipper(clipper_) != pd::Result::ok) return false;
    return primary_->blit(&*screen, *picture_, &source) == pd::Result::ok;
}

bool MultiWindowDisplay::showPicture(Handle window, const std::uint8_t* rows, std::int32_t pixelsPerRow,
                                     std::int32_t rowCount) {
    if (!validRows(rows, pixelsPerRow, rowCount)) return false;
    // A display that could not be set up shows nothing, and says so (0)
    // rather than report a picture shown.
    if (!ready()) return false;
    // The source covers only the copied area, right and bottom exclusive; the results of the copy
    // and the draw do not change the true return.
    if (copyRows(rows, pixelsPerRow, rowCount)) draw(window, Rect{0, 0, pixelsPerRow, rowCount});
    return true;
}

bool MultiWindowDisplay::showPictureEx(const std::uint8_t* rows, std::int32_t pixelsPerRow, std::int32_t rowCount) {
    if (!validRows(rows, pixelsPerRow, rowCount)) return false;
    if (!ready()) return false;
    if (!copyRows(rows, pixelsPerRow, rowCount)) return false;
    for (std::size_t i = 0; i < windows_.size(); ++i) {
        if (windows_[i] == 0) continue;
        const SourceRect& s = rects_[i];
        // Inclusive slot rectangles become exclusive ones here: {0, 0, 351, 287} is drawn as {0,
        // 0, 352, 288}.
        if (!draw(windows_[i], Rect{s.left, s.top, s.right + 1, s.bottom + 1})) return false;
    }
    return true;
}

bool MultiWindowDisplay::restoreSurface() {
    if (!picture_ || !picture_->isLost()) return false;
    return picture_->restore() == pd::Result::ok;
}

}  // namespace r26
