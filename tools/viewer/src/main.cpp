// r26view: plays one recording through the playback library in a window,
// with its sound, to see and hear the real display and sound back ends.
//
//   r26view [FILE]
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <QStringList>

#include "platform/message_boxes.h"
#include "viewer.h"

int main(int argc, char* argv[]) {
    // Answered before a window or display is needed.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs("usage: r26view [FILE]\n"
                   "Plays FILE (a recording) through the playback library in a window, with its\n"
                   "sound; without FILE, opens the window to choose one.\n",
                   stdout);
        return 0;
    }
    QApplication app(argc, argv);
    platform::qt::installMessageBoxes();
    QApplication::setApplicationName(QStringLiteral("r26view"));
    const QStringList args = QApplication::arguments();
    if (args.size() > 2) {
        fputs("usage: r26view [FILE]\n", stderr);
        return 2;
    }
    r26view::Viewer viewer;
    viewer.show();
    if (args.size() == 2) viewer.openAndPlay(args[1]);
    return QApplication::exec();
}
