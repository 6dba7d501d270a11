/*
 * Draws the form's pictures at run time from their names instead of loading image files.
 * FormPicture matches the name: toolbar pairs go to button, the two bar headers go to header, and
 * the cover, scale, background and bars are drawn in place. A name it does not know gives a null
 * pixmap.
 */
#include "pictures.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>

namespace control {

namespace {

// What each toolbar picture says (by its number in the picture names).
QString buttonLabel(int n) {
    // A number with no label here shows as its own digits, so picture 3 draws the text "3".
    switch (n) {
    case 2: return QStringLiteral("设置");
    case 4: return QStringLiteral("回放");
    case 5: return QStringLiteral("监听");
    case 8: return QStringLiteral("其他");
    case 12: return QStringLiteral("全开");
    case 13: return QStringLiteral("全关");
    case 14: return QStringLiteral("保存");
    case 15: return QStringLiteral("默认");
    case 16: return QStringLiteral("复制");
    default: return QString::number(n);
    }
}

// down gives the pressed look: a darker, reversed gradient, a dark border, and the label moved one
// pixel right and down.
QPixmap button(int n, bool down) {
    // Thumbs (pair 10) are small sliders; the rest are toolbar buttons.
    if (n == 10) {
        // A thumb is an 8×12 transparent pixmap with a pointed bottom; down changes only its fill
        // colour.
        QPixmap p(8, 12);
        p.fill(Qt::transparent);
        QPainter g(&p);
        g.setBrush(down ? QColor(250, 200, 60) : QColor(220, 220, 230));
        g.setPen(QColor(40, 40, 60));
        const QPoint shape[] = {{0, 0}, {7, 0}, {7, 8}, {4, 11}, {3, 11}, {0, 8}};
        g.drawPolygon(shape, 6);
        return p;
    }
    QPixmap p(48, 24);
    QPainter g(&p);
    QLinearGradient fill(0, 0, 0, 24);
    fill.setColorAt(0, down ? QColor(40, 70, 120) : QColor(90, 130, 190));
    fill.setColorAt(1, down ? QColor(70, 110, 170) : QColor(40, 70, 120));
    g.fillRect(p.rect(), fill);
    g.setPen(down ? QColor(20, 30, 50) : QColor(200, 220, 250));
    g.drawRect(0, 0, 47, 23);
    g.setPen(Qt::white);
    QFont f = g.font();
    f.setPixelSize(11);
    g.setFont(f);
    g.drawText(p.rect().translated(down ? 1 : 0, down ? 1 : 0), Qt::AlignCenter, buttonLabel(n));
    return p;
}

QPixmap header(const QString& text, QColor colour) {
    QPixmap p(110, 18);
    QPainter g(&p);
    g.fillRect(p.rect(), colour);
    g.setPen(Qt::white);
    g.drawText(p.rect(), Qt::AlignCenter, text);
    return p;
}

}  // namespace

QPixmap FormPicture(const QString& name) {
    static const QString up = QStringLiteral("Function_Up_"), down = QStringLiteral("Function_Down_");
    // The tail after the prefix is read by toInt, so "Function_Up_7" draws button 7, and a tail
    // that is no number draws button 0 labelled "0".
    if (name.startsWith(up)) return button(name.mid(up.size()).toInt(), false);
    if (name.startsWith(down)) return button(name.mid(down.size()).toInt(), true);
    if (name == QLatin1String("PREVIEW")) return header(QStringLiteral("PREVIEW"), QColor(30, 60, 110));
    if (name == QLatin1String("COLOR")) return header(QStringLiteral("COLOR"), QColor(30, 90, 80));
    if (name == QLatin1String("YTCOVER")) {
        QPixmap p(110, 170);
        p.fill(QColor(60, 70, 90));
        return p;
    }
    if (name == QLatin1String("SCALE")) {
        QPixmap p(100, 10);
        p.fill(Qt::transparent);
        QPainter g(&p);
        g.setPen(QColor(200, 200, 200));
        // 93 / 4 is 23 in integer division, so ticks fall at x = 4, 27, 50, 73 and 96: five lines
        // in all.
        for (int x = 4; x <= 97; x += 93 / 4) g.drawLine(x, 0, x, 9);
        return p;
    }
    if (name == QLatin1String("FACE")) {
        QPixmap p(896, 644);
        QPainter g(&p);
        QLinearGradient fill(0, 0, 896, 644);
        fill.setColorAt(0, QColor(28, 36, 52));
        fill.setColorAt(1, QColor(14, 18, 28));
        g.fillRect(p.rect(), fill);
        g.fillRect(QRect(13, 12, 757, 559), Qt::black);
        return p;
    }
    // Every name ending in BAR gets the same 93×5 black-to-white gradient.
    if (name.endsWith(QLatin1String("BAR"))) {
        QPixmap p(93, 5);
        QPainter g(&p);
        QLinearGradient fill(0, 0, 93, 0);
        fill.setColorAt(0, Qt::black);
        fill.setColorAt(1, Qt::white);
        g.fillRect(p.rect(), fill);
        return p;
    }
    return {};
}

}  // namespace control
