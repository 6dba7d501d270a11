// Windows of the user's other processes: the owner program (winowner) stands
// for another program of the same user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/instance.h"
#include "platform/window.h"

namespace {

namespace w = platform::window;

// A private runtime folder for this test program, shared with its children.
class RuntimeFolder : public ::testing::Environment {
public:
    // mkdtemp makes the folder readable only by this user, and the variable is set before any test
    // runs, so the module and every forked owner, which inherits the environment, use the same
    // folder.
    void SetUp() override {
        char tmpl[] = "/tmp/dvrrt-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        path = tmpl;
        ::setenv("DVR_RUNTIME_DIR", tmpl, 1);
    }
    void TearDown() override { std::filesystem::remove_all(path); }
    static inline std::string path;
};
// The environment is registered during static initialisation so that gtest runs its SetUp before
// the first test and its TearDown after the last.
const auto* const folder = ::testing::AddGlobalTestEnvironment(new RuntimeFolder);

// A running `winowner serve TITLE` and the lines it printed.
class Owner {
public:
    // The in pipe feeds the owner's stdin and the out pipe carries its stdout back; each side
    // closes the ends it does not use.
    explicit Owner(const std::string& title) {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execl(WINOWNER, WINOWNER, "serve", title.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = ::fdopen(out[0], "r");
        // The owner's first line is a word, a space and the window handle in decimal.
        const std::string first = line();
        handle = static_cast<w::Handle>(std::stoul(first.substr(first.find(' ') + 1)));
    }
    ~Owner() { stop(); }

    std::string line() {
        char buf[256];
        if (!stdout_ || !std::fgets(buf, sizeof buf, stdout_)) return {};
        std::string s = buf;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // With no signal, only the closing of its stdin ends the owner, and waitpid waits for that
    // exit; setting pid_ to -1 makes a later call, such as the destructor's, do nothing.
    void stop(int sig = 0) {
        if (pid_ <= 0) return;
        if (sig) ::kill(pid_, sig);
        ::close(stdin_);
        ::waitpid(pid_, nullptr, 0);
        if (stdout_) std::fclose(stdout_);
        stdout_ = nullptr;
        pid_ = -1;
    }

    w::Handle handle = 0;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    FILE* stdout_ = nullptr;
};

TEST(WindowRemote, PostsAndBringForwardReachAnotherProcessByHandleOrTitle) {
    Owner owner("Owner window 1");
    ASSERT_NE(owner.handle, 0u);
    w::ScopedMemoryWindow mine;
    EXPECT_NE(mine.handle(), owner.handle);  // handles are unique across the user's processes

    EXPECT_EQ(w::findWindowByTitlePart("window 1"), owner.handle);
    EXPECT_EQ(w::publishedTitle(owner.handle), "Owner window 1");
    EXPECT_EQ(w::findWindowByTitlePart("no such title"), std::nullopt);
    EXPECT_TRUE(w::postMessage(owner.handle, 2026, 0, 0));
    // The owner prints each message it receives as "message", then the message, wp and lp in
    // decimal, so 0x590 appears as 1424 and the full 32-bit lp passes unchanged.
    EXPECT_EQ(owner.line(), "message 2026 0 0");
    EXPECT_TRUE(w::postMessage(owner.handle, 0x590, 7, 4294967295u));
    EXPECT_EQ(owner.line(), "message 1424 7 4294967295");
    EXPECT_TRUE(w::bringForward(owner.handle));
    EXPECT_EQ(owner.line(), "forward");
    // A handle nobody has.
    EXPECT_FALSE(w::postMessage(owner.handle + 2, 2026, 0, 0));
    // Handle 0 is never a window.
    EXPECT_FALSE(w::postMessage(0, 2026, 0, 0));
}

TEST(WindowRemote, AWindowOfAGoneProcessIsNotFoundAndTakesNothing) {
    for (int sig : {0, SIGKILL}) {
        Owner owner("Short-lived owner");
        const w::Handle h = owner.handle;
        ASSERT_EQ(w::findWindowByTitlePart("Short-lived"), h);
        // A signal of 0 ends the owner through its closed stdin; SIGKILL gives it no chance to
        // remove its entry.
        owner.stop(sig);  // ends normally, or crashes without cleaning up
        char entry[16];
        // A window's entry is named by its handle as eight lowercase hex digits, under the windows
        // folder.
        std::snprintf(entry, sizeof entry, "%08x", h);
        const auto path = std::filesystem::path(RuntimeFolder::path) / "windows" / entry;
        if (sig == 0) EXPECT_FALSE(std::filesystem::exists(path));  // removed at exit
        // The entry's removal is checked only after a normal exit, yet after either ending neither
        // lookup nor posting may reach the window, so a dead owner's window must be recognised as
        // gone.
        EXPECT_EQ(w::findWindowByTitlePart("Short-lived"), std::nullopt) << sig;
        EXPECT_FALSE(w::postMessage(h, 2026, 0, 0)) << sig;
        EXPECT_FALSE(w::bringForward(h)) << sig;
    }
}

TEST(WindowRemote, OwnWindowsArePublishedAndFoundFirstPublishedFirst) {
    w::ScopedMemoryWindow a, b;
    EXPECT_TRUE(w::publishTopLevel(a.handle(), "Kestrel main"));
    EXPECT_TRUE(w::publishTopLevel(b.handle(), "Kestrel other"));
    // When several published titles match, the one published first wins; renaming a takes it out
    // of the match and leaves b.
    EXPECT_EQ(w::findWindowByTitlePart("Kestrel"), a.handle());
    EXPECT_TRUE(w::publishTopLevel(a.handle(), "renamed"));
    EXPECT_EQ(w::findWindowByTitlePart("Kestrel"), b.handle());
    // Only registered windows can be published.
    EXPECT_FALSE(w::publishTopLevel(0x7FFFFFF0, "not registered"));
    // Unregistering a window also withdraws its published title.
    w::unregisterWindow(b.handle());
    EXPECT_EQ(w::findWindowByTitlePart("Kestrel"), std::nullopt);
}

TEST(WindowRemote, AnotherUserCannotReachTheSockets) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Owner owner("Guarded owner");
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is changed before the user, because once the user is no longer root the group
        // can no longer be set; exit code 3 marks a failed switch.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        // Straight at the folder and the socket, past the module.
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string dir = RuntimeFolder::path;
        int reached = 0;
        if (::access(dir.c_str(), X_OK) == 0) reached = 1;
        // Since the child was forked from the test process, getppid gives that process's id, which
        // names its socket in the folder.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/proc-%d.sock", dir.c_str(), ::getppid());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) reached = 1;
        ::_exit(reached ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit code 0 means that the other user could neither enter the folder nor connect to the
    // socket.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NamedMutex, FirstOwnsLaterOnesSeeItUntilReleasedOrTheOwnerDies) {
    {
        platform::instance::NamedMutex first("Kestrel");
        EXPECT_TRUE(first.owned());
        EXPECT_FALSE(first.alreadyExisted());
        platform::instance::NamedMutex second("Kestrel");
        EXPECT_FALSE(second.owned());
        EXPECT_TRUE(second.alreadyExisted());
        platform::instance::NamedMutex other("../Kestrel");  // another name, kept inside the folder
        EXPECT_TRUE(other.owned());
        // Releasing lets the next NamedMutex with the same name own it, while first itself is
        // still alive.
        first.release();
        platform::instance::NamedMutex third("Kestrel");
        EXPECT_TRUE(third.owned());
    }
    // A process that takes it and crashes frees it.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The child holds the mutex until it is killed and reports through the pipe whether it
        // took it, so the parent checks only after the child holds it.
        platform::instance::NamedMutex held("Kestrel");
        const char c = held.owned() ? 'y' : 'n';
        [[maybe_unused]] auto n = ::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    // The temporary is destroyed at the end of this statement, so it does not hold the name during
    // the later check.
    EXPECT_TRUE(platform::instance::NamedMutex("Kestrel").alreadyExisted());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Once the killed child has been reaped, the name can be owned again even though it was never
    // released.
    EXPECT_TRUE(platform::instance::NamedMutex("Kestrel").owned());
}

}  // namespace
