// r44view: live video of the capture board's channels in a grid, through
// libR4400.so's preview (overlay mode: the grid window shows the colour key
// where the pictures go), with one channel's sound; a click on a tile
// listens to that channel; four sliders set every channel's brightness,
// contrast, saturation and hue (R44_SetVideoPara). For the simulated board,
// started with DVR_DEVICE_PROVIDER naming it (scripts/demo r44view).
//
//   r44view [--channels N] [--listen C] [--brightness B]
#include <QApplication>
#include <QFormLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QSlider>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/window_widget.h"
#include "r4400.h"

namespace {

const char kUsage[] =
    "usage: r44view [--channels N] [--listen C] [--brightness B]\n"
    "Shows channels 0..N-1 (1..16, default 4) of the capture board live in a grid\n"
    "and plays channel C's sound (default 0; click a tile to listen to another).\n"
    "The sliders set every channel's brightness (B to start with, 0..255, default\n"
    "128), contrast, saturation and hue.\n"
    "The board is the one $DVR_DEVICE_PROVIDER provides (the simulated board).\n";

constexpr unsigned kColourKey = 0xFF00FF;  // red in bits 0-7: magenta

class Grid : public platform::qt::WindowWidget {
public:
    Grid(int channels, int tileWidth, int tileHeight, QLabel* status)
        : channels_(channels), columns_(channels <= 1 ? 1 : channels <= 4 ? 2 : 4), tileWidth_(tileWidth),
          tileHeight_(tileHeight), status_(status) {
        const int rows = (channels + columns_ - 1) / columns_;
        setFixedSize(columns_ * tileWidth, rows * tileHeight);
    }

    // Paints the key where the overlay shows and starts every preview.
    bool start() {
        PaintKey();
        for (int c = 0; c < channels_; ++c) {
            const R44Rect r = tile(c);
            if (R44_StartVideoPreview(R44_HANDLE(c), handle(), &r, 1, 0, 25) != 0) {
                std::fprintf(stderr, "r44view: channel %d shows no preview (see R4400log.txt)\n", c);
                return false;
            }
        }
        return true;
    }
    // Every channel's video input settings (0..255 each, 128 neutral).
    void setVideo(int brightness, int contrast, int saturation, int hue) {
        for (int c = 0; c < channels_; ++c) R44_SetVideoPara(R44_HANDLE(c), brightness, contrast, saturation, hue);
    }
    void listen(int channel) {
        if (channel < 0 || channel >= channels_) return;
        R44_SetAudioPreview(R44_HANDLE(channel), 1);
        R44_SetAudioPreviewVolume(R44_HANDLE(channel), 100);
        status_->setText(QStringLiteral("Listening to channel %1 (click a tile for another)").arg(channel + 1));
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        WindowWidget::resizeEvent(event);
        PaintKey();
    }
    void mousePressEvent(QMouseEvent* event) override {
        const int c = static_cast<int>(event->position().y()) / tileHeight_ * columns_ +
                      static_cast<int>(event->position().x()) / tileWidth_;
        listen(c);
    }

private:
    R44Rect tile(int c) const {
        const int x = c % columns_ * tileWidth_, y = c / columns_ * tileHeight_;
        return {x, y, x + tileWidth_, y + tileHeight_};
    }
    void PaintKey() {
        const std::uint32_t rgb = (kColourKey & 0xFF) << 16 | (kColourKey & 0xFF00) | (kColourKey >> 16 & 0xFF);
        if (auto fb = framebuffer())
            fb->modify([rgb](platform::window::Framebuffer::Pixels& p) {
                std::fill_n(p.data, static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height), rgb);
            });
    }

    const int channels_, columns_, tileWidth_, tileHeight_;
    QLabel* status_;
};

}  // namespace

int main(int argc, char* argv[]) {
    int channels = 4, listen = 0, brightness = 128;
    for (int i = 1; i < argc; ++i) {
        const std::string o = argv[i];
        if (o == "--help" || o == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if ((o == "--channels" || o == "--listen" || o == "--brightness") && i + 1 < argc) {
            (o == "--channels" ? channels : o == "--listen" ? listen : brightness) = std::atoi(argv[++i]);
        } else if (o != "-platform") {
            std::fprintf(stderr, "r44view: unknown option %s\n%s", o.c_str(), kUsage);
            return 2;
        } else {
            ++i;  // Qt's own
        }
    }
    channels = std::clamp(channels, 1, 16);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("r44view"));
    if (R44_InitDSPs() <= 0) {
        std::fputs("r44view: no capture board started (is DVR_DEVICE_PROVIDER set?)\n", stderr);
        return 1;
    }
    channels = std::min(channels, R44_GetTotalChannels());
    QWidget top;
    top.setWindowTitle(QStringLiteral("r44view"));
    auto* layout = new QVBoxLayout(&top);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* status = new QLabel(&top);
    // CIF tiles up to four channels, QCIF tiles beyond: the grid stays
    // within the surface's 704 x 576 picture area at full size.
    const bool small = channels > 4;
    auto* grid = new Grid(channels, small ? 176 : 352, small ? 144 : 288, status);
    layout->addWidget(grid);
    // The video input settings, sent to every channel as a slider moves.
    auto* settings = new QFormLayout;
    QSlider* sliders[4];
    const char* names[4] = {"Brightness", "Contrast", "Saturation", "Hue"};
    for (int i = 0; i < 4; ++i) {
        sliders[i] = new QSlider(Qt::Horizontal, &top);
        sliders[i]->setRange(0, 255);
        sliders[i]->setValue(i == 0 ? std::clamp(brightness, 0, 255) : 128);
        settings->addRow(QString::fromLatin1(names[i]), sliders[i]);
    }
    auto send = [grid, &sliders] {
        grid->setVideo(sliders[0]->value(), sliders[1]->value(), sliders[2]->value(), sliders[3]->value());
    };
    for (QSlider* slider : sliders) QObject::connect(slider, &QSlider::valueChanged, &top, send);
    layout->addLayout(settings);
    layout->addWidget(status);
    top.show();
    int result = 1;
    if (grid->start()) {
        send();
        grid->listen(std::clamp(listen, 0, channels - 1));
        result = QApplication::exec();
    }
    for (int c = 0; c < channels; ++c) R44_StopVideoPreview(R44_HANDLE(c));
    R44_DeInitDSPs();
    return result;
}
