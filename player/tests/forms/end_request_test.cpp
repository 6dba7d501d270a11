// A request to end (SIGTERM: a session closing, kill) while a dialog is open
// or a write runs: the program ends as its exit button ends it, with status
// 0, and leaves no partial file. Kestrel runs in a child process of the test,
// started as its main starts it; what the child does once its main window is
// up (open a dialog, start a save) is set before it starts, and it tells the
// test through a pipe.
#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "BurnForm.h"
#include "Globals.h"
#include "LocalReplayForm.h"
#include "Snapshots.h"
#include "child_process.h"
#include "program.h"

namespace {

namespace fs = std::filesystem;

// A private runtime folder (the user's "session"), program folder and drive C.
struct Session {
    fs::path root;
    Session() {
        char tmpl[] = "/tmp/kestrel-end-XXXXXX";
        root = ::mkdtemp(tmpl);
        fs::create_directories(root / "rt");
        fs::permissions(root / "rt", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(root / "home");
        fs::create_directories(root / "C" / "out");
        ::setenv("DVR_RUNTIME_DIR", (root / "rt").c_str(), 1);
        ::setenv("DVR_KESTREL_DIR", (root / "home").c_str(), 1);
        ::setenv("DVR_DRIVES", ("C=" + (root / "C").string()).c_str(), 1);
        ::setenv("DVR_RECORDERS", ("stdio:" + (root / "disc.img").string()).c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("DVR_SOUND", "silent", 1);
    }
    ~Session() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // A sparse file on drive C: far more than a save or a copy gets through
    // before the request to end.
    fs::path bigFile() const {
        const fs::path p = root / "C" / "big.MPG";
        { std::ofstream(p, std::ios::binary); }
        fs::resize_file(p, 1ull << 30);
        return p;
    }
    std::vector<std::string> outFiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root / "C" / "out")) names.push_back(e.path().filename().string());
        return names;
    }
};

// What the child does on its GUI thread once the main window is up, and the
// pipe it tells the test on.
std::function<void()> childAction;
int childPipe = -1;

void say(const std::string& line) {
    const std::string l = line + "\n";
    [[maybe_unused]] auto n = ::write(childPipe, l.data(), l.size());
}

// Runs `then` once `ready` holds (on the child's GUI thread, looking again
// every 10 ms, also inside a dialog's loop).
void when(const std::function<bool()>& ready, const std::function<void()>& then) {
    if (ready()) return then();
    QTimer::singleShot(10, qApp, [ready, then] { when(ready, then); });
}

bool dialogShown() { return QApplication::activeModalWidget() != nullptr; }

// Kestrel in a child process.
struct Program : kestrel::test::ChildProcess {
    explicit Program(std::function<void()> action)
        : ChildProcess([&](int pipeFd) {
              childPipe = pipeFd;
              childAction = std::move(action);
              // Queued as the application starts, run once its loop runs.
              qAddPreRoutine([] { QTimer::singleShot(0, qApp, [] { childAction(); }); });
              char name[] = "Kestrel";
              char* argv[] = {name, nullptr};
              return KestrelMain(1, argv);
          }) {}
};

// Each dialog of the program, open when the request comes.
TEST(KestrelEnd, ARequestToEndWithADialogOpenEndsTheProgram) {
    struct Case {
        const char* dialog;
        std::function<void()> open;
    } cases[] = {
        {"the burning dialog", [] { LocalReplayForm->ImgBtn_BurnCDClick(); }},
        {"the cut's drive dialog", [] { LocalReplayForm->ChooseCutDrive(); }},
        {"the snapshot browser", [] { LocalReplayForm->Snapshots->ImgBtn_BrowsePicClick(); }},
        {"the backup's save dialog", [] { LocalReplayForm->ChooseSaveFile(QString()); }},
        {"a message box", [] { LocalReplayForm->ShowInfo(QStringLiteral("?")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialog);
        Session session;
        Program kestrel([open = c.open] {
            when(dialogShown, [] { say("open"); });
            open();
            say("returned");
        });
        ASSERT_EQ(kestrel.line(), "open");
        ::kill(kestrel.pid, SIGTERM);
        EXPECT_EQ(kestrel.line(), "returned");  // the dialog's caller went on
        EXPECT_EQ(kestrel.wait(), 0);
    }
}

// An ISO save running in the burning dialog is stopped, and its partial file
// removed, before the program ends.
TEST(KestrelEnd, ARunningIsoSaveIsStoppedAndLeavesNoFile) {
    Session session;
    const fs::path big = session.bigFile();
    const fs::path iso = session.root / "C" / "out" / "day.iso";
    Program kestrel([big, iso] {
        when(dialogShown, [big, iso] {
            auto* form = dynamic_cast<TBurnForm*>(QApplication::activeModalWidget());
            if (!form) return say("no burning dialog");
            QObject::connect(form, &QDialog::finished, form, [form] {
                say("stopped at " + std::to_string(form->mcdb->bytesWritten()) + " of " +
                    std::to_string(form->mcdb->imageSectors() * 2048));
            });
            form->AddToBurnList(QString::fromStdString(big.string()), true);
            form->AskText = [iso](const QString&, const QString&, QString& value) {
                value = QString::fromStdString(iso.string());
                return true;
            };
            form->tb_SaveAsISOClick();
            say(form->mcdb->writing() ? "saving" : "not saving");
        });
        LocalReplayForm->ImgBtn_BurnCDClick();
    });
    ASSERT_EQ(kestrel.line(), "saving");
    ::kill(kestrel.pid, SIGTERM);
    const std::string stopped = kestrel.line();
    long long written = -1, total = -1;
    ASSERT_EQ(std::sscanf(stopped.c_str(), "stopped at %lld of %lld", &written, &total), 2) << stopped;
    EXPECT_LT(written, total);
    EXPECT_EQ(kestrel.wait(), 0);
    EXPECT_EQ(session.outFiles(), std::vector<std::string>{});
}

// A backup copying when the request comes is abandoned, its partial file
// removed, and the program ends.
TEST(KestrelEnd, ARunningBackupIsAbandonedAndLeavesNoFile) {
    Session session;
    const fs::path big = session.bigFile();
    const fs::path target = session.root / "C" / "out" / "copy.MPG";
    Program kestrel([big, target] {
        LocalReplayForm->ChooseOpenFiles = [big] { return QStringList{QString::fromStdString(big.string())}; };
        LocalReplayForm->tb_OpenFileClick();
        LocalReplayForm->btn_SelectAllFileClick();
        LocalReplayForm->ChooseSaveFile = [target](const QString&) -> std::optional<QString> {
            return QString::fromStdString(target.string());
        };
        // The request reaches the program while the copy lets the window work.
        ::kill(::getpid(), SIGTERM);
        LocalReplayForm->tb_SaveFileClick();
        say("returned");
    });
    EXPECT_EQ(kestrel.line(), "returned");
    EXPECT_EQ(kestrel.wait(), 0);
    EXPECT_EQ(session.outFiles(), std::vector<std::string>{});
}

}  // namespace
