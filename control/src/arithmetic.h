// TArithmetic: the control's ports and log-on record, and the helpers the
// control reaches through it, each defined in the file of its subject: the
// port table (ports.cpp), the live view's split screen (split_layout.cpp,
// beside the replay window's), raw registry values (registry_values.cpp),
// the address check (address_check.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/window.h"
#include "records.h"

namespace control {

using platform::registry::Root;
using platform::window::Rect;

// The key of the control's settings and its subkeys.
inline constexpr const char* kClientKey = "SOFTWARE\\CNKPE\\CLIENT";
inline constexpr const char* kSocketPortKey = "SOFTWARE\\CNKPE\\SocketPort";
inline constexpr const char* kLogonServerKey = "SOFTWARE\\CNKPE\\LOGONSERVER";
inline constexpr const char* kPreviewKey = "SOFTWARE\\CNKPE\\Preview";

class TArithmetic {
public:
    // Ports: defaults, then the stored `SocketPort` over them; log-on
    // record: host localIP, then the stored `LOGONSERVER` over it.
    explicit TArithmetic(const std::string& localIP = {});

    TSocketPortTable DefaultPorts;
    TSocketPortTable SocketPorts;
    TLogonServerInfo LogonServer;

    // Fills rects (as many as it holds) with the windows of the smallest
    // layout for rects.size() windows and returns that layout's count; 0
    // (rects untouched) for fewer than 1 or more than 49.
    static int CalcLayout(const Rect& area, std::vector<Rect>& rects);

    // 0, or -1 when the key cannot be opened or the write fails (logged).
    static int WriteRegBinary(Root root, std::string_view key, std::string_view name, const void* buffer,
                              std::size_t size);
    // Bytes read; 0 when the value does not exist; -1 when the key cannot be
    // opened or the value is not binary or larger than size.
    static long ReadRegBinary(Root root, std::string_view key, std::string_view name, void* buffer, std::size_t size);
    // Size of the value in bytes, -1 when it or its key does not exist.
    static long RegDataSize(Root root, std::string_view key, std::string_view name);

    static bool IsValidIPv4(std::string_view text);
    static void LoadDefaultPorts(TSocketPortTable& table) { control::LoadDefaultPorts(table); }
};

}  // namespace control
