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

#include "child_process.h"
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

// A program under test with its standard output on the pipe.
struct Child : kestrel::test::ChildProcess {
    Child(const char* path, std::initializer_list<const char*> args)
        : ChildProcess([&](int pipeFd) {
              ::dup2(pipeFd, 1);
              std::vector<char*> argv{const_cast<char*>(path)};
              for (const char* a : args) argv.push_back(const_cast<char*>(a));
              argv.push_back(nullptr);
              ::execv(path, argv.data());
              return 127;
          }) {}
    int wait(int timeoutMs = 20000) { return ChildProcess::wait(timeoutMs); }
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
