// The exported capture interface: one short function per export that checks
// its arguments and calls the object that does the work.
//
// One library lock: the exports hold its shared side while they run (once
// per thread, so that an export may call another), start and shutdown its
// exclusive side, so the board manager never goes away under a call.
#include "r4400.h"

#include "image/builtin_pictures.h"
#include "disk/disk_power.h"
#include "manager/dsp_manager.h"
#include "encode/encode_settings.h"
#include "image/image.h"
#include "manager/image_stream.h"
#include "common/library_state.h"
#include "common/log.h"
#include "image/picture.h"
#include "channel/stream_ring.h"
#include "platform/clock.h"
#include "platform/ipc.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#define R44_EXPORT extern "C" __attribute__((visibility("default")))

// Keeps the public header's constants equal to the library's own, so the values pass through the
// exports unchanged.
static_assert(R44_FRAME_FIRST_I == r44::FRAME_FIRST_I && R44_FRAME_MOTION == r44::FRAME_MOTION &&
              R44_SUB_STREAM == r44::SUB_STREAM_TYPE && R44_ITEM_BUFFER_BYTES == r44::kStreamRingD1);

namespace {

using r44::CDspManager;
using r44::ObjectKind;

constexpr std::uint32_t kLibraryVersion = 0x250, kLibraryDate = 0x20080701;
constexpr std::uint32_t kDriverVersion = 0x160, kDriverDate = 0x20070709;

// Each export holds the shared side of gLibrary, while start and shutdown take the exclusive side.
// tLibraryHolds counts how deep the current thread's holds are nested.
r44::DspLock gLibrary;
thread_local int tLibraryHolds = 0;
// Set only by a successful R44_InitDSPs and reset by R44_DeInitDSPs, both under the exclusive
// side. The named mutex in gProcessLock is held for as long as this process runs the boards.
std::unique_ptr<CDspManager> gManager;
std::unique_ptr<platform::ipc::NamedMutex> gProcessLock;

// The shared side of the library lock for one export.
class Shared {
public:
    Shared() {
        // Only the outermost hold on a thread takes the lock, so an export that calls another
        // export does not take the shared side a second time.
        if (tLibraryHolds++ == 0) gLibrary.lock_shared();
    }
    ~Shared() {
        if (--tLibraryHolds == 0) gLibrary.unlock_shared();
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
};

// The exclusive side, for start and shutdown (not from inside an export).
class Exclusive {
public:
    // Refuses on a thread that already holds the shared side, since it would wait on its own hold;
    // callers test it and fail.
    Exclusive() : held_(tLibraryHolds == 0) {
        if (held_) gLibrary.lock();
    }
    ~Exclusive() {
        if (held_) gLibrary.unlock();
    }
    explicit operator bool() const { return held_; }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

private:
    bool held_;
};

struct Started {
    // The hold is declared first, so the lock is taken before gManager is read.
    Shared hold;
    CDspManager* manager = gManager.get();
    explicit operator bool() const { return manager != nullptr; }
};

// The global channel of a handle; -1 (last error 3) when it names none.
int ChannelOf(CDspManager& m, std::uint32_t handle) {
    // A handle is kHandleBase plus four times the channel; for example kHandleBase+12 is channel
    // 3, and so is kHandleBase+13 because the offset is rounded down.
    if (handle < r44::kHandleBase || (handle - r44::kHandleBase) / 4 >= static_cast<std::uint32_t>(m.channelCount())) {
        r44::SetLastError(r44::LASTERR_BAD_CHANNEL);
        return -1;
    }
    return static_cast<int>((handle - r44::kHandleBase) / 4);
}

CDspManager::Ref Lookup(CDspManager& m, std::uint32_t handle, ObjectKind kind) {
    const int channel = ChannelOf(m, handle);
    return channel < 0 ? CDspManager::Ref{} : m.LookupChannelObject(channel, kind);
}

// Turns an internal nonzero success into the exports' 0, and failure into 1.
int Result(int ok) { return ok ? 0 : 1; }

// Every started DSP takes one command; 1 when each did.
int SendToAll(CDspManager& m, std::uint32_t command, std::uint32_t argument, const char* failure) {
    // DSPs not started, or found stopped once held, are skipped. A refusal is logged with the
    // DSP's index, and the rest are still sent to.
    int all = 1;
    for (int i = 0; i < m.dspCount(); ++i) {
        if (!m.dspStarted(i)) continue;
        auto ref = m.HoldDsp(i);
        if (!ref || !ref.dsp()->started) continue;
        if (ref.dsp()->Send(command, argument) != 1) {
            r44::AppendLogLine(failure, {i});
            all = 0;
        }
    }
    return all;
}


}  // namespace

// ---- board and library --------------------------------------------------------

R44_EXPORT int R44_InitDSPs() {
    Exclusive lock;
    // Called from inside another export, this fails with 0. A second start returns the DSP count
    // without starting again.
    if (!lock) return 0;
    if (gManager) return gManager->dspCount();
    if (!gProcessLock) {
        // The named mutex is tried with zero wait, so a second process fails at once.
        auto mutex = platform::ipc::NamedMutex::open("*#R4400DLL#*");
        if (!mutex || !mutex->lock(std::chrono::milliseconds(0))) return 0;  // another process runs the boards
        gProcessLock = std::move(mutex);
    }
    r44::SetLastError(r44::LASTERR_NONE);
    r44::GetModuleFolder();
    r44::ReadVerboseSwitch();
    const std::uint32_t t0 = platform::clock::tickCount();
    auto manager = std::make_unique<CDspManager>();
    const int ok = manager->InitAllDsps();
    const int count = manager->dspCount();
    r44::AppendLogLine("start time = %d\n", {static_cast<int>(platform::clock::tickCount() - t0)});
    // The manager is published before the format locks are cleared, both under the exclusive side.
    // On failure the process lock is released so that a later call can try again.
    if (ok) {
        gManager = std::move(manager);
        r44::ResetPictureFormatLocks();
        r44::AppendLogLine("R44 init success dsp = %d\n", {count});
    } else {
        manager.reset();
        gProcessLock->unlock();
        gProcessLock.reset();
        r44::AppendLogLine("R44 init failed dsp = %d\n", {count});
    }
    r44::AppendLogLine("R44SDK Version=V%x.%x,Date = %x\n", {2, 0x50, static_cast<long long>(kLibraryDate)});
    // Returns 0 on failure and the DSP count on success.
    return ok ? count : 0;
}

R44_EXPORT int R44_DeInitDSPs() {
    // The stream threads end first, with no lock held against them: one
    // inside an export from its callback finishes it (one calling this from
    // its own callback is not waited for). The watchdog ends before them, so
    // that no reset replay swaps a DSP's objects while they are stopped.
    {
        Started s;
        if (s) {
            s.manager->StopThreads();
            s.manager->StopStreams();
        }
    }
    Exclusive lock;
    // Fails with 0 when the library is not started, or when called from inside an export, where
    // Exclusive refuses.
    if (!lock || !gManager) return 0;
    const int count = gManager->dspCount();
    gManager->DeInitAllDsps();
    gManager.reset();
    if (gProcessLock) {
        gProcessLock->unlock();
        gProcessLock.reset();
    }
    return count;
}

R44_EXPORT int R44_GetTotalDSPs() {
    {
        // The shared hold ends before R44_InitDSPs, which needs the exclusive side and would
        // refuse on a thread that still held it.
        Shared hold;
        if (gManager) return gManager->dspCount();
    }
    return R44_InitDSPs();
}

R44_EXPORT int R44_GetTotalChannels() {
    {
        Shared hold;
        if (gManager) return gManager->channelCount();
    }
    // The library is started on demand. The count is read under a fresh hold, and may be 0 if
    // another thread shut down in between.
    if (!R44_InitDSPs()) return 0;
    Shared hold;
    return gManager ? gManager->channelCount() : 0;
}

R44_EXPORT int R44_ChannelOpen(int channel) {
    Started s;
    // An invalid channel returns -1 rather than 1, and sets last error 3.
    if (!s || channel < 0 || channel >= s.manager->channelCount()) {
        r44::SetLastError(r44::LASTERR_BAD_CHANNEL);
        return -1;
    }
    // A channel opens with the default clip (15, mode 4).
    if (auto ref = s.manager->LookupChannelObject(channel, ObjectKind::Preview))
        ref.as<r44::CPreviewChannel>()->SetVideoClip(15, 4);
    // The handle encodes the channel as ChannelOf decodes it.
    return static_cast<int>(r44::kHandleBase) + 4 * channel;
}

R44_EXPORT int R44_ChannelClose(int) {
    Started s;
    // Nothing is closed: the result is 0 when the library is started and 1 otherwise.
    return s ? 0 : 1;
}

R44_EXPORT int R44_GetLastErrorNum(int, int* dspError, int* libraryError) {
    // The DSP error is always reported as 0.
    if (dspError) *dspError = 0;
    if (libraryError) *libraryError = r44::Library().lastError;
    return 0;
}

R44_EXPORT int R44_GetSDKVersion(unsigned int* words) {
    if (!words) return 1;
    // words must hold six entries; the library version and date fill both the first and the last
    // pair.
    const unsigned int v[6] = {kLibraryVersion, kLibraryDate, kDriverVersion, kDriverDate, kLibraryVersion,
                               kLibraryDate};
    for (int i = 0; i < 6; ++i) words[i] = v[i];
    return 0;
}

R44_EXPORT int R44_GetBoardInfo(unsigned int handle, unsigned int* boardType, unsigned char* serial) {
    Started s;
    if (!s) return 1;
    auto ref = Lookup(*s.manager, handle, ObjectKind::Dsp);
    if (!ref || !boardType || !serial) return 1;
    *boardType = ref.dsp()->modelCode >> 12;
    // The serial is written as eight decimal digits, most significant first, each as a value 0 to
    // 9 rather than a character; for example 1234 gives 0,0,0,0,1,2,3,4. Digits above the eighth
    // are dropped.
    std::uint32_t n = ref.dsp()->serial;
    for (int i = 7; i >= 0; --i, n /= 10) serial[i] = static_cast<unsigned char>(n % 10);
    return 0;
}

R44_EXPORT int R44_GetBoardNum() {
    Started s;
    if (!s) return 1;
    int boards = 0;
    // Counts boards by stepping over each board's DSP count, as BoardTypeOf gives it for that
    // model code.
    for (int i = 0; i < s.manager->dspCount(); i += r44::BoardTypeOf(s.manager->modelCode(i) >> 12).dsps) ++boards;
    return boards;
}

R44_EXPORT int R44_GetBoardChannel(int board) {
    Started s;
    if (!s) return 1;
    // Returns the first global channel of a 1-based board number by summing the channel counts of
    // the boards before it; for example with 4-channel boards, board 3 gives 8 and board 1 gives
    // 0.
    int first = 0, number = 1;
    for (int i = 0; i < s.manager->dspCount() && number < board; ++number) {
        const auto type = r44::BoardTypeOf(s.manager->modelCode(i) >> 12);
        first += type.channels;
        i += type.dsps;
    }
    return first;
}

R44_EXPORT int R44_ResetDSP(unsigned int handle) {
    Started s;
    if (!s) return 1;
    const int channel = ChannelOf(*s.manager, handle);
    if (channel < 0) return 1;
    return Result(s.manager->ResetAndRestoreDsp(channel, false));
}

R44_EXPORT int R44_TestDSP(unsigned int handle, int operation, unsigned int value, unsigned int* word) {
    Started s;
    if (!s) return 1;
    auto ref = Lookup(*s.manager, handle, ObjectKind::Dsp);
    if (!ref) return 1;
    // The test receives the global channel taken from the handle.
    return Result(ref.dsp()->Test(static_cast<int>((handle - r44::kHandleBase) / 4), operation, value, word));
}

R44_EXPORT int R44_SetVideoStandard(unsigned int, int standard) {
    Exclusive lock;
    // Only before the library starts: once the manager exists this returns 1, as it does from
    // inside an export.
    if (!lock || gManager) return 1;
    r44::SetVideoStandard(standard);
    return 0;
}

R44_EXPORT int R44_SetDefaultVideoStandard(int standard) { return R44_SetVideoStandard(0, standard); }

R44_EXPORT int R44_SetVideoLostMode(int mode) {
    Started s;
    if (!s) return 1;
    auto& lib = r44::Library();
    // Modes 1 and 2 need a prepared picture, or the call fails; every other value becomes mode 0
    // with drawing off.
    if (mode == 1 || mode == 2) {
        if (r44::PreparedVideoLostPicture(mode).empty()) return 1;
        lib.videoLostDrawing = true;
    } else {
        mode = 0;
        lib.videoLostDrawing = false;
    }
    lib.videoLostMode = static_cast<std::uint32_t>(mode);
    // A DSP that did not take the mode is logged and the host stops drawing
    // the picture; the call itself still succeeds (the mode is kept).
    if (!SendToAll(*s.manager, r44::SET_VIDEO_LOST_MODE, static_cast<std::uint32_t>(mode),
                   "R44_SetVideoLostMode error dsp = %d\n"))
        lib.videoLostDrawing = false;
    return 0;
}

R44_EXPORT int R44_SetD1VerticalFilterMode(int mode) {
    Started s;
    if (!s) return 1;
    // Any mode other than 1 is stored and sent as 0.
    const std::uint32_t m = mode == 1 ? 1 : 0;
    r44::Library().d1VerticalFilter = m;
    // A DSP that did not take it is logged; the call succeeds (the mode is kept).
    SendToAll(*s.manager, r44::SET_D1_VERTICAL_FILTER, m, "R44_SetD1VerticalFilterMode error dsp = %d\n");
    return 0;
}

R44_EXPORT int R44_GetVideoSignal(unsigned int handle) {
    Started s;
    if (!s) return 1;
    auto ref = Lookup(*s.manager, handle, ObjectKind::Dsp);
    if (!ref) return 0;
    // The DSP status is read once if it has not been read yet. An unknown handle returns 0, while
    // an unstarted library returns 1.
    if (!ref.dsp()->statusRead) ref.dsp()->ReadStatus();
    return s.manager->videoLost(static_cast<int>((handle - r44::kHandleBase) / 4));
}

// ---- preview, video input and sound ------------------------------------------------

namespace {

using r44::CPreviewChannel;
using r44::PreviewSurfaces;

// The preview object of a handle and the live preview, for one export.
struct PreviewRef {
    // Started is declared first, so the lock is held before the constructor's look-ups and for as
    // long as the struct lives. global stays -1 when the handle names no channel.
    Started s;
    CDspManager::Ref ref;
    CPreviewChannel* channel = nullptr;
    PreviewSurfaces* surfaces = nullptr;
    int global = -1;
    explicit PreviewRef(unsigned int handle) {
        if (!s) return;
        global = ChannelOf(*s.manager, handle);
        if (global < 0) return;
        ref = s.manager->LookupChannelObject(global, ObjectKind::Preview);
        channel = ref ? ref.as<CPreviewChannel>() : nullptr;
        surfaces = s.manager->preview();
    }
    // Both the channel's preview object and the manager's live preview surfaces are needed.
    explicit operator bool() const { return channel && surfaces; }
};

platform::window::Rect RectOf(const R44Rect* r) { return {r->left, r->top, r->right, r->bottom}; }

int StartPreviewForm(unsigned int handle, unsigned int window, const R44Rect* rect, unsigned char overlay,
                     unsigned int format, int rate, r44::PreviewForm form) {
    PreviewRef p(handle);
    if (!p || !rect) return 1;
    return Result(p.surfaces->StartPreview(p.global, *p.channel, window, RectOf(rect), overlay != 0, format, rate, form));
}

}  // namespace

R44_EXPORT int R44_StartVideoPreview(unsigned int handle, unsigned int window, const R44Rect* rect,
                                     unsigned char overlay, unsigned int format, int rate) {
    return StartPreviewForm(handle, window, rect, overlay, format, rate, r44::PreviewForm::Simple);
}

R44_EXPORT int R44_StartVideoPreviewEx(unsigned int handle, unsigned int window, const R44Rect* rect,
                                       unsigned char overlay, unsigned int format, int rate) {
    return StartPreviewForm(handle, window, rect, overlay, format, rate, r44::PreviewForm::Ex);
}

R44_EXPORT int R44_StartVideoPreviewEx1(unsigned int handle, unsigned int window, const R44Rect* rect, unsigned char,
                                        unsigned int, int) {
    PreviewRef p(handle);
    if (!p || !rect) return 1;
    return Result(p.surfaces->StartEx1(p.global, window, RectOf(rect)));
}

R44_EXPORT int R44_StopVideoPreview(unsigned int handle) {
    PreviewRef p(handle);
    if (!p) return 1;
    // The Ex1 registration is dropped, and the window cleared under the preview mutex, before the
    // preview itself is stopped.
    p.surfaces->ForgetEx1(p.global);
    {
        std::lock_guard lock(p.channel->previewMutex);
        p.channel->ownWindow = 0;
    }
    return Result(p.surfaces->StopPreview(*p.channel));
}

R44_EXPORT int R44_SetOverlayColorKey(unsigned int colourKey) {
    Started s;
    if (!s || !s.manager->preview()) return 1;
    s.manager->preview()->SetColorKey(colourKey);
    return 0;
}

R44_EXPORT int R44_UpdateOverlay() {
    Started s;
    if (!s || !s.manager->preview()) return 1;
    return Result(s.manager->preview()->UpdateOverlayExport());
}

R44_EXPORT int R44_ReleaseOverlay() {
    Started s;
    if (!s || !s.manager->preview()) return 1;
    return Result(s.manager->preview()->Release());
}

R44_EXPORT int R44_RestoreOverlay() {
    Started s;
    if (!s || !s.manager->preview()) return 1;
    return Result(s.manager->preview()->Restore());
}

R44_EXPORT int R44_SetVideoPara(unsigned int handle, int brightness, int contrast, int saturation, int hue) {
    PreviewRef p(handle);
    if (!p) return 1;
    // Any one of the four values outside 0 to 255 fails the call before the preview is touched.
    for (int v : {brightness, contrast, saturation, hue})
        if (v < 0 || v > 255) return 1;
    return Result(p.channel->SetVideoPara(brightness, contrast, saturation, hue));
}

R44_EXPORT int R44_GetVideoPara(unsigned int handle, int* standard, int* brightness, int* contrast, int* saturation,
                                int* hue) {
    PreviewRef p(handle);
    if (!p || !standard || !brightness || !contrast || !saturation || !hue) return 1;
    // An encoder object is also required. A standard other than NTSC or PAL is reported as
    // 0x80000000.
    if (!p.s.manager->LookupChannelObject(p.global, ObjectKind::Encode)) return 1;
    const int st = r44::Library().videoStandard;
    *standard = st == r44::kNtsc || st == r44::kPal ? st : static_cast<int>(0x80000000u);
    *brightness = p.channel->brightness;
    *contrast = p.channel->contrast;
    *saturation = p.channel->saturation;
    *hue = p.channel->hue;
    return 0;
}

R44_EXPORT int R44_SetVideoClip(unsigned int handle, int value, int mode) {
    PreviewRef p(handle);
    return p ? Result(p.channel->SetVideoClip(value, mode)) : 1;
}

R44_EXPORT int R44_SetVideoSharp(unsigned int handle, int on) {
    PreviewRef p(handle);
    return p ? Result(p.channel->SetVideoSharp(on)) : 1;
}

R44_EXPORT int R44_SetVideoNightFilter(unsigned int handle, int on) {
    PreviewRef p(handle);
    return p ? Result(p.channel->SetNightFilter(on)) : 1;
}

R44_EXPORT int R44_SetAudioPreview(unsigned int handle, int on) {
    // One switch at a time, so that two callers turning sound on at once
    // cannot both find the others off and both start: one channel plays.
    // Taken before any DSP is held, and at most one DSP is held at a time
    // (two callers holding one DSP each and waiting for the other's would
    // deadlock behind a reset waiting for either).
    static std::mutex switching;
    std::lock_guard one(switching);
    Started s;
    if (!s || !s.manager->preview()) return 1;
    const int global = ChannelOf(*s.manager, handle);
    if (global < 0 || !s.manager->LookupChannelObject(global, ObjectKind::Preview)) return 1;
    if (on) {
        // Every channel stops, this one too: it starts again from the
        // DSP's next block.
        for (int g = 0; g < s.manager->channelCount(); ++g) {
            // Each reference is released at the end of its loop pass, before the next is taken, so
            // at most one DSP is held.
            auto other = s.manager->LookupChannelObject(g, ObjectKind::Preview);
            if (other) other.as<CPreviewChannel>()->StopAudio();
        }
    }
    // Looked up again, since the earlier check's reference was a temporary already released.
    auto self = s.manager->LookupChannelObject(global, ObjectKind::Preview);
    if (!self) return 1;
    if (!on) {
        self.as<CPreviewChannel>()->StopAudio();
        return 0;
    }
    return Result(self.as<CPreviewChannel>()->StartAudio());
}

R44_EXPORT int R44_SetAudioPreviewVolume(unsigned int handle, int volume) {
    PreviewRef p(handle);
    // The volume is clamped to 0 to 100 rather than refused.
    return p ? Result(p.channel->SetVolume(std::clamp(volume, 0, 100))) : 1;
}

R44_EXPORT int R44_GetSoundLevel(unsigned int handle) {
    PreviewRef p(handle);
    // Not started or no such channel (last error 3): 1.
    return p ? p.channel->GetSoundLevel() : 1;
}

// ---- recording disks ------------------------------------------------------------

namespace {

int DiskOfLetter(char letter) {
    // Lower-case letters are folded to upper case; anything outside C to Z fails.
    if (letter >= 'c' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'C' || letter > 'Z') return -1;
    // A letter without a volume fails rather than falling to disk 0, which
    // would spin the wrong disk down and report it as the letter's.
    return r44::GetDiskNumberOfDrive(letter);
}

}  // namespace

R44_EXPORT int R44_InitDisk(int* count) {
    Started s;
    // The disk exports need only a started library, not a channel handle.
    return s ? Result(r44::InitDisks(count)) : 1;
}

R44_EXPORT int R44_DeInitDisk() {
    Started s;
    return s ? Result(r44::DeInitDisks()) : 1;
}

R44_EXPORT int R44_TurnOnDisk(int disk) {
    Started s;
    return s ? Result(r44::TurnOnDiskByNumber(disk)) : 1;
}

R44_EXPORT int R44_TurnOffDisk(int disk) {
    Started s;
    return s ? Result(r44::TurnOffDiskByNumber(disk)) : 1;
}

R44_EXPORT int R44_GetDiskState(int disk, int* state) {
    Started s;
    // A null state pointer fails before the disk is asked.
    return s && state ? Result(r44::GetDiskStateByNumber(disk, state)) : 1;
}

R44_EXPORT int R44_TurnOnDiskEx(char letter) {
    Started s;
    // The letter is looked up only when the library is started.
    const int disk = s ? DiskOfLetter(letter) : -1;
    return disk >= 0 ? Result(r44::TurnOnDiskByNumber(disk)) : 1;
}

R44_EXPORT int R44_TurnOffDiskEx(char letter) {
    Started s;
    const int disk = s ? DiskOfLetter(letter) : -1;
    return disk >= 0 ? Result(r44::TurnOffDiskByNumber(disk)) : 1;
}

R44_EXPORT int R44_GetDiskStateEx(char letter, int* state) {
    Started s;
    const int disk = s && state ? DiskOfLetter(letter) : -1;
    return disk >= 0 ? Result(r44::GetDiskStateByNumber(disk, state)) : 1;
}

// ---- picture files --------------------------------------------------------------

R44_EXPORT int R44_LoadYUV444FromBmpFile(const char* fileName, unsigned char* buffer, int bufferLength, int* width,
                                         int* height) {
    return r44::LoadYuv444FromBmpFile(fileName, buffer, bufferLength, width, height);
}

R44_EXPORT int R44_LoadYUVFromBmpFile(const char* fileName, unsigned char* buffer, int bufferLength, int*, int*) {
    return r44::LoadYuv420FromBmpFile(fileName, buffer, bufferLength);
}

R44_EXPORT int R44_SaveYUVToBmpFile(const char* fileName, unsigned char* yuv, int width, int height, int mode) {
    return r44::SaveYuvToBmpFile(fileName, yuv, width, height, mode);
}

// ---- encoded streams ------------------------------------------------------------

namespace {

// The encoder channel of a handle with its DSP held, the one look-up of every
// encoder export; false (last error 3) for none. The stream exports also
// need the channel's stream side.
struct EncoderRef {
    Started s;
    CDspManager::Ref ref;
    // null while the handle names no encoder; operator bool and stream() both test it.
    r44::CEncodeChannel* encoder = nullptr;
    explicit EncoderRef(unsigned int handle) {
        if (!s) return;
        ref = Lookup(*s.manager, handle, ObjectKind::Encode);
        if (ref) encoder = ref.as<r44::CEncodeChannel>();
    }
    explicit operator bool() const { return encoder != nullptr; }
    r44::EncodeStream* stream() const { return encoder ? encoder->stream.get() : nullptr; }
    r44::EncodeStream::Sender Sender() const {
        // The sender keeps the DSP pointer, which stays valid only while this EncoderRef's
        // reference holds the DSP.
        r44::CDsp* dsp = ref.dsp();
        return [dsp](std::uint32_t command) { return dsp->Send(command); };
    }
};

}  // namespace

R44_EXPORT int R44_SetupSubChannel(unsigned int /*handle*/, int sub) {
    Started s;
    // The handle is ignored: the switch is library-wide and steers every later setter and capture
    // call on every channel.
    if (!s || (sub != 0 && sub != 1)) return 1;
    r44::SubStreamSwitch() = sub;
    return 0;
}

namespace {

// Starts or stops the addressed stream's capture and its encoder.
int SwitchCapture(unsigned int handle, bool start) {
    // Only the capture step decides the result; the results of starting or stopping the encoder
    // are not checked.
    EncoderRef e(handle);
    if (!e.stream()) return 1;
    const bool sub = r44::SubStreamSwitch() == 1;
    const auto send = e.Sender();
    auto& stream = *e.stream();
    const int ok = start ? stream.StartCapture(sub, send) : stream.StopCapture(sub, send);
    if (start) {
        e.encoder->EncodeStarting();
        stream.StartEncode(sub, send);
    } else {
        stream.StopEncode(sub, send);
    }
    return Result(ok);
}

}  // namespace

R44_EXPORT int R44_StartVideoCapture(unsigned int handle) { return SwitchCapture(handle, true); }

R44_EXPORT int R44_StopVideoCapture(unsigned int handle) { return SwitchCapture(handle, false); }

R44_EXPORT int R44_CaptureIFrame(unsigned int handle) {
    EncoderRef e(handle);
    if (!e.stream()) return 1;
    return Result(e.stream()->CaptureIFrame(r44::SubStreamSwitch() == 1, e.Sender()));
}

// The registrations are library-wide and outlive the boards: they may be made
// before R44_InitDSPs and are kept across R44_DeInitDSPs and a new start.
R44_EXPORT int R44_RegisterMessageNotifyHandle(unsigned int window, unsigned int message) {
    // Stored library-wide with no check on the window or message.
    r44::SetStreamNotifyWindow(window, message);
    return 0;
}

R44_EXPORT int R44_RegisterStreamReadCallback(R44StreamReadCallback proc, void* user) {
    r44::SetStreamReadCallback(proc, user);
    return 0;
}

R44_EXPORT int R44_SetImageStream(unsigned int handle, int on, unsigned int rate, int, int, unsigned char* buffer) {
    EncoderRef e(handle);
    if (!e.stream()) return 1;
    // Two of the int arguments are not used; only the encoder's 1 counts as success.
    return e.encoder->SetImageStream(on != 0, rate, buffer) == 1 ? 0 : 1;
}

R44_EXPORT int R44_RegisterImageStreamCallback(R44ImageStreamCallback proc, void* user) {
    r44::SetImageStreamCallback(proc, user);
    return 0;
}

R44_EXPORT int R44_SetupNotifyThreshold(unsigned int handle, int frames) {
    EncoderRef e(handle);
    if (!e.encoder) return 1;
    // The threshold goes straight into the ring, where Save picks it up for a reset replay.
    e.encoder->stream->ring.notifyThreshold = frames;
    return 0;
}

R44_EXPORT int R44_ReadStreamData(unsigned int handle, void* buffer, unsigned int* length, unsigned int* frameType) {
    // length is the buffer's capacity on entry and the bytes read on return; it is 0 on every
    // failure, yet the call always returns 0. frameType is 0 when nothing was read.
    if (!length) return 0;
    const unsigned int capacity = *length;
    *length = 0;
    std::uint32_t type = 0;
    EncoderRef e(handle);
    if (e.stream() && buffer)
        *length = e.stream()->ring.ReadFrame(static_cast<std::uint8_t*>(buffer), capacity, &type);
    if (frameType) *frameType = type;
    return 0;
}

R44_EXPORT int R44_GetSystemHeader(unsigned int handle, unsigned char** header, int* length) {
    EncoderRef e(handle);
    // The pointer handed back points into the stream's own header storage, with the fixed length
    // kSystemHeaderBytes.
    if (!e.stream() || !header || !length) return 1;
    *header = e.stream()->SystemHeader();
    *length = static_cast<int>(r44::kSystemHeaderBytes);
    return 0;
}

R44_EXPORT unsigned int R44_GetSubChannelStreamType(unsigned char* data, unsigned int frameType) {
    Started s;
    if (!s) return 1;
    // Main-stream types return 0. A sub-stream type returns the type minus the sub flag, and when
    // data starts with "00d" its fourth byte is rewritten from 'e' to 'c' or from 'f' to 'a'.
    if (!(frameType & r44::SUB_STREAM_TYPE)) return 0;
    if (data && data[0] == '0' && data[1] == '0' && data[2] == 'd') {
        if (data[3] == 'e') data[3] = 'c';
        else if (data[3] == 'f') data[3] = 'a';
    }
    return frameType - r44::SUB_STREAM_TYPE;
}

R44_EXPORT int R44_GetFramesStatistics(unsigned int handle, unsigned int statistics[5]) {
    if (!statistics) return 1;
    // All five slots are zeroed first, so every failure leaves them zero; slots 2 and 3 are never
    // filled.
    for (int i = 0; i < 5; ++i) statistics[i] = 0;
    if (handle == 0xFFFFFFFFu) return 1;
    EncoderRef e(handle);
    if (!e.stream()) return 1;
    // A stream that is not encoding reports success with zeros.
    if (!e.stream()->encoding) return 0;
    statistics[0] = e.encoder->videoFrames;
    statistics[1] = e.encoder->audioFrames;
    statistics[4] = e.stream()->ring.BitRate();
    return 0;
}

// ---- motion detection -------------------------------------------------------------

namespace {

struct MotionRef {
    Started s;
    CDspManager::Ref ref;
    r44::CMotionDetect* motion = nullptr;
    explicit MotionRef(unsigned int handle) {
        if (!s) return;
        ref = Lookup(*s.manager, handle, ObjectKind::Motion);
        if (ref) motion = ref.as<r44::CMotionDetect>();
    }
    int Send(std::uint32_t command, std::uint32_t a1 = 0, std::uint32_t a2 = 0) const {
        // Puts the local channel in the command's top byte, as CEncodeChannel::Send does.
        return ref.dsp()->Send(command | static_cast<std::uint32_t>(ref.localChannel()) << 24, a1, a2);
    }
};

}  // namespace

R44_EXPORT int R44_SetupMotionDetection(unsigned int handle, const R44MotionRect* rects, int count) {
    MotionRef m(handle);
    if (!m.motion) return 1;
    // The two rectangle types have the same size, so the caller's array is read in place as the
    // library's.
    static_assert(sizeof(R44MotionRect) == sizeof(r44::MotionRect));
    return Result(m.motion->settings.Setup(reinterpret_cast<const r44::MotionRect*>(rects), count));
}

R44_EXPORT int R44_AdjustMotionDetectPrecision(unsigned int handle, int grade, int fastInterval, int slowInterval) {
    MotionRef m(handle);
    if (!m.motion) return 1;
    std::uint32_t interval = 0, step = 0;
    r44::MotionSettings::Precision(grade, fastInterval, slowInterval, &interval, &step);
    m.motion->interval = static_cast<int>(interval);
    // A grade outside 0 to 6 is stored as 2; Precision computes the interval and step that the DSP
    // receives.
    m.motion->grade = grade < 0 || grade > 6 ? 2 : grade;
    return Result(m.Send(r44::SET_MOTION_PRECISION, interval, step));
}

R44_EXPORT int R44_StartMotionDetection(unsigned int handle) {
    // Motion packs travel in the main stream: its capture runs first.
    {
        // The encoder reference ends with this block, before MotionRef takes its own hold.
        EncoderRef e(handle);
        if (!e.stream()) return 1;
        if (!e.stream()->StartCapture(false, e.Sender())) return 1;
    }
    MotionRef m(handle);
    if (!m.motion) return 1;
    // An already running detector returns 0 without sending again, though the capture start above
    // has still been sent.
    if (m.motion->running) return 0;
    if (!m.Send(r44::START_MOTION_DETECT)) return 1;
    m.motion->running = true;
    return 0;
}

R44_EXPORT int R44_StopMotionDetection(unsigned int handle) {
    MotionRef m(handle);
    if (!m.motion) return 1;
    if (!m.motion->running) return 0;
    // running is cleared before sending, so a refused stop still leaves the detector marked
    // stopped.
    m.motion->running = false;
    return Result(m.Send(r44::STOP_MOTION_DETECT, static_cast<std::uint32_t>(m.ref.localChannel())));
}

R44_EXPORT int R44_MotionAnalyzer(unsigned int handle, const unsigned char* data, int threshold, int* results) {
    MotionRef m(handle);
    if (!m.motion || !m.motion->ready || !results) return 1;
    // The data's head gives its own length.
    const std::size_t length = data ? 16 + 2 * static_cast<std::size_t>(data[12] | data[13] << 8 | data[14] << 16) : 0;
    // The length is a 16-byte head plus twice the 24-bit count in bytes 12 to 14; for example a
    // count of 300 gives 616. A nonzero byte 15 is refused, and null data gives length 0.
    if (data && data[15] != 0) return 1;
    return Result(m.motion->settings.Analyze(data, length, threshold, results));
}

R44_EXPORT int R44_GetMotionData(unsigned int handle, unsigned char* buffer, int* length) {
    EncoderRef e(handle);
    if (!e.stream() || !buffer || !length) return 1;
    *length = static_cast<int>(e.stream()->ring.MotionData(buffer, r44::kMotionBufferBytes));
    return 0;
}

// ---- encoder settings and picture formats -----------------------------------------

R44_EXPORT int R44_SetIBPMode(unsigned int handle, int keyInterval, int, int, int frameRate) {
    EncoderRef e(handle);
    // The two middle arguments are not used.
    return e ? Result(e.encoder->SetIBPMode(keyInterval, frameRate)) : 1;
}

R44_EXPORT int R44_SetDefaultQuant(unsigned int handle, int quant, int, int) {
    EncoderRef e(handle);
    return e ? Result(e.encoder->SetQuant(quant)) : 1;
}

R44_EXPORT int R44_SetBitrateControlMode(unsigned int handle, int mode) {
    EncoderRef e(handle);
    return e ? Result(e.encoder->SetBitrateMode(mode)) : 1;
}

R44_EXPORT int R44_SetupBitrateControl(unsigned int handle, unsigned int bitsPerSecond) {
    EncoderRef e(handle);
    return e ? Result(e.encoder->SetBitrate(bitsPerSecond)) : 1;
}

R44_EXPORT int R44_SetEncodeAudioType(unsigned int handle, int type) {
    EncoderRef e(handle);
    return e ? Result(e.encoder->SetAudioType(type)) : 1;
}

R44_EXPORT int R44_SetStreamType(unsigned int handle, int type) {
    EncoderRef e(handle);
    return e ? Result(e.encoder->SetStreamType(static_cast<std::uint16_t>(type))) : 1;
}

R44_EXPORT int R44_GetStreamType(unsigned int handle, unsigned short* type) {
    EncoderRef e(handle);
    if (!e || !type) return 1;
    *type = e.encoder->streamType;
    return 0;
}

R44_EXPORT int R44_TestEncPara(unsigned int handle, unsigned int p1, unsigned int p2, unsigned int p3,
                               unsigned int p4, unsigned int p5, unsigned int p6, unsigned int p7) {
    EncoderRef e(handle);
    const std::uint32_t p[7] = {p1, p2, p3, p4, p5, p6, p7};
    return e ? Result(e.encoder->TestEncPara(p)) : 1;
}

R44_EXPORT int R44_GetRawAudioVolume(unsigned int handle, int* level) {
    EncoderRef e(handle);
    return e ? Result(e.encoder->GetRawAudioVolume(level)) : 1;
}

R44_EXPORT int R44_SetEncoderPictureFormat(unsigned int handle, int code) {
    Started s;
    const int channel = s ? ChannelOf(*s.manager, handle) : -1;
    return channel >= 0 ? Result(r44::SetEncoderPictureFormat(*s.manager, channel, code)) : 1;
}

R44_EXPORT int R44_SetAllEncoderPictureFormat(const int* codes) {
    Started s;
    if (!s) return 1;
    // Null codes return 0 with no change.
    if (!codes) return 0;
    // One code per global channel: the table is copied, so a short caller
    // array is read no further than the channels there are.
    int table[r44::kGlobalChannels] = {};
    // Entries past the channel count stay 0.
    for (int i = 0; i < s.manager->channelCount(); ++i) table[i] = codes[i];
    r44::SetAllEncoderPictureFormat(*s.manager, table);
    return 0;
}

R44_EXPORT int R44_SetEncoderFormat(unsigned int handle, int code) {
    Started s;
    const int channel = s ? ChannelOf(*s.manager, handle) : -1;
    return channel >= 0 ? Result(r44::SetEncoderFormat(*s.manager, channel, code)) : 1;
}

// ---- logos, mosaic and OSD ----------------------------------------------------------

namespace {

r44::CPreviewChannel* PreviewOf(const CDspManager::Ref& ref) {
    // Returns null when the local channel's slot is empty or it has no preview.
    r44::CChannel* channel = ref.dsp()->channels[ref.localChannel()].get();
    return channel ? channel->preview.get() : nullptr;
}

int SetLogoOn(unsigned int handle, int x, int y, int width, int height, const unsigned char* picture, int index,
              bool ex) {
    EncoderRef e(handle);
    // The index must be 0 to 3. A rectangle outside the picture sets last error 4's constant
    // LASTERR_OUTSIDE_PICTURE and fails.
    if (!e || index < 0 || index > 3) return 1;
    auto* encoder = e.encoder;
    if (r44::LogoOutsidePicture(*encoder, x, y, width, height)) {
        r44::SetLastError(r44::LASTERR_OUTSIDE_PICTURE);
        return 1;
    }
    // The board type picks the plane mode, one for the plain form and another for the Ex form.
    const auto type = r44::BoardTypeOf(e.ref.dsp()->modelCode >> 12);
    if (!encoder->SetLogo(x, y, width, height, picture, index, ex ? type.logoExPlaneMode : type.logoPlaneMode))
        return 1;
    // The plain form enables the logo at once; the Ex form loads it disabled.
    encoder->EnableLogo(ex ? 0 : 1, index);
    platform::clock::sleepFor(20);
    // The preview copy uses the encoder's current colour key and translucency. A missing preview
    // does not fail the call.
    if (auto* preview = PreviewOf(e.ref)) {
        preview->SetLogo(x, y, width, height, picture, index, encoder->logoColourKey, encoder->logoTranslucent);
        preview->EnableLogo(ex ? 0 : 1, index);
    }
    return 0;
}

}  // namespace

R44_EXPORT int R44_SetLogoDisplayMode(unsigned int handle, unsigned int colourKey, int translucent, int) {
    EncoderRef e(handle);
    return e ? Result(e.encoder->SetLogoDisplayMode(colourKey, translucent)) : 1;
}

R44_EXPORT int R44_SetLogo(unsigned int handle, int x, int y, int width, int height, unsigned char* picture) {
    return SetLogoOn(handle, x, y, width, height, picture, 0, false);
}

R44_EXPORT int R44_SetLogoEx(unsigned int handle, int x, int y, int width, int height, unsigned char* picture,
                             int index) {
    return SetLogoOn(handle, x, y, width, height, picture, index, true);
}

R44_EXPORT int R44_EnableLogo(unsigned int handle, int index, int on) {
    EncoderRef e(handle);
    if (!e || index < 0 || index > 3) return 1;
    e.encoder->EnableLogo(on, index);
    if (auto* preview = PreviewOf(e.ref)) preview->EnableLogo(on, index);
    return 0;
}

R44_EXPORT int R44_StopLogo(unsigned int handle) { return R44_EnableLogo(handle, 0, 0); }

R44_EXPORT int R44_SetMosaic(unsigned int handle, int on, int left, int top, int right, int bottom) {
    EncoderRef e(handle);
    if (!e) return 1;
    auto* encoder = e.encoder;
    // Only the right and bottom edges are checked. The preview receives the same rectangle and
    // doubles it to D1 itself.
    if (r44::MosaicOutsidePicture(*encoder, right, bottom)) {
        r44::SetLastError(r44::LASTERR_OUTSIDE_PICTURE);
        return 1;
    }
    encoder->SetMosaic(on, left, top, right, bottom);
    if (auto* preview = PreviewOf(e.ref)) preview->SetMosaic(on, left, top, right, bottom);
    return 0;
}

R44_EXPORT int R44_SetOsd(unsigned int handle, int on) {
    EncoderRef e(handle);
    if (!e) return 1;
    e.encoder->SetTimeOsd(on != 0);
    // The encoder's flag also drives the stream ring's OSD flag, while the preview keeps its own
    // copy.
    if (auto* preview = PreviewOf(e.ref)) preview->SetOsd(on != 0);
    return 0;
}

// ---- grabs --------------------------------------------------------------------------

R44_EXPORT int R44_GetOriginalImage(unsigned int handle, unsigned char* buffer, int* size, int layout) {
    EncoderRef e(handle);
    // The preview may be null; the grab is passed whatever is found.
    return e ? Result(e.encoder->GetPicture(buffer, size, layout, PreviewOf(e.ref))) : 1;
}

R44_EXPORT int R44_GetOriginalImageEx(unsigned int handle, unsigned char* buffer, int* size, int layout) {
    EncoderRef e(handle);
    if (!e) return 1;
    r44::CPreviewChannel* preview = PreviewOf(e.ref);
    // A running full preview already holds the picture: no grab of the DSP.
    if (preview && buffer && size && e.s.manager->preview() &&
        e.s.manager->preview()->GrabFromPreview(*preview, buffer, e.encoder->videoLost != 0,
                                                e.encoder->timeOsd ? e.encoder->osdLineCount.load() : 0)) {
        // The preview grab gets the OSD line count only while time OSD is on. Layout 0 is unpacked
        // in place, and the size is 1408 bytes per line, so 576 lines give 811008.
        const int lines = r44::Library().lines;
        if (layout == 0) r44::UnpackUyvyInPlace(buffer, 704, lines);
        *size = 1408 * lines;
        return 0;
    }
    // When no preview grab is possible, the DSP is asked for the picture.
    return Result(e.encoder->GetPictureEx(buffer, size, layout, preview));
}

R44_EXPORT int R44_SetOsdDisplayMode(unsigned int handle, int brightness, int size, int mode, int count,
                                     unsigned short** lines) {
    EncoderRef e(handle);
    if (!e) return 1;
    auto* preview = PreviewOf(e.ref);
    // The count is clamped to 0 to 8 before both the preview and the encoder see it.
    const int n = std::clamp(count, 0, 8);
    if (!preview || !preview->SetOsdLines(static_cast<std::uint32_t>(brightness), size, mode, n, lines,
                                          r44::Library().videoStandard == r44::kNtsc))
        return 1;
    // The encoder's count and stream items change only after the preview accepted the lines, so
    // the stream heads carry the same lines as the preview.
    e.encoder->SetOsdLineCount(n, r44::Library().videoStandard == r44::kNtsc);
    e.encoder->UpdateOsdItems(preview);
    return 0;
}
