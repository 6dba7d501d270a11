// The stand-in DSP program's preview: after SET_PREVIEW_WINDOW a channel's
// pictures go round three banks of the preview memory, each announced by
// PREVIEW_FRAME_READY with a slot value that counts up from 1; the value
// also goes into the bank's slot word (0x3EE0 + 12 x channel + 4 x bank),
// and a bank whose word the host has not cleared is not written again (the
// picture is skipped). The audio preview sends 2,048 bytes of 16-bit PCM
// every 128 ms at 0x80000000 with AUDIO_PREVIEW_READY.
//
// Picture forms, by what the window asks for:
//  - width 704 (a full picture): planar 4:2:2, Y then U then V, 704 wide on
//    a D1 DSP (type 0x704) and 720 wide on the others, `height` lines;
//  - smaller, D1 DSP: packed 4:2:2 in rows of 2 x pitch bytes, UYVY, or
//    YUY2 when bit 16 of the pitch word is set;
//  - smaller, other DSPs: planar 4:2:2 with the pitch as the Y row length,
//    H = height rounded up to 4 rows: Y pitch x H, then U and V of
//    pitch / 2 x H each.
// Smaller pictures take the source's pixel (704 x x / width + 8,
// 576 x y / height) for pixel (x, y); full pictures its first `height` rows
// (and on a D1 DSP its middle 704 columns). The source is the channel's
// camera as it is when the picture is made (its frames play at the
// channel's frame rate), through the video decoder's settings
// (SET_VIDEO_PARA).
#include "sim_capture.h"

#include "platform/clock.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

namespace sim::capture {

namespace {

constexpr std::uint32_t kStartAudioPreview = 0x0A, kStopAudioPreview = 0x0B, kSetPreviewWindow = 0x0F,
                        kStopPreview = 0x10, kSetVideoPara = 0x11;
constexpr std::uint32_t kAudioPreviewReady = 0x51, kPreviewFrameReady = 0x52;
constexpr std::uint32_t kSlotWords = 0x3EE0, kAudioAddress = 0x80000000;
constexpr std::size_t kBank = 0x195000;
constexpr std::uint32_t kAudioBlock = 2048, kAudioPeriodMs = 128;
constexpr int kSourceWidth = 720, kSourceLines = 576;
constexpr std::size_t kSourceBytes = static_cast<std::size_t>(kSourceWidth) * kSourceLines * 2;

// A camera frame (720 x 576 planar 4:2:2) as the DSP's video decoder gives
// it: seen `shift` columns to the right (wrapping; even, so that chroma
// pairs stay whole), its samples through the decoder's settings.
class Source {
public:
    Source(const std::uint8_t* frame, std::uint32_t shift, const Dsp::VideoPara& para) : s_(frame), shift_(shift) {
        for (int i = 0; i < 256; ++i) luma_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
        if (!para.set) return;
        const int brightness = static_cast<int>(para.brightness) - 128;
        for (int i = 0; i < 256; ++i) {
            const long y = 16 + std::lround((i - 16) * static_cast<double>(para.contrast) / 128) + brightness;
            luma_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::clamp(y, 16L, 235L));
        }
        const double angle = (static_cast<double>(para.hue) - 128) * std::numbers::pi / 128;
        const double gain = static_cast<double>(para.saturation) / 128;
        cos_ = std::cos(angle) * gain;
        sin_ = std::sin(angle) * gain;
        chroma_ = true;
    }
    std::uint8_t y(int x, int r) const { return luma_[s_[static_cast<std::size_t>(r) * kSourceWidth + column(x)]]; }
    // U and V of the pixel pair that holds pixel x.
    std::pair<std::uint8_t, std::uint8_t> uv(int x, int r) const {
        const std::size_t at = static_cast<std::size_t>(r) * 360 + column(x) / 2;
        const std::uint8_t u = s_[static_cast<std::size_t>(kSourceWidth) * kSourceLines + at];
        const std::uint8_t v = s_[static_cast<std::size_t>(kSourceWidth) * kSourceLines * 3 / 2 + at];
        if (!chroma_) return {u, v};
        const double du = u - 128.0, dv = v - 128.0;
        auto held = [](double c) { return static_cast<std::uint8_t>(std::clamp(std::lround(128 + c), 16L, 240L)); };
        return {held(du * cos_ - dv * sin_), held(du * sin_ + dv * cos_)};
    }

private:
    std::size_t column(int x) const { return (static_cast<std::size_t>(x) + shift_) % kSourceWidth; }
    const std::uint8_t* s_;
    std::size_t shift_;
    std::array<std::uint8_t, 256> luma_{};
    bool chroma_ = false;
    double cos_ = 1, sin_ = 0;
};

std::vector<std::uint8_t> Pattern(int dsp, int channel) {
    std::vector<std::uint8_t> s(static_cast<std::size_t>(kSourceWidth) * kSourceLines * 2);
    for (int r = 0; r < kSourceLines; ++r)
        for (int x = 0; x < kSourceWidth; ++x)
            s[static_cast<std::size_t>(r) * kSourceWidth + x] = static_cast<std::uint8_t>(16 + (x + r + 40 * channel) % 220);
    for (int r = 0; r < kSourceLines; ++r)
        for (int x = 0; x < 360; ++x) {
            s[static_cast<std::size_t>(kSourceWidth) * kSourceLines + static_cast<std::size_t>(r) * 360 + x] =
                static_cast<std::uint8_t>(64 + (x + 30 * dsp) % 128);
            s[static_cast<std::size_t>(kSourceWidth) * kSourceLines * 3 / 2 + static_cast<std::size_t>(r) * 360 + x] =
                static_cast<std::uint8_t>(64 + (r + 50 * channel) % 128);
        }
    return s;
}

std::vector<std::uint8_t> Picture(const Source& src, bool d1Dsp, std::uint32_t pitchWord, std::uint32_t width,
                                  std::uint32_t height) {
    const int w = static_cast<int>(width), h = static_cast<int>(std::min<std::uint32_t>(height, kSourceLines));
    if (width == 704) {
        const int stride = d1Dsp ? 704 : 720, skip = d1Dsp ? 8 : 0;
        std::vector<std::uint8_t> out(static_cast<std::size_t>(stride) * h * 2);
        std::uint8_t* y = out.data();
        std::uint8_t* u = y + static_cast<std::size_t>(stride) * h;
        std::uint8_t* v = u + static_cast<std::size_t>(stride / 2) * h;
        for (int r = 0; r < h; ++r) {
            for (int x = 0; x < stride; ++x) y[static_cast<std::size_t>(r) * stride + x] = src.y(x + skip, r);
            for (int x = 0; x < stride / 2; ++x) {
                const auto [cu, cv] = src.uv(2 * x + skip, r);
                u[static_cast<std::size_t>(r) * (stride / 2) + x] = cu;
                v[static_cast<std::size_t>(r) * (stride / 2) + x] = cv;
            }
        }
        return out;
    }
    const int pitch = static_cast<int>(pitchWord & 0xFFFF);
    const bool yuy2 = (pitchWord >> 16 & 1) != 0;
    const int rows = (h + 3) & ~3;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(rows) * pitch * 2);
    auto sx = [&](int x) { return 704 * x / std::max(w, 1) + 8; };
    auto sr = [&](int r) { return kSourceLines * r / std::max(h, 1); };
    if (d1Dsp) {
        for (int r = 0; r < h; ++r) {
            std::uint8_t* line = out.data() + static_cast<std::size_t>(r) * pitch * 2;
            for (int x = 0; x + 1 < w; x += 2) {
                const auto [u, v] = src.uv(sx(x), sr(r));
                const std::uint8_t y0 = src.y(sx(x), sr(r)), y1 = src.y(sx(x + 1), sr(r));
                const std::uint8_t pair[4] = {u, y0, v, y1}, swapped[4] = {y0, u, y1, v};
                std::memcpy(line + 2 * x, yuy2 ? swapped : pair, 4);
            }
        }
        return out;
    }
    std::uint8_t* y = out.data();
    std::uint8_t* u = y + static_cast<std::size_t>(pitch) * rows;
    std::uint8_t* v = u + static_cast<std::size_t>(pitch / 2) * rows;
    for (int r = 0; r < h; ++r) {
        for (int x = 0; x < w; ++x) y[static_cast<std::size_t>(r) * pitch + x] = src.y(sx(x), sr(r));
        for (int x = 0; x < w / 2; ++x) {
            const auto [cu, cv] = src.uv(sx(2 * x), sr(r));
            u[static_cast<std::size_t>(r) * (pitch / 2) + x] = cu;
            v[static_cast<std::size_t>(r) * (pitch / 2) + x] = cv;
        }
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> Dsp::previewPicture(const std::vector<std::uint8_t>& source, bool d1Dsp,
                                              std::uint32_t pitchWord, std::uint32_t width, std::uint32_t height,
                                              std::uint32_t shift, const VideoPara& para) {
    if (source.size() < kSourceBytes) return {};
    return Picture(Source(source.data(), shift, para), d1Dsp, pitchWord, width, height);
}

std::vector<std::uint8_t> Dsp::previewPicture(const std::vector<std::uint8_t>& source, bool d1Dsp,
                                              std::uint32_t pitchWord, std::uint32_t width, std::uint32_t height) {
    return previewPicture(source, d1Dsp, pitchWord, width, height, 0, VideoPara{});
}

std::uint32_t Dsp::frameRate(int channel, const Knobs& kn) const {
    const auto at = kn.streams.find(index << 8 | channel);
    const std::uint32_t rate = at == kn.streams.end() ? 0 : at->second.framesPerSecond;
    return rate ? std::min<std::uint32_t>(rate, 60) : 25;
}

Dsp::Camera Dsp::cameraOf(int channel, std::uint32_t now, const Knobs& kn, bool own) {
    Camera camera;
    camera.number = static_cast<std::uint64_t>(now) * frameRate(channel, kn) / 1000;
    if (own) {
        // The pattern moves eight columns a frame.
        const auto& pattern = pictures_[static_cast<std::size_t>(channel)].pattern;
        camera.frame = pattern.empty() ? nullptr : pattern.data();
        camera.shift = static_cast<std::uint32_t>(camera.number * 8 % kSourceWidth);
    } else {
        const std::size_t frames = kn.previewSource.size() / kSourceBytes;
        camera.frame = kn.previewSource.data() + camera.number % frames * kSourceBytes;
    }
    camera.para = board_.inputVideoPara(index, channel);
    return camera;
}

bool Dsp::previewCommand(const std::uint32_t w[5]) {
    const std::uint32_t code = w[0] & 0xFF;
    const int channel = static_cast<int>(w[0] >> 24 & 0x3F);
    const std::string me = "dsp" + std::to_string(index) + " ";
    const std::string ch = "ch" + std::to_string(channel);
    if (channel >= 8) return false;
    switch (code) {
    case kSetPreviewWindow: {
        PreviewWindow& p = previews_[static_cast<std::size_t>(channel)];
        const std::uint32_t count = p.count;
        p = {true, w[1], w[2], w[3], w[4], count, 0, 0};
        board_.log(me + "preview " + ch + " bus " + std::to_string(w[1]) + " pitch " + std::to_string(w[2] & 0xFFFF) +
                   " full " + std::to_string(w[2] >> 24 & 1) + " order " + std::to_string(w[2] >> 16 & 1) + " size " +
                   std::to_string(w[3]) + "x" + std::to_string(w[4]));
        return true;
    }
    case kSetVideoPara:
        board_.setVideoPara(index, channel, {true, w[1] & 0xFF, w[2] & 0xFF, w[3] & 0xFF, w[4] & 0xFF});
        return true;
    case kStopPreview:
        previews_[static_cast<std::size_t>(channel)].active = false;
        board_.log(me + "preview stop " + ch);
        return true;
    case kStartAudioPreview:
        audioChannel_ = channel;
        board_.log(me + "audio preview start " + ch);
        return true;
    case kStopAudioPreview:
        if (audioChannel_ == channel) audioChannel_ = -1;
        board_.log(me + "audio preview stop " + ch);
        return true;
    default: return false;
    }
}

void Dsp::drawPreviews() {
    struct Job {
        int channel;
        bool own;  // drawn from the channel's pattern
        PictureCache drawn;
    };
    std::vector<Job> jobs;
    {
        std::lock_guard lock(mutex_);
        if (!booted_) return;
        const std::uint32_t now = platform::clock::tickCount();
        std::lock_guard k(board_.knobMutex);
        const Knobs& kn = board_.knobs();
        const std::uint32_t type =
            static_cast<std::size_t>(index) < kn.boardTypes.size() ? kn.boardTypes[static_cast<std::size_t>(index)] : 0x352;
        const bool d1 = type == 0x704;
        const bool own = kn.previewSource.size() < kSourceBytes;
        for (int c = 0; c < 8; ++c) {
            const PreviewWindow& p = previews_[static_cast<std::size_t>(c)];
            const PictureCache& cache = pictures_[static_cast<std::size_t>(c)];
            if (!p.active || now < p.due) continue;
            const Camera camera = cameraOf(c, now, kn, own);
            if (camera.frame && cache.shift == camera.shift && cache.para == camera.para &&
                cache.holds(camera.frame, kSourceBytes, d1, p))
                continue;
            Job job{c, own, {}};
            if (camera.frame) job.drawn.source.assign(camera.frame, camera.frame + kSourceBytes);
            job.drawn.d1 = d1;
            job.drawn.pitchWord = p.pitchWord;
            job.drawn.width = p.width;
            job.drawn.height = p.height;
            job.drawn.shift = camera.shift;
            job.drawn.para = camera.para;
            jobs.push_back(std::move(job));
        }
    }
    if (jobs.empty()) return;
    for (Job& job : jobs) {
        if (job.drawn.source.empty()) job.drawn.source = job.drawn.pattern = Pattern(index, job.channel);
        job.drawn.picture = Picture(Source(job.drawn.source.data(), job.drawn.shift, job.drawn.para), job.drawn.d1,
                                    job.drawn.pitchWord, job.drawn.width, job.drawn.height);
    }
    std::lock_guard lock(mutex_);
    for (Job& job : jobs) {
        PictureCache& cache = pictures_[static_cast<std::size_t>(job.channel)];
        if (job.own && cache.pattern.empty()) cache.pattern = job.drawn.pattern;
        job.drawn.pattern = std::move(cache.pattern);
        cache = std::move(job.drawn);
    }
}

void Dsp::feedPreview(std::uint32_t now) {
    std::vector<std::uint8_t> sound;
    std::uint32_t period = 40;
    bool audioStopped;
    {
        std::lock_guard k(board_.knobMutex);
        const Knobs& kn = board_.knobs();
        audioStopped = kn.audioStopped;
        if (audioChannel_ >= 0 && !audioStopped && now >= audioDue_) sound = kn.audioSource;
    }
    for (int c = 0; c < 8; ++c) {
        PreviewWindow& p = previews_[static_cast<std::size_t>(c)];
        if (!p.active || now < p.due) continue;
        // The camera's latest picture drawn for this window (drawn before
        // the pass, outside the lock): none yet, none put.
        const PictureCache& cache = pictures_[static_cast<std::size_t>(c)];
        if (cache.picture.empty() || cache.pitchWord != p.pitchWord || cache.width != p.width ||
            cache.height != p.height)
            continue;
        {
            std::lock_guard k(board_.knobMutex);
            const Knobs& kn = board_.knobs();
            period = kn.previewPeriodMs ? kn.previewPeriodMs : std::max<std::uint32_t>(1000 / frameRate(c, kn), 1);
        }
        p.due = static_cast<std::uint64_t>(now) + period;
        const std::uint32_t value = p.count + 1;
        const std::uint32_t bank = value % 3;
        const std::uint32_t slotWord = kSlotWords + 12 * static_cast<std::uint32_t>(c) + 4 * bank;
        const std::string me = "dsp" + std::to_string(index) + " ";
        if (word(slotWord) != 0) {
            ++p.skipped;
            continue;
        }
        const std::vector<std::uint8_t>& picture = pictures_[static_cast<std::size_t>(c)].picture;
        std::uint8_t* at = board_.hostAddress(p.bus);
        std::vector<std::uint8_t>& memory = board_.previewMemory();
        if (!at || at < memory.data() ||
            static_cast<std::size_t>(at - memory.data()) + bank * kBank + picture.size() > memory.size()) {
            board_.log(me + "preview outside ch" + std::to_string(c));
            p.active = false;
            continue;
        }
        Board::dmaToHost(at + bank * kBank, picture.data(), picture.size());
        p.count = value;
        setWord(slotWord, value);
        postMessage(kPreviewFrameReady | static_cast<std::uint32_t>(c) << 24, value, 0);
    }
    if (audioChannel_ < 0 || audioStopped || now < audioDue_) return;
    audioDue_ = static_cast<std::uint64_t>(now) + kAudioPeriodMs;
    std::uint8_t block[kAudioBlock];
    for (std::uint32_t i = 0; i < kAudioBlock; i += 2) {
        if (sound.size() >= 2) {
            block[i] = sound[audioPos_ % (sound.size() & ~std::size_t(1))];
            block[i + 1] = sound[(audioPos_ + 1) % (sound.size() & ~std::size_t(1))];
        } else {
            const auto sample = static_cast<std::uint16_t>(audioPos_ / 2);
            block[i] = static_cast<std::uint8_t>(sample);
            block[i + 1] = static_cast<std::uint8_t>(sample >> 8);
        }
        audioPos_ += 2;
    }
    write(kAudioAddress, block, kAudioBlock);
    ++audioBlocks_;
    postMessage(kAudioPreviewReady | static_cast<std::uint32_t>(audioChannel_) << 24, 0, 0);
}

Dsp::PreviewWindow Dsp::previewWindow(int channel) {
    std::lock_guard lock(mutex_);
    return previews_.at(static_cast<std::size_t>(channel));
}

std::uint64_t Dsp::audioBlocks() {
    std::lock_guard lock(mutex_);
    return audioBlocks_;
}

}  // namespace sim::capture
