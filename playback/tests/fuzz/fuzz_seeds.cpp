// Writes the seed inputs of the playback library's fuzz targets, in each
// target's input form, from the fixtures (real pictures and the speech in
// every coded form) and from small recordings made here (every sound type,
// both video head sizes, damage a reader has to survive).
// Usage: r26_fuzz_seeds FIXTURE_DIR OUT_DIR  (writes OUT_DIR/file, /stream, /speech)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "recwriter/recwriter.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes readFile(const fs::path& path, std::size_t most) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.size() > most) all.resize(most);
    return all;
}

void writeSeed(const fs::path& path, const Bytes& prefix, const Bytes& body) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(prefix.data()), static_cast<std::streamsize>(prefix.size()));
    out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A recording as both the file and the stream target take it.
void recordingSeeds(const fs::path& out, const std::string& name, const Bytes& recording, int variant) {
    const auto v = static_cast<std::uint8_t>(variant);
    // Window or callback, planar or not, sound, two or four steps faster.
    writeSeed(out / "file" / name, {static_cast<std::uint8_t>((v & 7) | ((2 + (v & 2)) << 3)), 40, 128, 90, 60, 1, v, 7},
              recording);
    if (recording.size() < 64) return;
    writeSeed(out / "stream" / name, {static_cast<std::uint8_t>(v & 15), v, 3, 64}, recording);
}

Bytes sound(std::uint32_t type, std::uint32_t i) {
    const std::size_t bytes = type == recwriter::AUDIO_G711_ALAW ? 320 : type == recwriter::AUDIO_G729_PACKET ? 44 : 40;
    Bytes chunk(bytes);
    for (std::size_t k = 0; k < bytes; ++k) chunk[k] = static_cast<std::uint8_t>(i * 31 + k * 7);
    // G.729 packets lead with their type: speech (10).
    if (type == recwriter::AUDIO_G729_PACKET) {
        for (std::size_t k = 0; k < bytes; k += 11) chunk[k] = 10;
    }
    return chunk;
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc != 3) {
        std::fprintf(stderr, "usage: r26_fuzz_seeds FIXTURE_DIR OUT_DIR\n");
        return 2;
    }
    const fs::path fixtures = argv[1], out = argv[2];
    for (const char* target : {"file", "stream", "speech"}) fs::create_directories(out / target);

    // The fixtures' first pictures (and their sound), cut where the cut
    // falls: a recording ends inside a pack when its writer stops.
    int variant = 0;
    for (const char* name : {"cif_pal", "d1_pal", "cif_ntsc", "d1_ntsc"}) {
        recordingSeeds(out, name, readFile(fixtures / (std::string(name) + ".MPG"), 24 * 1024), variant++);
    }

    // Small grey recordings of every sound type, with both head sizes.
    for (std::uint32_t type : {recwriter::AUDIO_NONE, recwriter::AUDIO_G729_PACKET, recwriter::AUDIO_G711_ALAW,
                               recwriter::AUDIO_G729_FRAME}) {
        for (bool packTime : {false, true}) {
            recwriter::FileHeadSpec head;
            head.audioType = type;
            head.packTime = packTime;
            recwriter::Writer w(head);
            // More than the 5,120 bytes at the end that an open looks through.
            for (std::uint32_t i = 0; i < 16; ++i) {
                w.videoPack(i, recwriter::greyFrame(i % 5 == 0, 400, static_cast<std::uint8_t>(40 + 10 * i)));
                if (type != recwriter::AUDIO_NONE) w.soundPack(sound(type, i));
            }
            recordingSeeds(out, "grey" + std::to_string(type) + (packTime ? "t" : ""), w.bytes(), variant++);
        }
    }

    // Damage: bytes that are no pack, a Length that lies, a pack cut short.
    {
        recwriter::Writer w;
        w.videoPack(0, recwriter::greyFrame(true, 1200, 100));
        w.garbage(300, 7);
        w.videoPack(1, recwriter::greyFrame(false, 1200, 110));
        w.videoPackRaw(2, 9000, recwriter::greyFrame(false, 1200, 120));
        w.videoPack(3, recwriter::greyFrame(true, 1200, 130));
        w.videoPack(4, recwriter::greyFrame(false, 1200, 140));
        w.cutPack(5, recwriter::greyFrame(false, 1200, 150), 100);
        recordingSeeds(out, "damaged", w.bytes(), variant++);
    }

    // Speech: the fixture's speech in each coded form.
    const struct {
        const char* file;
        std::uint8_t type;
    } forms[] = {{"speech.g729p", 1}, {"speech.alaw", 2}, {"speech.g729f", 3}};
    for (const auto& f : forms) {
        writeSeed(out / "speech" / f.file, {f.type, static_cast<std::uint8_t>(f.type * 2 + 0x10 * f.type)},
                  readFile(fixtures / f.file, 1100));
    }
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "r26_fuzz_seeds: %s\n", e.what());
    return 1;
}
