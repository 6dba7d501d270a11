// Runs the recording server simulator for a test or a benchmark: started on
// 127.0.0.1 with the given recordings, its ports read from its first line,
// commands sent over its control port, its request log read back.
// DVR_PYTHON and DVR_RECSERVER name the interpreter and the script.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net.h"

namespace sim {

class RecServer {
public:
    // Starts the script with its stdout on a pipe, then reads the first line byte by byte so
    // nothing past the newline is consumed. If the pipe cannot be made, every port stays 0 and
    // running() is false.
    RecServer(const std::vector<std::string>& recordings, const std::string& logPath,
              const std::vector<std::string>& extra = {})
        : log_(logPath) {
        // --log points the server at the file that requests() reads back.
        std::vector<std::string> args = {DVR_PYTHON, DVR_RECSERVER, "--log", logPath, "--user", "admin:s3cret-pw"};
        for (const auto& r : recordings) {
            args.push_back("--recording");
            args.push_back(r);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        // In the child, stdout becomes the pipe's write end. If execv fails, _exit ends the child
        // without running the cleanup of its copy of the test process.
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        web = port(line, "web");
        rights = port(line, "rights");
        live = port(line, "live");
        control = port(line, "control");
        udp = port(line, "udp");
        replay = port(line, "replay");
        if (control) control_.connect(0x7F000001, static_cast<std::uint16_t>(control), 5000, nullptr);
    }
    // Asks the server to quit, then polls up to 100 times at 20 ms, two seconds in all, before
    // killing and reaping it. command returns nothing when the control socket never opened, so in
    // that case the quit is never sent.
    ~RecServer() {
        command(R"({"cmd": "quit"})");
        control_.close();
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(20000);
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
    }
    // A nonzero live port stands for a successful start.
    bool running() const { return live != 0; }

    // Sends one JSON command line; the reply line.
    std::string command(const std::string& json) {
        if (!control_.isOpen()) return {};
        const std::string line = json + "\n";
        control_.sendAll(line.data(), line.size(), 5000, nullptr);
        std::string reply;
        char c;
        while (platform::net::waitFor(control_.fd(), nullptr, 10000) == platform::net::Wait::Ready) {
            const long n = control_.receiveNow(&c, 1);
            // A result of -2 keeps waiting without taking a byte. Any other non-positive result
            // ends the reply, as does waitFor not reporting Ready.
            if (n <= 0 && n != -2) break;
            if (n == 1) {
                if (c == '\n') break;
                reply += c;
            }
        }
        return reply;
    }
    // json is inserted raw as the value of "scenario", so it must already be valid JSON; the reply
    // is dropped.
    void scenario(const std::string& json) { command(R"({"cmd": "scenario", "scenario": )" + json + "}"); }

    // The request log's lines.
    std::vector<std::string> requests() const {
        // The log is read afresh on each call; a missing log yields no lines.
        std::ifstream in(log_);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    int web = 0, rights = 0, live = 0, control = 0, udp = 0, replay = 0;

private:
    static int port(const std::string& line, const std::string& name) {
        std::smatch m;
        // Matches the quoted name, a colon, exactly one space and digits, so a line containing
        // "web": 8080 gives 8080 for web; an absent name gives 0.
        if (std::regex_search(line, m, std::regex("\"" + name + "\": (\\d+)"))) return std::stoi(m[1]);
        return 0;
    }

    std::string log_;
    pid_t pid_ = -1;
    platform::net::TcpSocket control_;
};

}  // namespace sim
