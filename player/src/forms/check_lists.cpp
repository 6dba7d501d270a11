/*
 * Fills list widgets with checkable items and builds one-based captions from the channel list's
 * entries.
 */
#include "check_lists.h"

#include <QSignalBlocker>

#include <string>

#include "globals.h"

void FillCheckList(QListWidget* list, const QStringList& texts, Qt::CheckState state) {
    const QSignalBlocker block(list);
    for (const QString& text : texts) {
        auto* item = new QListWidgetItem(text, list);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(state);
    }
}

QStringList ChannelCaptions() {
    QStringList captions;
    // Each entry is parsed as an integer, so "0" becomes "1"; std::stoi throws on an entry that
    // does not start with a number.
    for (const auto& ch : kestrel::ChannelList) captions << QString::number(std::stoi(ch) + 1);
    return captions;
}
