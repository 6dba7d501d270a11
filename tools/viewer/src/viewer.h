// r26view's window: one recording played through the playback library's
// exported interface, its picture in a library window and its sound on the
// real back ends.
#pragma once

#include <QMainWindow>
#include <QString>

#include <cstdint>

class QLabel;
class QPushButton;
class QTimer;

namespace platform::qt {
class WindowWidget;
}

namespace r26view {

class Viewer : public QMainWindow {
    Q_OBJECT

public:
    // The playback port the viewer uses, and the message the library posts
    // to the picture window at the end of the recording.
    static constexpr std::int32_t kPort = 0;
    static constexpr std::uint32_t kFileEndMessage = 0x401;

    explicit Viewer(QWidget* parent = nullptr);
    ~Viewer() override;

    // Opens a recording (a Linux path or a Windows path through the drive
    // map) without playing it; false, with the reason in the status bar,
    // when the library refuses it.
    bool openFile(const QString& path);
    // Opens and plays.
    bool openAndPlay(const QString& path);

public slots:
    void play();
    void pause();
    void stop();
    void fast();
    void slow();
    void step();
    void chooseFile();
    void updateTime();

private:
    void closeFile();
    void setControlsEnabled(bool enabled);
    void onMessage(quint32 message, quint32 wParam, quint32 lParam);
    // Shows what failed with the library's reason.
    void report(const QString& what);

    platform::qt::WindowWidget* picture_;
    QLabel* time_;
    QTimer* timer_;
    QList<QPushButton*> controls_;
    QString fileName_;
    bool open_ = false;
    bool playing_ = false;
};

}  // namespace r26view
