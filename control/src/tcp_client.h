// The live-video connections: TTCPClient (one TCP socket to the server),
// TTCPDataClient (a preview slot's connection, with its open thread and its
// reader), and the channel record a preview window offers them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/window.h"
#include "records.h"
#include "video_client.h"

namespace control {

// What a live preview window offers its connection. The flags are read and
// written by the connection's threads; the picture calls come from them too,
// so a window implements them by posting the change to its own thread.
class TPreviewChannel {
public:
    virtual ~TPreviewChannel() = default;
    std::atomic<bool> Opened{false};
    std::atomic<bool> Playing{false};
    // The panel the video is shown in.
    virtual platform::window::Handle PanelHandle() const = 0;
    // Hides the idle picture and shows the work picture as the status icon.
    virtual void ShowWorkPicture() = 0;
    // The status icon shows the idle picture again.
    virtual void ShowIdlePicture() = 0;
};

// The longest a connect (and the sending of a query) may take.
inline constexpr int kConnectTimeoutMs = 5000;

class TTCPClient {
public:
    TTCPClient();
    virtual ~TTCPClient();
    TTCPClient(const TTCPClient&) = delete;
    TTCPClient& operator=(const TTCPClient&) = delete;

    // Connects to address:port within kConnectTimeoutMs; a Close from
    // another thread ends the wait. True at once when already open.
    bool Open(platform::net::Ipv4 address, std::uint16_t port);
    void Close();
    bool IsOpen() const { return fOpened.load(); }

    // The whole buffer within kConnectTimeoutMs: bytes sent, or -1.
    long SendBuffer(const void* data, std::size_t length);
    // Bytes sent; 0 when the socket would block; -1 on another error.
    long SendText(const std::string& text);
    std::size_t BytesAvailable() const { return socket_.available(); }
    // Bytes read, 0 at the peer's orderly close or when it would block
    // (wouldBlock then tells which), -1 on another error.
    long ReceiveBuffer(void* buffer, std::size_t length, bool* wouldBlock = nullptr);
    bool SetRecvBufSize(int size) { return socket_.setReceiveBuffer(size); }
    // The first IPv4 address of a name, 0 when it cannot be resolved.
    static platform::net::Ipv4 ResolveHost(const std::string& name);

    std::string HostName;
    std::string IPAddress;
    int PortNum = 0;

protected:
    std::atomic<bool> fOpened{false};
    platform::net::TcpSocket socket_;
    // Wakes a connect, a send or the reader's wait; set by a close.
    platform::net::Event cancel_;
};

class TTCPDataClient : public TTCPClient {
public:
    static constexpr std::size_t kRecvBufferSize = 102401;
    static constexpr int kSocketBufferSize = 102400;
    static constexpr std::uint32_t kStreamBufferSize = 512000;

    TTCPDataClient(int port, std::shared_ptr<TVideoClient> video);
    ~TTCPDataClient() override;

    // Starts the open thread for a query and marks the slot's channel
    // opened (the channel must be set). False when an open of this slot is
    // still under way or the slot has no channel.
    bool StartOpen(const TConnectQuery& query);
    // Connects and starts the reader (run by the open thread).
    bool Open(const std::string& hostName, const std::string& addressText, int port, int recvBufferSize);
    // Ends the connection: wakes and waits for the open thread and the
    // reader, then stops the playback port and closes the socket. With
    // resetSource (the window's close) the port's source buffer is emptied
    // and the port stopped and closed whether or not a stream was open.
    void Close(bool resetSource = false);

    const int Port;
    std::atomic<TPreviewChannel*> Channel{nullptr};
    std::atomic<bool> Opening{false};
    std::atomic<bool> StreamOpen{false};
    std::atomic<bool> HeadSaved{false};
    std::atomic<bool> Closed{true};
    std::array<std::uint8_t, 64> StreamHead{};

private:
    void openThread(TConnectQuery query, std::uint64_t generation);
    // Open, given up when a close after the generation began.
    bool openFor(std::uint64_t generation, const std::string& hostName, const std::string& addressText, int port,
                 int recvBufferSize);
    void readLoop(std::stop_token stop);
    // The reader's own end (refusal, failed open or play, read error): the
    // port is stopped and the connection ended as a close would, except that
    // the thread itself is reaped by the next open or close.
    void endFromReader();
    void feed(const std::uint8_t* data, std::size_t length, std::stop_token& stop);
    bool startStream(std::vector<std::uint8_t>& pending, std::stop_token& stop);
    void sendStopOnce();
    void closeLocked(bool resetSource);
    void reapLocked();
    bool cancelled(std::uint64_t generation) const { return generation_.load() != generation; }

    std::shared_ptr<TVideoClient> video_;
    std::mutex entryMutex_;   // StartOpen and Close, one at a time
    std::mutex lock_;         // the socket, the reader and the port between open and close
    std::thread openThread_;
    std::atomic<bool> openDone_{true};
    std::uint64_t openGeneration_ = 0;  // of the open under way
    std::jthread reader_;
    std::atomic<bool> readerEnded_{false};
    std::atomic<bool> stopSent_{false};
    // An open was started since the last close: a close has work to do.
    std::atomic<bool> used_{false};
    std::atomic<std::uint64_t> generation_{0};
    std::vector<std::uint8_t> recvBuffer_;
};

}  // namespace control
