// Sound output of a port: G.729 decoded into a looping PCM buffer, A-law
// through the wave output, each paced by a sound thread of its own.
#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "play_port.h"

namespace r26 {

namespace ps = platform::sound;

namespace {

constexpr std::uint32_t kPcmBufferBytes = 65536;
constexpr std::uint32_t kWaveBufferBytes = 24000;
constexpr std::uint32_t kWaveBlockBytes = 400;
constexpr std::uint32_t kWaveBlocks = kWaveBufferBytes / kWaveBlockBytes;  // 60
constexpr std::uint32_t kPcmFrameBytes = SpeechDecoder::kSamplesPerFrame * 2;
constexpr std::uint32_t kSoundRing = static_cast<std::uint32_t>(kSoundRingBytes);

}  // namespace

std::uint32_t PlayPort::reportedAudioType() const {
    if (!playing_) return 0;
    return audioType_ == AUDIO_G729_FRAME ? static_cast<std::uint32_t>(AUDIO_G729_PACKET) : audioType_;
}

// A sound payload taken from a pack: A-law bytes to the wave buffer, whole
// G.729 frames to the sound ring. Nothing is taken before the first picture.
void PlayPort::routeSoundPayload(const std::uint8_t* payload, std::uint32_t length) {
    if (!soundOn_ || !hasSound_) return;
    if (audioType_ == AUDIO_G711_ALAW) {
        if (auto cb = decCallback_.load()) {
            InCallback in(this);
            DecFrameInfo info{width_, height_, static_cast<std::int32_t>(currentFrameNum()), R26_FORMAT_ALAW, 0};
            cb(portNum_, payload, static_cast<std::int32_t>(length), &info, 0, 0);
        }
        if (framesDecoded_ == 0 || needKeyFrame_ || waveBuffer_.empty()) return;
        std::uint64_t total = waveWritten_.load();
        for (std::uint32_t i = 0; i < length; ++i) waveBuffer_[(total + i) % kWaveBufferBytes] = payload[i];
        waveWritten_.store(total + length);
        return;
    }
    if (framesDecoded_ == 0 || !soundRing_) return;
    const std::uint32_t whole = length - length % soundFrameBytes_;
    std::uint32_t w = soundWrite_.load();
    // A full ring drops the new frames whole rather than overwrite frames
    // the sound thread has not read, which would garble them.
    const std::uint32_t used = (w + kSoundRing - soundRead_.load()) % kSoundRing;
    if (used + whole >= kSoundRing) return;
    for (std::uint32_t i = 0; i < whole; ++i) soundRing_[(w + i) % kSoundRing] = payload[i];
    soundWrite_.store((w + whole) % kSoundRing);
}

bool PlayPort::openSound() {
    std::lock_guard lock(apiMutex_);
    if (!playing_ || !hasSound_) return false;
    if (soundOn_) return true;
    if (audioType_ == AUDIO_G711_ALAW) {
        {
            std::lock_guard waveLock(waveMutex_);
            wave_ = ps::openWaveOut();
        }
        if (!wave_) {
            setError(R26_ERR_OPEN_WAVE);
            return false;
        }
        waveBuffer_.assign(kWaveBufferBytes, 0);
        waveHeaders_.reset(new ps::WaveHeader[kWaveBlocks]);
        for (std::uint32_t i = 0; i < kWaveBlocks; ++i) {
            waveHeaders_[i].data = waveBuffer_.data() + i * kWaveBlockBytes;
            waveHeaders_[i].length = kWaveBlockBytes;
        }
        waveWritten_ = 0;
        // The wave output keeps its own volume: the device's, until
        // R26_SetVolume sets it (a resume restores it after the reopen).
    } else {
        if (!speech_) {
            speech_ = SpeechDecoder::Make(audioType_ == AUDIO_G729_PACKET ? SpeechDecoder::Build::Packet
                                                                          : SpeechDecoder::Build::Frame);
        }
        {
            std::lock_guard waveLock(waveMutex_);
            if (!pcm_) pcm_ = ps::createPcmBuffer(kPcmBufferBytes);
            if (pcm_) pcm_->setVolume(storedVolume_);
        }
        if (!pcm_ || !speech_) {
            setError(R26_ERR_CREATE_SOUND);
            return false;
        }
        pcmWrite_ = 0;
    }
    soundWrite_ = 0;
    soundRead_ = 0;
    soundOn_ = true;
    if (audioType_ == AUDIO_G711_ALAW) {
        soundThread_ = std::jthread([this](std::stop_token st) { runWaveSound(std::move(st)); });
    } else {
        soundThread_ = std::jthread([this](std::stop_token st) { runPcmSound(std::move(st)); });
    }
    return true;
}

void PlayPort::closeSoundOutput() {
    soundOn_ = false;
    endThread(soundThread_);
    // The frame pump copies sound under the port lock: wait for a copy in
    // progress before the buffers go.
    std::lock_guard lock(portLock_);
    if (wave_) {
        wave_->reset();
        {
            std::lock_guard waveLock(waveMutex_);
            wave_.reset();
        }
        waveHeaders_.reset();
        waveBuffer_.clear();
    }
    if (pcm_) pcm_->stop();
}

void PlayPort::closeSound() {
    std::lock_guard lock(apiMutex_);
    closeSoundOutput();
}

void PlayPort::setVolume(std::uint32_t volume) {
    volume &= 0xFFFF;
    // From a callback the sound output may be opened or closed on another
    // thread meanwhile: the outputs themselves are reached under waveMutex_.
    auto lock = apiLockOutsideOwnCallback();
    if (!soundOn_) return;
    std::lock_guard waveLock(waveMutex_);
    if (audioType_ == AUDIO_G711_ALAW) {
        if (wave_) wave_->setVolume(volume * 0x10001u);
    } else {
        storedVolume_ = static_cast<std::int32_t>(volume * 10000 / 0xFFFF) - 10000;
        if (pcm_) pcm_->setVolume(storedVolume_);
    }
}

std::uint32_t PlayPort::volume() const {
    if (!soundOn_) return 0;
    // A-law: what the wave output plays at, its left channel.
    if (audioType_ == AUDIO_G711_ALAW) {
        std::lock_guard waveLock(waveMutex_);
        return wave_ ? wave_->volume() & 0xFFFF : 0;
    }
    return static_cast<std::uint32_t>((storedVolume_ + 10000) * 0xFFFF / 10000);
}

// The PCM sound thread: decodes one coded frame per pass into the looping
// buffer, keeping the write position ahead of the play cursor by at least
// 1,600 bytes and at most the prebuffer's worth.
void PlayPort::runPcmSound(std::stop_token stop) {
    applyThreadPriority(threadPriority_);
    const bool stream = streamMode_;
    const std::uint32_t product = (16000 / framesPerSecond_) * prebufferFrames_;
    const std::uint32_t upper = stream ? product + 6400 : product + 1600;
    const std::uint32_t lowRestart = stream ? product + 4800 : 3200;
    const std::uint32_t highRestart = stream ? product + 4800 : product;
    const std::uint32_t needBytes = stream ? 32 : 29;
    const std::uint32_t startAfter = stream ? (100 / framesPerSecond_) * prebufferFrames_ + 30 : 20;
    std::int16_t samples[SpeechDecoder::kSamplesPerFrame];
    std::uint8_t coded[SpeechDecoder::kPacketBytes];
    std::uint32_t decoded = 0;
    bool running = false;
    bool shortSleep = true;
    pcm_->stop();
    pcm_->setPosition(0);
    auto rewind = [&] {
        pcm_->stop();
        pcm_->setPosition(0);
        soundRead_ = soundWrite_.load();
        pcmWrite_ = 0;
        decoded = 0;
        running = false;
    };
    while (playing_ && soundOn_ && !stop.stop_requested()) {
        if (paused_ || fastFlag_ || slowFlag_) {
            rewind();
            platform::clock::sleepFor(1, stop);
            continue;
        }
        if (!stream && soundRestart_.exchange(false)) rewind();
        const std::uint32_t avail = (soundWrite_.load() + kSoundRing - soundRead_.load()) % kSoundRing;
        if (avail <= needBytes) {
            platform::clock::sleepFor(stream ? 5 : 1, stop);
            continue;
        }
        if (running) {
            const std::uint32_t play = pcm_->cursors().play;
            const std::uint32_t ahead = (pcmWrite_ + kPcmBufferBytes - play) % kPcmBufferBytes;
            if (ahead < 1600) {
                pcm_->setPosition((pcmWrite_ + kPcmBufferBytes - lowRestart) % kPcmBufferBytes);
            } else if (ahead > upper) {
                pcm_->setPosition((pcmWrite_ + kPcmBufferBytes - highRestart) % kPcmBufferBytes);
            }
        }
        std::uint32_t r = soundRead_.load();
        for (std::uint32_t i = 0; i < soundFrameBytes_; ++i) coded[i] = soundRing_[(r + i) % kSoundRing];
        soundRead_.store((r + soundFrameBytes_) % kSoundRing);
        speech_->Decode(coded, samples, 1);
        pcm_->write(pcmWrite_, samples, kPcmFrameBytes);
        pcmWrite_ = (pcmWrite_ + kPcmFrameBytes) % kPcmBufferBytes;
        if (++decoded == startAfter && !running) {
            pcm_->play();
            running = true;
        }
        platform::clock::sleepFor(shortSleep ? 0 : 1, stop);
        shortSleep = !shortSleep;
    }
    pcm_->stop();
}

// The wave sound thread: queues the 400-byte blocks of the wave buffer as
// the frame pump fills them. When the device falls behind, the video waits.
void PlayPort::runWaveSound(std::stop_token stop) {
    applyThreadPriority(threadPriority_);
    const std::uint64_t startBytes = streamMode_ ? 400 : 800;
    wave_->reset();
    std::uint64_t origin = waveWritten_.load();  // bytes before the (re)start do not count
    std::uint64_t queuedUpTo = 0;                // blocks queued, counted from origin
    bool started = false;
    while (hasSound_ && soundOn_ && !stop.stop_requested()) {
        platform::clock::sleepFor(1, stop);
        if (fastFlag_ || paused_ || slowFlag_ || afterStepBack_) continue;
        if (soundRestart_.exchange(false)) {
            wave_->reset();
            origin = waveWritten_.load();
            queuedUpTo = 0;
            started = false;
        }
        const std::uint64_t written = waveWritten_.load() - origin;
        if (!started) {
            if (written < startBytes) continue;
            started = true;
        }
        std::uint32_t queued = 0;
        for (std::uint32_t i = 0; i < kWaveBlocks; ++i) queued += wave_->isDone(waveHeaders_[i]) ? 0 : 1;
        const std::uint64_t complete = written / kWaveBlockBytes;
        if (queued >= 10) {
            // The device is behind: hold the video back and pass over the
            // blocks that fell due.
            {
                std::lock_guard pace(paceMutex_);
                startTick_ = startTick_.load() + 40;
            }
            queuedUpTo = std::max(queuedUpTo, complete);
            continue;
        }
        while (queuedUpTo < complete) {
            const std::uint64_t block = (origin / kWaveBlockBytes + queuedUpTo) % kWaveBlocks;
            wave_->write(waveHeaders_[block]);
            ++queuedUpTo;
        }
    }
}

}  // namespace r26
