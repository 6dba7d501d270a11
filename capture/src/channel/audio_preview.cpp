// Listening to a channel: the DSP leaves 2,048 bytes of 16-bit PCM at
// 0x80000000 and sends AUDIO_PREVIEW_READY; the audio thread copies them
// into a 4,096-byte ring and feeds a looping sound buffer of the same size
// about 1,536 bytes (96 ms) behind the newest sample.
#include "channel/channel_objects.h"
#include "common/log.h"
#include "channel/preview_memory.h"

#include <cstring>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace r44 {

namespace {

constexpr std::uint32_t kRing = 4096, kBlock = 2048, kBehind = 1536;

std::int32_t VolumeOf(int v) { return v > 2 ? 10 * v - 1000 : platform::sound::kVolumeSilent; }

}  // namespace

void CPreviewChannel::SignalAudio() {
    ++audioReadyCount;
    audioEvent_->set();
}

int CPreviewChannel::StartAudio() {
    std::lock_guard lock(audioMutex_);
    if (audioRunning_) return 1;
    pcm_ = platform::sound::createPcmBuffer(kRing);
    if (!pcm_) {
        AppendLogLine("Create sound buffer fail, Channel=%d", {globalChannel + 1});
        return 0;
    }
    const std::array<std::uint8_t, kRing> silence{};
    pcm_->write(0, silence.data(), kRing);
    pcm_->setVolume(VolumeOf(volume));
    audioRing_.fill(0);
    ringWrite_ = 0;
    lastWritten_ = -1;
    target_ = -1;
    stillFeeds_ = 0;
    playStarted_ = false;
    audioEvent_->reset();
    audioRunning_ = true;
    audioThread_ = std::jthread([this](std::stop_token stop) { AudioThread(stop); });
    SendOwn(START_AUDIO_PREVIEW, static_cast<std::uint32_t>(localChannel));
    return 1;
}

void CPreviewChannel::StopAudio() {
    std::lock_guard lock(audioMutex_);
    if (!audioRunning_) return;
    audioRunning_ = false;
    if (audioThread_.joinable()) {
        audioThread_.request_stop();
        audioThread_.join();
    }
    SendOwn(STOP_AUDIO_PREVIEW, static_cast<std::uint32_t>(localChannel));
    if (pcm_) pcm_->stop();
    pcm_.reset();
    lastWritten_ = -1;
    target_ = -1;
}

int CPreviewChannel::SetVolume(int v) {
    std::lock_guard lock(audioMutex_);
    volume = v;
    if (pcm_) pcm_->setVolume(VolumeOf(v));
    return 1;
}

int CPreviewChannel::GetSoundLevel() {
    const std::int32_t at = lastWritten_;
    if (!audioRunning_ || at < 0) return 0;
    const int level = std::abs(static_cast<int>(levelSample_.load())) / 100;
    return std::min(level, 100);
}

void CPreviewChannel::AudioThread(std::stop_token stop) {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -2);
    std::uint32_t words[kBlock / 4];
    while (!stop.stop_requested()) {
        // A block is read only after the DSP said one is ready: a DSP that
        // stops sending leaves the buffer to run out, nothing is repeated.
        // Between blocks the played part of the buffer is silenced often
        // enough that the loop never comes round to it.
        if (!audioEvent_->wait(std::chrono::milliseconds(5), stop)) {
            SilenceStale();
            continue;
        }
        if (!device || R44Drv_ReadMem(device, kBlock / 4, kAudioPreviewAddress, words) != LINK_OK) continue;
        std::memcpy(audioRing_.data() + ringWrite_, words, kBlock);
        ringWrite_ = (ringWrite_ + kBlock) % kRing;
        FeedAudio(ringWrite_);
        if (const std::int32_t at = lastWritten_; at >= 0) {
            std::int16_t sample;
            std::memcpy(&sample, audioRing_.data() + at, 2);
            levelSample_ = sample;
        }
    }
}

// What the looping buffer holds beyond the newest sample has played
// already: silence there, so that a DSP that stops sending is not heard
// again round the loop.
void CPreviewChannel::SilenceStale() {
    if (!pcm_ || !playStarted_ || lastWritten_ < 0) return;
    static const std::array<std::uint8_t, kRing> silence{};
    // Run out (the cursor passed the newest sample): all of it is stale.
    if ((platform::clock::tickCount() - feedTick_) * platform::sound::kPcmBytesPerMs >= aheadAtFeed_) {
        if (!runOut_) pcm_->write(0, silence.data(), kRing);
        runOut_ = true;
        levelSample_ = 0;  // what plays is silence: so is the level
        return;
    }
    const std::uint32_t from = static_cast<std::uint32_t>(lastWritten_.load());
    const std::uint32_t play = pcm_->cursors().play;
    const std::uint32_t n = (play + kRing - from) % kRing;
    if (n > 0) pcm_->write(from, silence.data(), n);
}

void CPreviewChannel::FeedAudio(std::uint32_t ringPosition) {
    if (!pcm_) return;
    if (lastWritten_ < 0) {
        lastWritten_ = static_cast<std::int32_t>(ringPosition);
        target_ = lastWritten_;
        return;
    }
    // The block just written ends at ringPosition.
    target_ = static_cast<std::int32_t>(ringPosition);
    const std::uint32_t written = static_cast<std::uint32_t>(lastWritten_.load());
    const platform::sound::PcmBuffer::Cursors cursors = pcm_->cursors();
    if (playStarted_) {
        stillFeeds_ = cursors.play == lastPlay_ ? stillFeeds_ + 1 : 0;
        lastPlay_ = cursors.play;
        if (stillFeeds_ >= 10) {
            pcm_->stop();
            pcm_->setPosition((written + kRing - kBehind) % kRing);
            pcm_->play();
            stillFeeds_ = 0;
        } else {
            const std::uint32_t distance = (written + kRing - cursors.play) % kRing;
            if (distance < 1024 || distance > 2048) pcm_->setPosition((written + kRing - kBehind) % kRing);
        }
    }
    std::uint32_t n = (static_cast<std::uint32_t>(target_) + kRing - written) % kRing;
    if (n == 0) n = kRing;
    const std::uint32_t first = std::min(n, kRing - written);
    pcm_->write(written, audioRing_.data() + written, first);
    if (n > first) pcm_->write(0, audioRing_.data(), n - first);
    lastWritten_ = target_;
    feedTick_ = platform::clock::tickCount();
    runOut_ = false;
    if (!playStarted_) {
        // Silence first, so that the cursor is 1,536 bytes behind the new
        // block's start and stays there as blocks come.
        pcm_->setPosition((written + kRing - kBehind) % kRing);
        pcm_->play();
        playStarted_ = true;
        lastPlay_ = pcm_->cursors().play;
    }
    aheadAtFeed_ = (static_cast<std::uint32_t>(target_) + kRing - pcm_->cursors().play) % kRing;
}

}  // namespace r44
