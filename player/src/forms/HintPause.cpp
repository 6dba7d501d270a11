/*
 * Changes how long the pointer must rest over a control before its hint appears, for the whole
 * program, by installing a proxy style that answers only the tooltip wake-up hint and passes every
 * other hint to the base style.
 */
#include "HintPause.h"

#include <QApplication>
#include <QProxyStyle>

namespace {

class HintPauseStyle : public QProxyStyle {
public:
    explicit HintPauseStyle(int ms) : ms_(ms) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_ToolTip_WakeUpDelay) return ms_;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }

private:
    int ms_;
};

}  // namespace

// Each call installs a new style in place of the current one.
void SetHintPause(int ms) { QApplication::setStyle(new HintPauseStyle(ms)); }
