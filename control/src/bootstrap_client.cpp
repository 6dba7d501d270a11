/*
 * Runs the bootstrap exchange on a worker thread: Start first cancels and joins any earlier
 * exchange, then launches run, which connects, sends the request line and gathers the answer into
 * a Result for Done. The cancel event is shared with every wait in run.
 */
#include "bootstrap_client.h"

#include <chrono>

#include "bootstrap.h"
#include "library_hold.h"

namespace control {

void TBootstrapClient::Start(std::string host, std::uint16_t port, Done done) {
    Cancel();
    std::lock_guard lock(mutex_);
    // The event set by the Cancel just above must be cleared, or the new thread would see it and
    // stop at its first wait.
    cancel_.reset();
    thread_ = std::thread(&TBootstrapClient::run, this, std::move(host), port, std::move(done));
}

void TBootstrapClient::Cancel() {
    // The mutex stays held through the join; run never takes it, so the join can finish.
    std::lock_guard lock(mutex_);
    cancel_.set();
    if (thread_.joinable()) thread_.join();
}

void TBootstrapClient::run(std::string host, std::uint16_t port, Done done) {
    LibraryHold hold;
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs_);
    // Milliseconds left of the whole limit, never below 0: with a 10000 ms limit and 10400 ms
    // gone, the next wait gets 0.
    const auto left = [&] {
        return static_cast<int>(
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
    };
    Result result;
    platform::net::TcpSocket socket;
    const auto address = platform::net::resolve(host);
    if (address && !cancel_.isSet() && socket.connect(*address, port, left(), &cancel_) == platform::net::Wait::Ready) {
        const std::string request = BootstrapRequest(host, port);
        // Starts as TimedOut, so leaving the loop at the deadline or at kMaxBootstrapAnswer bytes
        // keeps that end; a failed send, a read error or a close replaces it.
        result.end = End::TimedOut;
        if (socket.sendAll(request.data(), request.size(), left(), &cancel_) != static_cast<long>(request.size()))
            result.end = End::Lost;
        char buffer[4096];
        while (result.end == End::TimedOut && result.answer.size() < kMaxBootstrapAnswer) {
            const auto w = platform::net::waitFor(socket.fd(), &cancel_, left());
            // A cancel ends run at once, and no Done is called.
            if (w == platform::net::Wait::Cancelled) return;
            if (w == platform::net::Wait::TimedOut) break;
            const long n = w == platform::net::Wait::Error ? -1 : socket.receiveNow(buffer, sizeof buffer);
            if (n == -2) continue;
            if (n < 0) {
                result.end = End::Lost;
            } else if (n == 0) {
                result.end = End::Closed;
            } else {
                const std::size_t room = kMaxBootstrapAnswer - result.answer.size();
                result.answer.append(buffer, std::min(room, static_cast<std::size_t>(n)));
            }
        }
    }
    socket.close();
    if (!cancel_.isSet() && done) done(std::move(result));
}

}  // namespace control
