// The host's side of a DSP's boot handshake, between the program load and
// the channels: the program shows it is loaded in BootWord, the host reads
// the BoardInfoBlock and writes the HostConfigBlock (and the default logos),
// then says ready and waits for the program to run.
#pragma once

#include "link/link.h"

#include <cstdint>
#include <stop_token>

namespace r44 {

inline constexpr std::uint32_t kBootWordAddress = 0x3E08;
inline constexpr std::uint32_t kHostConfigAddress = 0x4000;
inline constexpr std::uint32_t kBoardInfoAddress = 0x5000;
inline constexpr std::uint32_t BOOT_WORD_LOADED = 0x12345;
inline constexpr std::uint32_t BOOT_WORD_HOST_READY = 0x123456;
inline constexpr std::uint32_t BOOT_WORD_RUNNING = 0x1234567;
// BootWord is polled every millisecond this many times at most (about 2 s).
inline constexpr int kBootPolls = 2001;

struct BoardInfoBlock {
    std::uint32_t channels = 0;   // local channel count
    std::uint32_t modelCode = 0;  // >> 12: the board type code
    std::uint32_t boardWord = 0;
    std::uint32_t serial = 0;
    std::uint32_t unused = 0;
};

struct HostConfigBlock {
    std::uint32_t streamBus = 0;     // stream memory bus address
    std::uint32_t pictureBus = 0;    // stream memory + 0x320000
    std::uint32_t firstChannel = 0;  // first global channel of this DSP
    std::uint32_t standard = 0;      // 1 or 2
    std::uint32_t d1PairFlag = 0;
};

// Polls BootWord for BOOT_WORD_LOADED; false (logged) when it never comes,
// false without a log line when `stop` ends the wait.
bool AwaitBootLoaded(R44DrvDevice* device, int dsp, std::stop_token stop = {});
// Reads the BoardInfoBlock and writes the HostConfigBlock, 3 tries each.
bool ExchangeBootBlocks(R44DrvDevice* device, int dsp, const HostConfigBlock& config, BoardInfoBlock* info);
// Writes BOOT_WORD_HOST_READY (3 tries) and polls for BOOT_WORD_RUNNING.
bool AwaitBootRunning(R44DrvDevice* device, int dsp, std::stop_token stop = {});

}  // namespace r44
