/*
 * Lays out the video windows for the channel count of the client set it holds a reference to, and
 * gathers the host's name and dotted addresses, the first becoming LocalIP. ForceDirectories
 * builds a path's folders from the root down.
 */
#include "system_info.h"

#include <filesystem>
#include <system_error>

#include "net_client_set.h"
#include "platform/drives.h"
#include "platform/net.h"

namespace control {

TSystemInfo::TSystemInfo(const TNetClientSet& set) : set_(set) {
    RefreshWindowRects();
    GetLocalIPList();
    LocalIP = IPList.empty() ? std::string() : IPList.front();
}

void TSystemInfo::RefreshWindowRects() {
    ChannelCount = set_.ChannelCount;
    WindowRects.assign(static_cast<std::size_t>(std::max(ChannelCount, 0)), Rect{});
    // The first call only finds the layout count: for 7 channels k is 9, so the second call fills
    // all 9 windows. A count outside 1..49 gives 0 and no windows.
    const int k = TArithmetic::CalcLayout(VideoArea, WindowRects);
    WindowRects.resize(static_cast<std::size_t>(k));
    TArithmetic::CalcLayout(VideoArea, WindowRects);
}

void TSystemInfo::GetLocalIPList() {
    HostName = platform::net::localHostName();
    IPList.clear();
    for (auto a : platform::net::localAddresses()) IPList.push_back(platform::net::toDotted(a));
}

int TDiskManager::ForceDirectories(std::string_view path) {
    if (path.empty()) return -1;
    std::string rest(path);
    if (rest.back() != '\\') rest += '\\';
    std::string built;
    while (!rest.empty()) {
        auto cut = rest.find('\\');
        // Each piece runs through the next run of backslashes, so "C:\a\b" builds "C:\", "C:\a\",
        // "C:\a\b\", and a missing folder is made at each step.
        cut = rest.find_first_not_of('\\', cut);
        if (cut == std::string::npos) cut = rest.size();
        built += rest.substr(0, cut);
        rest.erase(0, cut);
        if (auto native = platform::drives::toNative(built)) {
            std::error_code ec;
            if (!std::filesystem::exists(*native, ec)) std::filesystem::create_directory(*native, ec);
        }
    }
    return 0;
}

}  // namespace control
