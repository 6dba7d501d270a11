// The viewer driven headless: a recording played into the picture window
// through the library, and files the library refuses.
#include "viewer.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "event_loop.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "platform/sound.h"
#include "platform/window_widget.h"
#include "r26dec.h"
#include "recwriter/recwriter.h"

// Readable failures: QString printed as its text.
void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace fs = std::filesystem;
using r26view::Viewer;

namespace {

constexpr std::uint8_t kGrey = 119;

class ViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The library's pacing runs on the test clock; its sleeps take no time.
        clock_.setAutoAdvance(true);
        platform::clock::install(&clock_);
        dir_ = fs::temp_directory_path() / ("r26view-test-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        fs::remove_all(dir_);
        platform::clock::install(nullptr);
    }

    // Four seconds of CIF pictures, all of one grey; no sound.
    std::string greyRecording() {
        recwriter::Writer w;
        for (std::uint32_t i = 0; i < 100; ++i) w.videoPack(i, recwriter::greyFrame(i % 25 == 0, 64, kGrey));
        const fs::path path = dir_ / "grey.mpg";
        EXPECT_TRUE(w.save(path));
        return path.string();
    }

    static QPushButton* button(Viewer& v, const char* name) { return v.findChild<QPushButton*>(name); }
    static platform::qt::WindowWidget* picture(Viewer& v) {
        return v.findChild<platform::qt::WindowWidget*>(QStringLiteral("picture"));
    }

    platform::clock::TestClock clock_;
    fs::path dir_;
};

}  // namespace

TEST_F(ViewerTest, PlayShowsTheRecordingsPictureAndStopStops) {
    Viewer viewer;
    ASSERT_TRUE(viewer.openFile(QString::fromStdString(greyRecording())));
    viewer.show();
    auto* pic = picture(viewer);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->size(), QSize(352, 288));
    auto fb = pic->framebuffer();
    ASSERT_TRUE(processUntil([&] { return fb->width() == 352 && fb->height() == 288; }));
    // Levels expansion keeps Y 119 at 119: (119 - 16) x 255 / 219.
    const std::uint32_t grey = platform::display::yuvToRgb(kGrey, 128, 128);
    ASSERT_NE(fb->pixel(176, 144), grey);

    QTest::mouseClick(button(viewer, "play"), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return fb->pixel(176, 144) == grey; }));
    EXPECT_EQ(fb->pixel(0, 0), grey);
    EXPECT_EQ(fb->pixel(351, 287), grey);
    // What the widget paints is the framebuffer.
    EXPECT_EQ(pic->grab().toImage().pixel(176, 144), grey | 0xFF000000u);
    EXPECT_TRUE(viewer.statusBar()->currentMessage().startsWith(QStringLiteral("Playing grey.mpg")))
        << viewer.statusBar()->currentMessage().toStdString();

    // The whole file plays on the test clock; its end reaches the status bar.
    ASSERT_TRUE(processUntil([&] { return viewer.statusBar()->currentMessage() == QStringLiteral("End of grey.mpg"); }))
        << viewer.statusBar()->currentMessage().toStdString();
    viewer.updateTime();
    EXPECT_EQ(viewer.findChild<QLabel*>(QStringLiteral("time"))->text(), QStringLiteral("3 / 3 s"));

    QTest::mouseClick(button(viewer, "stop"), Qt::LeftButton);
    EXPECT_EQ(viewer.statusBar()->currentMessage(), QStringLiteral("Stopped"));
    EXPECT_EQ(viewer.findChild<QLabel*>(QStringLiteral("time"))->text(), QStringLiteral("0 / 3 s"));
    EXPECT_EQ(R26_GetPlayedFrameNum(Viewer::kPort), 0u);
}

TEST_F(ViewerTest, PlayOpensTheSoundAndItsBytesReachTheDevice) {
    // A-law sound after every frame, a byte pattern that names its place.
    recwriter::FileHeadSpec head;
    head.audioType = recwriter::AUDIO_G711_ALAW;
    recwriter::Writer w(head);
    std::vector<std::uint8_t> sound;
    for (std::uint32_t i = 0; i < 50; ++i) {
        w.videoPack(i, recwriter::greyFrame(i % 25 == 0, 64, kGrey));
        std::vector<std::uint8_t> chunk(320);
        for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<std::uint8_t>(i * 7 + k);
        w.soundPack(chunk);
        sound.insert(sound.end(), chunk.begin(), chunk.end());
    }
    ASSERT_TRUE(w.save(dir_ / "alaw.mpg"));
    const QString path = QString::fromStdString((dir_ / "alaw.mpg").string());

    for (const bool deviceFails : {false, true}) {
        SCOPED_TRACE(deviceFails ? "no wave output" : "wave output");
        platform::sound::VirtualSound device;
        device.setWaveFails(deviceFails);
        Viewer viewer;
        ASSERT_TRUE(viewer.openFile(path));
        // While playing, the clock moves one millisecond at a time and only
        // when the play thread and the sound thread (or the click, in
        // R26_Play) both wait on it and neither is due: the sound thread
        // keeps pace with play however slowly either runs (a sanitizer
        // build, a loaded machine), so the device is never behind by chance
        // and passes over no block.
        clock_.setAutoAdvance(false);
        std::jthread ticker([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (clock_.waitForSleepers(2, 20)) clock_.advance(1);
            }
        });
        auto stopTicker = [&] {
            ticker.request_stop();
            ticker.join();
            clock_.setAutoAdvance(true);  // the close below needs no pacing
        };
        QTest::mouseClick(button(viewer, "play"), Qt::LeftButton);
        if (deviceFails) {
            stopTicker();
            EXPECT_EQ(viewer.statusBar()->currentMessage(),
                      QStringLiteral("Playing alaw.mpg without sound: the wave output cannot be opened"));
            continue;
        }
        EXPECT_EQ(viewer.statusBar()->currentMessage(), QStringLiteral("Playing alaw.mpg with sound"));
        EXPECT_EQ(R26_GetVolume(Viewer::kPort), 0xFFFFu);
        ASSERT_EQ(device.waveCount(), 1u);
        const bool enough = processUntil([&] { return device.wavePlayed(0).size() >= 320 * 10; });
        stopTicker();
        ASSERT_TRUE(enough) << device.wavePlayed(0).size() << " bytes played at tick " << clock_.tickCount();
        // Sound starts where play is when it is turned on: what the device
        // played is one unbroken run of the file's sound.
        const auto played = device.wavePlayed(0);
        EXPECT_NE(std::search(sound.begin(), sound.end(), played.begin(), played.end()), sound.end());
    }
}

TEST_F(ViewerTest, RefusedFilesGiveAClearErrorAndLeaveTheControlsOff) {
    const fs::path notRecording = dir_ / "notes.mpg";
    std::ofstream(notRecording) << std::string(200, 'x');
    struct Case {
        fs::path path;
        const char* reason;
    } cases[] = {{dir_ / "missing.mpg", "no such file"},
                 {notRecording, "it is not a recording"},
                 {dir_, "not a file"},
                 {"q:\\DVRDat\\0-0-20240115101500.MPG", "its drive is not mapped (see DVR_DRIVES)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        Viewer viewer;
        viewer.show();
        const QString path = QString::fromStdString(c.path.string());
        EXPECT_FALSE(viewer.openFile(path));
        EXPECT_EQ(viewer.statusBar()->currentMessage(),
                  QStringLiteral("Cannot open %1: %2").arg(path, QString::fromLatin1(c.reason)));
        EXPECT_FALSE(button(viewer, "play")->isEnabled());
        // Nothing is open, so nothing plays, whatever is called.
        viewer.play();
        viewer.step();
        viewer.stop();
        EXPECT_EQ(viewer.findChild<QLabel*>(QStringLiteral("time"))->text(), QStringLiteral("- / - s"));
    }
}

TEST_F(ViewerTest, WindowsPathsOpenThroughTheDriveMapAndAFailedOpenClosesTheFileBefore) {
    // C: is the test's drive folder (DVR_DRIVES, set in main).
    fs::create_directories(R26VIEW_DRIVE_C);
    fs::copy_file(greyRecording(), fs::path(R26VIEW_DRIVE_C) / "GREY.MPG", fs::copy_options::overwrite_existing);
    Viewer viewer;
    ASSERT_TRUE(viewer.openFile(QStringLiteral("c:\\grey.mpg")));
    EXPECT_GT(R26_GetFileTotalFrames(Viewer::kPort), 0u);
    EXPECT_EQ(viewer.windowTitle(), QStringLiteral("grey.mpg - r26view"));
    viewer.play();
    EXPECT_FALSE(viewer.openFile(QString::fromStdString((dir_ / "missing.mpg").string())));
    EXPECT_FALSE(button(viewer, "stop")->isEnabled());
    EXPECT_EQ(R26_GetFileTotalFrames(Viewer::kPort), 0u);
}

int main(int argc, char** argv) {
    // Headless, also when listed at build time; no sound device is touched.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DVR_SOUND", "silent");
    qputenv("DVR_DRIVES", "C=" R26VIEW_DRIVE_C);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
