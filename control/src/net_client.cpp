/*
 * Fills the live view's preview slots from the address book held in TNetClientSet, and opens or
 * closes each slot's connection through its own TTCPDataClient. Every client shares one
 * TVideoClient. A slot reaches its server through its channel's GroupIndex into the set's Groups.
 * The slots hold copies, which only a Load call refreshes.
 */
#include "net_client.h"

#include "debug_log.h"

namespace control {

TNetClient::TNetClient(TNetClientSet& set, TSystemInfo& info, std::shared_ptr<TVideoClient> video)
    : set_(set), info_(info), video_(std::move(video)) {
    // Each data client gets its slot index and the shared video client.
    for (int i = 0; i < kMaxChannels; ++i) DataClients[static_cast<std::size_t>(i)] = std::make_unique<TTCPDataClient>(i, video_);
    LoadAllChannels();
}

TNetClient::~TNetClient() {
    for (auto& client : DataClients) client.reset();
    WriteDebugLog("NetClient Destroy");
}

void TNetClient::LoadAllChannels() {
    std::size_t next = 0;
    for (const auto& c : set_.ChannelInfos) {
        if (next >= Slots.size()) break;
        // Disabled channels leave no gap: with Enabled flags 1, 0, 1, the first and third channels
        // land in slots 0 and 1.
        if (c.Enabled == 1) Slots[next++] = c;
    }
    for (; next < Slots.size(); ++next) Slots[next] = TChannelInfo{};  // not enabled, no group
}

void TNetClient::LoadGroupChannels(int g) {
    if (g < 0 || static_cast<std::size_t>(g) >= set_.Groups.size()) return;
    const auto& group = set_.Groups[static_cast<std::size_t>(g)];
    // BuildGroups caps ChannelCount at kMaxChannels, so the copy stays inside Slots.
    for (int i = 0; i < group.ChannelCount; ++i) Slots[static_cast<std::size_t>(i)] = group.Channels[i];
}

bool TNetClient::BuildQuery(int slot, TConnectQuery& query) const {
    if (!valid(slot)) return false;
    const auto& channel = Slots[static_cast<std::size_t>(slot)];
    if (channel.GroupIndex < 0 || static_cast<std::size_t>(channel.GroupIndex) >= set_.Groups.size()) return false;
    const auto& group = set_.Groups[static_cast<std::size_t>(channel.GroupIndex)];
    // The query is rebuilt from empty each time, so no field of an earlier query carries over.
    query = TConnectQuery{};
    query.ServerAddress.assign(group.Address.bytes());
    query.ServerPort = group.Ports.Entries[TCPVideoServerPortBase];
    query.ClientIP.assign(info_.LocalIP);
    query.ServerChannel = channel.ServerChannel;
    query.User = group.User;
    query.Password = group.Password;
    return true;
}

bool TNetClient::OpenChannel(int slot) {
    TConnectQuery query;
    if (!BuildQuery(slot, query)) {
        WriteDebugLogF("OpenChannel: slot %d belongs to no group", slot);
        return false;
    }
    const bool started = DataClients[static_cast<std::size_t>(slot)]->StartOpen(query);
    // The credentials are wiped from the local query whether or not the open started.
    query.wipeCredentials();
    if (!started) WriteDebugLogF("OpenChannel: slot %d cannot open now", slot);
    return started;
}

void TNetClient::CloseChannel(int slot) {
    if (!valid(slot)) return;
    auto& client = *DataClients[static_cast<std::size_t>(slot)];
    if (auto* channel = client.Channel.load()) {
        // The channel window is marked closed and shown idle before the client's Close.
        channel->Opened = false;
        channel->Playing = false;
        channel->ShowIdlePicture();
    }
    client.Close(true);
}

void TNetClient::SoundOn(int slot) {
    if (valid(slot)) video_->PlaySound(slot);
}

void TNetClient::SoundOff(int slot) {
    if (valid(slot)) video_->CloseSound(slot);
}

}  // namespace control
