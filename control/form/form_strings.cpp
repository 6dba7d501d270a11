/*
 * Maps each fixed string id to the text the form shows, and picks the font face those texts are
 * drawn in. LoadStr is a plain switch over the ids. FormFontFace asks Qt's font database at call
 * time, so its answer depends on the faces installed on the machine.
 */
#include "form_strings.h"

#include <QFontDatabase>
#include <QList>
#include <QStringList>

namespace control {

QString LoadStr(Str id) {
    switch (id) {
    case Str::Remote: return QStringLiteral("远程");
    case Str::DiskInfo: return QStringLiteral("磁盘信息");
    case Str::RemoteControl: return QStringLiteral("远程控制");
    case Str::LogManagement: return QStringLiteral("日志管理");
    case Str::Bright: return QStringLiteral("亮度");
    case Str::Contrast: return QStringLiteral("对比度");
    case Str::Saturation: return QStringLiteral("饱和度");
    case Str::Hue: return QStringLiteral("色调");
    case Str::SystemSet: return QStringLiteral("系统设置");
    case Str::Replay: return QStringLiteral("录像回放");
    case Str::StartListening: return QStringLiteral("启动监听");
    case Str::StopListening: return QStringLiteral("关闭监听");
    case Str::Other: return QStringLiteral("其他");
    case Str::TimeFormat: return QStringLiteral("yyyy-MM-dd HH:mm:ss");
    case Str::UncoverHint: return QStringLiteral("Click here then open the panel");
    case Str::RecoverHint: return QStringLiteral("Click here then close the panel");
    }
    // An id outside the enum's listed values falls through the switch and yields an empty string.
    return {};
}

QString FormFontFace() {
    const QString wanted = QStringLiteral("宋体");
    const QStringList families = QFontDatabase::families();
    if (families.contains(wanted)) return wanted;
    // Without the wanted face, the first installed family, in the database's order, that reports
    // Simplified Chinese support is used.
    for (const QString& f : families)
        if (QFontDatabase::writingSystems(f).contains(QFontDatabase::SimplifiedChinese)) return f;
    return wanted;  // Qt's own fallback then finds the glyphs it can
}

}  // namespace control
