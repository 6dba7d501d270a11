// The bootstrap exchange on the server's web port, in a thread of its own:
// the page's host name resolved by the platform's resolver, the request
// line sent, and the answer collected until the server closes the
// connection, bounded by kMaxBootstrapAnswer bytes and by a limit on the
// whole answer's time (a pause between pieces ends nothing).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net.h"

namespace control {

// The longest a whole exchange may take, connect included.
inline constexpr int kBootstrapAnswerMs = 10000;

class TBootstrapClient {
public:
    enum class End {
        NotConnected,  // no address for the name, refused or no answer to the connect
        Closed,        // the server closed the connection (its answer is whole)
        Lost,          // a read error (a reset) ended it
        TimedOut,      // the whole-answer limit or the size bound ended it
    };
    struct Result {
        End end = End::NotConnected;
        std::string answer;  // what arrived, at most kMaxBootstrapAnswer bytes
    };
    // Called once, on the exchange's thread, unless cancelled.
    using Done = std::function<void(Result)>;

    explicit TBootstrapClient(int limitMs = kBootstrapAnswerMs) : limitMs_(limitMs) {}
    ~TBootstrapClient() { Cancel(); }
    TBootstrapClient(const TBootstrapClient&) = delete;
    TBootstrapClient& operator=(const TBootstrapClient&) = delete;

    // Starts an exchange with host:port; one ends before the next starts.
    void Start(std::string host, std::uint16_t port, Done done);
    // Ends the exchange under way and waits for its thread: no Done follows.
    void Cancel();
    // Whether an exchange was started and not cancelled.
    bool Started() const {
        std::lock_guard lock(mutex_);
        return thread_.joinable();
    }

private:
    void run(std::string host, std::uint16_t port, Done done);

    const int limitMs_;
    mutable std::mutex mutex_;
    std::thread thread_;
    platform::net::Event cancel_;
};

}  // namespace control
