// Remote replay: the wire records of the replay protocol, the shared list
// of search results and the worker that runs one search, stream or
// download on a connection of its own and reports by posted messages.
//
// A search sends TFileSearchRequest (501), then a TFileSearchNext after every
// full block of 51 records, and posts 1054; a stream into a play window (502
// without a file) posts 6054, a download (502 with a file, or 503) 6064.
// Records go, whole and bounded (type text at most 23 bytes, file name ended
// within its 100, no record with an invalid time), into the process-wide
// RemoteFileList(), locked for the worker that appends and the window that
// reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/window.h"

namespace control {

// Commands of a worker.
constexpr std::int32_t COMM_SEARCH = 501;
constexpr std::int32_t COMM_PLAY = 502;
constexpr std::int32_t COMM_DOWNLOAD = 503;

// Request codes; an answer carries its request's code + 1.
constexpr std::uint32_t CMD_FILE_SEARCH = 0x810001;
constexpr std::uint32_t CMD_FILE_SEARCH_NEXT = 0x810005;
constexpr std::uint32_t CMD_FILE_STREAM = 0x820001;
constexpr std::uint32_t CMD_FILE_STREAM_NEXT = 0x820002;

// Messages the workers post.
constexpr std::uint32_t WM_SEARCHRESULT = 1054;
constexpr std::uint32_t WM_REMOTESTREAM = 6054;
constexpr std::uint32_t WM_DOWNLOADPROGRESS = 6064;
// lParam of a stream's progress message.
constexpr std::int32_t kStreamProgress = -1000;

constexpr std::size_t kAnswerBlockBytes = 8192;
constexpr std::size_t kRecordBytes = 160;
constexpr std::size_t kRecordsPerBlock = 51;
// Channels a search may announce (server channels are bytes).
constexpr std::uint32_t kMaxReplayChannels = 256;
// How long a whole search may go on asking for blocks: one that has not
// ended by then fails (each block has the transport's receive limit too).
constexpr std::uint32_t kSearchLimitMs = 60000;
// Records a search lists at most: every channel a search can announce (256)
// with 256 recordings each, one every 6 minutes round the clock for a day;
// 10 MB of records. A server that sends more within the whole limit has
// the rest dropped, and the search fails as at that limit.
constexpr std::size_t kSearchRecordLimit = 65536;

#pragma pack(push, 1)

struct TFileSearchRequest {
    std::uint32_t Code = CMD_FILE_SEARCH;
    char UserName[20] = {};
    char Password[20] = {};
    double StartTime = 0;
    double EndTime = 0;
};
static_assert(sizeof(TFileSearchRequest) == 60);

struct TFileSearchNext {
    std::uint32_t Code = CMD_FILE_SEARCH_NEXT;
    double StartTime = 0;
    double EndTime = 0;
};
static_assert(sizeof(TFileSearchNext) == 20);

// One recording of a search answer.
struct TRemoteFileInfo {
    std::uint32_t Kind = 0;     // the window lists Kind 1 only
    std::uint32_t Channel = 0;  // counted from 1
    double BeginTime = 0;       // days since 1899-12-30
    double EndTime = 0;
    std::uint8_t TypeLength = 0;  // string[23]: "Manual", "Alarm", ...
    char TypeText[23] = {};
    std::uint32_t SizeKB = 0;
    std::uint32_t Duration = 0;  // seconds
    char FileName[100] = {};     // zero-terminated, code page 936
    std::uint32_t Link = 0;      // not read

    std::string typeText() const { return std::string(TypeText, TypeLength > 23 ? 23 : TypeLength); }
    std::string fileName() const;
};
static_assert(sizeof(TRemoteFileInfo) == kRecordBytes);

struct TFileStreamRequestHead {
    std::uint32_t Code = CMD_FILE_STREAM;
    char UserName[20] = {};
    char Password[20] = {};
};
static_assert(sizeof(TFileStreamRequestHead) == 44);

#pragma pack(pop)

// A date-time the control accepts from a server: a finite day count from
// year 100 to 9999.
bool ValidDateTime(double days);

// Takes a record as the server sent it: the type text's length at most 23,
// the file name ended within its 100 bytes, the link cleared. False (and
// not to be listed) when a time is no valid date-time.
bool SanitizeRecord(TRemoteFileInfo& record);

// The process-wide list of search results: the search worker appends while
// the window reads, each under the one lock.
class TRemoteFileList {
public:
    // Appends; true when the record is the first of the list.
    bool Append(const TRemoteFileInfo& record);
    void Clear();
    std::vector<TRemoteFileInfo> Records() const;
    std::size_t Count() const;

private:
    mutable std::mutex mutex_;
    std::vector<TRemoteFileInfo> records_;
};
TRemoteFileList& RemoteFileList();

// The connection parameters of the replay window, copied into each worker.
// User name and password are code page 936 bytes.
struct TRemoteCaptureFileInfo {
    std::string ServerIP;
    std::int32_t Port = 0;
    std::string UserName;
    std::string Password;
    double StartTime = 0;
    double EndTime = 0;
};

// What a stream or download fetches, and the play window a stream shows in.
struct TPlayStreamPara {
    std::string FileName;  // the server's name, code page 936
    std::int32_t WindowIndex = 0;
    platform::window::Handle WindowHandle = 0;
    platform::window::Rect Rect;
    std::int32_t Reserved1 = 0;
    std::int32_t Reserved2 = 0;
    std::int32_t Mode = 1;
};

// A download's file: written as a temporary file beside the chosen name,
// renamed over it when the download is complete and removed otherwise, so
// that a failed download never leaves a partial file nor spoils an older
// file of that name.
struct TDownloadFile {
    int Handle = -1;        // the temporary file, open for writing
    std::string TempPath;   // native paths
    std::string FinalPath;

    // Creates the temporary file for finalPath; false when it cannot be made.
    bool Create(const std::string& finalPath);
    // Closes and renames over the final name; false (and removed) on failure.
    bool Commit();
    // Closes and removes the temporary file.
    void Discard();
};

// One search, stream or download on its own thread and connection. The
// owner fills the fields, then calls Start(); the worker never touches the
// owner's windows, it only posts NotifyMessage to NotifyWindow.
class TClientCommThread {
public:
    TClientCommThread() = default;
    // Closes the connection and waits for the thread.
    ~TClientCommThread();
    TClientCommThread(const TClientCommThread&) = delete;
    TClientCommThread& operator=(const TClientCommThread&) = delete;

    std::string ServerIP;
    std::int32_t Port = 0;
    std::string UserName;
    std::string Password;
    double StartTime = 0;
    double EndTime = 0;
    TDownloadFile File;  // a download's file; Handle -1 for a stream
    // The size the search listed for a download's recording, in kilobytes:
    // a download the server ends before it (counted in whole kilobytes) is
    // a failure. 0 when not known.
    std::uint32_t SizeKB = 0;
    // A search that has not ended this long after its start fails.
    std::uint32_t SearchLimitMs = kSearchLimitMs;
    // Records a search lists at most.
    std::size_t SearchRecordLimit = kSearchRecordLimit;
    TPlayStreamPara Stream;
    platform::window::Handle NotifyWindow = 0;
    std::uint32_t NotifyMessage = 0;
    std::int32_t Command = 0;

    void SetConnectInfo(const TRemoteCaptureFileInfo& info);
    void Start();
    // Closes the connection: a blocked send or receive fails, a wait for a
    // full player ends, and the worker ends after its final message (a
    // transfer's result -2, a search without one).
    void CloseConnection();
    // Waits for the thread to end.
    void Join();
    bool Finished() const { return finished_; }
    // Bytes of a download written so far.
    std::uint64_t BytesWritten() const { return total_; }
    // The transfer's result once finished (0 before).
    std::int32_t Result() const { return result_; }
    // The player a stream opened (-1 before): the owner frees it when it
    // stops the worker before taking the handle from the message.
    int Player() const { return player_; }
    // Why the connect failed ("" when it succeeded or was not tried); read
    // once the worker has ended.
    const std::string& ConnectError() const { return connectError_; }

    // A download worker that outlives its window: kept until it ends; the
    // keeper closes and joins what is still running at tear-down.
    static void KeepUntilDone(std::unique_ptr<TClientCommThread> worker);
    static void JoinKept();

private:
    void Execute();
    void Connect();
    void Search();
    void Transfer();
    bool SendRequest(const void* data, std::size_t length, bool& anySent);
    // One answer block into buffer: its length; how it ended in the flags
    // (tooLong: not whole within the transport's receive limit).
    std::size_t ReceiveBlock(std::uint8_t* buffer, bool& failed, bool& closed, bool& tooLong);
    void Post(std::uint32_t wParam, std::uint32_t lParam);
    void Close();

    std::atomic<int> socket_{0};
    std::mutex socketMutex_;
    std::atomic<bool> stopRequested_{false};
    platform::net::Event stop_;
    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::atomic<std::uint64_t> total_{0};
    std::atomic<std::int32_t> result_{0};
    std::atomic<int> player_{-1};
    std::string connectError_;
};

}  // namespace control
