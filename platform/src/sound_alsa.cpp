// The real sound devices: ALSA's default playback device at 8,000 samples/s,
// 16-bit mono. Each device has a feeder thread, the only one that calls
// ALSA on its handle.
#include <alsa/asoundlib.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "sound_backend.h"

namespace platform::sound::alsa {
namespace {

// Requested device latency of 100,000 µs (0.1 s), passed to snd_pcm_set_params; ALSA sizes its
// buffer around this value.
constexpr unsigned kLatencyUs = 100000;
constexpr std::uint32_t kChunkBytes = 320;  // 20 ms of PCM

// Error handler that drops every message, so that ALSA prints nothing when a device or mixer fails
// to open.
void quiet(const char*, int, const char*, int, const char*, ...) {}

snd_pcm_t* openDevice() {
    // A machine without sound devices is normal here; ALSA need not say so.
    static std::once_flag once;
    // Installed once per process no matter how many devices open; openMixer uses its own once flag
    // to install the same handler.
    std::call_once(once, [] { snd_lib_error_set_handler(&quiet); });
    const char* name = std::getenv("DVR_ALSA_DEVICE");
    snd_pcm_t* pcm = nullptr;
    // A non-empty DVR_ALSA_DEVICE names the device, else "default"; a failed open yields nullptr,
    // and openPcm and openWave then create no object.
    if (snd_pcm_open(&pcm, name && *name ? name : "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) return nullptr;
    // Signed 16-bit little-endian, interleaved, one channel, kSampleRate, with ALSA allowed to
    // resample; on failure the handle is closed so it does not leak.
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kSampleRate, 1,
                           kLatencyUs) < 0) {
        snd_pcm_close(pcm);
        return nullptr;
    }
    return pcm;
}

// Writes all samples, recovering from underruns; false when the device broke.
bool writeAll(snd_pcm_t* pcm, const std::int16_t* samples, std::size_t count) {
    // snd_pcm_writei may take fewer frames than asked, so the loop advances by what it took; with
    // one channel a frame is one sample.
    while (count > 0) {
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples, count);
        if (n < 0) {
            // snd_pcm_recover, silently, handles an underrun, a suspend or an interrupt and the
            // write is retried; only when recovery itself fails does the call give up.
            if (snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0) return false;
            continue;
        }
        samples += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// snd_pcm_delay gives the frames still to be heard; at two bytes per mono frame, 800 frames become
// 1,600 bytes. An error or a negative delay counts as 0.
std::uint32_t queuedBytes(snd_pcm_t* pcm) {
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm, &delay) < 0 || delay < 0) return 0;
    return static_cast<std::uint32_t>(delay) * 2;
}

// A looping ring buffer: callers write bytes into ring_, and the feeder thread copies 160 samples
// at a time from position_, applies the volume and hands them to ALSA.
class AlsaPcm final : public PcmBuffer {
public:
    // feeder_ is the last member, so the thread starts only after the mutex, ring and flags it
    // uses are built.
    AlsaPcm(snd_pcm_t* pcm, std::uint32_t bytes)
        : pcm_(pcm), ring_(bytes, 0), feeder_([this](std::stop_token st) { run(st); }) {}

    // The feeder must be joined before snd_pcm_close, because it may be inside an ALSA call on
    // pcm_; the jthread's own destructor would run only after this body.
    ~AlsaPcm() override {
        feeder_.request_stop();
        wake_.notify_all();
        feeder_.join();
        snd_pcm_close(pcm_);
    }

    std::uint32_t size() const override { return static_cast<std::uint32_t>(ring_.size()); }

    // offset wraps modulo size(), and a write that runs past the end continues at the start: with
    // size 1000, offset 900 and 200 bytes, 100 go to 900..999 and 100 to 0..99.
    bool write(std::uint32_t offset, const void* data, std::uint32_t bytes) override {
        if (bytes > size() || (bytes && !data)) return false;
        std::lock_guard lock(mutex_);
        const auto* in = static_cast<const std::uint8_t*>(data);
        const std::uint32_t at = offset % size();
        const std::uint32_t first = std::min(bytes, size() - at);
        std::memcpy(ring_.data() + at, in, first);
        std::memcpy(ring_.data(), in + first, bytes - first);
        return true;
    }

    void play() override {
        {
            std::lock_guard lock(mutex_);
            playing_ = true;
        }
        wake_.notify_all();
    }

    void stop() override {
        {
            std::lock_guard lock(mutex_);
            if (!playing_) return;
            playing_ = false;
            // What the device still holds has not played: the cursor goes back.
            position_ = (position_ + size() - queued_ % size()) % size();
            queued_ = 0;
            // Makes the feeder discard the samples ALSA still holds, so that playback does not go
            // on after stop.
            drop_ = true;
        }
        wake_.notify_all();
    }

    bool isPlaying() const override {
        std::lock_guard lock(mutex_);
        return playing_;
    }

    void setPosition(std::uint32_t offset) override {
        {
            std::lock_guard lock(mutex_);
            // The offset wraps and is forced even, to keep samples aligned: with size 1000, 1203
            // becomes 203 and then 202.
            position_ = offset % size() & ~1u;
            queued_ = 0;
            drop_ = true;
        }
        wake_.notify_all();
    }

    Cursors cursors() override {
        std::lock_guard lock(mutex_);
        // The first value is the play cursor, which is position_ less what ALSA still holds; the
        // second is the next byte to be handed to ALSA.
        return {(position_ + size() - queued_ % size()) % size(), position_};
    }

    bool setVolume(std::int32_t v) override {
        // Out-of-range values are refused; a new volume takes effect from the next chunk the
        // feeder builds.
        if (v < kVolumeSilent || v > kVolumeFull) return false;
        std::lock_guard lock(mutex_);
        volume_ = v;
        return true;
    }

    std::int32_t volume() const override {
        std::lock_guard lock(mutex_);
        return volume_;
    }

private:
    // Each pass handles a pending drop first, then sleeps while paused, and otherwise builds one
    // chunk under the lock, writes it unlocked, and moves the cursor.
    void run(std::stop_token st) {
        std::int16_t chunk[kChunkBytes / 2];
        std::unique_lock lock(mutex_);
        while (!st.stop_requested()) {
            if (drop_) {
                drop_ = false;
                lock.unlock();
                // The lock is released around the ALSA calls so callers never wait on the device;
                // drop discards held frames, and prepare readies the handle for new writes.
                snd_pcm_drop(pcm_);
                snd_pcm_prepare(pcm_);
                lock.lock();
                continue;
            }
            if (!playing_) {
                // Returns on a stop request as well; drop_ is in the predicate so a setPosition
                // made while paused still clears ALSA's buffer.
                wake_.wait(lock, st, [&] { return playing_ || drop_; });
                continue;
            }
            const std::uint64_t generation = ++generation_;
            for (std::uint32_t i = 0; i < kChunkBytes / 2; ++i) {
                // The read index wraps, so a chunk that straddles the end continues at the start:
                // with size 1000 and position 900, sample 50 is read from bytes 0 and 1.
                const std::uint32_t at = (position_ + 2 * i) % size();
                chunk[i] = applyVolume(static_cast<std::int16_t>(ring_[at] | ring_[at + 1] << 8), volume_);
            }
            lock.unlock();
            // chunk is a local copy, so writing it needs no lock, and callers may write, stop or
            // seek while the write blocks.
            const bool ok = writeAll(pcm_, chunk, kChunkBytes / 2);
            const std::uint32_t held = queuedBytes(pcm_);
            lock.lock();
            // A device that could not recover ends playback, and position_ stays where it was.
            if (!ok) {
                playing_ = false;
                continue;
            }
            // A stop or a new position while writing leaves the cursor alone.
            if (generation == generation_ && !drop_) {
                // Each chunk moves the cursor by 320 bytes, and queued_ takes the amount ALSA
                // reported right after the write.
                position_ = (position_ + kChunkBytes) % size();
                queued_ = held;
            }
        }
    }

    snd_pcm_t* pcm_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::vector<std::uint8_t> ring_;
    std::uint32_t position_ = 0;  // next byte handed to ALSA
    std::uint32_t queued_ = 0;    // bytes ALSA holds that have not played
    std::uint64_t generation_ = 0;
    bool playing_ = false;
    bool drop_ = false;
    std::int32_t volume_ = kVolumeFull;
    std::jthread feeder_;
};

// Plays caller-owned blocks of A-law bytes in order, one 16-bit sample per byte; a header's done
// flag tells the caller when its block is back.
class AlsaWave final : public WaveOut {
public:
    explicit AlsaWave(snd_pcm_t* pcm) : pcm_(pcm), feeder_([this](std::stop_token st) { run(st); }) {}

    ~AlsaWave() override {
        // reset marks every queued header done before the thread stops, so no header is left
        // waiting.
        reset();
        feeder_.request_stop();
        wake_.notify_all();
        feeder_.join();
        snd_pcm_close(pcm_);
    }

    bool write(WaveHeader& h) override {
        // Headers are kept by pointer, so each must stay alive until it is done again; a header
        // not yet done is refused, which stops the same block being queued twice.
        if (!h.data || h.length == 0 || !done(h)) return false;
        {
            std::lock_guard lock(mutex_);
            setDone(h, false);
            queue_.push_back(&h);
        }
        wake_.notify_all();
        return true;
    }

    void reset() override {
        {
            std::lock_guard lock(mutex_);
            // The block being played is still at the front and is marked done here too; the check
            // after its write then leaves the queue alone.
            for (WaveHeader* h : queue_) setDone(*h, true);
            queue_.clear();
            drop_ = true;
        }
        wake_.notify_all();
    }

    std::size_t pending() override {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

    // Any value is accepted; the feeder uses only its low 16 bits, and only from the next block.
    bool setVolume(std::uint32_t v) override {
        std::lock_guard lock(mutex_);
        volume_ = v;
        return true;
    }

    std::uint32_t volume() const override {
        std::lock_guard lock(mutex_);
        return volume_;
    }

private:
    void run(std::stop_token st) {
        std::vector<std::int16_t> samples;
        std::unique_lock lock(mutex_);
        while (!st.stop_requested()) {
            if (drop_) {
                drop_ = false;
                lock.unlock();
                snd_pcm_drop(pcm_);
                snd_pcm_prepare(pcm_);
                lock.lock();
                continue;
            }
            if (queue_.empty()) {
                wake_.wait(lock, st, [&] { return !queue_.empty() || drop_; });
                continue;
            }
            // The block is decoded under the lock, so that a reset may hand
            // its bytes back to the caller at once.
            WaveHeader* h = queue_.front();
            // Gain from the low 16 bits: 0xFFFF gives 1.0, and 0x8000 gives about 0.5.
            const double gain = (volume_ & 0xFFFF) / 65535.0;
            samples.resize(h->length);
            for (std::uint32_t i = 0; i < h->length; ++i)
                samples[i] = static_cast<std::int16_t>(alawToLinear(h->data[i]) * gain);
            lock.unlock();
            // The result is ignored: a block whose device broke is still marked done below.
            writeAll(pcm_, samples.data(), samples.size());
            lock.lock();
            // The block completes only if no reset came during the write; after a reset it is
            // already done and gone from the queue.
            if (!queue_.empty() && queue_.front() == h && !drop_) {
                setDone(*h, true);
                queue_.pop_front();
            }
        }
    }

    snd_pcm_t* pcm_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<WaveHeader*> queue_;
    bool drop_ = false;
    std::uint32_t volume_ = 0xFFFFFFFF;
    std::jthread feeder_;
};

}  // namespace

// Each call opens its own device handle and its own feeder thread.
std::unique_ptr<PcmBuffer> openPcm(std::uint32_t bytes) {
    snd_pcm_t* pcm = openDevice();
    return pcm ? std::make_unique<AlsaPcm>(pcm, bytes) : nullptr;
}

std::unique_ptr<WaveOut> openWave() {
    snd_pcm_t* pcm = openDevice();
    return pcm ? std::make_unique<AlsaWave>(pcm) : nullptr;
}

namespace {

// The card's mixer and the playback element that sets the device volume.
struct Mixer {
    // element belongs to handle and is valid only while the handle is open; the destructor also
    // closes a handle that openMixer left half set up.
    snd_mixer_t* handle = nullptr;
    snd_mixer_elem_t* element = nullptr;
    ~Mixer() {
        if (handle) snd_mixer_close(handle);
    }
};

// Attaches to the same device name as openDevice, loads its simple elements, and takes the first
// of DVR_ALSA_MIXER, "PCM" and "Master" that has a playback volume.
bool openMixer(Mixer& m) {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&quiet); });
    const char* device = std::getenv("DVR_ALSA_DEVICE");
    if (snd_mixer_open(&m.handle, 0) < 0) return false;
    if (snd_mixer_attach(m.handle, device && *device ? device : "default") < 0 ||
        snd_mixer_selem_register(m.handle, nullptr, nullptr) < 0 || snd_mixer_load(m.handle) < 0)
        return false;
    const char* wanted = std::getenv("DVR_ALSA_MIXER");
    for (const char* name : {wanted && *wanted ? wanted : "PCM", "PCM", "Master"}) {
        snd_mixer_selem_id_t* id = nullptr;
        // The id is allocated on the stack and lasts until openMixer returns.
        snd_mixer_selem_id_alloca(&id);
        snd_mixer_selem_id_set_index(id, 0);
        snd_mixer_selem_id_set_name(id, name);
        snd_mixer_elem_t* e = snd_mixer_find_selem(m.handle, id);
        if (e && snd_mixer_selem_has_playback_volume(e)) {
            m.element = e;
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::uint32_t> mixerVolume() {
    Mixer m;
    if (!openMixer(m)) return std::nullopt;
    long lo = 0, hi = 0;
    // A range with hi ≤ lo is refused, so the scaling never divides by zero.
    if (snd_mixer_selem_get_playback_volume_range(m.element, &lo, &hi) < 0 || hi <= lo) return std::nullopt;
    auto scaled = [&](snd_mixer_selem_channel_id_t ch) -> std::optional<std::uint32_t> {
        long v = 0;
        if (snd_mixer_selem_get_playback_volume(m.element, ch, &v) < 0) return std::nullopt;
        // Maps lo..hi onto 0..65535: with lo 0, hi 255 and v 128, the result is 128 × 65535 / 255
        // = 32896.
        return static_cast<std::uint32_t>((v - lo) * 65535 / (hi - lo));
    };
    const auto left = scaled(SND_MIXER_SCHN_FRONT_LEFT);
    if (!left) return std::nullopt;
    const auto right = snd_mixer_selem_is_playback_mono(m.element) ? left : scaled(SND_MIXER_SCHN_FRONT_RIGHT);
    // Left goes in the low 16 bits and right in the high 16; a mono element, or a right channel
    // that cannot be read, repeats the left value.
    return *left | (right.value_or(*left) << 16);
}

bool setMixerVolume(std::uint32_t volume) {
    Mixer m;
    if (!openMixer(m)) return false;
    long lo = 0, hi = 0;
    if (snd_mixer_selem_get_playback_volume_range(m.element, &lo, &hi) < 0 || hi <= lo) return false;
    // The inverse of the scaling in mixerVolume: 32896 with lo 0 and hi 255 gives 32896 × 255 /
    // 65535 = 128.
    auto raw = [&](std::uint32_t half) { return lo + static_cast<long>(half) * (hi - lo) / 65535; };
    if (snd_mixer_selem_is_playback_mono(m.element))
        return snd_mixer_selem_set_playback_volume_all(m.element, raw(volume & 0xFFFF)) >= 0;
    // The right channel is set only if setting the left succeeded.
    return snd_mixer_selem_set_playback_volume(m.element, SND_MIXER_SCHN_FRONT_LEFT, raw(volume & 0xFFFF)) >= 0 &&
           snd_mixer_selem_set_playback_volume(m.element, SND_MIXER_SCHN_FRONT_RIGHT, raw(volume >> 16)) >= 0;
}

}  // namespace platform::sound::alsa
