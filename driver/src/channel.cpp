/*
 * Carries fixed-size packets between the host and a DSP through two mailboxes in shared memory and
 * builds named message queues on top of them. Each mailbox is a 12-byte control block (read index,
 * write index, flag) followed by mailboxCount packet slots. channelSend fills the to-DSP mailbox
 * and raises a virtual interrupt. chnlVIntrHandler drains the from-DSP mailbox and passes each
 * packet, by the channel id in its word 1, to that channel's handler. A message object pairs a
 * channel with a ring queue and a sync object: its channel callback fills the queue and signals,
 * and messageReceive takes entries out of the queue without waiting.
 */
#include "channel.h"
#include "manager.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace varnholt {

namespace {

// Word i of a control block sits at byte offset 4 * i, so kRead, kWrite and kFlag address bytes 0,
// 4 and 8.
volatile std::uint32_t* controlWord(std::uint8_t* control, int i) {
    return reinterpret_cast<volatile std::uint32_t*>(control + 4 * i);
}
enum { kRead = 0, kWrite = 1, kFlag = 2 };

// Control words are read and written only through the HAL's shared accessors, never by plain
// pointer access.
std::uint32_t get(ChannelManager* m, std::uint8_t* control, int i) {
    return halSharedRead(m->hal, controlWord(control, i));
}
void put(ChannelManager* m, std::uint8_t* control, int i, std::uint32_t v) {
    halSharedWrite(m->hal, controlWord(control, i), v);
}

}  // namespace

// With 8 mailboxes the to-DSP block starts at byte 0 with its packets at byte 12, and the from-DSP
// block starts at 12 + 8 * kPacketSize. The shared region must hold both blocks.
TMStatus channelManagerCreate(std::uint32_t count, std::uint32_t mailboxCount, std::uint32_t dataSize,
                              std::uint8_t* shared, HalObject* hal, VIntrManager* vintrManager,
                              NameSpaceManager* names, ChannelManager** out) {
    ChannelManager* m = nullptr;
    if (TMStatus st = managerAllocate("channelManagerCreate", kChannelManagerTag, count, &m); st != statusSuccess) return st;
    m->mailboxCount = mailboxCount;
    m->dataSize = dataSize;
    m->shared = shared;
    m->packetSize = kPacketSize;
    const std::uint32_t mailbox = 12 + mailboxCount * kPacketSize;
    m->toDspControl = shared;
    m->toDspPackets = shared + 12;
    m->fromDspControl = shared + mailbox;
    m->fromDspPackets = shared + mailbox + 12;
    m->hal = hal;
    m->vintrManager = vintrManager;
    m->names = names;
    // Zeroes both mailboxes before the virtual interrupt exists, so the handler can only ever see
    // empty, in-range indices.
    channelManagerReset(m);
    TMStatus st = vintrCreate(vintrManager, 0, chnlVIntrHandler, m, &m->vintr);
    if (st != statusSuccess) {
        VARNHOLT_TRACE(kTraceFail, "tmman:channelManagerCreate:vintrCreate:FAIL[%x]\n", st);
        // On failure the manager is freed and *out is left untouched.
        managerFree(m);
        return st;
    }
    *out = m;
    return statusSuccess;
}

TMStatus channelManagerDestroy(ChannelManager* m) {
    if (!objectValidate(m, kChannelManagerTag)) return statusInvalidHandle;
    // Removes the interrupt before the channels are freed, so the handler is not started again
    // against freed channels.
    vintrDestroy(m->vintr);
    managerDestroy<ChannelObject>(m, [](ChannelObject* c) {
        namespaceDestroy(c->name);
        objectFree(c);
    });
    return statusSuccess;
}

// Sets read, write and flag of both control blocks to 0 (both mailboxes empty) and restarts packet
// sequence numbers at 0.
TMStatus channelManagerReset(ChannelManager* m) {
    if (!objectValidate(m, kChannelManagerTag)) return statusInvalidHandle;
    for (int i = 0; i < 3; ++i) {
        put(m, m->toDspControl, i, 0);
        put(m, m->fromDspControl, i, 0);
    }
    m->sequence = 0;
    return statusSuccess;
}

// Registering the name in the channel name space yields the id. That id is both the key in the
// manager's list and word 1 of every packet the channel sends. A failed step undoes the earlier
// steps in reverse order.
TMStatus channelCreate(ChannelManager* m, const char* name, ChannelHandler handler, void* context, ChannelObject** out) {
    if (!objectValidate(m, kChannelManagerTag)) return statusInvalidHandle;
    if (!handler) {
        VARNHOLT_TRACE(kTraceFail, "tmman:channelCreate:(!Handler):FAIL\n");
        return statusInvalidHandle;
    }
    auto* c = static_cast<ChannelObject*>(objectAllocate(sizeof(ChannelObject), kChannelObjectTag));
    if (!c) return statusObjectAllocFail;
    c->manager = m;
    c->handler = handler;
    c->context = context;
    TMStatus st = namespaceCreate(m->names, constNameSpaceChannel, name, &c->id, &c->name);
    if (st != statusSuccess) {
        VARNHOLT_TRACE(kTraceFail, "tmman:channelCreate:nameSpaceCreate:FAIL[%x]\n", st);
        objectFree(c);
        return st;
    }
    const bool inserted = listInsert(m, c, c->id);
    if (!inserted) {
        VARNHOLT_TRACE(kTraceFail, "tmman:channelCreate:objectListInsert:FAIL\n");
        namespaceDestroy(c->name);
        objectFree(c);
        return statusObjectInsertFail;
    }
    *out = c;
    return statusSuccess;
}

TMStatus channelDestroy(ChannelObject* c) {
    if (!objectValidate(c, kChannelObjectTag)) {
        VARNHOLT_TRACE(kTraceFail, "tmman:channelDestroy:objectVaidate:FAIL\n");
        return statusInvalidHandle;
    }
    ChannelManager* m = c->manager;
    // Deleting from the list first means the handler's lookup can no longer return this channel.
    listDelete(m, c->id);
    // Receive handlers run without the lock: one that took this channel
    // finishes before it goes.
    vintrWaitForDispatchers(m->vintrManager);
    namespaceDestroy(c->name);
    objectFree(c);
    return statusSuccess;
}

// One slot is always left empty: the mailbox is full when (w + 1) % N == r. For example, with N =
// 4, w = 3 and r = 0, next is 0, so the send fails after 3 queued packets. A packet is the
// sequence in word 0, the channel id in word 1, then kPacketData bytes copied from data, which
// must hold at least that many bytes.
TMStatus channelSend(ChannelObject* c, const std::uint8_t* data) {
    if (!objectValidate(c, kChannelObjectTag)) {
        VARNHOLT_TRACE(kTraceFail, "tmman:channelSend:objectVaidate:FAIL\n");
        return statusInvalidHandle;
    }
    ChannelManager* m = c->manager;
    k::Irql irql;
    critsectEnter(m->lock, &irql);
    const std::uint32_t w = get(m, m->toDspControl, kWrite) % m->mailboxCount;
    const std::uint32_t r = get(m, m->toDspControl, kRead);
    const std::uint32_t next = (w + 1) % m->mailboxCount;
    if (next == r) {
        critsectLeave(m->lock, irql);
        VARNHOLT_TRACE(kTraceFail, "tmman:channelSend:FAIL\n");
        return statusChannelMailboxFull;
    }
    std::uint8_t* packet = m->toDspPackets + w * kPacketSize;
    // One sequence counter is shared by all channels of the manager and wraps at 2^32.
    const std::uint32_t sequence = m->sequence++;
    halSharedWrite(m->hal, reinterpret_cast<volatile std::uint32_t*>(packet), sequence);
    halSharedWrite(m->hal, reinterpret_cast<volatile std::uint32_t*>(packet + 4), c->id);
    std::memcpy(packet + 8, data, kPacketData);
    VARNHOLT_TRACE(1u << 13, "channel:Send:Packet:ID[%x]:SQ[%x]:DT[%x]:WR[%x]:RD[%x]\n", c->id, sequence,
                   unsigned(data[0]), w, r);
    // The packet is written before the index that publishes it (the shared
    // accessor orders the stores).
    put(m, m->toDspControl, kWrite, next);
    // The to-DSP flag is set to 1 after each publish. The interrupt itself is raised only after
    // the lock is released.
    put(m, m->toDspControl, kFlag, 1);
    critsectLeave(m->lock, irql);
    vintrGenerateInterrupt(m->vintr);
    return statusSuccess;
}

// Each pass takes one packet under the lock, then calls the handler with the lock released. The
// loop stops when the mailbox is empty or after mailboxCount packets, which bounds one call even
// if the DSP keeps writing.
void chnlVIntrHandler(void* context) {
    auto* m = static_cast<ChannelManager*>(context);
    for (std::uint32_t taken = 0;; ++taken) {
        k::Irql irql;
        critsectEnter(m->lock, &irql);
        const std::uint32_t r = get(m, m->fromDspControl, kRead);
        const std::uint32_t w = get(m, m->fromDspControl, kWrite);
        if (r >= m->mailboxCount || w >= m->mailboxCount) {
            // Indices the DSP wrote out of range: nothing in the mailbox can be
            // trusted; it is dropped.
            VARNHOLT_TRACE(kTraceFail, "tmman:chnlVIntrHandler:Mailbox:RD[%x]:WR[%x]:OUT OF RANGE:FAIL\n", r, w);
            // Empties the mailbox: for example, with N = 8, r = 9 and w = 2, read becomes 2. If
            // write is itself out of range, both indices become 0.
            put(m, m->fromDspControl, kRead, w < m->mailboxCount ? w : 0);
            if (w >= m->mailboxCount) put(m, m->fromDspControl, kWrite, 0);
            critsectLeave(m->lock, irql);
            break;
        }
        if (r == w || taken >= m->mailboxCount) {
            critsectLeave(m->lock, irql);
            break;
        }
        const std::uint8_t* packet = m->fromDspPackets + r * kPacketSize;
        const std::uint32_t sequence = halSharedRead(m->hal, reinterpret_cast<const volatile std::uint32_t*>(packet));
        const std::uint32_t id = halSharedRead(m->hal, reinterpret_cast<const volatile std::uint32_t*>(packet + 4));
        std::uint8_t data[kPacketData];
        std::memcpy(data, packet + 8, kPacketData);
        VARNHOLT_TRACE(1u << 13, "channel:Recv:Packet:ID[%x]:SQ[%x]:DT[%x]:WR[%x]:RD[%x]\n", id, sequence,
                       unsigned(data[0]), w, r);
        // The slot is released before the handler runs, because the data was already copied into
        // the local buffer.
        put(m, m->fromDspControl, kRead, (r + 1) % m->mailboxCount);
        // Ids at or above count are never looked up. Such a packet, or one whose id has no
        // channel, is still consumed and only traced.
        auto* c = id < m->count ? static_cast<ChannelObject*>(objectlistGetObject(m->list, id)) : nullptr;
        critsectLeave(m->lock, irql);
        if (c) c->handler(c->context, data);
        else VARNHOLT_TRACE(kTraceFail, "tmman:chnlVIntrHandler:Invalid Channel[%x]:FAIL\n", id);
    }
    // After draining, checks the DSP's flag. A flag of 1 is answered with to-DSP flag 2. A flag of
    // 2 with to-DSP packets still pending sets to-DSP flag 1. Either case raises one more
    // interrupt, outside the lock.
    k::Irql irql;
    critsectEnter(m->lock, &irql);
    const std::uint32_t flag = get(m, m->fromDspControl, kFlag);
    bool raise = false;
    if (flag == 1) {
        put(m, m->toDspControl, kFlag, 2);
        raise = true;
    } else if (flag == 2 && get(m, m->toDspControl, kRead) != get(m, m->toDspControl, kWrite)) {
        put(m, m->toDspControl, kFlag, 1);
        raise = true;
    }
    critsectLeave(m->lock, irql);
    if (raise) vintrGenerateInterrupt(m->vintr);
}

// ---------------------------------------------------------------------------
// Queues.

MessageQueue* queueCreate(std::uint32_t entrySize, std::uint32_t userWord) {
    // The queue object is built with placement new in memAllocate'd memory, so it is torn down by
    // an explicit destructor call plus memFree, never by delete.
    void* raw = memAllocate(sizeof(MessageQueue));
    if (!raw) return nullptr;
    auto* q = new (raw) MessageQueue{};
    q->entries = static_cast<std::uint8_t*>(memAllocate(std::size_t(kQueueEntries) * entrySize));
    if (!q->entries) {
        q->~MessageQueue();
        memFree(raw);
        return nullptr;
    }
    // With one slot kept empty, a queue holds at most kQueueEntries - 1 entries.
    q->entryCount = kQueueEntries;
    q->entrySize = entrySize;
    q->userWord = userWord;
    return q;
}

void queueDestroy(MessageQueue* q) {
    if (!q) return;
    memFree(q->entries);
    q->~MessageQueue();
    memFree(q);
}

// Copies exactly entrySize bytes. It returns false and drops the entry when the queue is full.
bool queueInsert(MessageQueue* q, const std::uint8_t* entry) {
    k::Irql irql = q->lock.acquire();
    const std::uint32_t next = (q->write + 1) % q->entryCount;
    const bool ok = next != q->read;
    if (ok) {
        std::memcpy(q->entries + q->write * q->entrySize, entry, q->entrySize);
        q->write = next;
    }
    q->lock.release(irql);
    return ok;
}

// Returns false and leaves entry unchanged when the queue is empty.
bool queueRetrieve(MessageQueue* q, std::uint8_t* entry) {
    k::Irql irql = q->lock.acquire();
    const bool ok = q->read != q->write;
    if (ok) {
        std::memcpy(entry, q->entries + q->read * q->entrySize, q->entrySize);
        q->read = (q->read + 1) % q->entryCount;
    }
    q->lock.release(irql);
    return ok;
}

// ---------------------------------------------------------------------------
// Messages.

TMStatus messageManagerCreate(std::uint32_t count, HalObject* hal, ChannelManager* channels, NameSpaceManager* names,
                              MessageManager** out) {
    MessageManager* m = nullptr;
    if (TMStatus st = managerAllocate("messageManagerCreate", kMessageManagerTag, count, &m); st != statusSuccess) return st;
    // A message is exactly one packet's payload, so queue entries and channel packets are the same
    // length.
    m->messageSize = kPacketData;
    m->hal = hal;
    m->channels = channels;
    m->names = names;
    *out = m;
    return statusSuccess;
}

namespace {
void destroyMessage(MessageObject* o) {
    MessageManager* m = o->manager;
    listDelete(m, o->index);
    // The channel goes first: its destroy waits for a callback that may be
    // putting a message into the queue.
    channelDestroy(o->channel);
    // The sync object is signaled once more before the queue and the sync object are destroyed.
    syncobjSignal(o->sync);
    queueDestroy(o->queue);
    syncobjDestroy(o->sync);
    namespaceDestroy(o->name);
    handleReleaseObject(o);
    objectFree(o);
}
}  // namespace

TMStatus messageManagerDestroy(MessageManager* m) {
    if (!objectValidate(m, kMessageManagerTag)) return statusInvalidHandle;
    managerDestroy<MessageObject>(m, destroyMessage);
    return statusSuccess;
}

// Destroys only the message objects owned by the given client process.
TMStatus messageManagerDestroyMessageByClient(MessageManager* m, Client process) {
    if (!objectValidate(m, kMessageManagerTag)) return statusInvalidHandle;
    destroyClientObjects<MessageObject>(m, process, destroyMessage);
    return statusSuccess;
}

// Only user-event sync objects are accepted. Object, queue and channel are built in that order,
// and each failure releases exactly what was built before it.
TMStatus messageCreate(MessageManager* m, Client process, const char* name, std::uint32_t syncHandle,
                       std::uint32_t syncKind, std::uint32_t* handle) {
    if (!objectValidate(m, kMessageManagerTag)) return statusInvalidHandle;
    if (!userEventOnly("messageCreate", syncKind)) return statusSyncObjectFail;
    // The channel is named "7\name": a composed name that does not fit is
    // refused, never cut.
    char channelName[kNameLength + 1];
    if (!composeName("messageCreate", constNameSpaceMessage, name, channelName)) return statusNameSpaceNameInvalid;
    MessageObject* o = nullptr;
    TMStatus st = syncedObjectCreate("messageCreate", m, kMessageObjectTag, process, constNameSpaceMessage, name,
                                     syncHandle, &o);
    if (st != statusSuccess) return st;
    o->queue = queueCreate(kPacketData, 0);
    if (!o->queue) {
        VARNHOLT_TRACE(kTraceFail, "tmman:messageCreate:queueCreate:FAIL\n");
        syncedObjectAbandon(o);
        return statusQueueCreateFail;
    }
    st = channelCreate(m->channels, channelName, messageChannelCallback, o, &o->channel);
    if (st != statusSuccess) {
        VARNHOLT_TRACE(kTraceFail, "tmman:messageCreate:channelCreate:FAIL[%x]\n", st);
        queueDestroy(o->queue);
        syncedObjectAbandon(o);
        return st;
    }
    // A handle of 0 means publishing failed, with the reason already placed in st.
    const std::uint32_t h = objectPublish(m, o, kMessageObjectTag, "tmman:messageCreate:objectlstInsert:FAIL\n", &st);
    if (!h) {
        channelDestroy(o->channel);
        queueDestroy(o->queue);
        syncedObjectAbandon(o);
        return st;
    }
    *handle = h;
    return statusSuccess;
}

TMStatus messageDestroy(std::uint32_t handle, Client process) {
    return destroyByHandle<MessageObject>(handle, kMessageObjectTag, process, destroyMessage);
}

// The handle must match both the tag and the calling process. A full to-DSP mailbox comes back as
// statusChannelMailboxFull and the message is not sent.
TMStatus messageSend(std::uint32_t handle, Client process, const std::uint8_t* data) {
    HandleUse<MessageObject> o(handle, kMessageObjectTag, process);
    if (!o) return statusInvalidHandle;
    TMStatus st = channelSend(o->channel, data);
    if (st != statusSuccess) VARNHOLT_TRACE(kTraceFail, "tmman:messageSend:channelSend:FAIL[%x]\n", st);
    return st;
}

// Never waits: an empty queue returns statusMessageEmpty at once, and the caller waits on the sync
// object instead.
TMStatus messageReceive(std::uint32_t handle, Client process, std::uint8_t* data) {
    HandleUse<MessageObject> o(handle, kMessageObjectTag, process);
    if (!o) return statusInvalidHandle;
    return queueRetrieve(o->queue, data) ? statusSuccess : statusMessageEmpty;
}

// Runs from chnlVIntrHandler without the manager lock held. The sync object is signaled only when
// the entry was stored, and a full queue loses the packet.
void messageChannelCallback(void* context, const std::uint8_t* data) {
    auto* o = static_cast<MessageObject*>(context);
    if (queueInsert(o->queue, data)) syncobjSignal(o->sync);
    else VARNHOLT_TRACE(kTraceFail, "tmman:messageChannelCallback:queueInsert:FAIL\n");
}

// The host's version is written out even on a mismatch, so the caller can report it. Major is
// checked before minor.
TMStatus tmmanKernelModeNegotiateVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t* hostMajor,
                                         std::uint32_t* hostMinor, std::uint32_t* hostBuild) {
    *hostMajor = kVersionMajor;
    *hostMinor = kVersionMinor;
    *hostBuild = kVersionBuild;
    if (major != kVersionMajor) {
        VARNHOLT_TRACE(kTraceFail, "tmman:tmmanKernelModeNegotiateVersion:MajorVersion:FAIL\n");
        return statusVersionMajorMismatch;
    }
    if (minor != kVersionMinor) {
        VARNHOLT_TRACE(kTraceFail, "tmman:tmmanKernelModeNegotiateVersion:MinorVersion:FAIL\n");
        return statusVersionMinorMismatch;
    }
    return statusSuccess;
}

}  // namespace varnholt
