// Sound output: looping PCM buffers and an A-law wave output.
//
// A PcmBuffer is a ring of 16-bit mono samples at 8,000 samples/s that the
// device plays round and round from its play cursor while the caller writes
// ahead of it. A WaveOut plays queued blocks of 8-bit A-law at 8,000
// samples/s one after another and marks each block's header done once it
// has played.
//
// Back ends, chosen when a device is made:
//  - virtual (installed by a test with VirtualSound): the play cursor and the
//    block completion follow platform::clock (16 PCM bytes or 8 A-law bytes
//    per millisecond) and every sample played is kept for the test;
//  - ALSA, the real one;
//  - silent: like the virtual one, but discards what it plays.
// The environment variable DVR_SOUND picks one: "alsa" (ALSA only; a device
// that cannot be opened fails), "silent", or unset/anything else: ALSA when
// its device opens, else silent. DVR_ALSA_DEVICE names the ALSA device
// ("default" when unset).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform::sound {

inline constexpr std::uint32_t kSampleRate = 8000;
inline constexpr std::uint32_t kPcmBytesPerMs = 16;
inline constexpr std::uint32_t kAlawBytesPerMs = 8;
// PCM volume in hundredths of a decibel.
inline constexpr std::int32_t kVolumeSilent = -10000;
inline constexpr std::int32_t kVolumeFull = 0;

class PcmBuffer {
public:
    struct Cursors {
        std::uint32_t play = 0;   // the byte playing now
        std::uint32_t write = 0;  // bytes from here on have not reached the device
    };

    virtual ~PcmBuffer() = default;
    virtual std::uint32_t size() const = 0;
    // Copies bytes into the ring from offset on (offset taken modulo the
    // size), wrapping round its end; false when more than the size.
    virtual bool write(std::uint32_t offset, const void* data, std::uint32_t bytes) = 0;
    // Plays round and round from the play cursor / stops where it is.
    virtual void play() = 0;
    virtual void stop() = 0;
    virtual bool isPlaying() const = 0;
    // Moves the play cursor (taken modulo the size, rounded down to a sample).
    virtual void setPosition(std::uint32_t offset) = 0;
    virtual Cursors cursors() = 0;
    // kVolumeSilent..kVolumeFull; false (unchanged) outside.
    virtual bool setVolume(std::int32_t hundredthsOfDb) = 0;
    virtual std::int32_t volume() const = 0;
};

// A buffer of the given size (even, 2..1 MiB), stopped at position 0, full
// volume, silent; nullptr when no device can be had or the size is bad.
std::unique_ptr<PcmBuffer> createPcmBuffer(std::uint32_t bytes);

class WaveOut;

// One block of A-law bytes. The caller owns the header and the bytes; both
// must stay valid and unchanged from write() until the header is done (or
// the device is reset or closed).
class WaveHeader {
public:
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;

    WaveHeader() = default;
    WaveHeader(const std::uint8_t* d, std::uint32_t n) : data(d), length(n) {}
    WaveHeader(const WaveHeader&) = delete;
    WaveHeader& operator=(const WaveHeader&) = delete;

private:
    friend class WaveOut;
    std::atomic<bool> done_{true};
};

class WaveOut {
public:
    // Closing resets: every queued header is done when the device is gone.
    virtual ~WaveOut() = default;
    // Queues the block after those already queued; false when the header is
    // still queued or empty.
    virtual bool write(WaveHeader& header) = 0;
    // Stops at once; every queued header becomes done.
    virtual void reset() = 0;
    // Whether the header has played (or was never queued, or was reset).
    bool isDone(const WaveHeader& header);
    // Headers queued and not yet done.
    virtual std::size_t pending() = 0;
    // Low 16 bits left channel, high 16 bits right (0xFFFF full).
    virtual bool setVolume(std::uint32_t volume) = 0;
    virtual std::uint32_t volume() const = 0;

protected:
    // Brings the done flags up to date.
    virtual void refresh() {}
    static void setDone(WaveHeader& header, bool done) { header.done_.store(done, std::memory_order_release); }
    static bool done(const WaveHeader& header) { return header.done_.load(std::memory_order_acquire); }
};

// The default device opened for A-law, 1 channel, 8,000 samples/s, volume
// 0xFFFFFFFF; nullptr when it cannot be opened.
std::unique_ptr<WaveOut> openWaveOut();

// The volume of the wave-output device itself (every output it plays), in
// the layout of WaveOut::setVolume: low 16 bits left, high 16 bits right,
// 0xFFFF full. The real back end reads and sets the ALSA mixer's playback
// volume (element DVR_ALSA_MIXER, else "PCM", else "Master" of the card of
// DVR_ALSA_DEVICE or "default"); without a mixer (and with DVR_SOUND=silent)
// the volume is kept in the process. The virtual back end keeps it for the
// test. nullopt / false when the device's volume cannot be read / set.
std::optional<std::uint32_t> waveDeviceVolume();
bool setWaveDeviceVolume(std::uint32_t volume);

// The virtual back end for tests. While an object lives it is the back end
// of every device made; it keeps what each device played. One at a time.
class VirtualSound {
public:
    VirtualSound();
    ~VirtualSound();
    VirtualSound(const VirtualSound&) = delete;
    VirtualSound& operator=(const VirtualSound&) = delete;

    // Devices made from now on fail to open.
    void setPcmFails(bool fails);
    void setWaveFails(bool fails);

    // The wave device's volume (0xFFFFFFFF at first); with the mixer
    // failing, reading and setting it fail.
    std::uint32_t deviceVolume() const;
    void setDeviceVolume(std::uint32_t volume);
    void setMixerFails(bool fails);

    // Devices made while installed, in order of making (closed ones too).
    std::size_t pcmCount() const;
    std::size_t waveCount() const;
    // Every sample the PCM buffer played so far, volume applied.
    std::vector<std::int16_t> pcmPlayed(std::size_t index) const;
    // Every A-law byte the wave output played so far (volume not applied;
    // read it from the device).
    std::vector<std::uint8_t> wavePlayed(std::size_t index) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// G.711 A-law to 16-bit linear, as the real back end plays it.
std::int16_t alawToLinear(std::uint8_t a);

}  // namespace platform::sound
