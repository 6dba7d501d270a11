/*
 * Reads Kestrel's settings from Server.ini, which is found through ProgramFolder and
 * ServerIniPath. The 0/1 readers and ReadDefaultOpenSound write their default back when the key is
 * absent or invalid, while ReadWaitTimeValue, ReadMainHandle and ReadIniString only read.
 * ChannelCountArgument parses the command line, not the file.
 */
#include "settings.h"

#include <QCoreApplication>

#include <cstdlib>
#include <string>

#include "platform/ini.h"

namespace {

using platform::ini::IniFile;

// A 0/1 key: 0 or 1 in the file is the answer and nothing is written; a
// missing file or key, or any other value, writes the default back.
bool readZeroOne(const char* section, const char* key, bool def) {
    IniFile ini(ServerIniPath());
    if (ini.exists() && ini.valueExists(section, key)) {
        const long long v = ini.readInteger(section, key, def ? 1 : 0);
        // Values such as 2 or -1 fall through and are overwritten with the default.
        if (v == 0 || v == 1) return v == 1;
    }
    // A file that cannot be written leaves the default in effect for this run.
    ini.writeInteger(section, key, def ? 1 : 0);
    return def;
}

}  // namespace

QString ProgramFolder() {
    // An empty DVR_KESTREL_DIR counts as unset.
    if (const char* d = std::getenv("DVR_KESTREL_DIR"); d && *d) return QString::fromLocal8Bit(d);
    return QCoreApplication::applicationDirPath();
}

std::filesystem::path ServerIniPath() {
    return std::filesystem::path(ProgramFolder().toStdString()) / "Server.ini";
}

bool ReadIniString(const std::filesystem::path& file, const QString& section, const QString& key, QString& value) {
    const IniFile ini(file);
    const auto text = ini.readString(section.toStdString(), key.toStdString());
    if (!text) return false;
    value = QString::fromStdString(*text);
    return true;
}

bool ReadTimerbarRefresh() { return readZeroOne("Timerbar", "Refresh", true); }
bool ReadUseCreateTime() { return readZeroOne("Time", "UseCreateTime", false); }
bool ReadUseEmbed() { return readZeroOne("Embed", "UseEmbed", false); }
bool ReadCheckPerSecond() { return readZeroOne("CheckPerSecond", "Check", false); }

bool ReadDefaultOpenSound() {
    IniFile ini(ServerIniPath());
    // Any nonzero integer counts as on here, unlike readZeroOne, and an existing key is never
    // rewritten.
    if (ini.exists() && ini.valueExists("Playback", "Default Open Sound"))
        return ini.readInteger("Playback", "Default Open Sound", 1) != 0;
    ini.writeInteger("Playback", "Default Open Sound", 1);
    return true;
}

int ReadWaitTimeValue() {
    const IniFile ini(ServerIniPath());
    if (!ini.exists()) return 200;
    const long long v = ini.readInteger("WaitTime", "value", 200);
    // Values outside this range fall back to 200 instead of being truncated; -2147483648 also
    // falls back.
    return v < -2147483647LL || v > 2147483647LL ? 200 : static_cast<int>(v);
}

unsigned ReadMainHandle() {
    QString text;
    if (!ReadIniString(ServerIniPath(), QStringLiteral("system"), QStringLiteral("MainHandle"), text)) return 0;
    bool ok = false;
    const qulonglong v = text.trimmed().toULongLong(&ok, 10);
    // Zero and anything above 32 bits count as no handle, so 4294967296 gives 0.
    if (!ok || v == 0 || v > 0xFFFFFFFFull) return 0;
    return static_cast<unsigned>(v);
}

int ChannelCountArgument(int argc, const char* const* argv) {
    if (argc < 2 || !argv[1]) return 32;
    std::string arg = argv[1];
    if (!arg.empty() && arg[0] == '+') arg.erase(0, 1);  // "+16" is 16 too
    // Allowing at most ten digits keeps stoll from overflowing. "9999999999" parses but exceeds
    // int and gives 32, and "0" gives 32 too.
    if (arg.empty() || arg.size() > 10 || arg.find_first_not_of("0123456789") != std::string::npos) return 32;
    const long long n = std::stoll(arg);
    return n >= 1 && n <= 2147483647LL ? static_cast<int>(n) : 32;
}
