/*
 * Drives one port of the playback library from a window. The constructor builds a fixed-size
 * picture widget and a row of buttons. openFile hands the path to the library and sizes the
 * picture to the recording. The control slots forward to the library's calls on kPort. Two flags
 * gate them: nothing reaches the library unless open_ is set, and pause, fast and slow also need
 * playing_. A half-second timer refreshes the time label, the end-of-file message arrives through
 * the picture widget's messageReceived signal, and failures go to the status bar.
 */
#include "viewer.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/drives.h"
#include "platform/window_widget.h"
#include "r26dec.h"

namespace r26view {

namespace {

// Picture size before any file is open; it is also kept when the library reports no positive size
// for a recording.
constexpr int kDefaultWidth = 352;
constexpr int kDefaultHeight = 288;

// Each phrase completes a "Cannot open X: ..." or "Playing X without sound: ..." line; a code not
// listed shows as its number, so 7 gives "error 7".
QString errorText(std::uint32_t code) {
    switch (code) {
        case R26_ERR_FILE_OPEN: return QStringLiteral("the file cannot be opened");
        case R26_ERR_FILE_TAG: return QStringLiteral("it is not a recording");
        case R26_ERR_ALLOC_MEMORY: return QStringLiteral("out of memory");
        case R26_ERR_CREATE_DECODER: return QStringLiteral("the decoder cannot be made");
        case R26_ERR_SET_CLIPPER: return QStringLiteral("the picture window cannot be drawn into");
        case R26_ERR_CREATE_SOUND: return QStringLiteral("the sound output cannot be opened");
        case R26_ERR_OPEN_WAVE: return QStringLiteral("the wave output cannot be opened");
        case R26_ERR_PARA: return QStringLiteral("a bad argument");
        default: return QStringLiteral("error %1").arg(code);
    }
}

// The library does not set its error word on every failure, and a failure
// that does not set it leaves the word of an earlier one: the file system
// tells the commonest reasons first.
QString whyNotOpened(const QString& path) {
    // An empty result is reported as an unmapped drive before the file system is asked anything.
    const auto native = platform::drives::toNative(path.toStdString());
    if (!native) return QStringLiteral("its drive is not mapped (see DVR_DRIVES)");
    const QFileInfo file(QString::fromStdString(native->string()));
    if (!file.exists()) return QStringLiteral("no such file");
    if (!file.isFile()) return QStringLiteral("not a file");
    if (!file.isReadable()) return QStringLiteral("the file cannot be read");
    // The library's error word decides the reason only once the file exists and is readable, e.g.
    // a readable file that holds no recording.
    return errorText(R26_GetLastError(Viewer::kPort));
}

}  // namespace

Viewer::Viewer(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("r26view"));
    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    // The picture sits at the window's top-left corner, without margins.
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The library draws into this widget's handle; the object name lets tests find it.
    picture_ = new platform::qt::WindowWidget(central);
    picture_->setObjectName(QStringLiteral("picture"));
    picture_->setFixedSize(kDefaultWidth, kDefaultHeight);
    column->addWidget(picture_, 0, Qt::AlignLeft | Qt::AlignTop);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(6, 6, 6, 6);
    column->addLayout(row);
    auto* open = new QPushButton(QStringLiteral("Open"), central);
    open->setObjectName(QStringLiteral("open"));
    connect(open, &QPushButton::clicked, this, &Viewer::chooseFile);
    row->addWidget(open);
    struct Control {
        const char* text;
        const char* name;
        void (Viewer::*slot)();
    };
    // Only these buttons go into controls_, so Open stays usable while nothing is open.
    for (const Control& c : {Control{"Play", "play", &Viewer::play}, Control{"Pause", "pause", &Viewer::pause},
                             Control{"Stop", "stop", &Viewer::stop}, Control{"Fast", "fast", &Viewer::fast},
                             Control{"Slow", "slow", &Viewer::slow}, Control{"Step", "step", &Viewer::step}}) {
        auto* button = new QPushButton(QString::fromLatin1(c.text), central);
        button->setObjectName(QString::fromLatin1(c.name));
        connect(button, &QPushButton::clicked, this, c.slot);
        row->addWidget(button);
        controls_.append(button);
    }
    time_ = new QLabel(central);
    time_->setObjectName(QStringLiteral("time"));
    row->addWidget(time_);
    row->addStretch();
    setCentralWidget(central);

    // The library posts its end-of-file message to the picture window, and it reaches the viewer
    // through this signal.
    connect(picture_, &platform::qt::WindowWidget::messageReceived, this, &Viewer::onMessage);
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &Viewer::updateTime);
    // The timer runs whether or not anything plays; updateTime shows dashes while nothing is open.
    timer_->start(500);

    setControlsEnabled(false);
    updateTime();
    statusBar()->showMessage(QStringLiteral("No recording open"));
}

Viewer::~Viewer() {
    // The library stops drawing before the picture window goes.
    closeFile();
}

bool Viewer::openFile(const QString& path) {
    // Closing first means a failed open leaves no earlier file open and the controls off.
    closeFile();
    const QByteArray native = path.toLocal8Bit();
    if (!R26_OpenFile(kPort, native.constData())) {
        statusBar()->showMessage(
            QStringLiteral("Cannot open %1: %2").arg(path, whyNotOpened(path)));
        setWindowTitle(QStringLiteral("r26view"));
        updateTime();
        return false;
    }
    open_ = true;
    // Announce the end once, not on every pass of the play thread.
    R26_SetEndlessStream(kPort, 0);
    R26_SetFileEndMsg(kPort, picture_->handle(), kFileEndMessage);
    // Windows paths name their folders with backslashes.
    fileName_ = path.mid(static_cast<int>(path.lastIndexOf(QRegularExpression(QStringLiteral("[/\\\\]")))) + 1);
    int32_t width = 0, height = 0;
    // A failed call or a non-positive size leaves the previous picture size in place.
    if (R26_GetPictureSize(kPort, &width, &height) && width > 0 && height > 0)
        picture_->setFixedSize(width, height);
    // The window is refitted around the picture's new fixed size.
    adjustSize();
    setWindowTitle(QStringLiteral("%1 - r26view").arg(fileName_));
    setControlsEnabled(true);
    updateTime();
    statusBar()->showMessage(QStringLiteral("Opened %1: %2 x %3, %4 s")
                                 .arg(fileName_)
                                 .arg(width)
                                 .arg(height)
                                 .arg(R26_GetFileTime(kPort)));
    return true;
}

bool Viewer::openAndPlay(const QString& path) {
    if (!openFile(path)) return false;
    play();
    // play reports a failure only in the status bar, so the flag tells the caller whether playback
    // started.
    return playing_;
}

void Viewer::closeFile() {
    // Closing twice is harmless, which lets openFile and the destructor both call this
    // unconditionally.
    if (!open_) return;
    R26_CloseFile(kPort);
    open_ = false;
    playing_ = false;
    setControlsEnabled(false);
}

void Viewer::play() {
    if (!open_) return;
    // Pause leaves playing_ set, so a play after a pause counts as a resume and keeps the sound
    // that is already open.
    const bool resuming = playing_;
    if (!R26_Play(kPort, picture_->handle())) {
        report(QStringLiteral("Cannot play %1").arg(fileName_));
        return;
    }
    playing_ = true;
    // Sound follows play: a resume keeps it, a fresh start (also after a
    // stop, which closes it) opens it again.
    if (resuming) {
        statusBar()->showMessage(QStringLiteral("Playing %1").arg(fileName_));
    } else if (R26_GetAudioType(kPort) == AUDIO_NONE) {
        statusBar()->showMessage(QStringLiteral("Playing %1 (no sound)").arg(fileName_));
    } else if (R26_OpenSound(kPort)) {
        // The volume is set again after each successful sound open.
        R26_SetVolume(kPort, 0xFFFF);
        statusBar()->showMessage(QStringLiteral("Playing %1 with sound").arg(fileName_));
    } else {
        report(QStringLiteral("Playing %1 without sound").arg(fileName_));
    }
    updateTime();
}

void Viewer::pause() {
    if (!playing_) return;
    R26_Pause(kPort);
    statusBar()->showMessage(QStringLiteral("Paused"));
}

void Viewer::stop() {
    if (!open_) return;
    R26_Stop(kPort);
    // Stop keeps the file open and the controls on; the time label then shows the position the
    // library reports after the stop.
    playing_ = false;
    statusBar()->showMessage(QStringLiteral("Stopped"));
    updateTime();
}

void Viewer::fast() {
    if (playing_ && R26_Fast(kPort)) statusBar()->showMessage(QStringLiteral("Faster"));
}

void Viewer::slow() {
    if (playing_ && R26_Slow(kPort)) statusBar()->showMessage(QStringLiteral("Slower"));
}

void Viewer::step() {
    if (!open_) return;
    // A step needs a playing port: a stopped recording starts paused.
    if (!playing_) {
        play();
        // A failed play has already reported its reason, so the step is dropped.
        if (!playing_) return;
        // Pausing straight after play means the step below advances from a paused port.
        R26_Pause(kPort);
    }
    if (R26_OneByOne(kPort)) statusBar()->showMessage(QStringLiteral("One frame"));
    updateTime();
}

void Viewer::chooseFile() {
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Open a recording"), QString(),
                                                      QStringLiteral("Recordings (*.mpg *.MPG);;All files (*)"));
    if (!path.isEmpty()) openAndPlay(path);
}

void Viewer::updateTime() {
    // Play time is divided by 1000 to match the file time shown in seconds; integer division
    // truncates, so 3999 shows as 3.
    time_->setText(open_ ? QStringLiteral("%1 / %2 s").arg(R26_GetPlayTime(kPort) / 1000).arg(R26_GetFileTime(kPort))
                         : QStringLiteral("- / - s"));
}

void Viewer::setControlsEnabled(bool enabled) {
    for (QPushButton* b : controls_) b->setEnabled(enabled);
}

void Viewer::onMessage(quint32 message, quint32, quint32) {
    // An end message that arrives after the file is closed is ignored.
    if (message == kFileEndMessage && open_) statusBar()->showMessage(QStringLiteral("End of %1").arg(fileName_));
}

void Viewer::report(const QString& what) {
    statusBar()->showMessage(QStringLiteral("%1: %2").arg(what, errorText(R26_GetLastError(kPort))));
}

}  // namespace r26view
