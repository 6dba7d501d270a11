/*
 * Carries out the host's steps of the boot handshake through one-word and five-word accesses to
 * DSP memory, in the order CDsp::Start calls them: AwaitBootLoaded, ExchangeBootBlocks, then
 * AwaitBootRunning. The two polls read BootWord once a millisecond and end early when the stop
 * token is requested. The block read, the block write and the ready write each get three tries
 * through threeTries.
 */
#include "manager/dsp_boot.h"

#include "common/log.h"
#include "platform/clock.h"

namespace r44 {

namespace {

// Polls BootWord for `want`; a failed read is logged and the poll goes on.
bool pollBootWord(R44DrvDevice* device, int dsp, std::uint32_t want, const char* readFailed, const char* timedOut,
                  std::stop_token stop) {
    // With kBootPolls at 2001 and a 1 ms sleep after each read, a word that never comes is given
    // up on after about two seconds, and only then is the time-out line logged.
    for (int poll = 0; poll < kBootPolls; ++poll) {
        std::uint32_t word = 0;
        if (R44Drv_ReadMem(device, 1, kBootWordAddress, &word) != LINK_OK)
            AppendLogLine(readFailed, {dsp});
        else if (word == want)
            return true;
        // A requested stop returns false at once and logs no time-out line.
        if (!platform::clock::sleepFor(1, stop)) return false;
    }
    AppendLogLine(timedOut);
    return false;
}

// Up to three tries of one step; the third failure is logged.
template <class Step>
bool threeTries(int dsp, Step step) {
    // Each failed try is retried at once, with no pause between tries.
    for (int attempt = 0; attempt < 3; ++attempt)
        if (step()) return true;
    AppendLogLine("Dsp get info failed id = %d\n", {dsp});
    return false;
}

}  // namespace

bool AwaitBootLoaded(R44DrvDevice* device, int dsp, std::stop_token stop) {
    return pollBootWord(device, dsp, BOOT_WORD_LOADED, "Dsp get info failed1 id = %d\n", "dsp timeout2 ", stop);
}

bool ExchangeBootBlocks(R44DrvDevice* device, int dsp, const HostConfigBlock& config, BoardInfoBlock* info) {
    std::uint32_t in[5] = {};
    if (!threeTries(dsp, [&] { return R44Drv_ReadMem(device, 5, kBoardInfoAddress, in) == LINK_OK; })) return false;
    *info = {in[0], in[1], in[2], in[3], in[4]};
    const std::uint32_t out[5] = {config.streamBus, config.pictureBus, config.firstChannel, config.standard,
                                  config.d1PairFlag};
    // The host block is written only after the board block was read, so a failed read leaves the
    // DSP without its configuration.
    return threeTries(dsp, [&] { return R44Drv_WriteMem(device, 5, kHostConfigAddress, out) == LINK_OK; });
}

bool AwaitBootRunning(R44DrvDevice* device, int dsp, std::stop_token stop) {
    if (!threeTries(dsp, [&] { return R44Drv_WriteMem(device, 1, kBootWordAddress, &BOOT_WORD_HOST_READY) == LINK_OK; }))
        return false;
    return pollBootWord(device, dsp, BOOT_WORD_RUNNING, "Dsp get info failed2 id = %d\n", "dsp timeout3 ", stop);
}

}  // namespace r44
