#include "platform/message_boxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "event_loop.h"
#include "platform/dialog.h"

namespace {

struct Seen {
    QString text, title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Closes each modal message box as soon as it is up, noting what it showed.
// A timer, because the box runs its own event loop on the GUI thread.
class BoxCloser {
public:
    BoxCloser() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                seen = {box->text(), box->windowTitle(), box->icon()};
                ++closed;
                box->accept();
            }
        });
        timer_.start(5);
    }
    Seen seen;
    int closed = 0;

private:
    QTimer timer_;
};

const platform::dialog::MessageBox kBox{"通道号错误!", "Caption", platform::dialog::Icon::information};

}  // namespace

TEST(MessageBoxes, ALibraryThreadWaitsForTheBoxOnTheGuiThread) {
    platform::qt::installMessageBoxes();
    BoxCloser closer;
    std::atomic<bool> returned{false};
    std::thread library([&] {
        platform::dialog::show(kBox);
        returned = true;
    });
    const bool done = processUntil([&] { return returned.load(); });
    library.join();
    platform::dialog::setPresenter({});
    ASSERT_TRUE(done);
    EXPECT_EQ(closer.closed, 1);
    EXPECT_EQ(closer.seen.text, QString::fromUtf8("通道号错误!"));
    EXPECT_EQ(closer.seen.title, "Caption");
    EXPECT_EQ(closer.seen.icon, QMessageBox::Information);
}

TEST(MessageBoxes, TheGuiThreadItselfShowsABox) {
    platform::qt::installMessageBoxes();
    BoxCloser closer;
    platform::dialog::show(kBox);  // returns once the closer accepted it
    platform::dialog::setPresenter({});
    EXPECT_EQ(closer.closed, 1);
    EXPECT_EQ(closer.seen.text, QString::fromUtf8("通道号错误!"));
}
