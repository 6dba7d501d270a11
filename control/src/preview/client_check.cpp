/*
 * Builds the NETCLIENTCHECK request, judges its answer line, and runs each check on a thread of
 * its own. Start adds a Check to checks_ under the mutex; run connects, sends the line, reads one
 * answer line, calls granted on a grant and marks itself done. CancelAll sets the shared cancel
 * event, so that pending connects and waits give up, and joins every thread.
 */
#include "client_check.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "debug_log.h"
#include "library_hold.h"
#include "tcp_client.h"

namespace control {
namespace {

// Fields are never cut: text at or past width comes back whole. Example: padded("ab", 5) gives
// "ab" and three spaces.
std::string padded(std::string_view text, std::size_t width) {
    std::string s(text);
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

// Trimmed as the platform trims texts: every character up to and including
// the blank goes at both ends, so a field padded with NUL bytes or other
// control characters reads as its text.
std::string_view trimmed(std::string_view s) {
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// Example: user "u", password "p" and channel 3 give 20 + 1 + 10 + 10 + 10 = 51 characters.
std::string BuildClientCheckLine(std::string_view user, std::string_view password, int serverChannel) {
    return padded("NETCLIENTCHECK", 20) + "3" + padded(user, 10) + padded(password, 10) +
           padded(std::to_string(serverChannel), 10);
}

// Grants only when the first 20 characters trim to NETCLIENTCHECK and the trimmed rest starts with
// '3' followed by anything but '0'. For example, a rest of " 31" grants, while " 30", a bare "3"
// or an answer of at most 20 characters refuses.
bool ClientCheckGranted(std::string_view answer) {
    if (trimmed(answer.substr(0, std::min<std::size_t>(20, answer.size()))) != "NETCLIENTCHECK") return false;
    if (answer.size() <= 20) return false;
    const auto rest = trimmed(answer.substr(20));
    if (rest.size() < 2) return false;
    return rest[0] == '3' && rest[1] != '0';
}

bool TClientChecks::Start(std::string line, std::string host, int port, std::function<void()> granted) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    reapLocked();
    // std::list keeps each Check at one address while others are added or erased, and the thread
    // holds a pointer to it.
    auto& check = checks_.emplace_back();
    check.thread = std::thread(&TClientChecks::run, this, &check, std::move(line), std::move(host), port,
                               std::move(granted));
    return true;
}

void TClientChecks::run(Check* self, std::string line, std::string host, int port, std::function<void()> granted) {
    LibraryHold hold;
    bool ok = false;
    // A port outside 1..65535 would not fit the 16-bit cast below, so it is logged and never
    // connected.
    if (port >= 1 && port <= 65535) {
        const auto address = platform::net::resolve(host);
        platform::net::TcpSocket socket;
        if (address && socket.connect(*address, static_cast<std::uint16_t>(port), kConnectTimeoutMs, &cancel_) ==
                           platform::net::Wait::Ready) {
            line += "\r\n";
            const long sent = socket.sendAll(line.data(), line.size(), kConnectTimeoutMs, &cancel_);
            std::string answer;
            if (sent == static_cast<long>(line.size())) {
                // One line, at most 5000 ms in all; a line longer than any
                // answer is not waited for further.
                const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientCheckAnswerMs);
                // Each wait gets only the time left of the 5000 ms. Reading stops at the first CR
                // LF or once 4096 bytes have arrived.
                while (answer.find("\r\n") == std::string::npos && answer.size() < 4096) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          end - std::chrono::steady_clock::now()).count();
                    if (left <= 0) break;
                    if (platform::net::waitFor(socket.fd(), &cancel_, static_cast<int>(left)) !=
                        platform::net::Wait::Ready)
                        break;
                    char buffer[512];
                    const long n = socket.receiveNow(buffer, sizeof buffer);
                    if (n == -2) continue;
                    if (n <= 0) break;
                    answer.append(buffer, static_cast<std::size_t>(n));
                }
            }
            const auto eol = answer.find("\r\n");
            // Only the text before the first CR LF is judged. An answer that never ends its line
            // counts as refused.
            ok = eol != std::string::npos && ClientCheckGranted(std::string_view(answer).substr(0, eol));
        }
        socket.close();
    } else {
        WriteDebugLogF("NETCLIENTCHECK port out of range: %d", port);
    }
    // The line carries the password: not left in memory.
    std::fill(line.begin(), line.end(), '\0');
    if (ok && !cancel_.isSet()) granted();
    std::lock_guard lock(mutex_);
    self->done = true;
    idle_.notify_all();
}

void TClientChecks::reapLocked() {
    for (auto it = checks_.begin(); it != checks_.end();) {
        if (it->done) {
            it->thread.join();
            it = checks_.erase(it);
        } else {
            ++it;
        }
    }
}

void TClientChecks::CancelAll() {
    std::list<Check> all;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        cancel_.set();
        // The threads are joined after the lock is released, because each one takes the mutex to
        // mark itself done; joining while holding it would deadlock.
        all.splice(all.end(), checks_);
    }
    for (auto& c : all) c.thread.join();
}

void TClientChecks::WaitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return std::all_of(checks_.begin(), checks_.end(), [](const Check& c) { return c.done; }); });
}

}  // namespace control
