// Kestrel as a program: one instance per user, the close notification to
// the owner program (winowner), and a start beside a lock without a window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/instance.h"
#include "platform/window.h"

namespace {

namespace fs = std::filesystem;
namespace w = platform::window;

// A private runtime folder (the user's "session") and program folder.
struct Session {
    fs::path root;
    Session() {
        char tmpl[] = "/tmp/kestrel-proc-XXXXXX";
        root = ::mkdtemp(tmpl);
        fs::create_directories(root / "rt");
        fs::permissions(root / "rt", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(root / "home");
        fs::create_directories(root / "C");
        ::setenv("DVR_RUNTIME_DIR", (root / "rt").c_str(), 1);
        ::setenv("DVR_KESTREL_DIR", (root / "home").c_str(), 1);
        ::setenv("DVR_DRIVES", ("C=" + (root / "C").string()).c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("DVR_SOUND", "silent", 1);
    }
    ~Session() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// A child process with its standard input and output on pipes.
struct Child {
    pid_t pid = -1;
    int in = -1;
    FILE* out = nullptr;

    Child(const char* path, std::initializer_list<const char*> args) {
        int pin[2], pout[2];
        EXPECT_EQ(::pipe(pin), 0);
        EXPECT_EQ(::pipe(pout), 0);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(pin[0], 0);
            ::dup2(pout[1], 1);
            ::close(pin[1]);
            ::close(pout[0]);
            std::vector<char*> argv{const_cast<char*>(path)};
            for (const char* a : args) argv.push_back(const_cast<char*>(a));
            argv.push_back(nullptr);
            ::execv(path, argv.data());
            ::_exit(127);
        }
        ::close(pin[0]);
        ::close(pout[1]);
        in = pin[1];
        out = ::fdopen(pout[0], "r");
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            wait();
        }
        if (in >= 0) ::close(in);
        if (out) std::fclose(out);
    }
    std::string line() {
        char buf[256];
        if (!out || !std::fgets(buf, sizeof buf, out)) return {};
        std::string s = buf;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // The exit status; -1 when it ended by a signal, -2 when still running
    // after timeoutMs.
    int wait(int timeoutMs = 20000) {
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
};

// The published handle of a window whose title contains part, once it is
// there (at most 20 s).
std::optional<w::Handle> waitForWindow(const std::string& part) {
    for (int i = 0; i < 2000; ++i) {
        if (auto h = w::findWindowByTitlePart(part)) return h;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

std::size_t publishedWindows(const fs::path& rt) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(rt / "windows"))
        if (e.path().filename().string().size() == 8) ++n;
    return n;
}

TEST(KestrelProcess, SecondStartBringsTheFirstForwardAndMakesNoWindow) {
    Session session;
    Child first(KESTREL, {});
    const auto h = waitForWindow("Kestrel");
    ASSERT_TRUE(h);
    Child second(KESTREL, {});
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(w::findWindowByTitlePart("Kestrel"), h);
    EXPECT_EQ(publishedWindows(session.root / "rt"), 1u);
    ::kill(first.pid, SIGTERM);  // closes like the exit button
    EXPECT_EQ(first.wait(), 0);
}

TEST(KestrelProcess, TheRunningWindowIsAskedToComeForward) {
    Session session;
    // The mutex is held and a window titled "Kestrel" is the owner program's.
    platform::instance::NamedMutex held("Kestrel");
    ASSERT_TRUE(held.owned());
    Child owner(WINOWNER, {"serve", "Kestrel (running)"});
    ASSERT_EQ(owner.line().rfind("handle ", 0), 0u);
    Child second(KESTREL, {});
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(owner.line(), "forward");
    EXPECT_EQ(publishedWindows(session.root / "rt"), 1u);  // the owner's only
}

TEST(KestrelProcess, ALockHeldWithoutAWindowLetsItStart) {
    Session session;
    platform::instance::NamedMutex held("Kestrel");
    ASSERT_TRUE(held.owned());
    Child kestrel(KESTREL, {"16"});
    ASSERT_TRUE(waitForWindow("Kestrel"));
    ::kill(kestrel.pid, SIGTERM);
    EXPECT_EQ(kestrel.wait(), 0);
}

TEST(KestrelProcess, TheOwnerProgramGets2026OnCloseAndNothingForABadHandle) {
    for (const std::string value : {"<owner>", "", "abc"}) {
        Session session;
        Child owner(WINOWNER, {"serve", "Owner program"});
        const std::string first = owner.line();
        ASSERT_EQ(first.rfind("handle ", 0), 0u);
        const std::string handle = first.substr(7);
        std::ofstream(session.root / "home" / "Server.ini")
            << "[system]\r\nMainHandle=" << (value == "<owner>" ? handle : value) << "\r\n";
        Child kestrel(KESTREL, {});
        ASSERT_TRUE(waitForWindow("Kestrel"));
        ::kill(kestrel.pid, SIGTERM);
        EXPECT_EQ(kestrel.wait(), 0);
        // A marker posted afterwards: the owner's next line shows whether
        // anything came before it.
        ASSERT_TRUE(w::postMessage(static_cast<w::Handle>(std::stoul(handle)), 1, 2, 3));
        if (value == "<owner>") EXPECT_EQ(owner.line(), "message 2026 0 0");
        EXPECT_EQ(owner.line(), "message 1 2 3") << value;
    }
}

}  // namespace
