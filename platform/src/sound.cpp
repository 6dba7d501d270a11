/*
 * Builds sound outputs of two kinds: a ring buffer of 16-bit PCM and a queue of A-law wave blocks.
 * Each is served by ALSA or by clock devices that play nothing but advance with platform::clock
 * ticks; clock devices are used when DVR_SOUND asks for silence or when ALSA fails in automatic
 * mode. While a VirtualSound exists, each new device is a recording clock device registered with
 * it, so tests can read back what was played, force failures and set a fake device volume. Clock
 * devices update lazily: each call first catches up on the time since the last call, so no thread
 * drives playback.
 */
#include <atomic>
#include "platform/sound.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>

#include "platform/clock.h"
#include "sound_backend.h"

namespace platform::sound {
namespace {

// The largest PCM ring createPcmBuffer accepts, one mebibyte.
constexpr std::uint32_t kMaxPcmBytes = 1u << 20;

// A PCM ring played by platform::clock. With `recording` on it keeps what
// it plays. Shared between the device and the VirtualSound that reads it.
class ClockPcm {
public:
    ClockPcm(std::uint32_t bytes, bool recording)
        : ring_(bytes, 0), recording_(recording), lastTick_(clock::tickCount()) {}

    std::uint32_t size() const { return static_cast<std::uint32_t>(ring_.size()); }

    // Copies into the ring from offset and wraps at its end: on an 8-byte ring, 4 bytes at offset
    // 6 fill bytes 6 and 7, then 0 and 1. Fails if the data is larger than the ring or missing.
    bool write(std::uint32_t offset, const void* data, std::uint32_t bytes) {
        if (bytes > size() || (bytes && !data)) return false;
        std::lock_guard lock(mutex_);
        catchUp();
        const auto* in = static_cast<const std::uint8_t*>(data);
        std::uint32_t at = offset % size();
        const std::uint32_t first = std::min(bytes, size() - at);
        std::memcpy(ring_.data() + at, in, first);
        std::memcpy(ring_.data(), in + first, bytes - first);
        return true;
    }

    // Catching up first lets the time so far play under the old state, so starting playback never
    // replays idle time.
    void setPlaying(bool on) {
        std::lock_guard lock(mutex_);
        catchUp();
        playing_ = on;
    }

    bool isPlaying() const {
        std::lock_guard lock(mutex_);
        return playing_;
    }

    void setPosition(std::uint32_t offset) {
        std::lock_guard lock(mutex_);
        catchUp();
        // The position is wrapped, then rounded down to a sample boundary: 7 on a 4-byte ring
        // becomes 3, then 2.
        position_ = offset % size() & ~1u;
    }

    // Returns the play cursor and, while playing, a write cursor one millisecond ahead of it,
    // wrapped at the ring's end.
    PcmBuffer::Cursors cursors() {
        std::lock_guard lock(mutex_);
        catchUp();
        // The device holds the next millisecond; the writer keeps out of it.
        const std::uint32_t ahead = playing_ ? kPcmBytesPerMs : 0;
        return {position_, (position_ + ahead) % size()};
    }

    bool setVolume(std::int32_t v) {
        // Out-of-range volumes are refused, and the old volume is kept.
        if (v < kVolumeSilent || v > kVolumeFull) return false;
        std::lock_guard lock(mutex_);
        catchUp();
        volume_ = v;
        return true;
    }

    std::int32_t volume() const {
        std::lock_guard lock(mutex_);
        return volume_;
    }

    // Closing only stops playback; what was recorded stays readable.
    void close() {
        std::lock_guard lock(mutex_);
        catchUp();
        playing_ = false;
    }

    std::vector<std::int16_t> played() {
        std::lock_guard lock(mutex_);
        catchUp();
        return played_;
    }

private:
    // Plays what the clock says has played since the last look.
    void catchUp() {
        // Unsigned subtraction gives the right gap even when the tick counter wraps. lastTick_
        // moves on even while stopped, so idle time is dropped rather than played later.
        const std::uint32_t now = clock::tickCount();
        const std::uint32_t elapsed = now - lastTick_;
        lastTick_ = now;
        if (!playing_ || elapsed == 0) return;
        // The 64-bit product keeps a long gap from overflowing before the position wraps modulo
        // the ring size.
        const std::uint64_t bytes = static_cast<std::uint64_t>(elapsed) * kPcmBytesPerMs;
        if (recording_) {
            for (std::uint64_t i = 0; i < bytes; i += 2) {
                const std::uint32_t at = static_cast<std::uint32_t>((position_ + i) % size());
                // Samples are read as little-endian 16-bit values, and each is recorded after the
                // current volume is applied.
                const auto s = static_cast<std::int16_t>(ring_[at] | ring_[at + 1] << 8);
                played_.push_back(alsa::applyVolume(s, volume_));
            }
        }
        position_ = static_cast<std::uint32_t>((position_ + bytes) % size());
    }

    mutable std::mutex mutex_;
    std::vector<std::uint8_t> ring_;
    const bool recording_;
    std::uint32_t lastTick_;
    std::uint32_t position_ = 0;
    bool playing_ = false;
    std::int32_t volume_ = kVolumeFull;
    std::vector<std::int16_t> played_;
};

class ClockPcmBuffer final : public PcmBuffer {
public:
    explicit ClockPcmBuffer(std::shared_ptr<ClockPcm> core) : core_(std::move(core)) {}
    // Destruction stops the shared core, so a VirtualSound still holding it stops recording.
    ~ClockPcmBuffer() override { core_->close(); }

    std::uint32_t size() const override { return core_->size(); }
    bool write(std::uint32_t offset, const void* data, std::uint32_t bytes) override {
        return core_->write(offset, data, bytes);
    }
    void play() override { core_->setPlaying(true); }
    void stop() override { core_->setPlaying(false); }
    bool isPlaying() const override { return core_->isPlaying(); }
    void setPosition(std::uint32_t offset) override { core_->setPosition(offset); }
    Cursors cursors() override { return core_->cursors(); }
    bool setVolume(std::int32_t v) override { return core_->setVolume(v); }
    std::int32_t volume() const override { return core_->volume(); }

private:
    std::shared_ptr<ClockPcm> core_;
};

// An A-law block queue played by platform::clock. Marks headers done
// through the setter its device hands it.
class ClockWave {
public:
    using SetDone = void (*)(WaveHeader&, bool);

    ClockWave(bool recording, SetDone setDone)
        : recording_(recording), setDone_(setDone), lastTick_(clock::tickCount()) {}

    // Accepts a header only if it was done, so a block already queued cannot be queued twice. The
    // queue keeps the header's address, so the caller must keep the header alive until it is
    // marked done or reset.
    bool write(WaveHeader& h, bool wasDone) {
        std::lock_guard lock(mutex_);
        catchUp();
        if (!wasDone || !h.data || h.length == 0 || closed_) return false;
        setDone_(h, false);
        queue_.push_back(&h);
        return true;
    }

    // Marks every queued header done and drops them; with close set, every later write is refused.
    void reset(bool close = false) {
        std::lock_guard lock(mutex_);
        catchUp();
        for (WaveHeader* h : queue_) setDone_(*h, true);
        queue_.clear();
        offset_ = 0;
        closed_ = closed_ || close;
    }

    std::size_t pending() {
        std::lock_guard lock(mutex_);
        catchUp();
        return queue_.size();
    }

    // The volume is only kept for volume(); catchUp does not use it.
    bool setVolume(std::uint32_t v) {
        std::lock_guard lock(mutex_);
        volume_ = v;
        return true;
    }

    std::uint32_t volume() const {
        std::lock_guard lock(mutex_);
        return volume_;
    }

    std::vector<std::uint8_t> played() {
        std::lock_guard lock(mutex_);
        catchUp();
        return played_;
    }

    void refresh() {
        std::lock_guard lock(mutex_);
        catchUp();
    }

private:
    // The head block starts when it is queued on an idle device, each next
    // one when the one before ends.
    void catchUp() {
        const std::uint32_t now = clock::tickCount();
        // Example: with a budget of 100 bytes, 60 left in the head block and 80 in the next, the
        // head finishes and is marked done, and offset_ ends at 40 in the next block.
        std::uint64_t budget = static_cast<std::uint64_t>(now - lastTick_) * kAlawBytesPerMs;
        lastTick_ = now;
        while (!queue_.empty() && budget > 0) {
            WaveHeader& h = *queue_.front();
            const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(budget, h.length - offset_));
            if (recording_) played_.insert(played_.end(), h.data + offset_, h.data + offset_ + take);
            offset_ += take;
            budget -= take;
            if (offset_ == h.length) {
                setDone_(h, true);
                queue_.pop_front();
                offset_ = 0;
            }
        }
    }

    mutable std::mutex mutex_;
    const bool recording_;
    const SetDone setDone_;
    std::uint32_t lastTick_;
    std::deque<WaveHeader*> queue_;
    std::uint32_t offset_ = 0;  // bytes of the head block played
    std::uint32_t volume_ = 0xFFFFFFFF;
    bool closed_ = false;
    std::vector<std::uint8_t> played_;
};

class ClockWaveOut final : public WaveOut {
public:
    // mark gives the core a plain function pointer through which it sets the done flag with
    // setDone.
    explicit ClockWaveOut(bool recording) : core_(std::make_shared<ClockWave>(recording, &mark)) {}
    // Closing marks queued headers done, so their owners see them finished.
    ~ClockWaveOut() override { core_->reset(true); }

    // done(header) tells the core whether the header was free to queue.
    bool write(WaveHeader& header) override { return core_->write(header, done(header)); }
    void reset() override { core_->reset(); }
    std::size_t pending() override { return core_->pending(); }
    bool setVolume(std::uint32_t v) override { return core_->setVolume(v); }
    std::uint32_t volume() const override { return core_->volume(); }

    const std::shared_ptr<ClockWave>& core() const { return core_; }

protected:
    void refresh() override { core_->refresh(); }

private:
    static void mark(WaveHeader& h, bool d) { setDone(h, d); }
    std::shared_ptr<ClockWave> core_;
};

enum class Choice { automatic, alsa, silent };

// "alsa" demands ALSA and fails without it, and "silent" always uses clock devices. Anything else,
// or no value, tries ALSA first and falls back to clock devices.
Choice chosenByEnvironment() {
    const char* v = std::getenv("DVR_SOUND");
    const std::string_view s = v ? v : "";
    if (s == "alsa") return Choice::alsa;
    if (s == "silent") return Choice::silent;
    return Choice::automatic;
}

}  // namespace

// Shared state of a VirtualSound, reached by the factory functions through installed; its mutex is
// always taken after installedMutex.
struct VirtualSound::Impl {
    mutable std::mutex mutex;
    bool pcmFails = false;
    bool waveFails = false;
    std::vector<std::shared_ptr<ClockPcm>> pcms;
    std::vector<std::shared_ptr<ClockWave>> waves;
    std::uint32_t deviceVolume = 0xFFFFFFFF;
    bool mixerFails = false;
};

namespace {

std::mutex installedMutex;
VirtualSound::Impl* installed = nullptr;

}  // namespace

// Construction makes this the installed instance and replaces any earlier one; destruction clears
// the slot only if it still points here.
VirtualSound::VirtualSound() : impl_(std::make_unique<Impl>()) {
    std::lock_guard lock(installedMutex);
    installed = impl_.get();
}

VirtualSound::~VirtualSound() {
    std::lock_guard lock(installedMutex);
    if (installed == impl_.get()) installed = nullptr;
}

void VirtualSound::setPcmFails(bool fails) {
    std::lock_guard lock(impl_->mutex);
    impl_->pcmFails = fails;
}

void VirtualSound::setWaveFails(bool fails) {
    std::lock_guard lock(impl_->mutex);
    impl_->waveFails = fails;
}

std::size_t VirtualSound::pcmCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pcms.size();
}

std::size_t VirtualSound::waveCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->waves.size();
}

// Copies the core pointer under the lock and reads it afterwards, so the impl mutex is not held
// while the core catches up.
std::vector<std::int16_t> VirtualSound::pcmPlayed(std::size_t index) const {
    std::shared_ptr<ClockPcm> core;
    {
        std::lock_guard lock(impl_->mutex);
        if (index >= impl_->pcms.size()) return {};
        core = impl_->pcms[index];
    }
    return core->played();
}

std::vector<std::uint8_t> VirtualSound::wavePlayed(std::size_t index) const {
    std::shared_ptr<ClockWave> core;
    {
        std::lock_guard lock(impl_->mutex);
        if (index >= impl_->waves.size()) return {};
        core = impl_->waves[index];
    }
    return core->played();
}

std::uint32_t VirtualSound::deviceVolume() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->deviceVolume;
}

void VirtualSound::setDeviceVolume(std::uint32_t volume) {
    std::lock_guard lock(impl_->mutex);
    impl_->deviceVolume = volume;
}

void VirtualSound::setMixerFails(bool fails) {
    std::lock_guard lock(impl_->mutex);
    impl_->mixerFails = fails;
}

namespace {

// The device volume where no mixer holds it.
std::atomic<std::uint32_t> processVolume{0xFFFFFFFF};

}  // namespace

// With a VirtualSound installed, its fake volume or forced failure answers. Otherwise, unless the
// mode is silent, ALSA's mixer is asked; the process-wide value is the fallback in automatic and
// silent mode.
std::optional<std::uint32_t> waveDeviceVolume() {
    {
        std::lock_guard lock(installedMutex);
        if (installed) {
            std::lock_guard implLock(installed->mutex);
            if (installed->mixerFails) return std::nullopt;
            return installed->deviceVolume;
        }
    }
    const Choice choice = chosenByEnvironment();
    if (choice != Choice::silent) {
        if (auto v = alsa::mixerVolume()) return v;
        if (choice == Choice::alsa) return std::nullopt;
    }
    return processVolume.load();
}

// Follows the same order as waveDeviceVolume. Without a mixer, the value is stored only for this
// process.
bool setWaveDeviceVolume(std::uint32_t volume) {
    {
        std::lock_guard lock(installedMutex);
        if (installed) {
            std::lock_guard implLock(installed->mutex);
            if (installed->mixerFails) return false;
            installed->deviceVolume = volume;
            return true;
        }
    }
    const Choice choice = chosenByEnvironment();
    if (choice != Choice::silent) {
        if (alsa::setMixerVolume(volume)) return true;
        if (choice == Choice::alsa) return false;
    }
    processVolume = volume;
    return true;
}

// Catching up first makes a block whose time has passed show as done, even if nothing else touched
// the device.
bool WaveOut::isDone(const WaveHeader& header) {
    refresh();
    return done(header);
}

std::unique_ptr<PcmBuffer> createPcmBuffer(std::uint32_t bytes) {
    // The ring must hold whole 16-bit samples: between 2 and kMaxPcmBytes bytes and even, so 0 or
    // 3 yields null.
    if (bytes < 2 || bytes > kMaxPcmBytes || bytes % 2 != 0) return nullptr;
    {
        std::lock_guard lock(installedMutex);
        if (installed) {
            std::lock_guard implLock(installed->mutex);
            if (installed->pcmFails) return nullptr;
            auto core = std::make_shared<ClockPcm>(bytes, true);
            installed->pcms.push_back(core);
            return std::make_unique<ClockPcmBuffer>(core);
        }
    }
    const Choice choice = chosenByEnvironment();
    if (choice != Choice::silent) {
        if (auto real = alsa::openPcm(bytes)) return real;
        if (choice == Choice::alsa) return nullptr;
    }
    // The silent fallback does not record, so it keeps no growing sample history.
    return std::make_unique<ClockPcmBuffer>(std::make_shared<ClockPcm>(bytes, false));
}

std::unique_ptr<WaveOut> openWaveOut() {
    {
        std::lock_guard lock(installedMutex);
        if (installed) {
            std::lock_guard implLock(installed->mutex);
            if (installed->waveFails) return nullptr;
            auto out = std::make_unique<ClockWaveOut>(true);
            installed->waves.push_back(out->core());
            return out;
        }
    }
    const Choice choice = chosenByEnvironment();
    if (choice != Choice::silent) {
        if (auto real = alsa::openWave()) return real;
        if (choice == Choice::alsa) return nullptr;
    }
    return std::make_unique<ClockWaveOut>(false);
}

// After the XOR, bits 4 to 6 give the exponent and the low four bits the mantissa. Exponent 0 is
// linear, and each higher exponent doubles the scale; exponent 2 with mantissa 0 gives (0 + 0x108)
// << 1 = 528. A set top bit gives a positive sample.
std::int16_t alawToLinear(std::uint8_t a) {
    a ^= 0x55;
    const int exponent = (a >> 4) & 7;
    const int mantissa = a & 0x0F;
    int magnitude = exponent == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (exponent - 1);
    return static_cast<std::int16_t>((a & 0x80) ? magnitude : -magnitude);
}

namespace alsa {

// Turns hundredths of a decibel into an amplitude gain of 10^(v/2000): -600 gives about 0.501, so
// a sample of 1000 becomes 501.
std::int16_t applyVolume(std::int16_t s, std::int32_t hundredthsOfDb) {
    if (hundredthsOfDb >= kVolumeFull) return s;
    if (hundredthsOfDb <= kVolumeSilent) return 0;
    const double gain = std::pow(10.0, hundredthsOfDb / 2000.0);
    return static_cast<std::int16_t>(std::lround(s * gain));
}

}  // namespace alsa
}  // namespace platform::sound
