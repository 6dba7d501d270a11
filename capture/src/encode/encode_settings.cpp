// The encoder channel's settings (each clamped, stored for the addressed
// stream and sent), its picture formats by the DSP's class, the board-wide
// format rules with their per-DSP workers, and the picture-ready event.
#include "encode/encode_settings.h"

#include "common/log.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

namespace r44 {

namespace clk = platform::clock;

CEncodeChannel::CEncodeChannel(int local, R44DrvDevice* dev, const Setup& given)
    : localChannel(local), device(dev), setup(given) {
    // The starting height is half the library's line count, which is the CIF height; for example
    // 576 lines give 288.
    pictureHeight = Library().lines / 2;
}

CEncodeChannel::StreamSettings& CEncodeChannel::Addressed() {
    // Which stream is chosen depends on the library-wide sub-stream switch at the time of the
    // call, so every setter that uses this changes whichever stream the switch names then.
    return SubStreamSwitch() ? subSettings : mainSettings;
}

int CEncodeChannel::Send(std::uint32_t command, std::uint32_t a1, std::uint32_t a2, std::uint32_t a3,
                         std::uint32_t a4) {
    // The local channel goes into the top byte of the command word; for example channel 2 with
    // command 0x27 gives 0x02000027.
    const std::uint32_t message[5] = {command | static_cast<std::uint32_t>(localChannel) << 24, a1, a2, a3, a4};
    // Returns 1 only when a device exists and the DSP link accepted the message, and 0 otherwise.
    return device && DspSendMsg(device, message) == LINK_OK ? 1 : 0;
}

namespace {

// Every setter ORs this into its command, so the DSP applies it to the same stream whose settings
// were stored.
std::uint32_t SubFlag() { return SubStreamSwitch() ? SUB_CHANNEL_FLAG : 0; }

}  // namespace

// A refused command is not retried: the value stays stored for the next
// replay, and the setting reports success.
int CEncodeChannel::SetIBPMode(int keyInterval, int frameRate) {
    // A key interval outside 1 to 256 becomes 64.
    if (keyInterval < 1 || keyInterval > 256) keyInterval = 64;
    // The frame rate ceiling is 30 for NTSC and 25 otherwise; a negative or higher value becomes
    // the ceiling, so 40 on PAL becomes 25.
    const int most = Library().videoStandard == kNtsc ? 30 : 25;
    if (frameRate < 0 || frameRate > most) frameRate = most;
    const bool sub = SubStreamSwitch() != 0;
    // A sub stream on a DSP that is not a D1 DSP is held to at most 5 frames per second.
    if (sub && !OnD1Dsp() && frameRate > 5) frameRate = 5;
    StreamSettings& s = sub ? subSettings : mainSettings;
    s.keyInterval = static_cast<std::uint32_t>(keyInterval);
    s.frameRate = static_cast<std::uint32_t>(frameRate);
    // The clamped, stored values are what the DSP receives.
    Send(SET_IBP_MODE | SubFlag(), s.keyInterval, s.frameRate);
    return 1;
}

int CEncodeChannel::SetQuant(int quant) {
    // A quantiser outside 0 to 31 becomes 8.
    if (quant < 0 || quant > 31) quant = 8;
    StreamSettings& s = Addressed();
    s.quant = static_cast<std::uint32_t>(quant);
    Send(SET_QUANT | SubFlag(), s.quant);
    return 1;
}

int CEncodeChannel::SetBitrateMode(int mode) {
    StreamSettings& s = Addressed();
    // The mode is narrowed to a byte with no range check of its own; SetEncodePara is the path
    // that forces modes above 1 to 0.
    s.mode = static_cast<std::uint8_t>(mode);
    Send(SET_BITRATE_MODE | SubFlag(), s.mode);
    return 1;
}

int CEncodeChannel::SetBitrate(std::uint32_t bitsPerSecond) {
    // Any rate above 0x1FFFFFF is stored as 0x2000000. The DSP receives the rate divided by 1000;
    // for example 2000000 is sent as 2000.
    if (bitsPerSecond > 0x1FFFFFF) bitsPerSecond = 0x2000000;
    StreamSettings& s = Addressed();
    s.bitRate = bitsPerSecond;
    Send(SET_BITRATE | SubFlag(), bitsPerSecond / 1000);
    return 1;
}

int CEncodeChannel::SetAudioType(int type) {
    // A type outside 0 to 1 becomes 1. Only the main stream stores it, as 2 for type 0 and 1 for
    // type 1. The command carries the local channel and the constant 1.
    if (type < 0 || type > 1) type = 1;
    if (!SubStreamSwitch()) mainSettings.audioType = type == 0 ? 2 : 1;
    Send(SET_AUDIO_TYPE | SubFlag(), static_cast<std::uint32_t>(localChannel), 1);
    return 1;
}

int CEncodeChannel::SetStreamType(std::uint16_t type) {
    // The type is stored whatever the DSP answers, so GetStreamType and the replay report it.
    streamType = type;
    Send(SET_STREAM_TYPE | SubFlag(), type);
    return 1;
}

int CEncodeChannel::SetEncodePara(std::uint32_t modeWord, std::uint32_t quant, std::uint32_t bitRate,
                                  std::uint32_t keyInterval, std::uint32_t) {
    StreamSettings& s = Addressed();
    // Unpacks the word that ModeWord packs; for example 0x021901 gives mode 1, frame rate 25 and
    // audio type 2. A mode above 1 becomes 0.
    s.mode = static_cast<std::uint8_t>(modeWord);
    if (s.mode > 1) s.mode = 0;
    s.frameRate = modeWord >> 8 & 0xFF;
    s.audioType = static_cast<std::uint8_t>(modeWord >> 16);
    // The quantiser is checked only in mode 0, where a value above 31 becomes 8; in other modes it
    // is kept as given. The fifth argument is ignored.
    s.quant = s.mode == 0 && quant > 31 ? 8 : quant;
    s.bitRate = bitRate;
    s.keyInterval = keyInterval;
    Send(SET_ENCODE_PARA | SubFlag(), s.mode | s.frameRate << 8 | static_cast<std::uint32_t>(s.audioType) << 16,
         s.quant, s.bitRate / 1000, s.keyInterval);
    return 1;
}

int CEncodeChannel::TestEncPara(const std::uint32_t p[7]) {
    // Sends p[5] and p[6] first, then p[0] to p[3] packed one byte each at shifts 0, 8, 16 and 24,
    // then p[4]. The result is Send's own, so a refused message reports failure here, unlike the
    // setters.
    return Send(TEST_ENC_PARA, p[5], p[6], p[0] + (p[1] << 8) + (p[2] << 16) + (p[3] << 24), p[4]);
}

// The level is the distance of the low 16 bits of rawAudioLevel from 7000; for example 7300 gives
// 300 and 6500 gives 500. A null output pointer returns 0.
int CEncodeChannel::GetRawAudioVolume(int* level) const {
    if (!level) return 0;
    *level = std::abs(static_cast<int>(rawAudioLevel.load() & 0xFFFF) - 7000);
    return 1;
}

int CEncodeChannel::SetTimeOsd(bool on) {
    // The flag is stored for Save and the replay even when there is no stream object to pass it
    // to.
    timeOsd = on;
    // The video heads' item flag says whether the OSD is on.
    if (stream) stream->ring.osdOn = on;
    return 1;
}

HeadOsdItem HeadOsdItemOf(const OsdLineRecord& r, int charSize) {
    // The three text colour bytes and the invert flag make up the four colour bytes. The character
    // size is clamped to 0 to 4, a negative x or y becomes 0, and a cell width of 0 counts as 8.
    HeadOsdItem item;
    item.colours[0] = r.textColour[0];
    item.colours[1] = r.textColour[1];
    item.colours[2] = r.textColour[2];
    item.colours[3] = r.invert;
    item.mode = r.backgroundMode;
    item.charSize = static_cast<std::uint8_t>(std::clamp(charSize, 0, 4));
    item.x = static_cast<std::uint16_t>(std::max<int>(r.x, 0));
    item.y = static_cast<std::uint16_t>(std::max<int>(r.y, 0));
    item.lineWidth = r.lineWidth;
    item.glyphHeight = r.lineHeight;
    item.charWidth = r.cellWidth ? r.cellWidth : 8;
    item.cellHeight = r.cellHeight;
    // One code per cell of the line: a run of wide characters takes one code
    // for its cells, the rest of the line's codes are 0.
    const std::size_t n = r.lineWidth / item.charWidth;
    // n is the line width over the character width; for example 352 over 16 gives 22 codes. At
    // most kOsdCodes codes come from the record, and the glyph bytes are capped at
    // kOsdBitmapBytes.
    item.codes.assign(n, 0);
    std::copy_n(r.codes, std::min<std::size_t>(n, kOsdCodes), item.codes.begin());
    item.glyphs.assign(r.bitmap, r.bitmap + std::min<std::size_t>(r.bitmapBytes, kOsdBitmapBytes));
    return item;
}

void CEncodeChannel::UpdateOsdItems(CPreviewChannel* preview) {
    // Without a stream object nothing is updated. Without a preview, empty CIF and D1 lists are
    // installed, which clears the ring's items.
    if (!stream) return;
    std::vector<HeadOsdItem> cif, d1;
    if (preview) {
        std::lock_guard lock(preview->overlayMutex);
        // At most eight lines are taken, each built twice from the same character size: once from
        // the CIF record and once from the D1 record.
        const int count = std::clamp(preview->osdLineCount, 0, 8);
        for (int l = 0; l < count; ++l) {
            cif.push_back(HeadOsdItemOf(preview->osdCif[static_cast<std::size_t>(l)], preview->osdSize));
            d1.push_back(HeadOsdItemOf(preview->osdD1[static_cast<std::size_t>(l)], preview->osdSize));
        }
    }
    stream->ring.SetOsdItems(std::move(cif), std::move(d1));
}

int CEncodeChannel::SetOsdLineCount(int count, bool ntsc) {
    // Counts outside 0 to 8 are clamped, as the preview's own count is in UpdateOsdItems.
    osdLineCount = std::clamp(count, 0, 8);
    osdNtsc = ntsc;
    return 1;
}

void CEncodeChannel::PictureToStream() {
    // Hands the ring the current format code and size, which the format setters and EncodeStarting
    // change.
    if (stream)
        stream->ring.SetPicture(pictureFormat, static_cast<std::uint32_t>(pictureWidth.load()),
                                static_cast<std::uint32_t>(pictureHeight.load()));
}

void CEncodeChannel::EncodeStarting() {
    // Only on a D1 DSP, the size becomes full D1 (704 by the line count) just before encoding
    // starts. The capture paths call this between starting capture and starting the encoder.
    if (!OnD1Dsp()) return;
    pictureWidth = 704;
    pictureHeight = Library().lines.load();
    PictureToStream();
}

// ---- picture formats ------------------------------------------------------------

namespace {

struct Size {
    int width, height;
};

// The picture a format code gives on either path; false for codes without
// a size of their own (the size then stays).
bool FormatSize(int code, bool switchPath, Size* size) {
    // For example with 576 lines, code 0 is 352x288 on both paths, code 1 is 176x144 when set but
    // CIF when switched, and code 10 is 528x384 when set (528x320 at 480 lines). Codes 5 to 7 and
    // codes above 10 keep the current size.
    const int lines = Library().lines;
    const Size cif{352, lines / 2}, d1{704, lines}, half{704, lines / 2};
    switch (code) {
    case 0: *size = cif; return true;
    case 1: *size = switchPath ? cif : Size{176, lines / 4}; return true;
    case 2: *size = half; return true;
    case 3: *size = d1; return true;
    case 4: *size = switchPath ? half : cif; return true;
    case 8:
    case 9: *size = switchPath ? cif : d1; return true;
    case 10: *size = switchPath ? cif : Size{528, lines == 480 ? 320 : 384}; return true;
    default: return false;
    }
}

// Membership test on a short literal list of codes.
bool InSet(int code, std::initializer_list<int> set) { return std::find(set.begin(), set.end(), code) != set.end(); }

}  // namespace

bool AllowedSetFormat(std::uint32_t modelCode, int* code) {
    // Bits 20 and 21 of the model code pick the class. Class 0 forces code 0, class 1 keeps 0, 2
    // or 10 (else 2), class 2 keeps 0, 2, 3, 8 or 9 (else 3), and class 3 leaves the code alone.
    // It returns true in every class.
    switch (modelCode >> 20 & 3) {
    case 0: *code = 0; return true;
    case 1:
        if (!InSet(*code, {0, 2, 10})) *code = 2;
        return true;
    case 2:
        if (!InSet(*code, {0, 2, 3, 8, 9})) *code = 3;
        return true;
    default: return true;
    }
}

bool AllowedSwitchFormat(std::uint32_t modelCode, bool d1Dsp, int* code) {
    // Class 0 is open only on a D1 DSP and keeps 0, 2, 3 or 4 (else 0). Class 1 matches the set
    // path, class 2 also admits 4, and class 3 leaves the code alone.
    switch (modelCode >> 20 & 3) {
    case 0:
        if (!d1Dsp) return false;
        if (!InSet(*code, {0, 2, 3, 4})) *code = 0;
        return true;
    case 1:
        if (!InSet(*code, {0, 2, 10})) *code = 2;
        return true;
    case 2:
        if (!InSet(*code, {0, 2, 3, 4, 8, 9})) *code = 3;
        return true;
    default: return true;
    }
}

int CEncodeChannel::SetPictureFormat(int code, bool send) {
    // The code is stored even when it has no size; width and height then keep their previous
    // values.
    pictureFormat = code;
    if (Size s; FormatSize(code, false, &s)) {
        pictureWidth = s.width;
        pictureHeight = s.height;
    }
    // Code 2 sets halfHeight and code 3 clears it; every other code leaves it as it was.
    if (code == 2) halfHeight = true;
    if (code == 3) halfHeight = false;
    // The ring learns the new size before the DSP is told, and keeps it even if the message below
    // fails.
    PictureToStream();
    if (send) {
        // This message carries no local channel byte, unlike Send. Returns 0 only when sending was
        // requested and failed.
        const std::uint32_t message[5] = {SET_PICTURE_FORMAT, static_cast<std::uint32_t>(code), 0, 0, 0};
        if (!device || DspSendMsg(device, message) != LINK_OK) return 0;
    }
    return 1;
}

int CEncodeChannel::SwitchPictureFormat(int code) {
    pictureFormat = code;
    if (Size s; FormatSize(code, true, &s)) {
        pictureWidth = s.width;
        pictureHeight = s.height;
    }
    // On the switch path code 4 also counts as half height.
    if (code == 2 || code == 4) halfHeight = true;
    if (code == 3) halfHeight = false;
    PictureToStream();
    // The result is only the DSP's acceptance of the switch; the local state has already changed.
    return Send(SWITCH_PICTURE_FORMAT, static_cast<std::uint32_t>(code));
}

namespace {

// One flag and one code per global channel, both guarded by gFormatMutex. A flag is set once a
// channel's format has been applied, and cleared only by ResetPictureFormatLocks.
std::mutex gFormatMutex;
bool gFormatLocked[kGlobalChannels] = {};
int gFormatOf[kGlobalChannels] = {};

bool Locked(int global) {
    // Callers check the index range before calling this.
    std::lock_guard lock(gFormatMutex);
    return gFormatLocked[global];
}

// The rule of one channel, with its DSP held by the caller.
int ApplyFormat(CDsp& dsp, CChannel& channel, int code) {
    // An index out of range returns 0, and an already locked channel returns 1 with no change.
    CEncodeChannel& encoder = *channel.encoder;
    const int global = channel.globalChannel;
    if (global < 0 || global >= kGlobalChannels) return 0;
    if (Locked(global)) return 1;
    // The DSP lock is taken after the locked check, so a channel that has already been set costs
    // no wait on the DSP.
    std::lock_guard lock(dsp.dspLock);
    AllowedSetFormat(dsp.modelCode, &code);
    // The format is the DSP's: its other channels follow local channel 0.
    if (channel.localChannel != 0 && dsp.channels[0] && dsp.channels[0]->ready)
        code = dsp.channels[0]->encoder->pictureFormat;
    // A ready local channel 0 overrides other codes, so every channel of a DSP ends up with one
    // format.
    const int firstGlobal = dsp.channels[0] ? dsp.channels[0]->globalChannel : -1;
    {
        std::lock_guard f(gFormatMutex);
        gFormatOf[global] = code;
    }
    // Only local channel 0 sends the DSP message; the other channels change only their stored size
    // and their ring.
    const bool send = channel.localChannel == 0 && !(firstGlobal >= 0 && Locked(firstGlobal));
    if (!encoder.SetPictureFormat(code, send)) {
        // The channel is logged numbered from 1.
        AppendLogLine("Set picture format error, channel = %d", {global + 1});
        return 0;
    }
    std::lock_guard f(gFormatMutex);
    // The lock is set only after success, so a failed channel can be set again later.
    gFormatLocked[global] = true;
    return 1;
}

}  // namespace

void ResetPictureFormatLocks() {
    // Clears both tables together under the mutex; the exports call this after a new successful
    // start.
    std::lock_guard lock(gFormatMutex);
    std::fill(std::begin(gFormatLocked), std::end(gFormatLocked), false);
    std::fill(std::begin(gFormatOf), std::end(gFormatOf), 0);
}

bool PictureFormatLocked(int globalChannel) {
    return globalChannel >= 0 && globalChannel < kGlobalChannels && Locked(globalChannel);
}

int SetEncoderPictureFormat(CDspManager& m, int globalChannel, int code) {
    // An index out of range, no DSP, or a channel that is missing or not ready returns 0; an
    // already locked channel returns 1 without a look-up.
    if (globalChannel < 0 || globalChannel >= kGlobalChannels) return 0;
    if (Locked(globalChannel)) return 1;
    auto ref = m.LookupChannelObject(globalChannel, ObjectKind::Dsp);
    if (!ref) return 0;
    CChannel* channel = ref.dsp()->channels[ref.localChannel()].get();
    if (!channel || !channel->ready) return 0;
    return ApplyFormat(*ref.dsp(), *channel, code);
}

void SetAllEncoderPictureFormat(CDspManager& m, const int* codes) {
    std::vector<std::jthread> workers;
    // codes is indexed by global channel and must cover every one of them; the export passes a
    // full copied table.
    for (int i = 0; i < m.dspCount(); ++i) {
        // The checks run with the DSP held only inside this block, so no hold is kept while the
        // worker starts.
        if (!m.dspStarted(i)) continue;
        {
            auto ref = m.HoldDsp(i);
            if (!ref || !ref.dsp()->started) continue;
            CChannel* first = ref.dsp()->channels[0].get();
            if (!first || (first->globalChannel >= 0 && Locked(first->globalChannel))) continue;
        }
        // Workers after the first start 10 ms apart.
        if (!workers.empty()) clk::sleepFor(10);
        // FormatWorker: every ready channel of the DSP with its own code.
        workers.emplace_back([&m, i, codes] {
            // The worker holds the DSP again and checks again, since the DSP may have stopped
            // between the check and the start. Capturing m by reference holds only because every
            // worker ends before the function returns.
            auto ref = m.HoldDsp(i);
            if (!ref || !ref.dsp()->started) return;
            CDsp& dsp = *ref.dsp();
            for (int c = 0; c < dsp.channelCount; ++c) {
                CChannel* channel = dsp.channels[c].get();
                if (!channel || !channel->ready || channel->globalChannel < 0) continue;
                ApplyFormat(dsp, *channel, codes[channel->globalChannel]);
            }
        });
    }
    // Every worker has ended when the call returns: none is left behind
    // working on a DSP while the caller goes on (they are bounded by the
    // DSP queue's own time limits).
    workers.clear();
}

int SetEncoderFormat(CDspManager& m, int globalChannel, int code) {
    // The encoder is looked up with its DSP held for the whole call.
    auto ref = m.LookupChannelObject(globalChannel, ObjectKind::Encode);
    if (!ref) return 0;
    CEncodeChannel& encoder = *ref.as<CEncodeChannel>();
    CDsp& dsp = *ref.dsp();
    // The capture state is read before the stop, because the stop clears it.
    const bool wasCapturing = encoder.capturing;
    // Capture is stopped even when the switch is then refused.
    StopVideoCapture(encoder);
    bool switched = false;
    {
        std::lock_guard lock(dsp.dspLock);
        if (AllowedSwitchFormat(dsp.modelCode, encoder.OnD1Dsp(), &code)) {
            // The switch's own send result is not checked; switched means only that the class
            // allowed the code.
            encoder.SwitchPictureFormat(code);
            switched = true;
        }
    }
    // A key frame is requested whether or not the switch happened, before any restart.
    CaptureIFrame(encoder);
    // A refused switch leaves the channel as it found it: capturing again
    // when it captured.
    if (switched || wasCapturing) StartVideoCapture(encoder);
    return switched ? 1 : 0;
}

// ---- capture operations the switch uses -------------------------------------
//
// The stream side's operations (ring, frame index, statistics); a channel
// without a stream object still gets the commands in their order.

namespace {

EncodeStream::Sender SenderOf(CEncodeChannel& e) {
    // The sender refers to the channel, so it must not be kept after the channel is gone.
    return [&e](std::uint32_t command) { return e.Send(command); };
}

}  // namespace

int StopVideoCapture(CEncodeChannel& e) {
    // Reads the library-wide switch, so the stream stopped is whichever the switch names at this
    // moment.
    const bool sub = SubStreamSwitch() == 1;
    if (e.stream) {
        const auto send = SenderOf(e);
        // The stop-capture result is returned; the result of stopping the encoder is not.
        const int ok = e.stream->StopCapture(sub, send);
        e.stream->StopEncode(sub, send);
        return ok;
    }
    if (sub) {
        e.Send(STOP_SUB_CAPTURE | SUB_CHANNEL_FLAG);
        e.subCapturing = false;
        return 1;
    }
    // The exchange sends STOP_CAPTURE only on a true-to-false change, so a second stop sends
    // nothing.
    if (e.capturing.exchange(false)) e.Send(STOP_CAPTURE);
    return 1;
}

int StartVideoCapture(CEncodeChannel& e) {
    const bool sub = SubStreamSwitch() == 1;
    if (e.stream) {
        const auto send = SenderOf(e);
        const int ok = e.stream->StartCapture(sub, send);
        // Runs between capture start and encoder start, so a D1 DSP's full size reaches the ring
        // before encoding begins.
        e.EncodeStarting();
        e.stream->StartEncode(sub, send);
        return ok;
    }
    if (sub) {
        e.Send(START_SUB_CAPTURE | SUB_CHANNEL_FLAG);
        e.Send(START_ENCODE | SUB_CHANNEL_FLAG);
        e.subCapturing = true;
        return 1;
    }
    // START_CAPTURE is sent only when capture was off, but START_ENCODE is sent every time.
    if (!e.capturing.exchange(true)) e.Send(START_CAPTURE);
    e.Send(START_ENCODE);
    return 1;
}

int CaptureIFrame(CEncodeChannel& e) {
    // With no stream object the request goes straight to the DSP, flagged for the sub channel when
    // the switch is on.
    if (e.stream) return e.stream->CaptureIFrame(SubStreamSwitch() == 1, SenderOf(e));
    return e.Send(CAPTURE_I_FRAME | SubFlag());
}

// ---- picture-ready event ----------------------------------------------------------

void CEncodeChannel::SignalPictureReady() {
    // The flag is set and counted under the same mutex that WaitPictureReady takes.
    std::lock_guard lock(pictureMutex_);
    pictureReady_ = true;
    // Counted once the flag is up, so that whoever sees the count sees the
    // flag too.
    ++pictureReadyCount;
}

void CEncodeChannel::ResetPictureReady() {
    // Drops any signal not yet taken, so a later wait sees only pictures signalled after this.
    std::lock_guard lock(pictureMutex_);
    pictureReady_ = false;
}

bool CEncodeChannel::WaitPictureReady(std::uint32_t ms) {
    // Polls every millisecond and takes the flag when it finds it, so each signal wakes one
    // waiter. With ms 0 there is one check and then false. The unsigned subtraction keeps working
    // when the tick count wraps.
    const std::uint32_t start = clk::tickCount();
    for (;;) {
        {
            std::lock_guard lock(pictureMutex_);
            if (pictureReady_) {
                pictureReady_ = false;
                return true;
            }
        }
        if (clk::tickCount() - start >= ms) return false;
        clk::sleepFor(1);
    }
}

}  // namespace r44
