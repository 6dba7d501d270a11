// TmmanMessage: thin wrappers, one per manager or CRT server operation, with
// the records they fill. Each returns 0 or a record on success; on failure
// it prints a "HOST: ..." line with the source line and file of the failed
// call and returns -1 or no record.
//
// Waits and sleeps run on the platform clock. A thread that runs under a
// StopScope has them end early when its stop is requested: a start thread's
// waits then end as time-outs.
#pragma once

#include <cstdint>
#include <stop_token>

namespace boardlink {

inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kWaitMs = 1000;
inline constexpr std::uint32_t kReplyWaitMs = 20;
inline constexpr std::uint32_t kCrtStopWaitMs = 100;
inline constexpr std::uint32_t kSyncKindEvent = 2;

struct MsgChnRecord {
    std::uint32_t event;    // user-mode auto-reset event
    std::uint32_t handle;   // manager message handle
};

struct DspRecord {
    std::uint32_t handle;
    MsgChnRecord* hidden;   // "hidden123"
};

struct EventRecord {
    std::uint32_t event;
    std::uint32_t handle;
};

struct ShmRecord {
    std::uint32_t mapped;
    std::uint32_t length;
    std::uint32_t handle;
};

struct CrtSession {
    std::uint32_t session;
    std::uint32_t event;
    std::uint32_t dspHandle;
};

// Handed to cruntimeCreate: 0 flags 0x12, 4..12 the standard handles, 16 not
// set, 20 the value 1, 24 the session's event, 28 the DSP index.
struct CrtServerParams {
    std::uint32_t words[8];
};
static_assert(sizeof(CrtServerParams) == 32);

// Five words: command + (sub-channel << 24), then four payload words.
struct CommandPacket {
    std::uint32_t words[5];
};

// The first five words of the DSP program's reply to the first CMD_INIT.
struct BoardReply {
    std::uint32_t words[5];
};

inline constexpr std::uint32_t CMD_INIT = 1;
inline constexpr std::uint32_t CMD_STOP = 43;
inline constexpr std::uint32_t CMD_OPEN_CHANNEL = 51;
inline constexpr std::uint32_t CMD_CLOSE_CHANNEL = 52;
inline constexpr std::uint32_t CMD_VIDEO_STANDARD = 53;
inline constexpr std::uint32_t CMD_DEINTERLACE = 54;

// Makes the calling thread's waits and sleeps end when `token` is stopped.
class StopScope {
public:
    explicit StopScope(std::stop_token token);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;
};
bool StopRequested();
// Sleeps on the platform clock; false when a stop ended it.
bool HostSleep(std::uint32_t ms);
// Waits for a user-mode event (or the thread's stop); 0 or kWaitTimeout.
std::uint32_t HostWait(std::uint32_t event, std::uint32_t ms);

DspRecord* tmmanOpenDsp(std::uint32_t index);
int tmmanCloseDsp(DspRecord* dsp);
EventRecord* tmmanCreateEvt(const char* name, DspRecord* dsp);
int tmmanDestroyEvt(EventRecord* event);
int tmmanSignalEvt(EventRecord* event);
std::uint32_t tmmanWaitEvt(EventRecord* event);
MsgChnRecord* tmmanCreateMsgChn(const char* name, DspRecord* dsp);
int tmmanDestroyMsgChn(MsgChnRecord* channel);
int tmmanWakeMsgChn(MsgChnRecord* channel);
// The command word sequence {command + (sub << 24), payload...} cut into
// five-word packets, each sent as its own message.
int tmmanSendCommand(MsgChnRecord* channel, std::uint32_t command, std::uint32_t sub, const std::uint32_t* payload,
                     int count);
int tmmanReceiveReply(MsgChnRecord* channel, std::uint32_t out[5]);
ShmRecord* tmmanCreateShm(const char* name, std::uint32_t length, DspRecord* dsp);
std::uint32_t tmmanShmAddress(const ShmRecord* shm);
int tmmanDestroyShm(ShmRecord* shm);
int tmmanResetDsp(DspRecord* dsp);
std::uint32_t tmmanMapMmio(DspRecord* dsp);
std::uint32_t tmmanMapSdram(DspRecord* dsp, std::uint32_t* size);
// Loads the image, starts its CRT server and the DSP; fills the session.
int tmmanLoadAndStartDsp(std::uint32_t dspHandle, std::uint32_t index, const std::uint8_t* image,
                         std::uint32_t length, CrtSession* session);
// Waits up to 100 ms for the server's end, stops the DSP, ends the server,
// closes the event and frees the record.
int tmmanStopCrtServer(CrtSession* session);
inline int tmmanStopDsp(CrtSession* session) { return tmmanStopCrtServer(session); }

}  // namespace boardlink
