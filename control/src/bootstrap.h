// How the control finds its recording server: the address of the page that
// hosts it, and the bootstrap exchange on the server's web port that gives
// the server's port table and channel names.
#pragma once

#include "records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace control {

struct ServerAddress {
    std::string host;  // empty: no server to ask
    std::uint16_t port = 80;
};

// The server from the browser's answer about its window, `"<address>","<title>"`:
// the scheme and a leading quote dropped, the address cut at its closing
// quote, one trailing "/" dropped, the host part taken before the next
// "/", and the port after its ":" (80 when missing, not a number or outside
// 1..65535).
ServerAddress ParsePageAddress(std::string_view browserAnswer);

// What the hosting browser says of its active window (`"<address>","<title>"`),
// asked by service "IExplore", topic "WWW_GetWindowInfo", item
// "0xFFFFFFFF"; empty when no browser answers.
std::string GetBrowserURL();

// The request line that opens the exchange.
std::string BootstrapRequest(std::string_view host, std::uint16_t port);

// What a bootstrap answer says. Texts are the server's code page 936 bytes.
struct BootstrapAnswer {
    TSocketPortTable ports;
    std::string groupName;
    std::vector<std::string> channelNames;
};

// The answers this control takes at most, in bytes and in channels (a
// channel's position on the server is stored in a byte: a 257th name would
// be stored as channel 0 again and show another camera's picture).
inline constexpr std::size_t kMaxBootstrapAnswer = 64 * 1024;
inline constexpr std::size_t kMaxBootstrapChannels = 256;

// Reads an answer: eleven 5-character port fields (entries 0-6 and 12-15;
// any number is stored, a field that is no number keeps that entry's
// default), then
// the group field up to "|" and channel names each ended by ";". nullopt
// for an answer of fewer than 60 characters or without "|" after the ports.
std::optional<BootstrapAnswer> ParseBootstrapAnswer(std::string_view text);

// Whether an answer that a reset ended is taken all the same: well formed
// (ParseBootstrapAnswer takes it) and ended by the ";" of a channel name,
// so that no name was cut. A server that resets the connection after its
// whole answer instead of closing it thereby still configures the control.
// The answer carries no count: a reset that falls just after a ";" before
// the last name cannot be told from the end.
bool BootstrapAnswerEndsWhole(std::string_view text);

// The address book the answer stands for: one group of the page's server
// (no user, no password, id 65535) and its channels in answer order.
TGroupInfo BootstrapGroup(const BootstrapAnswer& answer, std::string_view serverHost);
std::vector<TChannelInfo> BootstrapChannels(const BootstrapAnswer& answer);

// Handles a whole answer: logs it ("socket read data:"), reads it and, when
// it is taken, replaces the stored address book with the page's server and
// its channels, logging each step. Both values change in one commit: a
// refused write is logged and leaves the address book as it was. True when
// the address book was replaced.
bool HandleBootstrapAnswer(std::string_view text, std::string_view serverHost);

}  // namespace control
