/*
 * Wraps the manager and host calls in small heap records: a DSP with its hidden message channel,
 * events and message channels each paired with a host event, shared memory, and a CRT session that
 * loads and starts a DSP program. Each create allocates a zeroed record and, on failure, undoes
 * its earlier steps, so a null result leaves nothing behind. Waits go through HostWait, which also
 * watches the thread's stop event while a StopScope is alive, so a requested stop ends the wait as
 * a time-out. A StopScope must outlive every wait on its thread, since only its destructor clears
 * the thread-local pointer.
 */
#include "tmman_message.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "extlib/tmman.h"
#include "extlib/tmman_host.h"

namespace boardlink {

// `what` is pasted into the format string, so it must be a string literal; __LINE__ is the line
// where the macro is used, which names the failing call's site.
#define HOST_FAILED(what) std::printf("HOST: " what ":FAILED at Line %d in %s\n", __LINE__, __FILE__)

namespace {

struct ThreadStop {
    std::stop_token token;
    std::uint32_t event = 0;
};
// Null on threads without a StopScope; the helpers then fall back to plain sleeps and waits.
thread_local ThreadStop* threadStop = nullptr;

template <class T>
T* allocate() {
    // Records come zeroed from calloc and are freed with std::free, never delete.
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

}  // namespace

StopScope::StopScope(std::stop_token token) {
    auto* s = new ThreadStop{token, tmmanhost::createEvent(true, token.stop_requested())};
    // The scope owns this ThreadStop; the destructor closes its event and deletes it.
    threadStop = s;
}

StopScope::~StopScope() {
    tmmanhost::closeEvent(threadStop->event);
    delete threadStop;
    threadStop = nullptr;
}

// Always false on a thread without a scope.
bool StopRequested() { return threadStop && threadStop->token.stop_requested(); }

bool HostSleep(std::uint32_t ms) {
    return threadStop ? platform::clock::sleepFor(ms, threadStop->token) : platform::clock::sleepFor(ms);
}

std::uint32_t HostWait(std::uint32_t event, std::uint32_t ms) {
    // Without a scope, any non-zero waitEvent result becomes kWaitTimeout.
    if (!threadStop) return tmmanhost::waitEvent(event, ms) == 0 ? 0 : kWaitTimeout;
    // A stop that is already requested returns at once, before any callback is registered.
    if (threadStop->token.stop_requested()) return kWaitTimeout;
    // The stop event is set by a callback on the token; a stop therefore
    // ends the wait at once.
    std::stop_callback wake(threadStop->token, [e = threadStop->event] { tmmanhost::setEvent(e); });
    std::size_t which = 0;
    // `which` is the index of the event that ended the wait. Only index 0, the caller's event,
    // counts as success; the stop event, at index 1, gives kWaitTimeout.
    const std::uint32_t r = tmmanhost::waitAny({event, threadStop->event}, ms, &which);
    return r == 0 && which == 0 ? 0 : kWaitTimeout;
}

DspRecord* tmmanOpenDsp(std::uint32_t index) {
    auto* d = allocate<DspRecord>();
    if (!d) {
        HOST_FAILED("calloc");
        return nullptr;
    }
    if (::tmmanDSPOpen(index, &d->handle) != 0) {
        HOST_FAILED("tmmanDSPOpen");
        std::free(d);
        return nullptr;
    }
    // The hidden channel is made on the freshly opened record. tmmanCloseDsp destroys it before
    // the DSP handle is closed.
    d->hidden = tmmanCreateMsgChn("hidden123", d);
    if (!d->hidden) {
        HOST_FAILED("tmmanCreateMsgChn");
        ::tmmanDSPClose(d->handle);
        std::free(d);
        return nullptr;
    }
    return d;
}

int tmmanCloseDsp(DspRecord* d) {
    if (!d) return -1;
    // The reverse of the open order: the channel goes before the DSP it was made on.
    tmmanDestroyMsgChn(d->hidden);
    ::tmmanDSPClose(d->handle);
    std::free(d);
    return 0;
}

namespace {

// An event or message record: the record, its host event, then the driver's
// object made by `create` (false: refused); each failure undoes the steps
// before it. `what` names the driver call in the failure line.
template <class Record, class Create>
Record* createWithEvent(const char* what, Create create) {
    auto* r = allocate<Record>();
    if (!r) {
        HOST_FAILED("calloc");
        return nullptr;
    }
    r->event = tmmanhost::createEvent(false, false);
    if (!r->event) {
        HOST_FAILED("CreateEvent");
        std::free(r);
        return nullptr;
    }
    if (!create(r)) {
        // Uses %s because `what` is a runtime string here, unlike the macro's literal.
        std::printf("HOST: %s:FAILED at Line %d in %s\n", what, __LINE__, __FILE__);
        tmmanhost::closeEvent(r->event);
        std::free(r);
        return nullptr;
    }
    return r;
}

}  // namespace

EventRecord* tmmanCreateEvt(const char* name, DspRecord* dsp) {
    return createWithEvent<EventRecord>("tmmanEventCreate", [&](EventRecord* e) {
        // A null dsp makes create return false, so the record and its event are undone.
        return dsp && ::tmmanEventCreate(dsp->handle, name, e->event, kSyncKindEvent, &e->handle) == 0;
    });
}

int tmmanDestroyEvt(EventRecord* e) {
    if (!e) return -1;
    ::tmmanEventDestroy(e->handle);
    tmmanhost::closeEvent(e->event);
    std::free(e);
    return 0;
}

int tmmanSignalEvt(EventRecord* e) { return e && ::tmmanEventSignal(e->handle) == 0 ? 0 : -1; }

std::uint32_t tmmanWaitEvt(EventRecord* e) {
    if (!e) return kWaitTimeout;
    // Waits up to kWaitMs. A stop also ends here as a time-out and prints the TIMEOUT line.
    if (HostWait(e->event, kWaitMs) == 0) return 0;
    std::printf("HOST: WaitForSingleObject:TIMEOUT at Line %d in %s\n", __LINE__, __FILE__);
    return kWaitTimeout;
}

MsgChnRecord* tmmanCreateMsgChn(const char* name, DspRecord* dsp) {
    return createWithEvent<MsgChnRecord>("tmmanMessageCreate", [&](MsgChnRecord* c) {
        return dsp && ::tmmanMessageCreate(dsp->handle, name, c->event, kSyncKindEvent, &c->handle) == 0;
    });
}

int tmmanDestroyMsgChn(MsgChnRecord* c) {
    if (!c) return -1;
    ::tmmanMessageDestroy(c->handle);
    tmmanhost::closeEvent(c->event);
    std::free(c);
    return 0;
}

int tmmanWakeMsgChn(MsgChnRecord* c) {
    if (!c) return -1;
    // Sets the host event directly, so a waiting tmmanReceiveReply wakes even when no message has
    // come.
    tmmanhost::setEvent(c->event);
    return 0;
}

int tmmanSendCommand(MsgChnRecord* c, std::uint32_t command, std::uint32_t sub, const std::uint32_t* payload,
                     int count) {
    // A negative count is refused, and so is a non-zero count with a null payload; count 0 with a
    // null payload is accepted.
    if (!c || count < 0 || (count && !payload)) return -1;
    std::vector<std::uint32_t> words;
    // The sub-channel goes into the top byte: command 51 with sub 1 gives 0x01000033.
    words.push_back(command + (sub << 24));
    words.insert(words.end(), payload, payload + count);
    // Each message holds five words and a zero sixth. With count 6 there are 7 words, so two
    // sends: five words, then two words and three zeros. A failed send returns -1, but the packets
    // before it are already sent.
    for (std::size_t at = 0; at < words.size(); at += 5) {
        std::uint32_t message[6] = {};
        for (std::size_t i = 0; i < 5 && at + i < words.size(); ++i) message[i] = words[at + i];
        if (::tmmanMessageSend(c->handle, message) != 0) {
            HOST_FAILED("tmmanMessageSend");
            return -1;
        }
    }
    return 0;
}

int tmmanReceiveReply(MsgChnRecord* c, std::uint32_t out[5]) {
    if (!c) return -1;
    // Waits up to 20 ms. Receive is tried whether or not the wait succeeded, so a missing message
    // shows up as a receive failure.
    HostWait(c->event, kReplyWaitMs);  // its result is not used
    std::uint32_t message[6];
    if (::tmmanMessageReceive(c->handle, message) != 0) {
        HOST_FAILED("tmmanMessageReceive");
        return -1;
    }
    // 20 bytes are the first five words; the sixth is dropped.
    std::memcpy(out, message, 20);
    return 0;
}

ShmRecord* tmmanCreateShm(const char* name, std::uint32_t length, DspRecord* dsp) {
    auto* s = allocate<ShmRecord>();
    if (!s) {
        HOST_FAILED("calloc");
        return nullptr;
    }
    s->length = length;
    if (!dsp || ::tmmanSharedMemoryCreate(dsp->handle, name, length, &s->mapped, &s->handle) != 0) {
        HOST_FAILED("tmmanSharedMemoryCreate");
        std::free(s);
        return nullptr;
    }
    return s;
}

// Returns 0 for a null record.
std::uint32_t tmmanShmAddress(const ShmRecord* s) { return s ? s->mapped : 0; }

int tmmanDestroyShm(ShmRecord* s) {
    if (!s) return -1;
    ::tmmanSharedMemoryDestroy(s->handle);
    std::free(s);
    return 0;
}

int tmmanResetDsp(DspRecord* d) { return d && ::tmmanDSPReset(d->handle) == 0 ? 0 : -1; }

std::uint32_t tmmanMapMmio(DspRecord* d) {
    if (!d) return 0;
    ::tmmanDSPGetNum();  // its result is not used
    tmmanDSPInfo info;
    if (::tmmanDSPGetInfo(d->handle, &info) != 0) {
        HOST_FAILED("tmmanDSPGetInfo");
        return 0;
    }
    // Built from info words 3 and 4, the way tmmanMapSdram uses words 0 and 1. Returns 0 on any
    // failure.
    return ::tmmanPhysicalToMapped(info.words + 3, info.words[4]);
}

std::uint32_t tmmanMapSdram(DspRecord* d, std::uint32_t* size) {
    // Cleared first, so every failure path reports a size of 0.
    if (size) *size = 0;
    if (!d) return 0;
    ::tmmanDSPGetNum();
    tmmanDSPInfo info;
    if (::tmmanDSPGetInfo(d->handle, &info) != 0) {
        HOST_FAILED("tmmanDSPGetInfo");
        return 0;
    }
    if (size) *size = info.words[2];
    return ::tmmanPhysicalToMapped(info.words, info.words[1]);
}

int tmmanLoadAndStartDsp(std::uint32_t dspHandle, std::uint32_t index, const std::uint8_t* image,
                         std::uint32_t length, CrtSession* s) {
    static const char* const argv[] = {"aa.out"};
    // Every later failure closes this event and zeroes s->event.
    s->event = tmmanhost::createEvent(false, false);
    if (!s->event) {
        HOST_FAILED("CreateEvent");
        return -1;
    }
    CrtServerParams params{};
    params.words[0] = 0x12;
    params.words[1] = 0;  // the process's standard input, output and error
    params.words[2] = 1;
    params.words[3] = 2;
    params.words[5] = 1;
    params.words[6] = s->event;
    params.words[7] = index;
    // A failed load has made no session yet, so only the event is undone.
    if (::tmmanDSPLoadM(dspHandle, 0xFFFFFFFFu, image, length) != 0) {
        tmmanhost::closeEvent(s->event);
        s->event = 0;
        return -1;
    }
    std::uint32_t endianness = 0;
    bool ok = ::tmmanDSPGetEndianess(dspHandle, &endianness) == 0 &&
              ::cruntimeCreate(index, 1, argv, params.words, &s->session) == 1;
    if (ok && ::tmmanDSPStart(dspHandle) != 0) ok = false;
    if (!ok) {
        // Only this DSP's server ends: others may be starting meanwhile.
        if (s->session) {
            // Receives a value that is not used.
            std::uint32_t scratch = 0;
            ::cruntimeDestroy(s->session, &scratch);
            s->session = 0;
        }
        tmmanhost::closeEvent(s->event);
        s->event = 0;
        return -1;
    }
    // Set only on success; tmmanStopCrtServer stops this handle.
    s->dspHandle = dspHandle;
    return 0;
}

int tmmanStopCrtServer(CrtSession* s) {
    if (!s) return -1;
    // A stopped thread still stops the DSP: only the wait is cut short.
    HostWait(s->event, kCrtStopWaitMs);
    ::tmmanDSPStop(s->dspHandle);
    std::uint32_t scratch = 0;
    ::cruntimeDestroy(s->session, &scratch);
    tmmanhost::closeEvent(s->event);
    // The session record must have come from malloc or calloc, since it is freed with std::free.
    std::free(s);
    return 0;
}

}  // namespace boardlink
