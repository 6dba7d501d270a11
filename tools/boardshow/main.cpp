// boardshow: the demo day's recordings on the outputs of a simulated display
// station. Each recording's first pictures, decoded by the playback library,
// are put on one output channel through libBoardlink.so; what each output
// shows last is written as OUTDIR/output<N>.png.
// Usage: boardshow [--frames N] OUTDIR RECORDING...
// The station comes from DVR_DISPLAY_STATION and the display program image
// "r2600de.img" from the current folder; the simulated outputs write what
// they show under OUTDIR/shown.
#include <QImage>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "boardlink.h"
#include "decode_pictures.h"

namespace fs = std::filesystem;

namespace {

bool put(int channel, const boardshow::Picture& p) {
    for (int tries = 0; tries < 20000; ++tries) {
        if (ZR26_InputData(channel, p.bytes.data(), p.width, p.height, 0) == 1) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// I420 to RGB with the ITU-R BT.601 limited-range matrix.
QImage toImage(const std::vector<std::uint8_t>& yuv, int w, int h) {
    QImage image(w, h, QImage::Format_RGB888);
    const std::uint8_t* Y = yuv.data();
    const std::uint8_t* U = Y + std::size_t(w) * h;
    const std::uint8_t* V = U + std::size_t(w / 2) * (h / 2);
    auto clamp = [](double v) { return std::uint8_t(std::clamp(v + 0.5, 0.0, 255.0)); };
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = image.scanLine(y);
        for (int x = 0; x < w; ++x) {
            const double c = 1.164 * (Y[std::size_t(y) * w + x] - 16);
            const double d = U[std::size_t(y / 2) * (w / 2) + x / 2] - 128;
            const double e = V[std::size_t(y / 2) * (w / 2) + x / 2] - 128;
            row[3 * x] = clamp(c + 1.596 * e);
            row[3 * x + 1] = clamp(c - 0.392 * d - 0.813 * e);
            row[3 * x + 2] = clamp(c + 2.017 * d);
        }
    }
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t frames = 50;
    int a = 1;
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::printf("usage: boardshow [--frames N] OUTDIR RECORDING...\n"
                    "Puts the first N pictures (default 50) of each recording, decoded by the playback\n"
                    "library, on one output channel of the simulated display station that\n"
                    "DVR_DISPLAY_STATION describes (program image \"r2600de.img\" from the current\n"
                    "folder) and writes what each output shows last as OUTDIR/output<N>.png.\n");
        return 0;
    }
    if (a + 1 < argc && std::string(argv[a]) == "--frames") {
        frames = std::size_t(std::max(1, std::atoi(argv[a + 1])));
        a += 2;
    }
    if (argc - a < 2) {
        std::fprintf(stderr, "usage: boardshow [--frames N] OUTDIR RECORDING...\n");
        return 2;
    }
    const fs::path out = argv[a++];
    const fs::path shown = out / "shown";
    fs::remove_all(shown);
    fs::create_directories(shown);
    setenv("DVR_DISPLAY_OUTPUTS", shown.c_str(), 1);

    std::vector<std::vector<boardshow::Picture>> decoded;
    for (; a < argc; ++a) {
        decoded.push_back(boardshow::decodePictures(argv[a], frames));
        std::printf("%s: %zu pictures decoded\n", argv[a], decoded.back().size());
    }
    if (ZR26_InitCards() != 1) {
        std::fprintf(stderr, "boardshow: the display boards did not start (DVR_DISPLAY_STATION, r2600de.img)\n");
        return 1;
    }
    const int channels = ZR26_GetChannels();
    std::printf("%d display DSPs, %d outputs\n", ZR26_GetDSPs(), channels);
    int failed = 0;
    for (int ch = 0; ch < channels && ch < int(decoded.size()); ++ch) {
        const auto& pictures = decoded[std::size_t(ch)];
        if (pictures.empty()) continue;
        if (ZR26_OpenChannel(ch) != 1) {
            std::fprintf(stderr, "boardshow: output %d does not open\n", ch);
            failed = 1;
            continue;
        }
        std::size_t placed = 0;
        for (const auto& p : pictures) placed += put(ch, p);
        // Three more of the last: each picture before has then left its slot.
        for (int i = 0; i < 3; ++i) put(ch, pictures.back());
        std::printf("output %d: %zu of %zu pictures placed\n", ch, placed, pictures.size());
        if (placed != pictures.size()) failed = 1;
    }
    ZR26_ReleaseCards();

    // What each output showed last.
    for (int ch = 0; ch < channels; ++ch) {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(shown))
            if (e.path().filename().string().rfind("output" + std::to_string(ch) + "-", 0) == 0) files.push_back(e.path());
        if (files.empty()) continue;
        std::sort(files.begin(), files.end());
        const std::string name = files.back().stem().string();  // output<N>-<seq>-<W>x<H>
        int w = 0, h = 0;
        if (std::sscanf(name.substr(name.rfind('-') + 1).c_str(), "%dx%d", &w, &h) != 2) continue;
        std::ifstream in(files.back(), std::ios::binary);
        std::vector<std::uint8_t> yuv(std::size_t(w) * h * 3 / 2);
        in.read(reinterpret_cast<char*>(yuv.data()), std::streamsize(yuv.size()));
        const fs::path png = out / ("output" + std::to_string(ch) + ".png");
        // Saved under another name and renamed when whole.
        const fs::path part = out / (".output" + std::to_string(ch) + ".png.part");
        const bool saved = toImage(yuv, w, h).save(QString::fromStdString(part.string()), "PNG");
        std::error_code error;
        if (saved) fs::rename(part, png, error);
        if (!saved || error) {
            fs::remove(part, error);
            failed = 1;
        }
        std::printf("output %d showed %zu pictures of %dx%d; the last is %s\n", ch, files.size(), w, h, png.c_str());
    }
    return failed;
}
