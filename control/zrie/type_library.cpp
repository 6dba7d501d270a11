/*
 * Builds the control's type library from constexpr tables: the member lists of the dispatch and
 * event interfaces, the names of the four enumerations, and one class tied to both interfaces. The
 * pieces point at each other by address, so the whole library is a single static object that
 * typeLibrary returns without building anything at run time. The property list must agree with the
 * table that ControlObject::buildTable fills: the same names and dispatch ids, with R exactly
 * where that code passes writable = false.
 */
#include "type_library.h"

#include <array>
#include <string_view>

namespace zrie {

namespace {

using platform::com::MemberKind;
using platform::com::TypeClass;
using platform::com::TypeEnum;
using platform::com::TypeInterface;
using platform::com::TypeLibrary;
using platform::com::TypeMember;

// Short names that keep each member row on one line.
constexpr MemberKind P = MemberKind::Property, R = MemberKind::ReadOnlyProperty, M = MemberKind::Method;

// Must stay at 21 entries, in the order buildTable registers them.
constexpr std::array<TypeMember, 21> kProperties{{
    {"Visible", dispid::Visible, P, "bool"},
    {"AutoScroll", dispid::AutoScroll, P, "bool"},
    {"AutoSize", dispid::AutoSize, P, "bool"},
    {"AxBorderStyle", dispid::AxBorderStyle, P, "TxActiveFormBorderStyle"},
    {"Caption", dispid::Caption, P, "string"},
    {"Color", dispid::Color, P, "int"},
    {"Font", dispid::Font, P, "string"},
    {"KeyPreview", dispid::KeyPreview, P, "bool"},
    {"PixelsPerInch", dispid::PixelsPerInch, P, "int"},
    {"PrintScale", dispid::PrintScale, P, "TxPrintScale"},
    {"Scaled", dispid::Scaled, P, "bool"},
    {"Active", dispid::Active, R, "bool"},
    {"DropTarget", dispid::DropTarget, P, "bool"},
    {"HelpFile", dispid::HelpFile, P, "string"},
    {"DoubleBuffered", dispid::DoubleBuffered, P, "bool"},
    {"AlignDisabled", dispid::AlignDisabled, R, "bool"},
    {"VisibleDockClientCount", dispid::VisibleDockClientCount, R, "int"},
    {"Enabled", dispid::Enabled, P, "bool"},
    {"Cursor", dispid::Cursor, P, "int"},
    {"HelpType", dispid::HelpType, P, "TxHelpType"},
    {"HelpKeyword", dispid::HelpKeyword, P, "string"},
}};

// The one parameter name of OnKeyPress. It sits at namespace scope so a constexpr member can refer
// to it.
constexpr std::array<std::string_view, 1> kKeyArg{"Key"};

constexpr std::array<TypeMember, 8> kEvents{{
    {"OnActivate", event::OnActivate, M, "void"},
    {"OnClick", event::OnClick, M, "void"},
    {"OnCreate", event::OnCreate, M, "void"},
    {"OnDblClick", event::OnDblClick, M, "void"},
    {"OnDestroy", event::OnDestroy, M, "void"},
    {"OnDeactivate", event::OnDeactivate, M, "void"},
    {"OnKeyPress", event::OnKeyPress, M, "void", kKeyArg},
    {"OnPaint", event::OnPaint, M, "void"},
}};

constexpr TypeInterface kDispatch{kDispatchName, kDispatchIid, kDispatchHelp, true, kProperties};
// The trailing underscore keeps this name apart from the kEvents member array.
constexpr TypeInterface kEvents_{kEventsName, kEventsIid, kEventsHelp, false, kEvents};
constexpr std::array<const TypeInterface*, 2> kInterfaces{&kDispatch, &kEvents_};

// Names are listed in the order of the enums in identity.h, so the index equals the value:
// kPrintScales[2] is poPrintToFit, which is 2.
constexpr std::array<std::string_view, 4> kBorderStyles{"afbNone", "afbSingle", "afbSunken", "afbRaised"};
constexpr std::array<std::string_view, 3> kPrintScales{"poNone", "poProportional", "poPrintToFit"};
constexpr std::array<std::string_view, 3> kMouseButtons{"mbLeft", "mbRight", "mbMiddle"};
constexpr std::array<std::string_view, 2> kHelpTypes{"htKeyword", "htContext"};
constexpr std::array<TypeEnum, 4> kEnums{{
    {"TxActiveFormBorderStyle", kBorderStyles},
    {"TxPrintScale", kPrintScales},
    {"TxMouseButton", kMouseButtons},
    {"TxHelpType", kHelpTypes},
}};

// The single class pairs the class id and names with pointers to both interface descriptions.
constexpr std::array<TypeClass, 1> kClasses{{{kClassName, kClassId, kClassHelp, &kDispatch, &kEvents_}}};

constexpr TypeLibrary kLibrary{kLibraryName, kLibraryId,  kLibraryMajor, kLibraryMinor, kLibraryLocale,
                               kLibraryHelp, kInterfaces, kEnums,        kClasses};

}  // namespace

// The object has static storage, so callers may keep the reference for the life of the process.
const TypeLibrary& typeLibrary() { return kLibrary; }

}  // namespace zrie
