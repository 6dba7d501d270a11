// The control's identity: the identifiers, names and numbers that hosts and
// the registry know it by. They never change between versions.
#pragma once

#include "platform/com.h"

#include <cstdint>
#include <string_view>

namespace zrie {

using platform::com::DispId;
using platform::com::Guid;
using platform::com::guid;

inline constexpr std::string_view kLibraryName = "TTarnwellZR_IE";
inline constexpr std::string_view kLibraryHelp = "TTarnwellZR_IE Library";
inline constexpr Guid kLibraryId = guid("{0ADE4E65-0DAD-47DD-A2B6-BCA9C084EBA3}");
inline constexpr std::uint16_t kLibraryMajor = 1, kLibraryMinor = 0;
inline constexpr std::uint32_t kLibraryLocale = 0x409;

inline constexpr std::string_view kDispatchName = "ICorvaneZRIE";
inline constexpr std::string_view kDispatchHelp = "Dispatch interface for CorvaneIE Control";
inline constexpr Guid kDispatchIid = guid("{7CF43E4D-E1B7-40E9-B2D4-33414A17119D}");

inline constexpr std::string_view kEventsName = "ICorvaneIEEvents";
inline constexpr std::string_view kEventsHelp = "Events interface for CorvaneIE Control";
inline constexpr Guid kEventsIid = guid("{688C99FB-3CCD-4FEF-A3D0-AB7FD08FA5FD}");

inline constexpr std::string_view kClassName = "CorvaneZRIE";
inline constexpr std::string_view kClassHelp = "Corvane ZR IE Control";
inline constexpr Guid kClassId = guid("{B086A9E3-7D52-4600-888E-294337098AE3}");
inline constexpr std::string_view kProgId = "TTarnwellZR_IE.CorvaneZRIE";
inline constexpr std::string_view kThreadingModel = "Apartment";
inline constexpr int kToolboxBitmap = 1;

// Simple frame and acts like a label, as the control gives it.
inline constexpr std::uint32_t kControlMiscStatus = 0x12000;
// What the form framework adds for an in-place control: recompose on
// resize, no links inside, inside-out, activate when visible, client site
// first.
inline constexpr std::uint32_t kFrameworkMiscStatus = 0x1 | 0x10 | 0x80 | 0x100 | 0x20000;

// Dispatch ids of ICorvaneZRIE.
namespace dispid {
inline constexpr DispId Visible = 1, AutoScroll = 2, AutoSize = 3, AxBorderStyle = 4, Caption = -518,
                        Color = -501, Font = -512, KeyPreview = 5, PixelsPerInch = 6, PrintScale = 7,
                        Scaled = 8, Active = 9, DropTarget = 10, HelpFile = 11, DoubleBuffered = 12,
                        AlignDisabled = 13, VisibleDockClientCount = 14, Enabled = -514, Cursor = 15,
                        HelpType = 16, HelpKeyword = 17;
}  // namespace dispid

// Dispatch ids of ICorvaneIEEvents.
namespace event {
inline constexpr DispId OnActivate = 1, OnClick = 2, OnCreate = 3, OnDblClick = 5, OnDestroy = 6,
                        OnDeactivate = 7, OnKeyPress = 11, OnPaint = 16;
}  // namespace event

// The type library's enumerations.
enum TxActiveFormBorderStyle : std::int32_t { afbNone, afbSingle, afbSunken, afbRaised };
enum TxPrintScale : std::int32_t { poNone, poProportional, poPrintToFit };
enum TxMouseButton : std::int32_t { mbLeft, mbRight, mbMiddle };
enum TxHelpType : std::int32_t { htKeyword, htContext };

}  // namespace zrie
