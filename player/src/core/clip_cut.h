// TThreadReplayVideoCapture: the clip-cut worker. It copies a recording's
// head and a range of its bytes (from one key frame to another) into a new
// file, on a thread of its own, and posts the result to a window as
// WM_CLIPCUTDONE. One job at a time: the GUI thread hands a job over under
// the worker's lock and the worker is busy from that moment until the job's
// result is posted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/window.h"

namespace kestrel {

inline constexpr std::uint32_t WM_CLIPCUTDONE = 0x406;

// Result codes of a job (wParam of WM_CLIPCUTDONE).
enum CutResult : int {
    kCutDone = 0,
    kCutSourceMissing = -1,
    kCutFolderFailed = -2,
    kCutDeleteFailed = -3,
    kCutCreateFailed = -4,
    kCutStartBeyondEnd = -5,
    kCutHeadRead = -6,
    kCutHeadWrite = -7,
    kCutBlockRead = -8,
    kCutBlockWrite = -9,
    kCutCancelled = -100,  // the program closed during the job; nothing posted
};

struct CutJob {
    std::string SourceFile;
    std::string DestFile;
    std::int64_t HeaderSize = 0;
    std::int64_t StartPos = 0;
    std::int64_t EndPos = -1;  // negative or past the end: the file's end
};

// Faults a test injects into one job: a read or write of the head or of a
// block that comes up short.
struct CutFaults {
    bool headRead = false, headWrite = false, blockRead = false, blockWrite = false;
    std::function<void()> eachBlock;  // called before every block
};

class TThreadReplayVideoCapture {
public:
    TThreadReplayVideoCapture();
    // StopThread(), then waits for the thread.
    ~TThreadReplayVideoCapture();

    // Hands `job` to the worker and returns true; false (nothing changes)
    // while a job runs. Busy from here until the result is posted.
    bool StartCut(const CutJob& job, platform::window::Handle notifyWnd);
    // Ends the thread: a job at hand stops at its next block and deletes its
    // partial file. Waits for the thread.
    void StopThread();
    bool Busy() const { return busy_.load(); }
    bool StopRequested() const { return stopRequested_.load(); }
    // The target of the job at hand (empty when idle).
    std::string CurrentDest() const;
    // The job whose result was posted last.
    CutJob LastJob() const;

    // One job on the caller's thread: posts its code to notifyWnd (unless
    // cancelled) and returns it. A failed job leaves no target behind.
    static int CutFile(const CutJob& job, platform::window::Handle notifyWnd,
                       const std::atomic<bool>* cancel = nullptr, const CutFaults& faults = {});

    // Tests: faults for the next job the thread runs.
    void SetFaultsForTests(const CutFaults& f);

private:
    void Run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool hasJob_ = false;
    CutJob job_;
    CutJob lastDone_;
    CutFaults faults_;
    platform::window::Handle notifyWnd_ = 0;
    std::atomic<bool> busy_{false};
    std::atomic<bool> stopRequested_{false};
    std::thread thread_;
};

}  // namespace kestrel
