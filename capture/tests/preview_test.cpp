// Live preview on the virtual display with the simulated board: the layout
// of running windows in the video surface, the placement words the DSPs
// receive, the pictures drawn into the surface (against an independent
// model of the scaling tables), both byte orders, overlay and off-screen
// showing, window moves, lost surfaces and a full slot queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <cstring>
#include <random>
#include <thread>

#include "board_env.h"
#include "manager/dsp_manager.h"
#include "platform/display.h"
#include "platform/ipc.h"
#include "platform/window.h"
#include "manager/preview.h"

namespace {

using namespace std::chrono_literals;
using r44::CPreviewChannel;
using r44::PreviewForm;
namespace dd = platform::display;
namespace win = platform::window;
using Area = CPreviewChannel::Area;

constexpr std::uint32_t kKeyRgb = 0x00FF00FF;  // the default colour key 0xFF00FF on a 32-bit screen

class Preview : public r44test::BoardEnv {
protected:
    Preview() : BoardEnv(500us) {}
    void SetUp() override {
        BoardEnv::SetUp();
        r44::SetVideoStandard(2);
        r44::Library().d1VerticalFilter = 0;
        dd::resetTestConfig();
    }
    void TearDown() override {
        if (manager_) manager_->DeInitAllDsps();
        manager_.reset();
        r44::PreviewSurfaces::SetThreads({});
        r44::CDspManager::SetThreads({});
        dd::resetTestConfig();
        BoardEnv::TearDown();
    }
    r44::CDspManager& start(int dsps = 1, std::uint32_t type = 0x352, r44::PreviewSurfaces::Threads threads = {}) {
        auto k = knobs(dsps, type);
        k.previewSource = Source();
        board(std::move(k));
        r44::CDspManager::SetThreads({false, false});
        r44::PreviewSurfaces::SetThreads(threads);
        manager_ = std::make_unique<r44::CDspManager>();
        EXPECT_EQ(manager_->InitAllDsps(), 1);
        return *manager_;
    }
    CPreviewChannel& channel(int global) {
        return *manager_->LookupChannelObject(global, r44::ObjectKind::Preview).as<CPreviewChannel>();
    }
    // The library's order: a channel is looked up (its DSP held) before
    // its lock is taken, never under it.
    Area sourceOf(int global) {
        CPreviewChannel& p = channel(global);
        std::lock_guard lock(p.previewMutex);
        return p.source;
    }
    int startPreview(int global, win::Handle window, win::Rect rect, bool overlay = true,
                     PreviewForm form = PreviewForm::Simple) {
        auto ref = manager_->LookupChannelObject(global, r44::ObjectKind::Preview);
        return manager_->preview()->StartPreview(global, *ref.as<CPreviewChannel>(), window, rect, overlay, 0, 25, form);
    }
    static std::vector<std::uint8_t> Source() {
        static const std::vector<std::uint8_t> s = [] {
            std::vector<std::uint8_t> v(720 * 576 * 2);
            std::mt19937 random(44);
            for (auto& b : v) b = static_cast<std::uint8_t>(16 + random() % 225);
            return v;
        }();
        return s;
    }
    // The model's picture for a full or scaled window.
    std::vector<std::uint8_t> Reference(const std::string& kind, int width = 0, int height = 0) {
        const std::string file = log_.file("source.yuv");
        r44test::WriteBytes(file, Source());
        std::string command = "/usr/bin/python3 '" + std::string(PREVIEW_REFERENCE) + "' '" + file + "' 576 " +
                              std::to_string(r44::Library().d1VerticalFilter.load()) + " " + kind;
        if (kind == "scaled") command += " " + std::to_string(width) + " " + std::to_string(height);
        return r44test::CommandOutput(command);
    }
    // The surface's packed bytes of a rectangle, in UYVY order.
    std::vector<std::uint8_t> SurfaceBytes(int x, int y, int width, int height) {
        auto surface = manager_->preview()->videoSurface();
        std::vector<std::uint8_t> out;
        if (!surface) return out;
        dd::Mapping map;
        // The preview threads hold the lock only while they write a picture:
        // wait for it rather than read nothing.
        dd::Result locked;
        while ((locked = surface->lock(map)) == dd::Result::busy) std::this_thread::yield();
        if (locked != dd::Result::ok) return out;
        const bool yuy2 = surface->format() == dd::PixelFormat::yuy2;
        for (int r = 0; r < height; ++r) {
            const std::uint8_t* row = map.data + static_cast<std::size_t>(y + r) * map.pitch + 2 * x;
            for (int i = 0; i < 2 * width; i += 2) {
                out.push_back(row[i + (yuy2 ? 1 : 0)]);
                out.push_back(row[i + (yuy2 ? 0 : 1)]);
            }
        }
        surface->unlock();
        return out;
    }
    // The RGB a packed picture shows as.
    static std::vector<std::uint32_t> Rgb(const std::vector<std::uint8_t>& uyvy) {
        std::vector<std::uint32_t> out;
        for (std::size_t i = 0; i + 3 < uyvy.size(); i += 4) {
            out.push_back(dd::yuvToRgb(uyvy[i + 1], uyvy[i], uyvy[i + 2]));
            out.push_back(dd::yuvToRgb(uyvy[i + 3], uyvy[i], uyvy[i + 2]));
        }
        return out;
    }
    static std::vector<std::uint32_t> WindowPixels(win::MemoryWindow& w, win::Rect r) {
        auto picture = w.framebuffer()->composed();
        std::vector<std::uint32_t> out;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x)
                out.push_back(picture.pixels[static_cast<std::size_t>(y) * picture.width + x] & 0xFFFFFF);
        return out;
    }
    static void PaintKey(win::MemoryWindow& w) {
        w.framebuffer()->modify([](win::Framebuffer::Pixels& p) {
            std::fill_n(p.data, static_cast<std::size_t>(p.width) * p.height, kKeyRgb);
        });
    }

    bool logged(const std::string& text) {
        for (const auto& l : log_.logMessages())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    std::unique_ptr<r44::CDspManager> manager_;
};

// The layout cases: a window's source rectangle in the video surface, the
// rule for several windows, the layout rectangles shown, and the last stop
// emptying the layout.
TEST_F(Preview, LayoutCases) {
    auto& m = start(2);
    win::ScopedMemoryWindow window(1600, 900);
    struct Case {
        const char* name;
        std::vector<win::Rect> windows;
        std::vector<Area> sources;
        win::Rect screen;
        Area shown;
    };
    const Case cases[] = {
        {"one window of 800 x 600", {{0, 0, 800, 600}}, {{0, 0, 703, 575}}, {0, 0, 800, 600}, {0, 0, 703, 575}},
        {"one small window", {{16, 8, 368, 296}}, {{0, 0, 351, 287}}, {16, 8, 368, 296}, {0, 0, 351, 287}},
        // Two large windows: the largest-window rule halves both axes.
        {"two 704 x 576 side by side",
         {{0, 0, 704, 576}, {704, 0, 1408, 576}},
         {{0, 0, 351, 287}, {352, 0, 703, 287}},
         {0, 0, 1408, 576},
         {0, 0, 703, 287}},
        // One large window and a small one: the union rule, x only.
        {"union rule",
         {{0, 0, 704, 576}, {704, 0, 1056, 288}},
         {{0, 0, 468, 575}, {469, 0, 703, 287}},
         {0, 0, 1056, 864},
         {0, 0, 703, 575}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t i = 0; i < c.windows.size(); ++i)
            ASSERT_EQ(startPreview(static_cast<int>(i), window.handle(), c.windows[i], true, PreviewForm::Ex), 1);
        for (std::size_t i = 0; i < c.sources.size(); ++i) EXPECT_EQ(sourceOf(static_cast<int>(i)), c.sources[i]) << i;
        EXPECT_EQ(m.preview()->layoutScreen(), c.screen);
        EXPECT_EQ(m.preview()->layoutSource(), c.shown);
        // Starting a running preview again changes nothing.
        EXPECT_EQ(startPreview(0, window.handle(), {5, 5, 100, 100}, true, PreviewForm::Ex), 1);
        EXPECT_EQ(sourceOf(0), c.sources[0]);
        for (std::size_t i = 0; i < c.windows.size(); ++i) m.preview()->StopPreview(channel(static_cast<int>(i)));
        EXPECT_EQ(m.preview()->layoutScreen(), win::Rect{});
    }
    // The second window of the side-by-side case made the first one's
    // preview stop and start again on its new rectangle.
    EXPECT_TRUE(r44test::Eventually([&] { return !board_->grep("preview stop ch0").empty(); }));
}

// SET_PREVIEW_WINDOW: bus address, pitch word with the flags, size; the
// pictures of all windows placed one after another in the bank, and a
// picture that would run past the bank's room not placed.
TEST_F(Preview, PlacementWordsAndTheBankLimit) {
    auto& m = start(1);
    win::ScopedMemoryWindow window(704, 576);
    const std::uint32_t bus = m.previewBus();
    ASSERT_EQ(startPreview(0, window.handle(), {0, 0, 400, 300}), 1);  // a full picture, scaled by the host
    ASSERT_EQ(startPreview(1, window.handle(), {352, 300, 704, 576}), 1);
    ASSERT_EQ(startPreview(2, window.handle(), {0, 300, 352, 576}), 1);
    // 829,440 + 2 x 194,304 bytes placed: 194,304 more would pass 0x156000.
    EXPECT_EQ(startPreview(3, window.handle(), {352, 0, 704, 276}), 0);
    ASSERT_TRUE(r44test::Eventually([&] { return !board_->grep("dsp0 preview ch2 ").empty(); }));
    const auto w0 = board_->dsp(0).previewWindow(0), w1 = board_->dsp(0).previewWindow(1),
               w2 = board_->dsp(0).previewWindow(2), w3 = board_->dsp(0).previewWindow(3);
    EXPECT_TRUE(w0.active);
    EXPECT_EQ(w0.bus, bus);
    EXPECT_EQ(w0.pitchWord, 704u);  // 400 wide: pitch 704, not full-flagged
    EXPECT_EQ(w0.width, 704u);
    EXPECT_EQ(w0.height, 576u);
    EXPECT_EQ(w1.bus, bus + 576 * 1440);
    EXPECT_EQ(w1.pitchWord, 352u);
    EXPECT_EQ(w1.width, 352u);
    EXPECT_EQ(w1.height, 276u);
    EXPECT_EQ(w2.bus, bus + 576 * 1440 + 276 * 352 * 2);
    EXPECT_FALSE(w3.active);
    EXPECT_TRUE(r44test::Eventually([&] { return logged("Preview does not fit, Channel=4"); }));
    // The DSP logged the words as sent.
    EXPECT_FALSE(board_->grep("dsp0 preview ch1 bus " + std::to_string(bus + 576 * 1440) + " pitch 352 full 0 order 0 size 352x276").empty());
}

// A placement the DSP does not get (its link held past the send's 300-ms
// wait, as by another process) is not taken for done: the start says so,
// and the next placement, or a start of the same channel again, sends it.
TEST_F(Preview, APlacementNotSentIsSentByTheNextOne) {
    start(1);
    win::ScopedMemoryWindow window(704, 576);
    auto link = platform::ipc::NamedMutex::open("R44Mutex0");
    ASSERT_TRUE(link);
    // Starts a channel while another thread holds the DSP's link.
    auto startHeld = [&](int global, win::Rect rect) {
        std::promise<void> held, release;
        std::thread holder([&] {
            const bool got = link->lock(std::chrono::milliseconds(-1));
            EXPECT_TRUE(got);
            held.set_value();
            release.get_future().wait();
            if (got) link->unlock();
        });
        held.get_future().wait();
        const int result = startPreview(global, window.handle(), rect);
        release.set_value();
        holder.join();
        return result;
    };
    auto sent = [&](int local) { return !board_->grep("dsp0 preview ch" + std::to_string(local) + " ").empty(); };
    auto placed = [&](int global) {
        CPreviewChannel& p = channel(global);
        std::lock_guard lock(p.previewMutex);
        return p.placement.placed;
    };
    EXPECT_EQ(startHeld(0, {0, 0, 352, 288}), 0);
    EXPECT_TRUE(logged("Preview placement not sent, Channel=1"));
    EXPECT_FALSE(sent(0));
    EXPECT_FALSE(placed(0));
    // Another channel's start places both.
    ASSERT_EQ(startPreview(1, window.handle(), {352, 0, 704, 288}), 1);
    EXPECT_TRUE(r44test::Eventually([&] { return sent(0) && sent(1); }));
    EXPECT_TRUE(placed(0));
    // The same channel started again is sent.
    EXPECT_EQ(startHeld(2, {0, 288, 352, 576}), 0);
    EXPECT_TRUE(logged("Preview placement not sent, Channel=3"));
    EXPECT_FALSE(placed(2));
    EXPECT_EQ(startPreview(2, window.handle(), {0, 288, 352, 576}), 1);
    EXPECT_TRUE(r44test::Eventually([&] { return sent(2); }));
    EXPECT_TRUE(placed(2));
}

// A window whose area stays within a small picture's but whose width
// rounded up to 8 passes it: the channel draws a picture at window size,
// so the DSP is asked for a small one (a full one would be shown cropped).
TEST_F(Preview, TheDspSendsThePictureKindTheChannelDraws) {
    start(1);
    win::ScopedMemoryWindow window(704, 576);
    ASSERT_EQ(startPreview(0, window.handle(), {0, 0, 349, 290}), 1);  // 349 x 290 = 101,210, at most 352 x 288
    ASSERT_TRUE(r44test::Eventually([&] { return !board_->grep("dsp0 preview ch0 ").empty(); }));
    {
        CPreviewChannel& p = channel(0);
        std::lock_guard lock(p.previewMutex);
        EXPECT_FALSE(p.scaled);
        EXPECT_FALSE(p.placement.full);
    }
    const auto w0 = board_->dsp(0).previewWindow(0);
    EXPECT_EQ(w0.width, 352u);
    EXPECT_EQ(w0.height, 288u);
    EXPECT_EQ(w0.pitchWord, 352u);
}

// Window rectangles that are empty or lie beyond any screen start nothing
// (one 4,000,000,000 pixels wide overflowed the sizes, and its picture was
// written past the video surface); a usable one still starts afterwards.
TEST_F(Preview, UnusableRectanglesStartNothing) {
    start(1);
    win::ScopedMemoryWindow window(704, 576);
    const win::Rect unusable[] = {
        {100, 100, 50, 50}, {0, 0, 0, 288}, {0, 0, 352, -1}, {-2000000000, 0, 2000000000, 10}, {0, -2000000000, 10, 2000000000},
    };
    for (const win::Rect& r : unusable) {
        SCOPED_TRACE(std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
                     std::to_string(r.bottom));
        EXPECT_EQ(startPreview(0, window.handle(), r), 0);
        EXPECT_FALSE(channel(0).previewOn);
        EXPECT_EQ(manager_->preview()->StartEx1(0, window.handle(), r), 0);
    }
    EXPECT_TRUE(logged("Preview rectangle unusable, Channel=1"));
    ASSERT_EQ(startPreview(0, window.handle(), {0, 0, 352, 288}), 1);
    EXPECT_TRUE(r44test::Eventually([&] { return channel(0).previewFrames > 3; }));
    EXPECT_EQ(startPreview(0, window.handle(), {100, 100, 50, 50}), 1);  // running already: nothing changes
}

// What the surface holds where a window's picture goes: the model's
// picture for full and scaled windows, in UYVY and (without UYVY) in YUY2
// order, shown through the overlay or blitted into the window.
TEST_F(Preview, PicturesInTheSurfaceMatchTheModel) {
    struct Case {
        const char* name;
        bool uyvy;
        bool overlay;
        int width, height;
        int filter;
    };
    const Case cases[] = {
        {"full, overlay, UYVY", true, true, 704, 576, 0},
        {"scaled, overlay, UYVY", true, true, 400, 300, 0},
        {"scaled, off-screen, YUY2, interpolated rows", false, false, 600, 500, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dd::TestConfig config;
        config.uyvy = c.uyvy;
        ASSERT_TRUE(dd::setTestConfig(config));
        r44::Library().d1VerticalFilter = static_cast<std::uint32_t>(c.filter);
        auto& m = start(1, 0x352, {true, false, false});
        win::ScopedMemoryWindow window(c.width, c.height);
        PaintKey(window.window());
        ASSERT_EQ(startPreview(0, window.handle(), {0, 0, c.width, c.height}, c.overlay), 1);
        EXPECT_EQ(m.preview()->byteOrderYuy2(), !c.uyvy);
        EXPECT_TRUE(r44test::Eventually(
            [&] { return !board_->grep(std::string("order ") + (c.uyvy ? "0" : "1")).empty(); }));
        const bool full = c.width == 704;
        const auto want = full ? Reference("full") : Reference("scaled", c.width, c.height);
        const int w = full ? 704 : c.width & ~3, h = full ? 576 : std::min((c.height + 1) & ~1, 576);
        ASSERT_EQ(want.size(), static_cast<std::size_t>(w) * h * 2);
        const int rows = std::min(h, c.height);
        const std::vector<std::uint8_t> wantRows(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(rows) * w * 2);
        EXPECT_TRUE(r44test::Eventually([&] { return SurfaceBytes(0, 0, w, rows) == wantRows; }));
        // The window shows the same colours (a swapped byte order would not).
        const auto rgb = Rgb(wantRows);
        EXPECT_TRUE(r44test::Eventually([&] { return WindowPixels(window.window(), {0, 0, w, rows}) == rgb; }));
        m.preview()->StopPreview(channel(0));
        manager_->DeInitAllDsps();
        manager_.reset();
        platform::devices::unregisterProvider(board_);
        board_.reset();
    }
}

// A D1 DSP's small pictures come packed in the surface's byte order and
// go in as delivered: on a display without "UYVY" the DSP writes YUY2 and the
// surface holds the same colours a UYVY surface would.
TEST_F(Preview, D1SmallPicturesInTheSurfacesOrder) {
    for (bool uyvy : {true, false}) {
        SCOPED_TRACE(uyvy ? "UYVY" : "YUY2");
        dd::TestConfig config;
        config.uyvy = uyvy;
        ASSERT_TRUE(dd::setTestConfig(config));
        start(2, 0x704, {true, false, false});
        win::ScopedMemoryWindow window(352, 288);
        ASSERT_EQ(startPreview(0, window.handle(), {0, 0, 352, 288}, false), 1);
        const auto want = sim::capture::Dsp::previewPicture(Source(), true, 352, 352, 288);  // as UYVY
        EXPECT_TRUE(r44test::Eventually([&] { return SurfaceBytes(0, 0, 352, 288) == want; }));
        const auto rgb = Rgb(want);
        EXPECT_TRUE(r44test::Eventually([&] { return WindowPixels(window.window(), {0, 0, 352, 288}) == rgb; }));
        manager_->DeInitAllDsps();
        manager_.reset();
        platform::devices::unregisterProvider(board_);
        board_.reset();
    }
}

// Full pictures carry the host-drawn overlays: the mosaic and the
// video-lost picture land where set, the rest stays the model's.
TEST_F(Preview, FullPicturesCarryTheMosaic) {
    auto& m = start(1, 0x352, {true, false, false});
    win::ScopedMemoryWindow window(704, 576);
    PaintKey(window.window());
    ASSERT_EQ(channel(0).SetMosaic(1, 16, 16, 80, 48), 1);  // D1 (32, 32) to (160, 96)
    ASSERT_EQ(startPreview(0, window.handle(), {0, 0, 704, 576}), 1);
    const auto want = Reference("full");
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(r44test::Eventually([&] {
        got = SurfaceBytes(0, 0, 704, 576);
        return got.size() == want.size() && std::equal(got.begin() + 200 * 1408, got.end(), want.begin() + 200 * 1408);
    }));
    int inside = 0, outside = 0;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 1408; ++x) {
            const bool in = y >= 32 && y < 96 && x >= 64 && x < 320;
            const bool differs = got[static_cast<std::size_t>(y) * 1408 + x] != want[static_cast<std::size_t>(y) * 1408 + x];
            (in ? inside : outside) += differs;
        }
    EXPECT_GT(inside, 1000);
    EXPECT_EQ(outside, 0);
    (void)m;
}

// The logo and the time OSD land on full pictures where set (the logo's
// colour there), and on small pictures the OSD does; the rest of each
// picture stays the model's or the DSP's.
TEST_F(Preview, LogoAndTimeOsdOnPreviewPictures) {
    auto& m = start(1, 0x352, {true, false, false});
    win::ScopedMemoryWindow window(1056, 576);
    PaintKey(window.window());
    // A 32 x 16 logo of one colour (Y 81, U 90, V 240) at CIF (16, 16): D1 (32, 32) to (96, 64).
    std::vector<std::uint8_t> logo(3 * 32 * 16);
    std::fill_n(logo.begin(), 512, 81);
    std::fill_n(logo.begin() + 512, 512, 90);
    std::fill_n(logo.begin() + 1024, 512, 240);
    ASSERT_EQ(channel(0).SetLogo(16, 16, 32, 16, logo.data(), 0, 0, 0), 1);
    ASSERT_EQ(channel(0).EnableLogo(1, 0), 1);
    // An OSD line at CIF (16, 200) with the time after two letters, on both channels.
    const std::uint16_t line[] = {16, 200, 'A', 'B', 11, 0};
    const std::uint16_t* lines[] = {line};
    for (int c : {0, 1}) ASSERT_EQ(channel(c).SetOsdLines(0xFF, 0, 0, 1, lines, false), 1);
    ASSERT_EQ(startPreview(0, window.handle(), {0, 0, 704, 576}), 1);
    const auto want = Reference("full");
    std::vector<std::uint8_t> got;
    auto rowsEqual = [&](int from, int to) {
        return std::equal(got.begin() + from * 1408, got.begin() + to * 1408, want.begin() + from * 1408);
    };
    ASSERT_TRUE(r44test::Eventually([&] {
        got = SurfaceBytes(0, 0, 704, 576);
        return got.size() == want.size() && rowsEqual(0, 32) && rowsEqual(64, 400) && rowsEqual(440, 576);
    }));
    int logoLuma = 0, outsideLogo = 0;
    for (int y = 32; y < 64; ++y)
        for (int x = 0; x < 1408; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * 1408 + x;
            if (x >= 64 && x < 192)
                logoLuma += x % 2 == 1 && got[i] == 81;
            else
                outsideLogo += got[i] != want[i];
        }
    EXPECT_EQ(logoLuma, 32 * 64);
    EXPECT_EQ(outsideLogo, 0);
    int osd = 0;
    for (int y = 400; y < 440; ++y)
        for (int x = 0; x < 1408; ++x) osd += got[static_cast<std::size_t>(y) * 1408 + x] != want[static_cast<std::size_t>(y) * 1408 + x];
    EXPECT_GT(osd, 200);
    // A small picture carries the OSD line (CIF records: 16 high at (16, 200)) and nothing else.
    m.preview()->StopPreview(channel(0));
    ASSERT_EQ(channel(1).SetOsd(false), 1);
    ASSERT_EQ(startPreview(1, window.handle(), {0, 0, 352, 288}), 1);
    std::vector<std::uint8_t> plain, marked;
    auto settled = [&](std::vector<std::uint8_t>& into) {
        return r44test::Eventually([&] {
            auto a = SurfaceBytes(0, 0, 352, 288);
            auto b = SurfaceBytes(0, 0, 352, 288);
            into = a;
            return a == b && std::any_of(a.begin(), a.end(), [](std::uint8_t v) { return v != 0x10 && v != 0x80; });
        });
    };
    ASSERT_TRUE(settled(plain));
    ASSERT_EQ(channel(1).SetOsd(true), 1);
    ASSERT_TRUE(r44test::Eventually([&] { return settled(marked) && marked != plain; }));
    int inLine = 0, elsewhere = 0;
    for (int y = 0; y < 288; ++y)
        for (int x = 0; x < 704; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * 704 + x;
            ((y >= 200 && y < 216 && x >= 32) ? inLine : elsewhere) += marked[i] != plain[i];
        }
    EXPECT_GT(inLine, 100);
    EXPECT_EQ(elsewhere, 0);
    (void)m;
}

// Over a dark picture of a channel whose input is lost the video-lost
// picture is drawn at its place; the video surface can be released and
// restored only while no preview runs.
TEST_F(Preview, VideoLostPictureAndSurfaceReleaseAndRestore) {
    auto k = knobs(1);
    k.previewSource.assign(720 * 576, 30);  // dark luma
    k.previewSource.resize(720 * 576 * 2, 128);
    board(std::move(k));
    r44::CDspManager::SetThreads({false, false});
    r44::PreviewSurfaces::SetThreads({true, false, false});
    manager_ = std::make_unique<r44::CDspManager>();
    ASSERT_EQ(manager_->InitAllDsps(), 1);
    auto& lib = r44::Library();
    lib.videoLostMode = 1;
    lib.videoLostDrawing = true;
    manager_->LookupChannelObject(0, r44::ObjectKind::Encode).as<r44::CEncodeChannel>()->videoLost = 1;
    win::ScopedMemoryWindow window(704, 576);
    ASSERT_EQ(startPreview(0, window.handle(), {0, 0, 704, 576}), 1);
    auto countDiffering = [&](int x0, int y0, int w, int h) {
        const auto bytes = SurfaceBytes(x0, y0, w, h);
        const auto plain = SurfaceBytes(0, 0, 1, 1);  // top-left: the dark picture itself
        if (bytes.empty() || plain.size() < 2) return -1;
        int n = 0;
        for (std::size_t i = 1; i < bytes.size(); i += 2) n += bytes[i] != plain[1];
        return n;
    };
    EXPECT_TRUE(r44test::Eventually([&] { return countDiffering(224, 256, 256, 64) > 1000; }));
    EXPECT_EQ(countDiffering(0, 0, 704, 200), 0);
    lib.videoLostDrawing = false;
    lib.videoLostMode = 0;
    EXPECT_EQ(manager_->preview()->Release(), 0);  // a preview runs
    manager_->preview()->StopPreview(channel(0));
    EXPECT_EQ(manager_->preview()->Release(), 1);
    EXPECT_EQ(manager_->preview()->videoSurface(), nullptr);
    EXPECT_EQ(manager_->preview()->Restore(), 1);
    ASSERT_NE(manager_->preview()->videoSurface(), nullptr);
    EXPECT_EQ(SurfaceBytes(0, 0, 2, 1), (std::vector<std::uint8_t>{0x80, 0x10, 0x80, 0x10}));  // black again
}

// A DSP reset puts the preview back: the replay sends the video input
// settings again, restarts the preview on its rectangle and places it, and
// pictures flow into the surface again.
TEST_F(Preview, AResetReplaysThePreview) {
    auto& m = start(1, 0x352, {true, false, false});
    win::ScopedMemoryWindow window(352, 288);
    ASSERT_EQ(channel(0).SetVideoPara(1, 2, 3, 4), 1);
    ASSERT_EQ(startPreview(0, window.handle(), {0, 0, 352, 288}, false), 1);
    ASSERT_TRUE(r44test::Eventually([&] { return channel(0).previewFrames.load() >= 3; }));
    board_->clearLog();
    ASSERT_EQ(m.ResetAndRestoreDsp(0, true), 1);
    EXPECT_TRUE(r44test::Eventually([&] { return !board_->grep("dsp0 cmd 00000011 00000001 00000002").empty(); }));
    EXPECT_TRUE(r44test::Eventually([&] { return !board_->grep("dsp0 preview ch0 ").empty(); }));
    EXPECT_TRUE(r44test::Eventually([&] { return channel(0).previewFrames.load() >= 3; }));
    CPreviewChannel& p = channel(0);
    std::lock_guard lock(p.previewMutex);
    EXPECT_TRUE(p.previewOn);
    EXPECT_EQ(p.source, (Area{0, 0, 351, 287}));
}

// Layouts on one thread while another resets a DSP whose channel is in
// them: the layout moves that channel (its source changes with the window
// sizes below) and must not touch it once the reset has freed it, so each
// layout either keeps the DSP held while it works or leaves it out.
TEST_F(Preview, LayoutsRaceResetsOfAnotherDsp) {
    auto& m = start(2);
    std::vector<int> seconds;  // the second DSP's channels (up to four)
    {
        const r44::CDsp* other = m.HoldDsp(1).dsp();
        ASSERT_NE(other, nullptr);
        for (int g = 0; g < m.channelCount() && seconds.size() < 4; ++g)
            if (m.LookupChannelObject(g, r44::ObjectKind::Dsp).dsp() == other) seconds.push_back(g);
        ASSERT_FALSE(seconds.empty());
    }
    // Each in a quarter of a CIF window: more channels for a layout to move.
    auto quarter = [](std::size_t k) {
        const int x = 176 * static_cast<int>(k % 2), y = 144 * static_cast<int>(k / 2);
        return win::Rect{x, y, x + 176, y + 144};
    };
    win::ScopedMemoryWindow window(1600, 900);
    for (std::size_t k = 0; k < seconds.size(); ++k)
        ASSERT_EQ(startPreview(seconds[k], window.handle(), quarter(k), true, PreviewForm::Ex), 1) << k;
    constexpr int kResets = 5;
    std::atomic<int> resets{0};
    std::atomic<bool> done{false};
    std::thread resetter([&] {
        for (int r = 0; r < kResets; ++r) resets += m.ResetAndRestoreDsp(1, true);
        done = true;
    });
    const win::Rect sizes[] = {{352, 0, 1408, 864}, {352, 0, 704, 288}};
    int layouts = 0;
    bool started = true;
    while (!done && started) {
        started = startPreview(0, window.handle(), sizes[layouts % 2], true, PreviewForm::Ex) == 1;
        m.preview()->StopPreview(channel(0));
        ++layouts;
    }
    resetter.join();
    EXPECT_TRUE(started) << "layout " << layouts;
    EXPECT_EQ(resets.load(), kResets);
    EXPECT_GT(layouts, 0);
    // The reset channels run on, and a last layout still moves them (the
    // union is scaled by 2 and 1.5 into the surface).
    ASSERT_EQ(startPreview(0, window.handle(), sizes[0], true, PreviewForm::Ex), 1);
    for (std::size_t k = 0; k < seconds.size(); ++k) {
        CPreviewChannel& p = channel(seconds[k]);
        std::lock_guard lock(p.previewMutex);
        EXPECT_TRUE(p.previewOn) << k;
        const int x = 88 * static_cast<int>(k % 2), y = 96 * static_cast<int>(k / 2);
        EXPECT_EQ(p.source, (Area{x, y, x + 87, y + 95})) << k;
    }
}

// A running full preview gives R44_GetOriginalImageEx its picture from the
// preview memory (the model's picture); a small preview does not.
TEST_F(Preview, StillPictureFromAFullPreview) {
    auto& m = start(1, 0x352, {true, false, false});
    win::ScopedMemoryWindow window(704, 576);
    ASSERT_EQ(startPreview(0, window.handle(), {0, 0, 704, 576}), 1);
    ASSERT_TRUE(r44test::Eventually([&] { return channel(0).previewFrames.load() >= 3; }));
    std::vector<std::uint8_t> buffer(704 * 576 * 2);
    ASSERT_EQ(channel(0).GrabFromPreview(buffer.data(), m.previewHost(), m.previewSize(), false, 0), 1);
    EXPECT_TRUE(buffer == Reference("full"));
    ASSERT_EQ(startPreview(1, window.handle(), {0, 0, 176, 144}), 1);
    ASSERT_TRUE(r44test::Eventually([&] { return channel(1).previewFrames.load() >= 1; }));
    EXPECT_EQ(channel(1).GrabFromPreview(buffer.data(), m.previewHost(), m.previewSize(), false, 0), 0);
}

// R44_UpdateOverlay's black fill of the preview memory and a still picture
// read from it (R44_GetOriginalImageEx) run from two application threads
// at once: the picture is read under the preview's lock, so it is never
// read while the fill writes (ThreadSanitizer reports the race otherwise).
TEST_F(Preview, StillPictureAndBlackFillFromTwoThreads) {
    auto& m = start(1, 0x352, {true, false, false});
    win::ScopedMemoryWindow window(704, 576);
    ASSERT_EQ(startPreview(0, window.handle(), {0, 0, 704, 576}, true, PreviewForm::Ex), 1);
    ASSERT_EQ(m.preview()->UpdateOverlayExport(), 1);
    ASSERT_TRUE(r44test::Eventually([&] { return channel(0).previewFrames.load() >= 3; }));
    constexpr int kRounds = 20;
    std::atomic<int> filled{0};
    std::thread filler([&] {
        for (int i = 0; i < kRounds; ++i) filled += m.preview()->UpdateOverlayExport();
    });
    int grabbed = 0;
    std::vector<std::uint8_t> buffer(704 * 576 * 2);
    for (int i = 0; i < kRounds; ++i) {
        auto ref = m.LookupChannelObject(0, r44::ObjectKind::Preview);
        grabbed += m.preview()->GrabFromPreview(*ref.as<CPreviewChannel>(), buffer.data(), false, 0);
    }
    filler.join();
    EXPECT_EQ(filled.load(), kRounds);
    EXPECT_EQ(grabbed, kRounds);
}

// Ex1: each channel in a window of its own; R44_UpdateOverlay lays them out
// relative to the left-most window and blits each picture into its own
// window; a moved window moves its picture once, however often it is
// called.
TEST_F(Preview, Ex1WindowsFollowTheirWindows) {
    auto& m = start(1, 0x352, {true, false, false});
    win::ScopedMemoryWindow left(352, 288), right(352, 288);
    right.window().moveTo(400, 0);
    ASSERT_EQ(m.preview()->StartEx1(0, left.handle(), {0, 0, 352, 288}), 1);
    ASSERT_EQ(m.preview()->StartEx1(1, right.handle(), {0, 0, 352, 288}), 1);
    ASSERT_EQ(m.preview()->UpdateOverlayExport(), 1);
    auto windowOf = [&](int c) {
        CPreviewChannel& p = channel(c);  // looked up before its lock is taken
        std::lock_guard lock(p.previewMutex);
        return p.windowRect;
    };
    EXPECT_EQ(windowOf(1), (win::Rect{400, 0, 752, 288}));
    // Pictures land in both windows (off-screen: blitted through the clipper).
    auto drawn = [](win::ScopedMemoryWindow& w) {
        auto p = w.window().framebuffer()->composed();
        return (p.pixels[144 * 352 + 100] & 0xFFFFFF) != 0;
    };
    EXPECT_TRUE(r44test::Eventually([&] { return drawn(left) && drawn(right); }));
    right.window().moveTo(500, 100);
    ASSERT_EQ(m.preview()->UpdateOverlayExport(), 1);
    ASSERT_EQ(m.preview()->UpdateOverlayExport(), 1);
    EXPECT_EQ(windowOf(1), (win::Rect{500, 100, 852, 388}));
    m.preview()->ForgetEx1(0);
    m.preview()->StopPreview(channel(0));
    // The left window stays the master while another is recorded: the right
    // one keeps its displacement from it.
    ASSERT_EQ(m.preview()->UpdateOverlayExport(), 1);
    EXPECT_EQ(windowOf(1), (win::Rect{500, 100, 852, 388}));
    m.preview()->ForgetEx1(1);
    m.preview()->StopPreview(channel(1));
}

// On a screen larger than the display's default mode the video surface is
// as large as that screen: a window beyond x 1024 / y 768 shows its picture
// to its corner, whether the mode comes from the display's setting or from a
// real screen the window system reported.
TEST_F(Preview, TheSurfaceCoversALargerScreen) {
    for (const bool real : {false, true}) {
        SCOPED_TRACE(real ? "real screen" : "display setting");
        dd::TestConfig config;
        if (!real) {
            config.screenWidth = 1280;
            config.screenHeight = 1024;
        }
        ASSERT_TRUE(dd::setTestConfig(config));
        if (real) dd::setRealScreenSize(1280, 1024);
        auto& m = start(1, 0x352, {true, true, false});
        win::ScopedMemoryWindow window(704, 576);
        window.window().moveTo(400, 350);
        PaintKey(window.window());
        ASSERT_EQ(startPreview(0, window.handle(), {0, 0, 704, 576}), 1);
        EXPECT_EQ(m.preview()->videoSurface()->width(), 1280);
        EXPECT_EQ(m.preview()->videoSurface()->height(), 1024);
        // Screen (1100, 920) lies beyond the default mode's corner.
        auto corner = [&] {
            auto p = window.window().framebuffer()->composed();
            return p.pixels[570 * 704 + 700] & 0xFFFFFF;
        };
        EXPECT_TRUE(r44test::Eventually([&] { return corner() != kKeyRgb; }));
        m.preview()->StopPreview(channel(0));
        manager_->DeInitAllDsps();
        manager_.reset();
        platform::devices::unregisterProvider(board_);
        board_.reset();
        dd::setRealScreenSize(0, 0);
    }
}

// A window that moves on the screen takes the overlay with it; a lost
// surface is restored and shows pictures again.
TEST_F(Preview, WindowMovesAndLostSurfaces) {
    auto& m = start(1, 0x352, {true, true, true});
    win::ScopedMemoryWindow window(352, 288);
    PaintKey(window.window());
    ASSERT_EQ(startPreview(0, window.handle(), {0, 0, 352, 288}), 1);
    // The picture shows at a point of the window (not the key).
    auto shown = [&] {
        auto p = window.window().framebuffer()->composed();
        return (p.pixels[250 * 352 + 300] & 0xFFFFFF) != kKeyRgb;
    };
    ASSERT_TRUE(r44test::Eventually(shown));
    window.window().moveTo(200, 100);
    // The overlay follows: on the screen that point now lies outside where
    // the overlay showed before the move.
    EXPECT_TRUE(r44test::Eventually(shown));
    EXPECT_EQ(m.preview()->layoutScreen(), (win::Rect{0, 0, 352, 288}));
    // The loss reaches the preview's primary and video surfaces, the only
    // ones; the watch thread may restore them at any time from then on, so
    // the loss is counted as it is made, not looked for after.
    ASSERT_EQ(dd::loseAllSurfaces(), 2);
    EXPECT_TRUE(r44test::Eventually([&] { return !m.preview()->videoSurface()->isLost(); }));
    // Pictures flow again after the restore.
    const auto count = board_->dsp(0).previewWindow(0).count;
    EXPECT_TRUE(r44test::Eventually([&] { return board_->dsp(0).previewWindow(0).count > count + 3; }));
}

// The window is asked to draw itself again when the surface is made anew
// (overlay flag changed) and, in off-screen mode, after it moved.
TEST_F(Preview, TheWindowIsRepaintedAfterANewSurfaceOrAMove) {
    auto& m = start(1, 0x352, {false, false, true});
    win::ScopedMemoryWindow window(704, 288);
    ASSERT_EQ(startPreview(0, window.handle(), {0, 0, 352, 288}), 1);
    window.window().takeAll();
    ASSERT_EQ(startPreview(1, window.handle(), {352, 0, 704, 288}, false), 1);
    auto repaints = [&] {
        auto all = window.window().takeAll();
        return std::count_if(all.begin(), all.end(),
                             [](const win::Message& msg) { return msg.message == r44::kRepaintMessage; });
    };
    EXPECT_EQ(repaints(), 1);  // the off-screen surface replaced the overlay
    window.window().moveTo(200, 100);
    EXPECT_TRUE(window.window().waitFor(r44::kRepaintMessage).has_value());
    m.preview()->StopPreview(channel(0));
    m.preview()->StopPreview(channel(1));
}

// A restored surface whose locks all fail stays busy (the copy pass waits)
// only until a later pass of the watch thread learns its address: then
// pictures flow again.
TEST_F(Preview, ASurfaceWhoseLocksFailedIsTriedAgain) {
    auto& m = start(1, 0x352, {false, false, false});
    win::ScopedMemoryWindow window(352, 288);
    ASSERT_EQ(startPreview(0, window.handle(), {0, 0, 352, 288}), 1);
    auto surface = m.preview()->videoSurface();
    dd::Mapping held;
    ASSERT_EQ(surface->lock(held), dd::Result::ok);  // every lock of the watch pass fails
    dd::loseAllSurfaces();
    std::stop_source stopped;
    stopped.request_stop();  // one lock attempt, no waiting between attempts
    m.preview()->WatchPass(stopped.get_token());
    EXPECT_FALSE(surface->isLost());
    EXPECT_TRUE(m.preview()->surfaceBusy());
    EXPECT_TRUE(logged("lock fail"));
    m.preview()->WatchPass();  // still locked: still busy
    EXPECT_TRUE(m.preview()->surfaceBusy());
    ASSERT_EQ(surface->unlock(), dd::Result::ok);
    // Nothing is drawn while busy: the window's part stays black.
    const std::vector<std::uint8_t> black = SurfaceBytes(0, 0, 352, 288);
    std::uint32_t slot = 0;
    ASSERT_TRUE(r44test::Eventually([&] { return channel(0).ReadySlot(&slot); }));
    m.preview()->CopyPass();
    EXPECT_TRUE(channel(0).ReadySlot(&slot));  // left waiting
    EXPECT_TRUE(SurfaceBytes(0, 0, 352, 288) == black);
    m.preview()->WatchPass();
    EXPECT_FALSE(m.preview()->surfaceBusy());
    EXPECT_TRUE(r44test::Eventually([&] {
        m.preview()->CopyPass();
        return SurfaceBytes(0, 0, 352, 288) != black;
    }));
}

// A full slot queue drops the picture and gives the DSP back every buffer
// up to it; the copy pass draws what waits and frees the buffers it drew.
TEST_F(Preview, AFullSlotQueueReleasesTheBuffers) {
    start(1, 0x352, {false, false, false});
    CPreviewChannel& p = channel(1);
    const std::uint32_t words = r44::kPreviewSlotWords + 12;
    auto& dsp = board_->dsp(0);
    dsp.setWord(words, 5);
    dsp.setWord(words + 4, 9);
    dsp.setWord(words + 8, 7);
    for (std::uint32_t v = 1; v <= 8; ++v) p.FrameReady(v);
    EXPECT_EQ(dsp.word(words), 5u);  // queued: nothing released yet
    p.FrameReady(8);                 // full: dropped
    EXPECT_EQ(dsp.word(words), 0u);
    EXPECT_EQ(dsp.word(words + 4), 9u);
    EXPECT_EQ(dsp.word(words + 8), 0u);
    std::uint32_t slot = 0;
    ASSERT_TRUE(p.ReadySlot(&slot));
    EXPECT_EQ(slot, 1u);
    p.TakeSlot();
    ASSERT_TRUE(p.ReadySlot(&slot));
    EXPECT_EQ(slot, 2u);
    p.FrameReady(10);  // room again
    for (int i = 0; i < 7; ++i) p.TakeSlot();
    ASSERT_TRUE(p.ReadySlot(&slot));
    EXPECT_EQ(slot, 10u);
}

}  // namespace
