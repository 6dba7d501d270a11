// The display program on a simulated PNX1500 DSP, as far as the board's host
// library sees it: it finds the host's objects by name, answers each of the
// host's start-up steps on the event "Message" with a signal, replies to the
// first CMD_INIT with the board reply, reads word 0 of "264_MEM1" and the
// window addresses of the second CMD_INIT, stops on CMD_STOP and logs what
// it saw. It runs when the core starts at a stand-in image ("r2600de.img"
// files that tools/r26img writes), whose header carries the knobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/display_board.h"

namespace sim {

// The stand-in image's header: 32-bit words in the order the host library
// leaves them after its byte swap (the file holds each word byte-reversed).
namespace image {
inline constexpr std::uint32_t kMagic = 0x45443252;  // "R2DE" as a little-endian word
inline constexpr std::uint32_t kWordMagic = 0;
inline constexpr std::uint32_t kWordVersion = 1;
inline constexpr std::uint32_t kWordShared = 2;       // the loader writes SharedData's DSP address here
inline constexpr std::uint32_t kWordBoardCode = 3;
inline constexpr std::uint32_t kWordReply2 = 4;
inline constexpr std::uint32_t kWordBoardId = 5;
inline constexpr std::uint32_t kWordBigEndian = 6;
inline constexpr std::uint32_t kWordFirstSignalMs = 7;
// The host step (its failure code) left unanswered, 0 none; 13: no board
// reply; 5: no first signal.
inline constexpr std::uint32_t kWordStopAt = 8;
inline constexpr std::uint32_t kHeaderBytes = 64;
}  // namespace image

struct DisplayKnobs {
    std::uint32_t boardCode = 0x7304D123;
    std::uint32_t reply2 = 0;
    std::uint32_t boardId = 1;
    bool bigEndian = false;
    std::uint32_t firstSignalMs = 0;
    std::uint32_t stopAt = 0;
};

// The file's bytes: header then filler up to `totalBytes` (at least the header).
std::vector<std::uint8_t> makeDisplayImage(const DisplayKnobs& knobs, std::size_t totalBytes);
// Reads the knobs of an image as loaded (after the host's swap); nothing when
// it is no stand-in image.
std::optional<DisplayKnobs> readDisplayImage(const std::uint8_t* loaded, std::size_t length);

// The board id the program reports is the header's plus the board's slot
// (device number), as each board carries its own; a board's knobs can also
// be set whole, in place of the image's.
void setBoardKnobs(DisplayBoard& board, const DisplayKnobs& knobs);
void clearBoardKnobs(DisplayBoard& board);

// The program's outputs: output 2 x DSP + sub-channel shows the pictures
// rung to it. Knobs make it a slow or holding consumer.
struct OutputKnobs {
    bool noOpenReply = false;      // CMD_OPEN_CHANNEL gets no reply
    bool stopReading = false;      // the command mailbox is not read (it fills, and sends fail)
    bool holdSlots = false;        // pictures are shown but their slots stay busy (until the knob is cleared)
    std::uint32_t slowMaxUs = 0;   // each picture is taken after a random 0..slowMaxUs microseconds
    std::uint32_t seed = 1;
    bool keepPictures = true;      // keep every shown picture's bytes (else its hash and first bytes)
    // When set, each shown picture is also written there as raw I420,
    // "output<N>-<sequence>-<W>x<H>.yuv", written under a hidden name of the
    // process's own (".<name>.<pid>-<count>.part") and renamed when whole;
    // before its first picture in a folder the process removes such hidden
    // files whose writer no longer runs. Without knobs set for the board,
    // the environment's DVR_DISPLAY_OUTPUTS names the folder.
    std::string rawFolder;
};
void setOutputKnobs(DisplayBoard& board, const OutputKnobs& knobs);

struct ShownPicture {
    int output = 0;
    int slot = 0;                  // 0..5 of the DSP
    std::uint16_t width = 0, height = 0, format = 0;
    std::uint64_t hash = 0;        // FNV-1a of the picture bytes
    std::vector<std::uint8_t> head;   // the first 16 bytes
    std::vector<std::uint8_t> bytes;  // the whole planar picture, when kept
};
// Process-wide, across every board's program, in the order shown.
std::vector<ShownPicture> shownPictures(int output);
std::size_t shownCount(int output);
void clearShownPictures();
// Doorbells that came while a FramePending word of their group of two DSPs
// (other than their own) was set.
int doorbellsWhileGroupPending();
std::uint64_t pictureHash(const std::uint8_t* bytes, std::size_t length);

// Runs the display program whenever the board's core starts at a stand-in image.
void installDisplayProgram(DisplayBoard& board);
// What the program on that board saw, one line per event, since it was
// installed (or cleared).
std::vector<std::string> displayProgramLog(DisplayBoard& board);
void clearDisplayProgramLog(DisplayBoard& board);

}  // namespace sim
