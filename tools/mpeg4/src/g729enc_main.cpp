// g729enc: encodes 8 kHz 16-bit mono PCM with libbcg729 into the two G.729
// forms that recordings carry.
#include "mpeg4tool/fileio.h"
#include "mpeg4tool/g729pack.h"

extern "C" {
#include <bcg729/encoder.h>
}

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

const char* kUsage =
    "usage: g729enc [--packets FILE] [--frames FILE] INPUT.pcm\n"
    "  INPUT.pcm       8000 samples/s, 16-bit little-endian, mono\n"
    "  --packets FILE  11-byte packets, voice activity detection on: speech (type 10),\n"
    "                  silence descriptions (type 3) and untransmitted frames (type 0)\n"
    "  --frames FILE   10-byte speech frames, voice activity detection off\n"
    "A last part shorter than 80 samples is padded with silence.\n";

// Owns one bcg729 encoder channel, opened with voice activity detection on or off and closed by
// the destructor; copying is deleted so that no two objects close the same channel.
struct Encoder {
    explicit Encoder(bool vad) : ctx(initBcg729EncoderChannel(vad ? 1 : 0)) {}
    ~Encoder() { closeBcg729EncoderChannel(ctx); }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    bcg729EncoderChannelContextStruct* ctx;
};

// Encodes 80 samples (10 ms at 8000 samples/s) per step; the zeroed frame pads a short last part
// with silence, as the usage text states.
std::vector<uint8_t> encode(const std::vector<int16_t>& pcm, bool packets) {
    Encoder enc(packets);
    std::vector<uint8_t> out;
    for (size_t at = 0; at < pcm.size(); at += 80) {
        int16_t frame[80] = {};
        for (size_t i = 0; i < 80 && at + i < pcm.size(); ++i) frame[i] = pcm[at + i];
        uint8_t bits[10] = {};
        uint8_t length = 0;
        // length is the size of what the encoder produced for this frame, and it picks the packet
        // form in packet mode.
        bcg729Encoder(enc.ctx, frame, bits, &length);
        if (packets) {
            std::array<uint8_t, 11> p{};
            // 10 bytes is a speech frame and 2 a silence description; any other length becomes an
            // untransmitted packet, so every input frame yields one 11-byte packet.
            if (length == 10) p = g729pack::speechPacket(g729pack::speechFromRfc({bits, 10}));
            else if (length == 2) p = g729pack::sidPacket(g729pack::sidFromRfc({bits, 2}));
            else p = g729pack::untransmittedPacket();
            out.insert(out.end(), p.begin(), p.end());
        } else {
            // Frame mode runs with voice activity detection off and converts all 10 bytes as
            // speech for every input frame.
            auto f = g729pack::speechFrame(g729pack::speechFromRfc({bits, 10}));
            out.insert(out.end(), f.begin(), f.end());
        }
    }
    return out;
}

}  // namespace

// Exit status is 0 on success, 2 for bad arguments and 1 when a file cannot be read or written; at
// least one of the two outputs must be asked for.
int main(int argc, char** argv) {
    std::string input, packets, frames;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--packets" || a == "--frames") && i + 1 < argc) {
            (a == "--packets" ? packets : frames) = argv[++i];
        } else if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (!a.empty() && a[0] != '-' && input.empty()) {
            input = a;
        } else {
            std::cerr << "g729enc: unexpected argument " << a << "\n" << kUsage;
            return 2;
        }
    }
    if (input.empty() || (packets.empty() && frames.empty())) {
        std::cerr << kUsage;
        return 2;
    }
    std::vector<uint8_t> raw;
    if (!mpeg4tool::readWholeFile(input, raw)) {
        std::cerr << "g729enc: cannot read " << input << "\n";
        return 1;
    }
    // Samples are little-endian pairs; an odd last byte is dropped by the halving.
    std::vector<int16_t> pcm(raw.size() / 2);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
    // Each output is encoded from the start with its own Encoder, so the two forms share no
    // encoder state.
    if (!packets.empty() && !mpeg4tool::writeWholeFile(packets, encode(pcm, true))) {
        std::cerr << "g729enc: cannot write " << packets << "\n";
        return 1;
    }
    if (!frames.empty() && !mpeg4tool::writeWholeFile(frames, encode(pcm, false))) {
        std::cerr << "g729enc: cannot write " << frames << "\n";
        return 1;
    }
    return 0;
}
