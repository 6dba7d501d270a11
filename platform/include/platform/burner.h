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
