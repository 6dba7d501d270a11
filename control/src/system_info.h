// TSystemInfo: install folder, the video area and its windows, the local
// host's name and addresses. TDiskManager: the folder maker.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "arithmetic.h"

namespace control {

class TNetClientSet;

class TSystemInfo {
public:
    explicit TSystemInfo(const TNetClientSet& set);

    // The window layout of the smallest layout count at or above the set's
    // channel count, with all its windows.
    void RefreshWindowRects();
    void GetLocalIPList();

    std::int32_t ChannelCount = 0;
    std::string InstallDir = "C:\\Corvane\\";
    Rect VideoArea{13, 12, 770, 571};
    std::vector<Rect> WindowRects;
    std::string LocalIP;
    std::vector<std::string> IPList;
    std::string HostName;

private:
    const TNetClientSet& set_;
};

class TDiskManager {
public:
    // Makes every missing folder of a Windows path (through the drive map),
    // from the root down. 0, or -1 for an empty path; folders that cannot
    // be made are not reported.
    static int ForceDirectories(std::string_view path);
};

}  // namespace control
