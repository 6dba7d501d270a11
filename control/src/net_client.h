// TNetClient: the 49 preview slots of the live view and their connections.
#pragma once

#include <array>
#include <memory>

#include "net_client_set.h"
#include "system_info.h"
#include "tcp_client.h"
#include "video_client.h"

namespace control {

class TNetClient {
public:
    TNetClient(TNetClientSet& set, TSystemInfo& info,
               std::shared_ptr<TVideoClient> video = std::make_shared<TVideoClient>());
    ~TNetClient();
    TNetClient(const TNetClient&) = delete;
    TNetClient& operator=(const TNetClient&) = delete;

    // Slots := the first 49 enabled channels of the address book; the rest
    // cleared.
    void LoadAllChannels();
    // Slots 0.. := the group's channels; later slots stay as they are.
    void LoadGroupChannels(int g);
    // The slot's connect query (credentials from its group).
    bool BuildQuery(int slot, TConnectQuery& query) const;
    // Starts the slot's connection; false (logged) when the slot has no
    // group or no window, or an open is under way.
    bool OpenChannel(int slot);
    void CloseChannel(int slot);
    void SoundOn(int slot);
    void SoundOff(int slot);

    std::array<TChannelInfo, kMaxChannels> Slots{};
    std::array<std::unique_ptr<TTCPDataClient>, kMaxChannels> DataClients;

private:
    static bool valid(int slot) { return slot >= 0 && slot < kMaxChannels; }

    TNetClientSet& set_;
    TSystemInfo& info_;
    std::shared_ptr<TVideoClient> video_;
};

}  // namespace control
