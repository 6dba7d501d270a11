#include "search.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>

#include "globals.h"
#include "texts.h"
#include "record_names.h"
#include "drives.h"
#include "platform/drives.h"
#include "platform/filetime.h"

namespace kestrel {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// Lists a folder: calls f(name, isDirectory, folderFd) for every entry whose
// name does not begin with "."; stops when f returns false.
template <class F>
void listFolder(const std::string& nativePath, F&& f) {
    DIR* dir = ::opendir(nativePath.c_str());
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        bool isDirectory;
        if (e->d_type == DT_DIR) {
            isDirectory = true;
        } else if (e->d_type == DT_REG) {
            isDirectory = false;
        } else {  // a link or a file system that does not say: follow it
            auto st = platform::filetime::statAt(::dirfd(dir), e->d_name);
            isDirectory = st && st->isDirectory;
        }
        if (!f(std::string(e->d_name), isDirectory, ::dirfd(dir))) break;
    }
    ::closedir(dir);
}

// The channel number a channel folder's name gives: its digits (and points)
// read as a whole number, minus one; nullopt when they are no number.
std::optional<int> channelOfFolder(std::string_view name) {
    const std::string digits = KeepDigits(name);
    int n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n - 1;
}

bool hasExtension(std::string_view name, std::string_view ext) {
    return name.size() > ext.size() && name[name.size() - ext.size() - 1] == '.' &&
           iequals(name.substr(name.size() - ext.size()), ext);
}

std::optional<std::string> dayFolder(char drive, const std::string& code) {
    auto p = platform::drives::toNative(std::string(1, drive) + ":\\DVRDat\\" + code);
    if (!p) return std::nullopt;
    auto st = platform::filetime::stat(*p);
    if (!st || !st->isDirectory) return std::nullopt;
    return p->string();
}

}  // namespace

TSearch::TSearch(const TStringList* channelNames) : ChannelNames(channelNames) {
    for (const auto& name : *channelNames) {
        int n = 0;
        std::from_chars(name.data(), name.data() + name.size(), n);
        Channels.push_back(std::make_unique<TChannel>(n));
    }
    ListRecordDrives(Drives);
}

TSearch::~TSearch() { Busy = false; }

TChannel* TSearch::GetChannel(int i) {
    return i >= 0 && i < ChannelCount() ? Channels[static_cast<size_t>(i)].get() : nullptr;
}

int TSearch::IndexOfChannel(int channelNo) const {
    for (int i = 0; i < ChannelCount(); ++i)
        if (Channels[static_cast<size_t>(i)]->ChannelNo == channelNo) return i;
    return -1;
}

void TSearch::ClearDayLists() {
    for (auto& c : Channels) c->ClearDay();
}

bool TSearch::hasScanned(const std::string& code) const {
    return std::find(ScannedDays.begin(), ScannedDays.end(), code) != ScannedDays.end();
}

bool TSearch::SearchDay(TDateTime d) {
    d = DateOf(d);
    const TDateTime today = Today();
    // A handler that runs in the middle of a walk must not start another: it
    // would empty the running walk's lists, and its own would be wiped when
    // that walk unwinds.
    if (Busy || InSearch()) return false;
    // The lists still hold a past day that was searched last, unless it was
    // searched while it was not yet over (then it is walked again).
    if (d < today && d == LastDay && hasScanned(FormatDateCode(d))) return false;

    ++depth_;
    struct Unwind {
        TSearch* s;
        ~Unwind() {
            s->Busy = false;
            if (--s->depth_ == 0 && s->AfterSearch) s->AfterSearch();
        }
    } unwind{this};

    Busy = true;
    SearchingDay = d;
    const std::string S = FormatDateCode(d), P = FormatDateCode(d - 1);
    // Only a day before today is over: today, and a day that has not begun
    // (a recorder whose clock runs ahead), can still get recordings, so they
    // are walked by every search and never kept in the caches. A day kept
    // while it was still to come would never be walked once it is today, and
    // its day lists would show the day before.
    if (!hasScanned(S) || !hasScanned(P)) {
        if (Settings().UseEmbed) ListServerFolders(d);
        if (!hasScanned(P) && !ScanAndCache(d - 1, P, d - 1 < today)) return false;
        if (!hasScanned(S) && !ScanAndCache(d, S, d < today)) return false;
    }
    if (d < today) ClearDayLists();
    for (auto& c : Channels) c->SelectDayFromCache(d);
    if (Settings().UseEmbed) CollectServerFolders();
    LastDay = d;
    return Busy;
}

// Walks one day into the day lists and, when it is over (keep), keeps it in
// the caches. False when the walk was cut short (the day lists are empty
// then).
bool TSearch::ScanAndCache(TDateTime day, const std::string& code, bool keep) {
    ClearDayLists();
    if (!ScanDay(day)) {
        ClearDayLists();
        return false;
    }
    if (keep && Busy) {
        for (auto& c : Channels) c->CommitDayToCache();
        ScannedDays.push_back(code);
    }
    return true;
}

void TSearch::ListServerFolders(TDateTime d) {
    ServerFolders.clear();
    const std::string code = FormatDateCode(d);
    for (const auto& drive : Drives) {
        auto folder = dayFolder(drive[0], code);
        if (!folder) continue;
        listFolder(*folder, [&](const std::string& name, bool isDirectory, int) {
            if (isDirectory) ServerFolders.push_back(name);
            return true;
        });
    }
}

bool TSearch::ScanDay(TDateTime d) {
    const std::string code = FormatDateCode(d);
    for (const auto& drive : Drives) {
        if (!Busy) break;
        auto folder = dayFolder(drive[0], code);
        if (!folder) continue;
        const std::string win = drive + ":\\DVRDat\\" + code;
        if (Settings().UseEmbed) ScanServers(win, *folder, d);
        else ScanChannels(win, *folder, "NoServer", d);
    }
    return Busy;
}

void TSearch::ScanServers(const std::string& winPath, const std::string& nativePath, TDateTime d) {
    listFolder(nativePath, [&](const std::string& name, bool isDirectory, int) {
        if (isDirectory) ScanChannels(winPath + "\\" + name, nativePath + "/" + name, name, d);
        ProcessMessages();
        return Busy;
    });
}

void TSearch::ScanChannels(const std::string& winPath, const std::string& nativePath, const std::string& server,
                           TDateTime d) {
    listFolder(nativePath, [&](const std::string& name, bool isDirectory, int) {
        if (isDirectory) {
            if (auto ch = channelOfFolder(name)) {
                if (int i = IndexOfChannel(*ch); i >= 0)
                    ScanTypes(winPath + "\\" + name, nativePath + "/" + name, server, GetChannel(i), d);
            }
        }
        ProcessMessages();
        return Busy;
    });
}

void TSearch::ScanTypes(const std::string& winPath, const std::string& nativePath, const std::string& server,
                        TChannel* channel, TDateTime d) {
    listFolder(nativePath, [&](const std::string& name, bool isDirectory, int) {
        if (isDirectory && channel) {
            if (RecordTypeFromFolder(name))
                ScanFiles(winPath + "\\" + name, nativePath + "/" + name, server, name, channel, d);
        }
        ProcessMessages();
        return Busy;
    });
}

void TSearch::ScanFiles(const std::string& winPath, const std::string& nativePath, const std::string& server,
                        const std::string& type, TChannel* channel, TDateTime d) {
    const std::string ext(RecordExtension(RecordTypeFromFolder(type).value_or(RecordType::RB)));
    listFolder(nativePath, [&](const std::string& name, bool isDirectory, int folderFd) {
        int ch;
        std::string parsedType;
        TDateTime start;
        if (!isDirectory && hasExtension(name, ext) && ParseRecordFileName(name, ch, parsedType, start)) {
            auto st = platform::filetime::statAt(folderFd, name.c_str());
            if (st && st->isRegular && st->size >= 4096) {
                TFileInfo r;
                r.Drive = winPath.substr(0, 1);
                r.Day = d;
                r.Server = server;
                r.RecType = type;
                r.FilePath = winPath + "\\" + name;
                r.BeginTime = Settings().UseCreateTime ? FileTimeToLocalDateTime(st->creation) : start;
                r.EndTime = FileTimeToLocalDateTime(st->lastWrite);
                r.Duration = SecondsBetween(r.BeginTime, r.EndTime);
                r.Size = static_cast<std::int64_t>(st->size);
                channel->AddToDay(r);
            }
        }
        ProcessMessages();
        return Busy;
    });
}

void TSearch::CollectServerFolders() {
    ServerFolders.clear();
    for (const auto& c : Channels)
        for (const auto& r : c->DayList.Items)
            if (std::find(ServerFolders.begin(), ServerFolders.end(), r.Server) == ServerFolders.end())
                ServerFolders.push_back(r.Server);
}

}  // namespace kestrel
