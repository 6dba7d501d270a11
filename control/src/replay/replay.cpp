// The replay workers: one exchange each, lock-step (a request, then its
// answer block), over TCPComm; streams go to PlaySDK, downloads to a
// temporary file.
#include "replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "debug_log.h"
#include "platform/clock.h"
#include "extlib/playsdk.h"
#include "platform/tcpcomm.h"

namespace control {

namespace tc = platform::tcpcomm;

namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Credentials travel as the server requires: cut to 20 bytes, zero-padded.
void putText(char (&field)[20], const std::string& text) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), std::min(text.size(), sizeof field));
}

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

std::string TRemoteFileInfo::fileName() const {
    return std::string(FileName, strnlen(FileName, sizeof FileName));
}

bool ValidDateTime(double days) {
    // 0100-01-01 to 9999-12-31 23:59:59.
    return std::isfinite(days) && days >= -657434.0 && days < 2958466.0;
}

bool SanitizeRecord(TRemoteFileInfo& record) {
    if (record.TypeLength > sizeof record.TypeText) record.TypeLength = sizeof record.TypeText;
    record.FileName[sizeof record.FileName - 1] = 0;
    record.Link = 0;
    return ValidDateTime(record.BeginTime) && ValidDateTime(record.EndTime);
}

// ---------------------------------------------------------------- the list

bool TRemoteFileList::Append(const TRemoteFileInfo& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
    return records_.size() == 1;
}

void TRemoteFileList::Clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
    records_.shrink_to_fit();
}

std::vector<TRemoteFileInfo> TRemoteFileList::Records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::size_t TRemoteFileList::Count() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

TRemoteFileList& RemoteFileList() {
    static TRemoteFileList list;
    return list;
}

// ---------------------------------------------------------- download files

bool TDownloadFile::Create(const std::string& finalPath) {
    Discard();
    const std::filesystem::path target(finalPath);
    if (target.filename().empty()) return false;
    // Made like any new file, so that the umask decides its permissions
    // (asking the process for its umask would change it for every thread a
    // moment), under a name no other file has.
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = (target.parent_path() / ("." + target.filename().string() + "." +
                                                          std::to_string(::getpid()) + "." + std::to_string(serial++)))
                                     .string();
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            Handle = fd;
            TempPath = temp;
            FinalPath = finalPath;
            return true;
        }
        if (errno != EEXIST) break;
    }
    return false;
}

bool TDownloadFile::Commit() {
    if (Handle < 0) return false;
    const bool synced = ::fsync(Handle) == 0;
    const bool closed = ::close(Handle) == 0;
    Handle = -1;
    if (synced && closed) {
        if (std::rename(TempPath.c_str(), FinalPath.c_str()) == 0) {
            TempPath.clear();
            return true;
        }
    }
    ::unlink(TempPath.c_str());
    TempPath.clear();
    return false;
}

void TDownloadFile::Discard() {
    if (Handle >= 0) ::close(Handle);
    Handle = -1;
    if (!TempPath.empty()) ::unlink(TempPath.c_str());
    TempPath.clear();
}

// ------------------------------------------------------------------ worker

TClientCommThread::~TClientCommThread() {
    CloseConnection();
    Join();
    File.Discard();
}

void TClientCommThread::SetConnectInfo(const TRemoteCaptureFileInfo& info) {
    ServerIP = info.ServerIP;
    Port = info.Port;
    UserName = info.UserName;
    Password = info.Password;
    StartTime = info.StartTime;
    EndTime = info.EndTime;
}

void TClientCommThread::Start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] {
        Execute();
        finished_ = true;
    });
}

void TClientCommThread::CloseConnection() {
    stopRequested_ = true;
    stop_.set();
    std::lock_guard lock(socketMutex_);
    if (socket_ > 0) tc::TCPCloseSocket(socket_, nullptr);
    socket_ = 0;
}

void TClientCommThread::Join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TClientCommThread::Close() {
    std::lock_guard lock(socketMutex_);
    if (socket_ > 0) tc::TCPCloseSocket(socket_, nullptr);
    socket_ = 0;
}

void TClientCommThread::Connect() {
    // Not under the socket's lock: a CloseConnection meanwhile sets stop_,
    // which ends the connect at once instead of after its time limit.
    char error[tc::kErrorTextBytes] = "connect aborted";
    const int s = stopRequested_ ? 0 : tc::TCPConnectServer(ServerIP.c_str(), Port, error, &stop_);
    connectError_ = error;
    std::lock_guard lock(socketMutex_);
    if (!stopRequested_) socket_ = s;
    else if (s > 0)
        tc::TCPCloseSocket(s, nullptr);
}

void TClientCommThread::Post(std::uint32_t wParam, std::uint32_t lParam) {
    platform::window::postMessage(NotifyWindow, NotifyMessage, wParam, lParam);
}

void TClientCommThread::Execute() {
    if (Command == COMM_SEARCH) Search();
    else if (Command == COMM_PLAY || Command == COMM_DOWNLOAD)
        Transfer();
}

bool TClientCommThread::SendRequest(const void* data, std::size_t length, bool& anySent) {
    anySent = false;
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t left = length;
    while (left > 0) {
        char error[tc::kErrorTextBytes] = {};
        int n = static_cast<int>(left);
        const int r = tc::TCPCommSendData(socket_, 3, p, &n, error);
        if (n > 0) anySent = true;
        if (r != 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t TClientCommThread::ReceiveBlock(std::uint8_t* buffer, bool& failed, bool& closed, bool& tooLong) {
    std::memset(buffer, 0, kAnswerBlockBytes);
    std::size_t got = 0;
    failed = closed = tooLong = false;
    while (kAnswerBlockBytes - got >= kRecordBytes) {
        char error[tc::kErrorTextBytes] = {};
        int n = static_cast<int>(kAnswerBlockBytes - got);
        if (const int r = tc::TCPCommRecvData(socket_, 3, buffer + got, &n, error); r != 0) {
            failed = true;
            tooLong = r == tc::kAnswerTooLong;
            break;
        }
        if (n == 0) {
            closed = true;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void TClientCommThread::Search() {
    auto post = [&](std::int32_t w, std::int32_t l) {
        if (!stopRequested_) Post(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(l));
    };
    Connect();
    if (socket_ <= 0) {
        post(-1, 0);
        return;
    }
    TFileSearchRequest request;
    putText(request.UserName, UserName);
    putText(request.Password, Password);
    request.StartTime = StartTime;
    request.EndTime = EndTime;
    bool anySent = false;
    if (!SendRequest(&request, sizeof request, anySent)) {
        Close();
        post(-1, 0);
        return;
    }
    const std::uint32_t started = platform::clock::tickCount();
    std::uint32_t expected = CMD_FILE_SEARCH + 1;
    std::uint32_t channelCount = 0;
    // A search that ends having listed nothing still ends with a message,
    // as the head alone would: the window waits for one to take back its
    // "connecting" state.
    bool told = false;
    std::size_t listed = 0;
    std::vector<std::uint8_t> block(kAnswerBlockBytes);
    for (;;) {
        bool failed = false, closed = false, tooLong = false;
        const std::size_t n = ReceiveBlock(block.data(), failed, closed, tooLong);
        // A block trickled past the receive limit is no answer: the search
        // fails, rather than keeping the window waiting for as long as the
        // server likes.
        if (tooLong) {
            Close();
            post(-1, 0);
            return;
        }
        if (n < 9 && expected != CMD_FILE_SEARCH + 1 && n == 8 && le32(block.data()) == expected) {
            // The head alone after a full block: the list has ended.
            Close();
            if (!told) post(0, 1);
            return;
        }
        if (n < 9) {
            Close();
            // Nothing at all: an orderly close is an empty answer, a stall or
            // reset a failure.
            if (n == 8) post(0, 1);
            else if (n > 0 || failed)
                post(-1, 0);
            else
                post(0, 0);
            return;
        }
        if (le32(block.data()) != expected) {
            Close();
            post(-1, 0);
            return;
        }
        if (channelCount == 0) channelCount = std::min(le32(block.data() + 4), kMaxReplayChannels);
        // A block the transport's idle gap (or a close or reset) cut short
        // shows in its length: a full block holds exactly 51 records, a last
        // one whole records. A cut block is a failed search, not the end of
        // a shorter list.
        const bool full = kAnswerBlockBytes - n < kRecordBytes;
        const std::size_t fullBytes = 8 + (kAnswerBlockBytes - 8) / kRecordBytes * kRecordBytes;
        if (full ? n < fullBytes : (n - 8) % kRecordBytes != 0) {
            Close();
            post(-1, 0);
            return;
        }
        bool overflow = false;
        for (std::size_t off = 8; off + kRecordBytes <= n; off += kRecordBytes) {
            TRemoteFileInfo record;
            std::memcpy(&record, block.data() + off, kRecordBytes);
            if (!SanitizeRecord(record)) continue;
            if (listed == SearchRecordLimit) {
                overflow = true;
                break;
            }
            ++listed;
            const bool first = RemoteFileList().Append(record);
            told = true;
            if (first && !stopRequested_) platform::window::postMessage(NotifyWindow, WM_SEARCHRESULT, channelCount, 0);
        }
        // More records than a search lists: the rest is dropped and the
        // search fails, keeping what it listed, as at its whole limit.
        if (overflow) {
            WriteDebugLogF("Search: more than %zu records, the rest dropped", SearchRecordLimit);
            Close();
            post(-1, 0);
            return;
        }
        if (!full || closed || failed || stopRequested_) {
            Close();
            if (!told) post(0, 1);
            return;
        }
        // Blocks that each come in time can still go on for ever: past its
        // limit the search asks for no further block and fails (what was
        // listed stays; the failure says the list is not whole).
        if (platform::clock::tickCount() - started >= SearchLimitMs) {
            Close();
            post(-1, 0);
            return;
        }
        TFileSearchNext next;
        next.StartTime = StartTime;
        next.EndTime = EndTime;
        if (!SendRequest(&next, sizeof next, anySent)) {
            Close();
            post(-1, 0);
            return;
        }
        expected = CMD_FILE_SEARCH_NEXT + 1;
    }
}

void TClientCommThread::Transfer() {
    namespace ps = playsdk;
    const bool download = File.Handle >= 0;
    const auto index = static_cast<std::uint32_t>(Stream.WindowIndex);
    std::int32_t result = -1;
    Connect();
    if (socket_ <= 0) {
        result = stopRequested_ ? -2 : -1;
    } else {
        TFileStreamRequestHead head;
        putText(head.UserName, UserName);
        putText(head.Password, Password);
        std::vector<std::uint8_t> request(sizeof head + Stream.FileName.size());
        std::vector<std::uint8_t> block(kAnswerBlockBytes);
        bool first = true;
        int player = -1;
        for (;;) {
            head.Code = first ? CMD_FILE_STREAM : CMD_FILE_STREAM_NEXT;
            std::memcpy(request.data(), &head, sizeof head);
            std::memcpy(request.data() + sizeof head, Stream.FileName.data(), Stream.FileName.size());
            bool anySent = false;
            if (!SendRequest(request.data(), request.size(), anySent)) {
                result = -1;
                break;
            }
            bool failed = false, closed = false, tooLong = false;
            const std::size_t n = ReceiveBlock(block.data(), failed, closed, tooLong);
            if (stopRequested_) {
                result = -2;
                break;
            }
            if (tooLong) {  // trickled past the receive limit
                result = -1;
                break;
            }
            // A stall or reset is no end of the file: only the server's
            // orderly close is.
            if (n == 0) {
                result = failed ? -1 : -2;
                break;
            }
            if (n < 5 || le32(block.data()) != head.Code + 1) {
                result = -1;
                break;
            }
            if (block[4] != 0) {
                result = download ? -3 : -4;
                break;
            }
            // A block that ended with a failing receive is kept: a server's
            // short block ends only that way. After a stall or reset the next
            // exchange fails before any byte and the transfer ends -1.
            const std::uint8_t* data = block.data() + 5;
            const std::size_t length = n - 5;
            if (download) {
                std::size_t written = 0;
                while (written < length) {
                    const ssize_t w = ::write(File.Handle, data + written, length - written);
                    if (w <= 0) break;
                    written += static_cast<std::size_t>(w);
                }
                if (written < length) {
                    result = -3;
                    break;
                }
                total_ += length;
                const std::uint64_t total = total_;
                Post(index, static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::int32_t>::max())));
                pause(1);
            } else if (first) {
                player = Stream.WindowIndex;
                if (ps::OpenStream(&player, data, static_cast<int>(length), Stream.WindowHandle, Stream.Rect.left,
                                   Stream.Rect.top, Stream.Rect.right, Stream.Rect.bottom, Stream.Reserved1,
                                   Stream.Reserved2, Stream.Mode) != 0) {
                    result = -4;
                    break;
                }
                player_ = player;
                Post(index, static_cast<std::uint32_t>(player));
            } else {
                int r;
                while ((r = ps::StreamWriteToBuf(player, data, static_cast<int>(length))) == 1 && !stopRequested_)
                    stop_.wait(20);
                if (r != 0) {  // stopped: the player or the connection
                    result = -2;
                    break;
                }
                pause(10);
                Post((static_cast<std::uint32_t>(length) & 0xFFFF) | (index << 16),
                     static_cast<std::uint32_t>(kStreamProgress));
            }
            first = false;
            if (closed) {  // the last block came with the close
                result = -2;
                break;
            }
        }
        Close();
    }
    // Stopped by the owner: a stream has simply ended; a download is not
    // complete, whatever the server did meanwhile.
    if (stopRequested_) result = download ? -1 : -2;
    // The server's close before the size the search listed cuts the file
    // short: evidence a user must not keep as complete. Compared in whole
    // kilobytes, as the list gives it (rounded up or down by the server).
    if (download && result == -2 && (total_.load() + 1023) / 1024 < SizeKB) result = -1;
    if (download) {
        if (result == -2 && !File.Commit()) result = -3;
        if (result != -2) File.Discard();
    }
    result_ = result;
    Post(index, static_cast<std::uint32_t>(result));
}

// -------------------------------------------------------------- the keeper

namespace {

struct Keeper {
    std::mutex mutex;
    std::vector<std::unique_ptr<TClientCommThread>> workers;
    ~Keeper() { TClientCommThread::JoinKept(); }
};

Keeper& keeper() {
    static Keeper k;
    return k;
}

}  // namespace

void TClientCommThread::KeepUntilDone(std::unique_ptr<TClientCommThread> worker) {
    if (!worker) return;
    auto& k = keeper();
    std::lock_guard lock(k.mutex);
    std::erase_if(k.workers, [](const auto& w) { return w->Finished(); });
    k.workers.push_back(std::move(worker));
}

void TClientCommThread::JoinKept() {
    auto& k = keeper();
    std::vector<std::unique_ptr<TClientCommThread>> workers;
    {
        std::lock_guard lock(k.mutex);
        workers.swap(k.workers);
    }
    for (auto& w : workers) w->CloseConnection();
    workers.clear();  // each destructor joins
}

}  // namespace control
