#include "tcp_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>

#include "arithmetic.h"
#include "debug_log.h"
#include "library_hold.h"
#include "platform/clock.h"

namespace control {
namespace {

int threadId() { return static_cast<int>(::gettid()); }

// An address text that passes the address check is read part by part as
// decimal numbers, as the check reads it (so "010" is ten, never octal);
// any other text as the system reads dotted addresses.
platform::net::Ipv4 dottedAddress(const std::string& text) {
    if (!TArithmetic::IsValidIPv4(text)) return platform::net::parseDotted(text).value_or(0);
    platform::net::Ipv4 address = 0;
    std::uint32_t part = 0;
    for (char c : text) {
        if (c == '.') {
            address = (address << 8) | part;
            part = 0;
        } else {
            part = part * 10 + static_cast<std::uint32_t>(c - '0');
        }
    }
    return (address << 8) | part;
}

}  // namespace

// --- TTCPClient ---------------------------------------------------------------

TTCPClient::TTCPClient() = default;

TTCPClient::~TTCPClient() { TTCPClient::Close(); }

bool TTCPClient::Open(platform::net::Ipv4 address, std::uint16_t port) {
    if (fOpened.load()) return true;
    if (!cancel_.valid()) return false;  // without its event the object never opens
    const auto result = socket_.connect(address, port, kConnectTimeoutMs, &cancel_);
    if (result != platform::net::Wait::Ready) {
        socket_.close();
        WriteDebugLog("TCPClient.Open Failed.-->HSocket = INVALID_SOCKET--->fOpened =False");
        // The reason on a line of its own: the line above stays as it is.
        WriteDebugLogF("TCPClient.Open reason: %s", result == platform::net::Wait::TimedOut    ? "timed out"
                                                    : result == platform::net::Wait::Cancelled ? "cancelled"
                                                                                               : "refused");
        return false;
    }
    fOpened = true;
    WriteDebugLog("TCPClient Opened.fOpened =True");
    return true;
}

void TTCPClient::Close() {
    if (!fOpened.load() && !socket_.isOpen()) return;
    cancel_.set();
    socket_.close();
    if (fOpened.exchange(false)) WriteDebugLog("TCPClient Closed--->fOpened = False");
}

long TTCPClient::SendBuffer(const void* data, std::size_t length) {
    return socket_.sendAll(data, length, kConnectTimeoutMs, &cancel_);
}

long TTCPClient::SendText(const std::string& text) {
    const int fd = socket_.fd();
    if (fd < 0) return -1;
    for (;;) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        // A full send buffer is a wait, not an error; a reset peer is one.
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

long TTCPClient::ReceiveBuffer(void* buffer, std::size_t length, bool* wouldBlock) {
    const long n = socket_.receiveNow(buffer, length);
    if (wouldBlock) *wouldBlock = n == -2;
    return n == -2 ? 0 : n;
}

platform::net::Ipv4 TTCPClient::ResolveHost(const std::string& name) { return platform::net::resolve(name).value_or(0); }

// --- TTCPDataClient -------------------------------------------------------------

TTCPDataClient::TTCPDataClient(int port, std::shared_ptr<TVideoClient> video)
    : Port(port), video_(std::move(video)), recvBuffer_(kRecvBufferSize) {}

TTCPDataClient::~TTCPDataClient() { Close(); }

bool TTCPDataClient::StartOpen(const TConnectQuery& query) {
    std::lock_guard entry(entryMutex_);
    TPreviewChannel* channel = Channel.load();
    if (!channel || !openDone_.load()) return false;
    if (openThread_.joinable()) openThread_.join();
    {
        std::lock_guard lock(lock_);
        reapLocked();
    }
    channel->Opened = true;
    used_ = true;
    cancel_.reset();
    openGeneration_ = generation_.load();
    openDone_ = false;
    openThread_ = std::thread(&TTCPDataClient::openThread, this, query, openGeneration_);
    return true;
}

void TTCPDataClient::openThread(TConnectQuery query, std::uint64_t generation) {
    LibraryHold hold;
    const int tid = threadId();
    WriteDebugLogF("TThreadOpenTCPDataClient.Create.Thread Id=%d,Port=%u", tid, query.ServerChannel);
    const std::string address = query.ServerAddress.bytes();
    const bool dotted = TArithmetic::IsValidIPv4(address);
    bool ok = openFor(generation, dotted ? std::string() : address, dotted ? address : std::string(),
                      static_cast<int>(query.ServerPort), kSocketBufferSize);
    // The query goes out whole or not at all (within the connect limit).
    ok = ok && !cancelled(generation) && SendBuffer(&query, sizeof query) == static_cast<long>(sizeof query);
    query.wipeCredentials();
    if (ok) {
        WriteDebugLog("Connect OK");
    } else {
        WriteDebugLog("Send Connect Query Failed");
        if (!cancelled(generation)) {
            if (auto* channel = Channel.load()) channel->Opened = false;
            std::lock_guard lock(lock_);
            closeLocked(false);
        }
    }
    WriteDebugLogF("TThreadOpenTCPDataClient.Destroy.Thread Id=%d", tid);
    openDone_ = true;
}

bool TTCPDataClient::Open(const std::string& hostName, const std::string& addressText, int port, int recvBufferSize) {
    if (fOpened.load()) return true;
    {
        // What a reader that ended on its own left behind.
        std::lock_guard lock(lock_);
        reapLocked();
    }
    // A caller of its own is cancelled only by a close that follows: the
    // wake-up of an earlier close is spent.
    const auto generation = generation_.load();
    cancel_.reset();
    return openFor(generation, hostName, addressText, port, recvBufferSize);
}

bool TTCPDataClient::openFor(std::uint64_t generation, const std::string& hostName, const std::string& addressText,
                             int port, int recvBufferSize) {
    if (fOpened.load()) return true;
    used_ = true;
    WriteDebugLog("Enter TCPDataClient.Open");
    Opening = true;
    HostName = hostName;
    IPAddress = addressText;
    PortNum = port;
    WriteDebugLogF("Port=%d  -->TCPDataClient.Open", port);
    // A stored port outside 1..65535 is refused here: cut to its low 16
    // bits it would reach another service of the server.
    const bool portOk = port >= 1 && port <= 65535;
    if (!portOk) WriteDebugLogF("Port out of range: %d", port);
    const platform::net::Ipv4 address =
        !portOk ? 0 : !hostName.empty() ? ResolveHost(hostName) : dottedAddress(addressText);
    bool ok = address != 0 && TTCPClient::Open(address, static_cast<std::uint16_t>(port));
    if (ok) {
        std::lock_guard lock(lock_);
        if (cancelled(generation)) {
            // A close came first: it finds nothing more to end.
            TTCPClient::Close();
            ok = false;
        } else {
            SetRecvBufSize(recvBufferSize);
            if (reader_.joinable()) reader_.join();  // a reader that ended on its own
            readerEnded_ = false;
            stopSent_ = false;
            StreamOpen = false;
            HeadSaved = false;
            reader_ = std::jthread([this](std::stop_token stop) { readLoop(stop); });
            Closed = false;
            WriteDebugLog("TCPDataClient.Open OK");
        }
    }
    Opening = false;
    WriteDebugLog("Leave TCPDataClient.Open");
    return ok;
}

void TTCPDataClient::Close(bool resetSource) {
    std::lock_guard entry(entryMutex_);
    // Wake everything that waits on this connection first: a connect, the
    // query's send, the reader's wait and its retries.
    ++generation_;
    cancel_.set();
    if (openThread_.joinable()) openThread_.join();
    std::lock_guard lock(lock_);
    closeLocked(resetSource);
}

void TTCPDataClient::reapLocked() {
    if (readerEnded_.load() || fOpened.load() || socket_.isOpen()) closeLocked(false);
}

void TTCPDataClient::closeLocked(bool resetSource) {
    // A slot that never opened since its last close has nothing to end:
    // no log, no playback call on a port that held no stream.
    const bool connected = fOpened.load() || socket_.isOpen() || reader_.joinable();
    if (!connected && !(resetSource && used_.load())) return;
    used_ = false;
    WriteDebugLogF("Enter TCPDataClient.Close()  Port=%d", Port);
    Closed = true;
    if (auto* channel = Channel.load()) {
        channel->Opened = false;
        channel->Playing = false;
    }
    // The reader ends before the port is touched: no playback call of it
    // can follow the close's own.
    if (reader_.joinable()) {
        reader_.request_stop();
        cancel_.set();
        reader_.join();
        WriteDebugLogF("ReadThread.Close.Port=%d", Port);
    }
    const bool socketOpen = socket_.isOpen();
    if (!socketOpen) {
        WriteDebugLogF("Opened =False!!!!Port=%d", Port);
    } else {
        WriteDebugLogF("Before Send Cancel Command.Port=%d", Port);
        sendStopOnce();
    }
    const bool streamOpen = StreamOpen.exchange(false);
    if (streamOpen && socketOpen) WriteDebugLogF("Stop and CloseStream.Port=%d", Port);
    if (resetSource) {
        // Stopped first: emptying the source buffer of a port that still
        // plays would race the port's play thread.
        video_->Stop(Port);
        video_->ResetSourceBuffer(Port);
        video_->CloseStream(Port);
    } else if (streamOpen) {
        video_->Stop(Port);
        video_->CloseStream(Port);
    }
    // No connection to end: the close ends here, with the port's stream
    // ended all the same.
    if (!socketOpen) return;
    WriteDebugLogF("After Send Cancel Command.Port=%d", Port);
    TTCPClient::Close();
    WriteDebugLogF("TCPDataClient.Close OK Port=%d", Port);
    WriteDebugLogF("Leave TCPDataClient.Close Port=%d", Port);
}

void TTCPDataClient::sendStopOnce() {
    if (!socket_.isOpen() || stopSent_.exchange(true)) return;
    socket_.sendAll("C", 1, 1000, nullptr);
}

void TTCPDataClient::readLoop(std::stop_token stop) {
    LibraryHold hold;
    const int tid = threadId();
    WriteDebugLogF("TThreadTCPDataClient.Created. ThreadId=%d Port=%d", tid, Port);
    std::vector<std::uint8_t> pending;  // bytes before the stream opened
    bool announced = false;
    bool endsItself = false;
    while (!stop.stop_requested()) {
        try {
            const auto w = platform::net::waitFor(socket_.fd(), &cancel_, -1);
            if (w == platform::net::Wait::Cancelled || stop.stop_requested()) break;
            // One read takes what is there, up to the buffer: asking first
            // how much is there cost a system call for every read.
            bool wouldBlock = false;
            const long got =
                w == platform::net::Wait::Error ? -1 : ReceiveBuffer(recvBuffer_.data(), kRecvBufferSize, &wouldBlock);
            if (got < 0) {
                WriteDebugLog("Read data error");
                endsItself = true;
                break;
            }
            if (got == 0) {
                if (wouldBlock) continue;
                // The server ended the stream: the window closes, as after a
                // read error, so that it looks closed and opens again.
                WriteDebugLogF("Server closed the connection.Port=%d", Port);
                endsItself = true;
                break;
            }
            TPreviewChannel* channel = Channel.load();
            if (!channel || !channel->Opened) continue;
            if (!StreamOpen.load()) {
                if (!announced) {
                    WriteDebugLogF("Port:%d Prepare to previewing ", Port);
                    announced = true;
                }
                pending.insert(pending.end(), recvBuffer_.begin(), recvBuffer_.begin() + got);
                if (pending.size() < 10) continue;
                if (std::all_of(pending.begin(), pending.begin() + 10, [](std::uint8_t b) { return b == 0xFF; })) {
                    WriteDebugLog("Error Data ");
                    endsItself = true;
                    break;
                }
                if (pending.size() < StreamHead.size()) continue;
                if (!startStream(pending, stop)) {
                    endsItself = true;
                    break;
                }
                continue;
            }
            feed(recvBuffer_.data(), static_cast<std::size_t>(got), stop);
        } catch (const std::exception& e) {
            WriteDebugLogF("Reader error: %s", e.what());
        }
    }
    if (endsItself) endFromReader();
    WriteDebugLogF("On TThreadTCPDataClient.Destroy ThreadId=%d Port=%d", tid, Port);
    readerEnded_ = true;
}

bool TTCPDataClient::startStream(std::vector<std::uint8_t>& pending, std::stop_token& stop) {
    // Each connection opens its stream with its own head.
    std::memcpy(StreamHead.data(), pending.data(), StreamHead.size());
    HeadSaved = true;
    if (!video_->OpenStream(Port, StreamHead.data(), static_cast<std::uint32_t>(StreamHead.size()), kStreamBufferSize)) {
        WriteDebugLog("Open Stream Failed");
        return false;
    }
    StreamOpen = true;
    WriteDebugLogF("Open Stream OK.Port:%d", Port);
    TPreviewChannel* channel = Channel.load();
    if (channel && !channel->Playing) {
        video_->SetPicQuality(Port, 1);
        const auto handle = channel->PanelHandle();
        if (!video_->Play(Port, handle)) {
            WriteDebugLog("Port Play Failed");
            return false;
        }
        WriteDebugLogF("Port Play OK,Handle=%u", handle);
        channel->ShowWorkPicture();
        channel->Playing = true;
    }
    // The read that completed the head is not given to the decoder, also
    // what came with the head in it: the stream goes in from the next read
    // on, so the decoder starts on a pack boundary the server chose.
    pending.clear();
    return true;
}

void TTCPDataClient::feed(const std::uint8_t* data, std::size_t length, std::stop_token& stop) {
    const auto n = static_cast<std::uint32_t>(length);
    while (!video_->InputData(Port, data, n)) {
        WriteDebugLogF("Port:%d Input data Failed", Port);
        TPreviewChannel* channel = Channel.load();
        if (stop.stop_requested() || !channel || !channel->Opened) return;
        platform::clock::sleepFor(5, stop);
    }
    WriteDebugLogF("Port:%d Input data %u bytes", Port, n);
}

void TTCPDataClient::endFromReader() {
    TPreviewChannel* channel = Channel.load();
    if (channel) {
        channel->Opened = false;
        channel->Playing = false;
    }
    if (StreamOpen.exchange(false)) {
        WriteDebugLogF("Stop and CloseStream.Port=%d", Port);
        video_->Stop(Port);
        video_->CloseStream(Port);
    }
    // The window shows it: idle picture, idle icon, no frozen picture.
    if (channel) channel->ShowIdlePicture();
    sendStopOnce();
    // The slot reads as closed, so its next Open connects anew. The socket
    // is only shut down: another thread may still send on it, and it is
    // closed with the thread's reaping by the next open or close.
    socket_.shutdown();
    if (fOpened.exchange(false)) WriteDebugLog("TCPClient Closed--->fOpened = False");
    Closed = true;
    WriteDebugLog("On Terminate procedure");
}

}  // namespace control
