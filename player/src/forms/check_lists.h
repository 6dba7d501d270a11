// Check lists of the player's dialogs: filled with checkable items, and the
// captions of their channel lists.
#pragma once

#include <QListWidget>
#include <QStringList>

// Adds one checkable item per text, each in `state`, without the list's
// signals.
void FillCheckList(QListWidget* list, const QStringList& texts, Qt::CheckState state);
// One caption per entry of the channel list: its number plus one.
QStringList ChannelCaptions();
