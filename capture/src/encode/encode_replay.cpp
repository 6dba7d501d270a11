// The encoder side of a reset replay: what the channel had set is saved
// before the DSP is reset and sent again to the new DSP objects.
#include "encode/encode_settings.h"

namespace r44 {

// Only the logo slot that is in use is copied, and only while the logo is on, so the saved picture
// stays empty for a channel without a logo. The ring's notify threshold is saved only when a
// stream object exists. The preview fields are read under the preview's overlay mutex so they form
// one consistent set against concurrent writers. With a null preview they keep whatever SavedState
// starts them as.
CEncodeChannel::SavedState CEncodeChannel::Save(const CPreviewChannel* preview) const {
    SavedState s;
    s.main = mainSettings;
    s.sub = subSettings;
    s.streamType = streamType;
    s.pictureFormat = pictureFormat;
    s.logoEnabled = logoEnabled;
    s.logo = logo;
    s.logoColourKey = logoColourKey;
    s.logoTranslucent = logoTranslucent;
    // Masking with 3 keeps the slot inside the four logo slots; for example index 5 reads slot 1.
    if (logoEnabled) s.logoPicture = logoSlots[static_cast<std::size_t>(logo.index & 3)];
    s.mosaic = {mosaicGiven.on, mosaicGiven.left, mosaicGiven.top, mosaicGiven.right, mosaicGiven.bottom};
    s.timeOsd = timeOsd;
    if (stream) s.notifyThreshold = stream->ring.notifyThreshold;
    s.osdLineCount = osdLineCount;
    s.osdNtsc = osdNtsc;
    if (preview) {
        // The lock needs a non-const mutex, so const is cast away here; the preview's fields are
        // only read.
        std::lock_guard lock(const_cast<CPreviewChannel*>(preview)->overlayMutex);
        s.previewOsdOn = preview->osdOn;
        s.previewOsdLines = preview->osdLineCount;
        s.osdCif = preview->osdCif;
        s.osdD1 = preview->osdD1;
        s.previewOsdSize = preview->osdSize;
    }
    return s;
}

namespace {

// Packs mode into bits 0 to 7, frame rate from bit 8 and audio type from bit 16, the layout
// SetEncodePara unpacks. For example mode 1, rate 25 and audio 2 give 0x021901.
std::uint32_t ModeWord(const CEncodeChannel::StreamSettings& s) {
    return s.mode | s.frameRate << 8 | static_cast<std::uint32_t>(s.audioType) << 16;
}

}  // namespace

void CEncodeChannel::ReplaySettings(const SavedState& s, CPreviewChannel* preview,
                                    const std::function<void()>& videoInput) {
    // The settings are stored before anything is sent, so the setters and the sub-stream replay
    // that follow read the restored values.
    mainSettings = s.main;
    subSettings = s.sub;
    // The picture format is switched before the video input callback and the encode parameters are
    // sent.
    SwitchPictureFormat(s.pictureFormat);
    if (videoInput) videoInput();
    // The bit rate goes out in thousands, as SetBitrate sends it; for example 512000 is sent as
    // 512.
    Send(SET_ENCODE_PARA, ModeWord(s.main), s.main.quant, s.main.bitRate / 1000, s.main.keyInterval);
    // Sent as before the reset, whatever the sub-stream switch now says.
    streamType = s.streamType;
    Send(SET_STREAM_TYPE, s.streamType);
    if (stream) stream->ring.notifyThreshold = s.notifyThreshold;
    // An empty saved picture means the logo was off at save time, so nothing about the logo is
    // replayed.
    if (s.logoEnabled && !s.logoPicture.empty()) {
        // The display mode is set before the picture is loaded, and the preview copy below reuses
        // the same colour key and translucency.
        SetLogoDisplayMode(s.logoColourKey, s.logoTranslucent);
        // The saved slot holds the logo as cut: its rows are its width long.
        if (SetLogo(s.logo.x, s.logo.y, s.logo.width, s.logo.height, s.logoPicture.data(), 0, s.logo.planeMode)) {
            // The logo is always reloaded into slot 0 and enabled as slot 0, whatever slot it was
            // saved from. The preview gets its copy only when the encoder accepted the logo.
            EnableLogo(1, 0);
            if (preview) {
                preview->SetLogo(s.logo.x, s.logo.y, s.logo.width, s.logo.height, s.logoPicture.data(), 0,
                                 s.logoColourKey, s.logoTranslucent);
                preview->EnableLogo(1, 0);
            }
        }
    }
    // The OSD line count and time OSD are restored before the preview's records, so that
    // UpdateOsdItems below reads every restored value.
    SetOsdLineCount(s.osdLineCount, s.osdNtsc);
    SetTimeOsd(s.timeOsd);
    if (preview) {
        std::lock_guard lock(preview->overlayMutex);
        preview->osdCif = s.osdCif;
        preview->osdD1 = s.osdD1;
        preview->osdLineCount = s.previewOsdLines;
        preview->osdOn = s.previewOsdOn;
        preview->osdSize = s.previewOsdSize;
    }
    // This must come after the locked block, because it builds the stream's OSD items from the
    // preview records restored just above.
    UpdateOsdItems(preview);
    // The mosaic is replayed only when it was on; a mosaic that was off is left as the new DSP has
    // it.
    if (s.mosaic.on) {
        SetMosaic(s.mosaic.on, s.mosaic.left, s.mosaic.top, s.mosaic.right, s.mosaic.bottom);
        if (preview) preview->SetMosaic(s.mosaic.on, s.mosaic.left, s.mosaic.top, s.mosaic.right, s.mosaic.bottom);
    }
}

void CEncodeChannel::ReplaySubSettings(const SavedState& s) {
    // Only the sub-stream's encode parameters are sent, flagged for the sub channel and packed as
    // in ReplaySettings. The stored settings are not touched here.
    Send(SET_ENCODE_PARA | SUB_CHANNEL_FLAG, ModeWord(s.sub), s.sub.quant, s.sub.bitRate / 1000, s.sub.keyInterval);
}

}  // namespace r44
