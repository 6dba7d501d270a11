/*
 * Starts the Qt application, names it so the merge window's message boxes take that name as their
 * title, and shows the window until the event loop ends.
 */
#include <QApplication>

#include "unit1.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Fileweld"));
    TForm1 form;
    form.show();
    return QApplication::exec();
}
