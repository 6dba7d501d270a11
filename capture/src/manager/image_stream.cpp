/*
 * Keeps the library-wide image-stream callback and serves a DSP's image stream. SetImageStream
 * stores the application's buffer and rate on the encode channel and sends START_IMAGE_STREAM or
 * STOP_IMAGE_STREAM. The DSP's image-stream thread waits until a signal is pending, or the stream
 * stops, and takes the channel and slot under imageMutex_. ServeImageStream then clears
 * acknowledgement words in DSP memory, copies the slot's picture into the buffer and calls the
 * callback. gImageMutex guards only the callback pair; the call itself runs after the lock is let
 * go.
 */
#include "manager/image_stream.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "manager/dsp_manager.h"
#include "common/log.h"

namespace r44 {

namespace {

std::mutex gImageMutex;
ImageStreamCallbackProc gImageProc = nullptr;
void* gImageUser = nullptr;

}  // namespace

void SetImageStreamCallback(ImageStreamCallbackProc proc, void* user) {
    std::lock_guard lock(gImageMutex);
    gImageProc = proc;
    gImageUser = user;
}

// The buffer and rate are stored before the command goes out and stay stored even when the send
// fails. ServeImageStream reads the buffer from this channel's encoder. Returns 1 when sent, 0
// otherwise.
int CEncodeChannel::SetImageStream(bool on, std::uint32_t rate, std::uint8_t* buffer) {
    int sent;
    if (on) {
        imageStreamBuffer = buffer;
        imageStreamRate = rate;
        sent = Send(START_IMAGE_STREAM, imageArea.bus, static_cast<std::uint32_t>(imageArea.slots), rate);
    } else {
        imageStreamBuffer = nullptr;
        sent = Send(STOP_IMAGE_STREAM);
    }
    if (!sent) AppendLogLine("SetVideoStream failed chn = %d\n", {localChannel});
    return sent;
}

// Acts only on a set event: a wait that times out has no new picture, and
// serving the last slot again would hand the application a repeat.
void CDsp::ImageStreamThread(std::stop_token stop) {
    // A copy of the shared flag, so the thread can still read it after the CDsp it belongs to has
    // been destroyed.
    const std::shared_ptr<std::atomic<bool>> alive = imageAlive_;
    for (;;) {
        int local;
        std::uint32_t slot;
        {
            std::unique_lock lock(imageMutex_);
            // The wait gives false on a stop request; the thread then returns without clearing
            // imageStreamRunning.
            if (!imageEvent_.wait(lock, stop, [this] { return imagePending_ || !imageStreamRunning; })) return;
            if (!imageStreamRunning) return;
            imagePending_ = false;
            // Channel and slot are copied under the mutex, so a newer signal cannot change them
            // while this one is served.
            ++imageStreamSignals;
            local = imageStreamChannel;
            slot = imageStreamSlot;
        }
        const bool ok = ServeImageStream(local, slot);
        // The callback may have shut the DSP down: this object may be gone.
        if (!alive->load()) return;
        if (!ok) break;
    }
    imageStreamRunning = false;
}

bool CDsp::ServeImageStream(int local, std::uint32_t v) {
    const int slots = imageArea.slots;
    if (slots <= 0 || !device) return true;
    std::vector<std::uint32_t> words(static_cast<std::size_t>(slots));
    const std::uint32_t zero = 0;
    // Every slot whose word is nonzero and below the announced value v gets its acknowledgement
    // word zeroed. Then the slot v % slots is zeroed too. For example, with 3 slots and v = 7,
    // slot 1 is the one served.
    bool ok = R44Drv_ReadMem(device, static_cast<std::uint32_t>(slots), kImageSlotWordsAddress, words.data()) == LINK_OK;
    for (int i = 0; ok && i < slots; ++i)
        if (words[i] != 0 && words[i] < v)
            ok = R44Drv_WriteMem(device, 1, kImageAckAddress + 4u * i, &zero) == LINK_OK;
    const std::uint32_t s = v % static_cast<std::uint32_t>(slots);
    if (ok) ok = R44Drv_WriteMem(device, 1, kImageAckAddress + 4u * s, &zero) == LINK_OK;
    if (!ok) {
        if (Library().verbose) AppendLogLine("Dsp write stream info failed");
        return false;
    }
    if (local < 0 || local >= kLocalChannels || !channels[local] || !imageArea.host) return true;
    CChannel& channel = *channels[local];
    std::uint8_t* buffer = channel.encoder->imageStreamBuffer;
    if (!buffer) return true;
    // Each slot holds 352 bytes per line. With 480 lines that is 168960 bytes, so slot 1 starts
    // 168960 bytes into the area.
    const std::size_t bytes = 352u * static_cast<std::size_t>(Library().lines.load());
    std::memcpy(buffer, reinterpret_cast<const std::uint8_t*>(imageArea.host) + s * bytes, bytes);
    ImageStreamCallbackProc proc;
    void* user;
    {
        std::lock_guard lock(gImageMutex);
        proc = gImageProc;
        user = gImageUser;
    }
    // The callback runs outside gImageMutex, so it may call SetImageStreamCallback itself.
    if (proc) proc(channel.globalChannel, user);
    return true;
}

}  // namespace r44
