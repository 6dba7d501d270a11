// The GUI thread has no virtual clock: tests run its event loop until what
// they wait for holds, for at most 10 s of real time.
#pragma once

#include <QApplication>
#include <QElapsedTimer>

template <class F>
bool processUntil(F&& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}
