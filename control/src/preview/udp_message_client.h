// TUDPMessageClient: the one UDP socket all of the control's datagrams
// leave through (picture settings, pan/tilt/zoom, management requests) and
// their answers come back on; TThreadUDPClientRead, the thread that reads
// the answers and hands each to the window that waits for it.
//
// Answers are told apart by their length alone:
//   1030 TRemoteCtrlAnswer    remote-control window  WM_REMOTECTRLANSWER 1047
//   47504 TWorkLogPage        work-log window        WM_WORKLOGPAGE 1048
//   52 TWorkLogCountAnswer    work-log window        WM_WORKLOGCOUNT 1049, wParam RecordCount
//   72 TWorkLogLiveRecord     work-log window        WM_WORKLOGRECORD 1052, or
//                                                    WM_WORKLOGDONE 1050 for kind 156
//   208 TDiskInfoAnswer       disk window            WM_DISKINFOANSWER 1051
// Any other length is ignored.
//
// A waiting window registers with a TUDPReceiver while it is open and
// shown, and sends its requests through it: an answer is handed over only
// when its window is registered and still a window, and only when it comes
// from the address that window's last request went to. A window message
// carries only 32-bit words, so the answer's bytes wait in the receiver's
// queue; the window's handler of the message takes them with Take on the
// user-interface thread. The reader never touches a window's state.
//
// A window takes only the answers its last request asked for (one log-in
// answer, one disk answer, one record count or page and at most a page's
// worth of one-event records, one end): the rest is dropped, with one line
// in the debug log per request, before it is copied or posted. A peer that
// keeps sending (a sender address is easy to forge on a LAN) thus fills
// neither the queue, nor the window's message queue, nor its list.
//
// The client's destructor closes the reader (log "TThreadUDPClientRead.Close"),
// closes the socket, which ends the waiting receive, waits for the reader
// ("TThreadUDPClientRead.Destroy") and logs "TUDPMessageClient.Destroy()".
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/window.h"

namespace control {

inline constexpr std::uint32_t WM_REMOTECTRLANSWER = 1047;
inline constexpr std::uint32_t WM_WORKLOGPAGE = 1048;
inline constexpr std::uint32_t WM_WORKLOGCOUNT = 1049;
inline constexpr std::uint32_t WM_WORKLOGDONE = 1050;
inline constexpr std::uint32_t WM_DISKINFOANSWER = 1051;
// A one-event TWorkLogLiveRecord for the work-log window to list.
inline constexpr std::uint32_t WM_WORKLOGRECORD = 1052;

class TUDPSendError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The windows that wait for answers (one of each at a time).
enum class TAnswerWindow : int { RemoteCtrl = 0, WorkLog = 1, DiskView = 2 };
inline constexpr int kAnswerWindows = 3;

// The answer messages, WM_REMOTECTRLANSWER to WM_WORKLOGRECORD.
inline constexpr int kAnswerMessages = 6;

// What one request asks its window to take: how many answers of each
// message, until the window's next request.
struct TAnswersAsked {
    std::array<std::uint32_t, kAnswerMessages> Count{};
    // n more of message (one of the answer messages).
    TAnswersAsked& Allow(std::uint32_t message, std::uint32_t n);
    std::uint32_t Total() const;
};

struct TRemoteCtrlLogin;
struct TWorkLogQuery;
struct TDiskInfoQuery;
struct TRemoteSystemCommand;
struct TRemoteChannelCommand;
// The log-in: one TRemoteCtrlAnswer. A work-log query: its record count
// (page -1) or its page, at most one page's worth of one-event records and
// their end. The disk query: one TDiskInfoAnswer. The commands: nothing.
TAnswersAsked AnswersAskedBy(const TRemoteCtrlLogin&);
TAnswersAsked AnswersAskedBy(const TWorkLogQuery& query);
TAnswersAsked AnswersAskedBy(const TDiskInfoQuery&);
TAnswersAsked AnswersAskedBy(const TRemoteSystemCommand&);
TAnswersAsked AnswersAskedBy(const TRemoteChannelCommand&);

// One answer on its way to its window: the message it was posted with, the
// message's wParam and the datagram's bytes.
struct TUDPAnswer {
    std::uint32_t Message = 0;
    std::uint32_t WParam = 0;
    std::vector<std::uint8_t> Bytes;
};

// The answer's window and message for a datagram: nothing for a length the
// protocol does not have.
struct TAnswerRoute {
    TAnswerWindow Window;
    std::uint32_t Message;
    std::uint32_t WParam;
};
std::optional<TAnswerRoute> RouteAnswer(const std::uint8_t* data, std::size_t length);

class TUDPMessageClient;

// The receive thread. It runs from its creation until the client's
// destructor closes it and then the socket.
class TThreadUDPClientRead {
public:
    static constexpr std::size_t kBufferSize = 512000;

    explicit TThreadUDPClientRead(TUDPMessageClient* client);
    // Waits for the thread; writes "TThreadUDPClientRead.Destroy".
    ~TThreadUDPClientRead();
    TThreadUDPClientRead(const TThreadUDPClientRead&) = delete;
    TThreadUDPClientRead& operator=(const TThreadUDPClientRead&) = delete;

    // Marks the thread terminated and clears its owner (a receive under way
    // ends when the socket closes).
    void Close();

private:
    void Execute(std::stop_token stop);

    std::vector<std::uint8_t> buffer_;
    std::atomic<TUDPMessageClient*> owner_;
    std::stop_source stop_;
    std::thread thread_;
};

class TUDPMessageClient {
public:
    static constexpr int kBufferSize = 512000;

    // Opens the socket on a free local port, which it keeps for its life
    // (the server answers to the port the requests came from), and starts
    // the reader.
    TUDPMessageClient();
    // Closes the reader, closes the socket (which ends a receive under way),
    // waits for the reader and frees it, and logs each step.
    ~TUDPMessageClient();
    TUDPMessageClient(const TUDPMessageClient&) = delete;
    TUDPMessageClient& operator=(const TUDPMessageClient&) = delete;

    // Sends length bytes of buffer as one datagram to host (dotted address
    // or name) at port; awaits nothing. Throws TUDPSendError when the host
    // cannot be resolved, the port is outside 1..65535 or the send fails.
    void Send(const void* buffer, std::size_t length, int port, const std::string& host);
    // The same to an address already resolved.
    void SendTo(const void* buffer, std::size_t length, int port, platform::net::Ipv4 address);

    std::uint16_t LocalPort() const { return socket_.localPort(); }
    platform::net::UdpSocket& Socket() { return socket_; }

    // The reader's handling of one received datagram (public for the tests
    // of the dispatch rule).
    void HandleDatagram(const std::uint8_t* data, std::size_t length, platform::net::Ipv4 from);

    // What the reader did with the datagrams so far.
    struct Counts {
        std::uint64_t Handled = 0;    // every datagram received
        std::uint64_t Delivered = 0;  // posted to its window
        std::uint64_t Dropped = 0;    // no window, another sender, or the post failed
        std::uint64_t Surplus = 0;    // more than the window's last request asked for
        std::uint64_t Ignored = 0;    // a length of no answer
    };
    Counts Received() const;
    // Waits until at least n datagrams were handled (tests); false after
    // timeoutMs of real time.
    bool WaitHandled(std::uint64_t n, int timeoutMs = 10000) const;

private:
    friend class TUDPReceiver;
    struct Receiver;
    void attach(TAnswerWindow window, const std::shared_ptr<Receiver>& receiver);
    void detach(TAnswerWindow window, const Receiver* receiver);
    void count(std::uint64_t Counts::*what);

    std::mutex sendMutex_;
    platform::net::UdpSocket socket_;
    mutable std::mutex receiversMutex_;
    std::array<std::shared_ptr<Receiver>, kAnswerWindows> receivers_;
    mutable std::mutex countsMutex_;
    mutable std::condition_variable countsChanged_;
    Counts counts_;
    std::unique_ptr<TThreadUDPClientRead> reader_;
};

// A waiting window's registration. The window makes it when it opens and
// destroys it when it closes; meanwhile the client hands it the answers of
// its kind that come from the address of its last Send.
class TUDPReceiver {
public:
    // Registers window (a handle of platform::window) as the receiving
    // window of its kind, in place of any other.
    TUDPReceiver(TUDPMessageClient& client, TAnswerWindow kind, platform::window::Handle window);
    // Unregisters; answers not taken yet are dropped.
    ~TUDPReceiver();
    TUDPReceiver(const TUDPReceiver&) = delete;
    TUDPReceiver& operator=(const TUDPReceiver&) = delete;

    // Resolves host, sends the request to it and from now on takes from
    // that address only the answers `asked`; answers of earlier requests not
    // taken yet are dropped. Throws TUDPSendError as TUDPMessageClient::Send.
    void Send(const void* buffer, std::size_t length, int port, const std::string& host,
              const TAnswersAsked& asked);
    template <class Request>
    void Send(const Request& request, int port, const std::string& host) {
        Send(&request, sizeof request, port, host, AnswersAskedBy(request));
    }
    // The first queued answer posted with message (user-interface thread,
    // in the message's handler); nothing when none is queued.
    std::optional<TUDPAnswer> Take(std::uint32_t message);
    // Answers queued and their bytes.
    std::size_t Pending() const;
    std::size_t PendingBytes() const;

private:
    TUDPMessageClient& client_;
    TAnswerWindow kind_;
    std::shared_ptr<TUDPMessageClient::Receiver> state_;
};

}  // namespace control
