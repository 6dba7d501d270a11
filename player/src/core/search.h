// The day search: the records of one day on every fixed and network drive,
// per channel, with a cache of the past days already walked.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "datetime.h"
#include "record_list.h"

namespace kestrel {

// One object, owned by the main window; used on the user-interface thread
// only. The walk lets the user interface work after every directory entry,
// so handlers run in the middle of a search: while Busy is set they start no
// search (SearchDay refuses) and show a wait text with SearchingDay.
class TSearch {
public:
    // One channel per entry of channelNames (the entry read as a number);
    // the drive list is taken now.
    explicit TSearch(const TStringList* channelNames);
    // Frees the channels. A running SearchDay must have returned: call
    // Stop() and free the object once InSearch() is false (AfterSearch
    // tells when).
    ~TSearch();
    TSearch(const TSearch&) = delete;
    TSearch& operator=(const TSearch&) = delete;

    const TStringList* ChannelNames;
    TStringList Drives;
    std::vector<std::unique_ptr<TChannel>> Channels;
    TDateTime LastDay = -1;
    TDateTime SearchingDay = 0;
    bool Busy = false;
    TStringList ScannedDays;
    TStringList ServerFolders;

    // Fills every channel's DayList with the records of day d. True when the
    // search ran to its end; false when refused (another search runs, or d
    // is the past day the lists already hold: nothing changes) or cut short
    // by Stop() (the day lists are empty then).
    bool SearchDay(TDateTime d);
    void ClearDayLists();
    TChannel* GetChannel(int i);
    int IndexOfChannel(int channelNo) const;
    int ChannelCount() const { return static_cast<int>(Channels.size()); }

    // Cuts a running walk short (it returns false as soon as it sees this).
    void Stop() { Busy = false; }
    // A SearchDay call is on the stack (possibly stopped but not yet
    // returned).
    bool InSearch() const { return depth_ > 0; }
    // Called once each time the outermost SearchDay returns; an owner that
    // wants to free the object during a walk frees it from here (deferred,
    // e.g. through a queued call).
    std::function<void()> AfterSearch;

private:
    void ListServerFolders(TDateTime d);
    bool ScanDay(TDateTime d);
    void ScanServers(const std::string& winPath, const std::string& nativePath, TDateTime d);
    void ScanChannels(const std::string& winPath, const std::string& nativePath, const std::string& server,
                      TDateTime d);
    void ScanTypes(const std::string& winPath, const std::string& nativePath, const std::string& server,
                   TChannel* channel, TDateTime d);
    void ScanFiles(const std::string& winPath, const std::string& nativePath, const std::string& server,
                   const std::string& type, TChannel* channel, TDateTime d);
    void CollectServerFolders();
    bool ScanAndCache(TDateTime day, const std::string& code);
    bool hasScanned(const std::string& code) const;

    int depth_ = 0;
};

}  // namespace kestrel
