// Channels (two mailboxes of 32-byte packets in "TMManChannel"), message
// queues and named messages, and the version the host kernel offers.
#pragma once

#include <cstdint>

#include "vintr.h"

namespace varnholt {

inline constexpr std::uint32_t kChannelManagerTag = fourCC("CHNM");
inline constexpr std::uint32_t kChannelObjectTag = fourCC("CHNL");
inline constexpr std::uint32_t kMessageManagerTag = fourCC("MSGM");
inline constexpr std::uint32_t kMessageObjectTag = fourCC("MSGO");
// Each mailbox slot is one packet of this size; tmmanInit sizes the "TMManChannel" area as 2 *
// mailboxCount packets plus 24 bytes, which is 4120 bytes for the default 64 mailboxes.
inline constexpr std::uint32_t kPacketSize = 32;
// This many bytes of each packet are data; tmmanInit passes 24 as the channel manager's dataSize.
inline constexpr std::uint32_t kPacketData = 24;
inline constexpr std::uint32_t kQueueEntries = 64;
inline constexpr std::uint32_t kVersionMajor = 6, kVersionMinor = 2, kVersionBuild = 4;

using ChannelHandler = void (*)(void* context, const std::uint8_t* data);

// There is one per DSP. tmmanInit builds it over the "TMManChannel" shared memory after the
// virtual-interrupt manager, whose pointer it keeps, and the message manager is built after it and
// holds it.
struct ChannelManager {
    ObjectHeader header;
    ObjectList* list;
    std::uint32_t count;
    // Never 0 once read from the settings: readSettings refuses 0 because mailbox indices wrap
    // modulo this count.
    std::uint32_t mailboxCount;
    std::uint32_t dataSize;
    // The kernel address of the "TMManChannel" area within the DSP's memory block.
    std::uint8_t* shared;
    std::uint32_t packetSize;
    std::uint16_t sequence;
    std::uint8_t* toDspControl;
    std::uint8_t* fromDspControl;
    std::uint8_t* toDspPackets;
    std::uint8_t* fromDspPackets;
    HalObject* hal;
    VIntrManager* vintrManager;
    VIntrObject* vintr;
    NameSpaceManager* names;
    CriticalSection* lock;
};

// A ChannelHandler receives the channel's context and the packet data. messageChannelCallback has
// that signature, and each channel serves one message, so readSettings bounds channelCount by the
// handle table.
struct ChannelObject {
    ObjectHeader header;
    ChannelManager* manager;
    std::uint32_t id;
    ChannelHandler handler;
    void* context;
    NameSpaceObject* name;
};

TMStatus channelManagerCreate(std::uint32_t count, std::uint32_t mailboxCount, std::uint32_t dataSize,
                              std::uint8_t* shared, HalObject* hal, VIntrManager* vintrManager,
                              NameSpaceManager* names, ChannelManager** out);
TMStatus channelManagerDestroy(ChannelManager* manager);
TMStatus channelManagerReset(ChannelManager* manager);
TMStatus channelCreate(ChannelManager* manager, const char* name, ChannelHandler handler, void* context,
                       ChannelObject** out);
TMStatus channelDestroy(ChannelObject* channel);
TMStatus channelSend(ChannelObject* channel, const std::uint8_t* data);
void chnlVIntrHandler(void* context);

// Holds entryCount entries of entrySize bytes each, guarded by a spin lock, so no holder may wait
// while holding it.
struct MessageQueue {
    std::uint32_t read;
    std::uint32_t write;
    std::uint32_t entryCount;
    std::uint32_t entrySize;
    std::uint8_t* entries;
    std::uint32_t userWord;
    k::SpinLock lock;
};

MessageQueue* queueCreate(std::uint32_t entrySize, std::uint32_t userWord);
void queueDestroy(MessageQueue* queue);
bool queueInsert(MessageQueue* queue, const std::uint8_t* entry);
bool queueRetrieve(MessageQueue* queue, std::uint8_t* entry);

struct MessageManager {
    ObjectHeader header;
    ObjectList* list;
    std::uint32_t count;
    std::uint32_t messageSize;
    HalObject* hal;
    ChannelManager* channels;
    NameSpaceManager* names;
    CriticalSection* lock;
};

// Owned by the Client in process. When that process's last control-device handle closes,
// tmmanClose calls messageManagerDestroyMessageByClient for each DSP whose core exists.
struct MessageObject {
    ObjectHeader header;
    SyncObject* sync;
    MessageManager* manager;
    std::uint32_t index;
    ChannelObject* channel;
    MessageQueue* queue;
    NameSpaceObject* name;
    Client process;
};

// count comes from the MessageCount setting, which readSettings keeps at or below kMaxHandles
// because every message holds a handle.
TMStatus messageManagerCreate(std::uint32_t count, HalObject* hal, ChannelManager* channels, NameSpaceManager* names,
                              MessageManager** out);
TMStatus messageManagerDestroy(MessageManager* manager);
TMStatus messageManagerDestroyMessageByClient(MessageManager* manager, Client process);
TMStatus messageCreate(MessageManager* manager, Client process, const char* name, std::uint32_t syncHandle,
                       std::uint32_t syncKind, std::uint32_t* handle);
TMStatus messageDestroy(std::uint32_t handle, Client process);
TMStatus messageSend(std::uint32_t handle, Client process, const std::uint8_t* data);
TMStatus messageReceive(std::uint32_t handle, Client process, std::uint8_t* data);
void messageChannelCallback(void* context, const std::uint8_t* data);

TMStatus tmmanKernelModeNegotiateVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t* hostMajor,
                                         std::uint32_t* hostMinor, std::uint32_t* hostBuild);

}  // namespace varnholt
