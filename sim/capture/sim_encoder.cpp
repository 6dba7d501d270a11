// The stand-in DSP program's encoder-side commands: the logo handshake
// (SET_LOGO answered over "R44Message", each uploaded piece taken from the
// upload window and answered again) and the grabs (a planar picture left in
// the grab area, PICTURE_READY posted).
#include "sim_capture.h"

#include "platform/clock.h"

#include <algorithm>

namespace sim::capture {

namespace {

constexpr std::uint32_t kSetLogo = 0x41, kGetPicture = 0x32, kGetPictureEx = 0x64, kPictureReady = 0x53;
constexpr std::uint32_t kUploadWindow = 0x80000800, kPiece = 4096;
constexpr std::uint32_t kHostConfig = 0x4000;

std::uint32_t PlaneKey(int channel, int index, int plane) {
    return static_cast<std::uint32_t>(channel) << 16 | static_cast<std::uint32_t>(index) << 8 |
           static_cast<std::uint32_t>(plane);
}

}  // namespace

std::vector<std::uint8_t> Dsp::logoPlane(int channel, int index, int plane) {
    std::lock_guard lock(mutex_);
    auto it = logoPlanes_.find(PlaneKey(channel, index, plane));
    return it == logoPlanes_.end() ? std::vector<std::uint8_t>{} : it->second;
}

void Dsp::encoderCommand(const std::uint32_t w[5]) {
    const std::string me = "dsp" + std::to_string(index);
    const int channel = static_cast<int>(w[0] >> 24 & 0x3F);
    switch (w[0] & 0xFF) {
    case kSetLogo: {
        // Plane sizes in the host's pixels: a D1 DSP is sent them doubled.
        const bool d1 = word(kHostConfig + 16) != 0;
        const std::size_t width = (w[2] & 0xFFFF) >> (d1 ? 1 : 0), height = (w[2] >> 16) >> (d1 ? 1 : 0);
        const int plane = static_cast<int>(w[4] >> 8 & 0xFF);
        static constexpr std::size_t kBytesPerPixel[3] = {2, 6, 8};
        const std::size_t size = plane < 3 ? width * height * kBytesPerPixel[plane] : 0;
        if (size == 0 || (size & 0xFFFF) != (w[4] >> 16)) {
            board_.log(me + " logo bad size ch" + std::to_string(channel));
            return;
        }
        upload_ = LogoUpload{true, channel, static_cast<int>(w[3] >> 24), plane, size, {}};
        board_.log(me + " logo ch" + std::to_string(channel) + " index " + std::to_string(upload_.index) +
                   " plane " + std::to_string(plane) + " bytes " + std::to_string(size));
        answerLogo();  // asks for the first piece
        return;
    }
    case kGetPicture:
    case kGetPictureEx: {
        std::uint32_t delay;
        bool none;
        {
            std::lock_guard k(board_.knobMutex);
            delay = board_.knobs().pictureDelayMs;
            none = board_.knobs().pictureNoAnswer;
        }
        board_.log(me + " grab ch" + std::to_string(channel));
        if (!none) grabs_.push_back({platform::clock::tickCount() + delay, static_cast<std::uint32_t>(channel)});
        return;
    }
    default: return;
    }
}

// The host's signal after a piece: take the piece from the upload window
// and answer; the last piece completes the plane.
void Dsp::logoPiece() {
    if (!upload_.active) return;
    const std::size_t piece = std::min<std::size_t>(kPiece, upload_.size - upload_.data.size());
    const std::size_t at = upload_.data.size();
    upload_.data.resize(at + piece);
    read(kUploadWindow, upload_.data.data() + at, piece);
    if (upload_.data.size() == upload_.size) {
        logoPlanes_[PlaneKey(upload_.channel, upload_.index, upload_.plane)] = upload_.data;
        board_.log("dsp" + std::to_string(index) + " logo done ch" + std::to_string(upload_.channel) + " plane " +
                   std::to_string(upload_.plane));
        upload_.active = false;
    }
    answerLogo();
}

// One answer of the handshake, unless the DSP has fallen silent.
void Dsp::answerLogo() {
    {
        std::lock_guard k(board_.knobMutex);
        const int allowed = board_.knobs().logoAnswers;
        if (allowed >= 0 && logoAnswersGiven_ >= allowed) return;
    }
    ++logoAnswersGiven_;
    signalEvent("R44Message");
}

void Dsp::answerGrabs() {
    const std::uint32_t now = platform::clock::tickCount();
    for (auto it = grabs_.begin(); it != grabs_.end();) {
        if (static_cast<std::int32_t>(now - it->due) < 0) {
            ++it;
            continue;
        }
        std::vector<std::uint8_t> picture;
        {
            std::lock_guard k(board_.knobMutex);
            picture = board_.knobs().grabPicture;
        }
        const std::size_t room = streamMemory.size() > kGrabArea ? streamMemory.size() - kGrabArea : 0;
        if (picture.empty()) {
            // 720 x 576 planar 4:2:2 of this DSP and channel.
            picture.resize(std::min<std::size_t>(720 * 576 * 2, room));
            for (std::size_t i = 0; i < picture.size(); ++i)
                picture[i] = static_cast<std::uint8_t>(i * 7 + i / 720 * 3 + it->channel * 31 + index * 11);
        }
        // Written as the board's bus master writes it: a late answer may land
        // while the host reads an earlier grab from the same area.
        Board::dmaToHost(streamMemory.data() + kGrabArea, picture.data(), std::min(picture.size(), room));
        postMessage(kPictureReady | it->channel << 24, 0, 0);
        board_.log("dsp" + std::to_string(index) + " picture ready ch" + std::to_string(it->channel));
        it = grabs_.erase(it);
    }
}

}  // namespace sim::capture
