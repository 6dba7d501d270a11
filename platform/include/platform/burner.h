// Disc burning: a folder tree built into an ISO 9660 image with Joliet names,
// written to a recorder, saved as an ISO file, or an ISO file burnt as it is.
//
// One Burner stands for one recorder component on a form. Its recorders come
// from a back end: the real one scans the machine's drives (libburn) and adds
// the pseudo-drives named in the setting (DVR_RECORDERS, entries
// "stdio:/path/file" separated by ';'), which write into ordinary files the
// way a rewritable DVD is written, sessions and all; the fake one is a
// recorder whose speeds, medium, capacity and failures a test chooses.
//
// Images are built by libisofs: ISO level 3 (files of 4 GiB and more go in
// whole), Joliet and Rock Ridge names. Every write (to the disc, to an ISO
// file, an ISO file to the disc) runs on a thread of the Burner's own; only one
// runs at a time, and its end is reported through the events, which reach
// the owner through its poster (a toolkit queues them to its GUI thread).
// Destroying the Burner aborts a running write and waits for its end.
//
// Images: folder paths use backslashes, "\\" is the disc's root.
// importLastSession() reads the newest session of the disc in the recorder
// (libisoburn) so that the next burn keeps what the disc holds; a file of the
// same name in the same folder is replaced by the new one. prepareImage()
// makes the image for the disc (a new session at the disc's next writable
// address) or for an ISO file; imageSectors() is then the exact size in
// 2048-byte sectors, which callers compare with freeSectors() before writing.
//
// A write is whole or fails: each file of an image is read as it was when
// insertFile() took it in (its own reader compares its size and modification
// time when it is opened and once it has been read, and that its name still
// names it), an ISO file burnt as it is likewise, and any difference, read
// error or early end fails the write with the file's path and the reason; so
// does every message of SORRY severity or above (MISHAP included: libisofs's
// "filled with zeros") that the image's maker queues from the preparation on.
// A disc then gets no session for the write and an ISO save leaves no file
// (it is written under a temporary name beside the target and renamed when
// whole). writeToDisc() looks at every file of the image once more before it
// starts (size, modification time, the file its name names, still there): a
// file changed or gone since it was taken in, or one the maker found so
// already, refuses the write with the file and the reason in lastError(),
// before the disc is touched. Each write, and every change of the image, is
// refused while another write runs; abort() stops a write. Events are dropped
// if the Burner has gone meanwhile. A write the drive refuses (busy,
// unsuitable medium) ends with the drive's complaint, never as a success.
//
// With CloseDeviceAfterCommand the recorder's device is released once a
// command has run (with a poster: once the owner's handler has returned, so
// that the many commands of the speed list share one opening), except while
// an image is imported from the disc or prepared for it: the tray is not held
// while the dialog is open, and a disc put in meanwhile is read afresh. The
// drive scan is waited for to its end (it runs on a thread of libburn's and
// holds every drive busy until then). Likewise a write: libburn reports its
// drive idle while the write's thread still ends it (freeing the drive's
// write buffer, queueing its last complaints), so the burner waits until the
// threads that the start of the write made have left /proc/self/task (at most
// 30 s, else the write fails and its drive stays held) before it activates
// the session, reads the result or lets the drive go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::burner {

struct FakeRecorderConfig {
    std::string name = "FAKE DVD-RW 1.00";
    int maxSpeed = 7056;               // KB/s
    std::vector<int> speeds;           // accepted speeds, empty: any up to maxSpeed
    int mediumKind = 1;                // CD-R
    bool writable = true;
    bool discPresent = true;
    std::int64_t freeSectors = 359847; // an empty 700 MB CD
    std::int64_t bufferSize = 2 * 1024 * 1024;
    std::int64_t failAtByte = -1;      // a write error once this many bytes are written
    std::string failText = "write error: medium error";
    bool holdWrites = false;           // a write waits after its first sector until released
};

// What a fake recorder has been given; tests read it.
struct FakeRecorderLog {
    std::int64_t bytesWritten = 0;
    int sessions = 0;
    std::vector<unsigned char> lastSessionHead;  // the first 64 KiB of the last session
};

class FakeRecorder;

struct Options {
    std::vector<std::string> pseudoDrives;  // "stdio:/path" entries besides the setting
    bool scanDrives = true;                 // scan the machine's drives too
    std::vector<std::shared_ptr<FakeRecorder>> fakes;  // fake recorders instead of the real layer
};

enum class Purpose { disc, isoFile };

class Burner {
public:
    using Poster = std::function<void(std::function<void()>)>;

    explicit Burner(Options options = {});
    ~Burner();
    Burner(const Burner&) = delete;
    Burner& operator=(const Burner&) = delete;

    // Events: set before the first write; each is called through the poster.
    std::function<void(const std::string& error)> OnWriteDone;  // empty: success
    std::function<void(bool withError)> OnEraseDone;
    std::function<void()> OnFinalizingTrack;
    std::function<void(const std::string& text, int kind)> OnDebugMessage;
    // Runs an event on the owner's thread; unset, events run on the thread that raises them.
    void setPoster(Poster poster);
    // A line through the debug-message event (the form writes its log so).
    void debugMessage(const std::string& text, int kind = 0);

    // Settings of the form.
    bool JolietFileSystem = false;
    bool UnderrunProtection = false;
    bool PerformOPC = false;
    std::int64_t CacheSize = 4194304;
    bool WritePostGap = true;
    bool FinalizeDisc = false;
    bool TestWrite = false;
    // The recorder's device is closed once a command (or the commands of one
    // handler, with a poster) has run, unless an image is imported from the
    // disc or prepared for it: the tray stays free and a new medium is seen.
    bool CloseDeviceAfterCommand = false;
    std::string ISOFileName;  // the default of the save box: the last saved name
    std::string IdVolume;

    // The device layer and its recorders.
    bool initialize();  // false: no device layer
    bool ASPIInitialized() const;
    std::vector<std::string> recorders() const;
    bool selectRecorder(const std::string& name);
    std::string recorderName() const;
    std::string driveLetter() const;  // none on this system
    bool canWrite();
    int maxWriteSpeed();
    void setWriteSpeed(int kbps);  // 0: maximum
    int writeSpeed() const;        // what the recorder accepted
    int mediumKind();
    bool discPresent();
    std::int64_t freeSectors();

    // The image.
    void clearImage(int files = 600000, int folders = 20000);
    bool importLastSession();  // false: nothing to import (blank, no disc) or an error
    // Folder paths and the disc root are backslash-separated ("\\", "\\a\\b").
    bool createFolder(const std::string& path);
    bool insertFile(const std::string& folder, const std::string& path);
    int fileCount() const;
    int folderCount() const;
    bool prepareImage(Purpose purpose);
    std::int64_t imageSectors() const;  // of the prepared image
    std::string lastError() const;

    // Writes; each returns false (nothing started) while another runs or
    // without a prepared image; the end comes through OnWriteDone.
    bool saveAsISOFile(const std::string& fileName);
    bool burnISOFile(const std::string& fileName);
    bool writeToDisc();
    void abort();
    bool writing() const;
    void waitForWrite();  // until the running write has ended (tests, tear-down)

    // Progress.
    std::int64_t deviceBufferSize();
    std::int64_t deviceFreeBufferSize();
    std::int64_t bytesWritten() const;
    int cacheFillPercent() const;
    bool Erasing() const;
    int eraseProgress() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

// A fake recorder shared between a test and the Burner that offers it.
class FakeRecorder {
public:
    explicit FakeRecorder(FakeRecorderConfig config);
    FakeRecorderConfig& config();
    FakeRecorderLog log() const;
    void release();  // lets a held write go on

    struct State;
    std::shared_ptr<State> state;
};

// Text of a write speed as the speed list shows it: "40X (7,056 KB/s)" on CD
// kinds, "4.0X (5,540 KB/s)" on DVD kinds.
std::string speedText(int kbps, int mediumKind);

}  // namespace platform::burner
