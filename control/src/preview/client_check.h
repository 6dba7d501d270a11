// The client-rights check that precedes every opening of a preview window:
// one NETCLIENTCHECK line over TCP to the server's rights port, one line
// back. TClientChecks runs one thread per request and, unlike a thread that
// frees itself, can cancel and join them all at tear-down.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/net.h"

namespace control {

// "NETCLIENTCHECK" padded to 20, "3", user and password padded to 10, the
// server channel padded to 10 (fields longer than their width go whole).
std::string BuildClientCheckLine(std::string_view user, std::string_view password, int serverChannel);

// Whether an answer line (without CR LF) grants the window.
bool ClientCheckGranted(std::string_view answer);

inline constexpr int kClientCheckAnswerMs = 5000;

class TClientChecks {
public:
    TClientChecks() = default;
    ~TClientChecks() { CancelAll(); }
    TClientChecks(const TClientChecks&) = delete;
    TClientChecks& operator=(const TClientChecks&) = delete;

    // Starts a check of line (CR LF is added) against host:port; on a grant
    // the thread calls granted(). A refused or failed check does nothing.
    // False (nothing started) after CancelAll.
    bool Start(std::string line, std::string host, int port, std::function<void()> granted);
    // Ends every check under way (connects and reads give up at once) and
    // waits for their threads; no later Start runs.
    void CancelAll();
    // Waits for the checks under way to end by themselves (tests).
    void WaitIdle();

private:
    struct Check {
        std::thread thread;
        bool done = false;
    };
    void run(Check* self, std::string line, std::string host, int port, std::function<void()> granted);
    void reapLocked();

    std::mutex mutex_;
    std::condition_variable idle_;
    std::list<Check> checks_;
    platform::net::Event cancel_;
    bool cancelled_ = false;
};

}  // namespace control
