// The control's string table: every text the form shows, by fixed id.
#pragma once

#include <QString>

namespace control {

enum class Str {
    Remote,         // "远程"
    DiskInfo,       // "磁盘信息"
    RemoteControl,  // "远程控制"
    LogManagement,  // "日志管理"
    Bright,
    Contrast,
    Saturation,
    Hue,
    SystemSet,
    Replay,
    StartListening,
    StopListening,
    Other,
    TimeFormat,  // the clock's format
    UncoverHint,
    RecoverHint,
};

QString LoadStr(Str id);

// The face the form's texts are drawn in, and the installed face used when
// it is missing (a CJK face, else the application's).
QString FormFontFace();

}  // namespace control
