// TYunTai: the pan/tilt/zoom panel of the main form. Twenty picture buttons
// (directions, iris, focus, zoom, automatic scan, four auxiliary switches,
// lock, mouse control, the dome window and the speed dialog) that send one
// TYunTaiCommand per action to the channel's server, repeated every 20 ms
// while a movement or lens button is held.
//
// Everything runs on the user-interface thread. The repeat is a toolkit
// timer; RepeatTimerTimer is its handler, which tests call for each tick.
#pragma once

#include <QObject>
#include <QPixmap>

#include <array>
#include <functional>

#include "yuntai_set.h"

class QLabel;
class QMenu;
class QTimer;
class QWidget;

namespace control {

class TNetClient;
class TNetClientSet;
class TSystemInfo;
class TUDPMessageClient;

// What the panel works with: the main form's shared objects and the grid.
struct TYunTaiContext {
    TNetClientSet* NetClientSet = nullptr;
    TSystemInfo* SystemInfo = nullptr;
    TNetClient* NetClient = nullptr;
    TYunTaiSet* YunTaiSet = nullptr;
    TUDPMessageClient* UDPMessageClient = nullptr;  // set once the client exists
    std::function<int()> Selected;                 // the grid's selected window
    std::function<bool(int)> Playing;              // whether a window plays
    std::function<void()> ShowSpeedDomeForm;       // button 3
    std::function<void()> ShowSpeedDialog;         // button 4 (modal)
};

// The button tags.
enum TYunTaiButton : int {
    ytMouseControl = 0,
    ytAutoScan = 1,
    ytAux = 2,
    ytDomeSettings = 3,
    ytSpeed = 4,
    ytLock = 5,
    ytIrisDec = 6,
    ytZoomInc = 11,
    ytUp = 12,
    ytUpLeft = 19,
};
inline constexpr int kYunTaiButtons = 20;

// Where button t stands on the form.
struct TYunTaiPlace {
    int Left, Top;
};
extern const std::array<TYunTaiPlace, kYunTaiButtons> kYunTaiPlaces;

// The button pictures (normal or pressed) of tag t.
QPixmap YunTaiPicture(int tag, bool down);

class TYunTai final : public QObject {
    Q_OBJECT
public:
    // Builds the panel on owner (the main form), covered by the form's
    // img_YTCover and img_YTUnconver when it has them, then LoadSpeeds.
    TYunTai(QWidget* owner, TYunTaiContext context);
    ~TYunTai() override;

    void LoadSpeeds();
    // One datagram for channel slot c; nothing for a slot outside the
    // channel count or of no group; a failing send is ignored.
    void SendPtzCommand(int c, int command, int stopFlag, int param1, int param2);
    void StartPtzCommand(int c, int command, int param1, int param2);
    void StopPtzCommand(int c, int command, int param1, int param2);
    void PtzButtonDown(int tag, int c);
    void PtzButtonUp(int tag, int c);
    // The click of image t (after its release).
    void ImageClick(int tag);
    void RepeatTimerTimer();
    // Auxiliary menu item i (0..3).
    void AuxMenuItemClick(int i);

    TYunTaiContext Context;
    QWidget* Owner;
    QTimer* RepeatTimer = nullptr;
    int RepeatMode = 0;  // the timer's tag: 0 straight, 1 up-left, 2 up-right, 3 down-right, 4 down-left
    QMenu* AuxMenu = nullptr;
    int RepeatCommand = 0;
    bool MouseControl = false;
    bool Locked = false;
    bool AutoScan = false;
    std::array<bool, 4> AuxOn{};
    bool DiagonalPhase = false;
    std::array<QLabel*, kYunTaiButtons> Images{};
    std::array<QPixmap, kYunTaiButtons> UpPictures, DownPictures;
    std::array<TPtzSpeed, kMaxChannels> Speeds{};
    int CommandChannel = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showPicture(int tag, bool down);
    // Set by a failed send, cleared by the next good one: a run of failures
    // (the repeat timer sends fifty a second) leaves one log line.
    bool sendFailing_ = false;
    // The press being held is the second of a double click.
    bool secondPress_ = false;
};

}  // namespace control
