// winowner serve TITLE
//     Registers and publishes a top-level window titled TITLE, prints
//     "handle <decimal>" and then one line per message the window receives
//     ("message <msg> <wParam> <lParam>") or "forward" for a bring-forward
//     request. Ends when its standard input closes.
// winowner post (HANDLE | title:PART) MSG [WPARAM [LPARAM]]
//     Posts a message; exit status 0 when a window took it, 1 when not.
// winowner find PART
//     Prints the handle of the first window whose title contains PART.
// winowner forward (HANDLE | title:PART)
//     Asks the window's program to bring it forward.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/window.h"

namespace {

namespace w = platform::window;

class LoggingWindow final : public w::Target {
public:
    bool post(const w::Message& m) override {
        std::lock_guard lock(mutex_);
        std::printf("message %u %u %u\n", m.message, m.wParam, m.lParam);
        std::fflush(stdout);
        return true;
    }
    w::Rect clientRect() const override { return {0, 0, 320, 240}; }
    bool bringForward() override {
        std::lock_guard lock(mutex_);
        std::printf("forward\n");
        std::fflush(stdout);
        return true;
    }

private:
    std::mutex mutex_;
};

std::optional<std::uint32_t> number(const std::string& s) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 10) return std::nullopt;
    const unsigned long long v = std::stoull(s);
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

std::optional<w::Handle> windowOf(const std::string& s) {
    if (s.rfind("title:", 0) == 0) return w::findWindowByTitlePart(s.substr(6));
    return number(s);
}

constexpr const char* kUsage =
    "usage: winowner serve TITLE | post (HANDLE|title:PART) MSG [W [L]] | find PART | "
    "forward (HANDLE|title:PART)\n"
    "  serve TITLE  publishes a top-level window titled TITLE, prints \"handle N\", then a line\n"
    "               per message it receives; ends when its standard input closes\n"
    "  post         posts MSG with words W and L; exit status 0 when a window took it\n"
    "  find PART    prints the handle of the first window whose title contains PART\n"
    "  forward      asks the window's program to bring it forward\n";

int usage() {
    std::cerr << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    if (argc < 3) return usage();
    const std::string command = argv[1];
    if (command == "serve") {
        auto window = std::make_shared<LoggingWindow>();
        const w::Handle h = w::registerWindow(window);
        if (!w::publishTopLevel(h, argv[2])) {
            std::cerr << "winowner: the window could not be published\n";
            return 1;
        }
        std::printf("handle %u\n", h);
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        w::unregisterWindow(h);
        return 0;
    }
    if (command == "find") {
        auto h = w::findWindowByTitlePart(argv[2]);
        if (!h) return 1;
        std::printf("%u\n", *h);
        return 0;
    }
    if (command == "forward") {
        auto h = windowOf(argv[2]);
        return h && w::bringForward(*h) ? 0 : 1;
    }
    if (command == "post" && argc >= 4) {
        auto h = windowOf(argv[2]);
        auto msg = number(argv[3]);
        auto wp = argc > 4 ? number(argv[4]) : std::optional<std::uint32_t>(0);
        auto lp = argc > 5 ? number(argv[5]) : std::optional<std::uint32_t>(0);
        if (!msg || !wp || !lp) return usage();
        return h && w::postMessage(*h, *msg, *wp, *lp) ? 0 : 1;
    }
    return usage();
}
