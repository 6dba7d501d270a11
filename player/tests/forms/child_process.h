// A child process of a test that tells the test lines through a pipe: the
// program under test run by exec, or the test binary itself running a main.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace kestrel::test {

struct ChildProcess {
    pid_t pid = -1;
    FILE* out = nullptr;

    // Forks; the child runs `body` with the writing end of the pipe, its
    // standard input on a pipe of its own that stays open as long as this
    // object, and ends with body's result.
    explicit ChildProcess(const std::function<int(int pipeFd)>& body) {
        int pin[2], pout[2];
        EXPECT_EQ(::pipe(pin), 0);
        EXPECT_EQ(::pipe(pout), 0);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(pin[0], 0);
            ::close(pin[1]);
            ::close(pout[0]);
            ::_exit(body(pout[1]));
        }
        ::close(pin[0]);
        ::close(pout[1]);
        in_ = pin[1];
        out = ::fdopen(pout[0], "r");
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            wait();
        }
        if (in_ >= 0) ::close(in_);
        if (out) std::fclose(out);
    }
    // The next line the child wrote, empty at the pipe's end.
    std::string line() {
        char buf[256];
        if (!out || !std::fgets(buf, sizeof buf, out)) return {};
        std::string s = buf;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // The exit status; -1 when it ended by a signal, -2 when still running
    // after timeoutMs.
    int wait(int timeoutMs = 30000) {
        for (int waited = 0; pid > 0; waited += 10) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (waited >= timeoutMs) return -2;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    int in_ = -1;
};

}  // namespace kestrel::test
