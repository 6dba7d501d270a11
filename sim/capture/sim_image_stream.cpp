// The stand-in DSP program's image stream: small pictures left in the slots
// of the area START_IMAGE_STREAM named, each announced by IMAGE_STREAM_READY
// with a slot value that counts up; the slot's word at 0x3EE0 holds the
// value, its acknowledgement word at 0x3EA0 stays non-zero until the host
// clears it.
#include "sim_capture.h"

#include <cstring>

namespace sim::capture {

namespace {

constexpr std::uint32_t kStartImageStream = 0x5F, kStopImageStream = 0x60, kImageStreamReady = 0x61;
constexpr std::uint32_t kSlotWords = 0x3EE0, kAckWords = 0x3EA0;

}  // namespace

void Dsp::imageStreamCommand(const std::uint32_t w[5]) {
    const std::uint32_t code = w[0] & 0xFF;
    if (code != kStartImageStream && code != kStopImageStream) return;
    const int channel = static_cast<int>(w[0] >> 24 & 0x3F);
    const std::string me = "dsp" + std::to_string(index);
    std::lock_guard lock(imageMutex_);
    if (code == kStartImageStream) {
        image_ = {true, channel, w[1], w[2], w[3], image_.count};
        board_.log(me + " image stream ch" + std::to_string(channel) + " slots " + std::to_string(w[2]) + " rate " +
                   std::to_string(w[3]));
    } else {
        image_.active = false;
        board_.log(me + " image stream stop ch" + std::to_string(channel));
    }
}

Dsp::ImageStream Dsp::imageStream() {
    std::lock_guard lock(imageMutex_);
    return image_;
}

bool Dsp::putImage(const std::vector<std::uint8_t>& picture) {
    std::uint32_t value, slot;
    int channel;
    {
        std::lock_guard lock(imageMutex_);
        if (!image_.active || image_.slots == 0) return false;
        const std::uint32_t v = image_.count + 1;
        slot = v % image_.slots;
        std::uint8_t* area = board_.hostAddress(image_.bus);
        std::vector<std::uint8_t>& preview = board_.previewMemory();
        if (!area || area < preview.data()) return false;
        const std::size_t offset = static_cast<std::size_t>(area - preview.data()) + slot * picture.size();
        if (offset + picture.size() > preview.size()) return false;
        Board::dmaToHost(preview.data() + offset, picture.data(), picture.size());
        image_.count = v;
        value = v;
        channel = image_.channel;
    }
    // The words outside the image lock: the command handler takes it under
    // the DSP's own lock, which setWord takes too.
    setWord(kSlotWords + 4 * slot, value);
    setWord(kAckWords + 4 * slot, 1);
    postMessage(kImageStreamReady | static_cast<std::uint32_t>(channel) << 24, value, 0);
    return true;
}

}  // namespace sim::capture
