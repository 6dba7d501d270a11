/*
 * Loads the text table once, on the first lookup, from a resource compiled into the program, into
 * an identifier-to-text hash that every later LoadStr call reads; LoadInt reads the same texts as
 * numbers. A table that cannot be opened stays empty.
 */
#include "PlayerResources.h"

#include <QFile>
#include <QHash>

// The table is compiled into a static library: its resource must be
// registered by name, outside any namespace.
static void registerTable() { Q_INIT_RESOURCE(player); }

namespace {

QHash<int, QString> readTable() {
    registerTable();
    QHash<int, QString> table;
    QFile file(QStringLiteral(":/kestrel/PlayerResources.txt"));
    if (!file.open(QIODevice::ReadOnly)) return table;
    const QString all = QString::fromUtf8(file.readAll());
    for (const QString& line : all.split(QLatin1Char('\n'))) {
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        const auto tab = line.indexOf(QLatin1Char('\t'));
        bool ok = false;
        const int id = line.left(tab).toInt(&ok);
        // A line without a tab, or whose part before the tab is not a number, is skipped; left(-1)
        // would otherwise give the whole line.
        if (tab < 0 || !ok) continue;
        QString text = line.mid(tab + 1);
        // The two-character sequences \r and \n become real control characters, so a line
        // "12<tab>A\nB" stores "A", a line break and "B" under 12.
        text.replace(QLatin1String("\\r"), QLatin1String("\r")).replace(QLatin1String("\\n"), QLatin1String("\n"));
        table.insert(id, text);
    }
    return table;
}

}  // namespace

QString LoadStr(int id) {
    // A function-local static is built once, even with several threads calling, and later calls
    // only look it up.
    static const QHash<int, QString> table = readTable();
    return table.value(id);
}

int LoadInt(int id) { return LoadStr(id).trimmed().toInt(); }
