/*
 * Holds default port values, the split-screen window layout and raw binary registry access. The
 * constructor fills both port tables through LoadDefaultPorts and then lets stored registry values
 * overwrite SocketPorts and LogonServer through ReadRegBinary, so stored bytes win over defaults
 * and over the local address. CalcLayout works only on the given rectangle. The registry helpers
 * fetch the current registry on each call and report failure as -1.
 */
#include "arithmetic.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "debug_log.h"

namespace control {
namespace {

// The window counts a layout exists for. CalcLayout rounds a request up to the first entry not
// below it, so 5 windows use the 6-window layout and 17 windows use the 19-window one.
constexpr std::array<int, 19> kLayoutCounts = {1, 4, 6, 9, 10, 11, 13, 16, 19, 22, 25, 27, 30, 33, 36, 40, 43, 46, 49};

// Side of the square grid of equal cells for layout count k: 6 and 9 use 3 x 3, 10 to 16 use 4 x
// 4, and 40 to 49 use 7 x 7.
int gridSize(int k) {
    if (k == 1) return 1;
    if (k == 4) return 2;
    if (k <= 9) return 3;
    if (k <= 16) return 4;
    if (k <= 25) return 5;
    if (k <= 36) return 6;
    return 7;
}

std::shared_ptr<platform::registry::Registry> registry() { return platform::registry::current(); }

}  // namespace

void LoadDefaultPorts(TSocketPortTable& t) {
    // Zeroes every entry first, so entries not set below are 0 rather than keeping earlier
    // contents.
    t = {};
    t.Entries[TCPVideoServerPortBase] = 50000;
    t.Entries[TCPRemotePlayServerPortBase] = 51000;
    t.Entries[TCPRemoteUpgradePort] = 62000;
    t.Entries[TCPClientPowerCheckPort] = 55000;
    t.Entries[TCPSendFilePort] = 60001;
    t.Entries[TCPChatRoomPort] = 60000;
    t.Entries[TCPDS_DCtrlPort] = 52100;
    t.Entries[12] = 54000;
    t.Entries[UDPMessageClientPort] = 56000;
    t.Entries[UDPMessageServerPort] = 57000;
    t.Entries[UDPNetTalkPort] = 59000;
}

TArithmetic::TArithmetic(const std::string& localIP) {
    LoadDefaultPorts(DefaultPorts);
    LoadDefaultPorts(SocketPorts);
    // The result is ignored. A missing, non-binary or oversized value leaves the defaults, and a
    // shorter stored value overwrites only the leading bytes.
    ReadRegBinary(Root::LocalMachine, kSocketPortKey, "SocketPort", &SocketPorts, sizeof SocketPorts);
    // Set before the read so that a stored LOGONSERVER record replaces the local address.
    LogonServer.Host.assign(localIP);
    ReadRegBinary(Root::LocalMachine, kLogonServerKey, "LOGONSERVER", &LogonServer, sizeof LogonServer);
}

int TArithmetic::CalcLayout(const Rect& area, std::vector<Rect>& rects) {
    const int n = static_cast<int>(rects.size());
    if (n < 1 || n > 49) return 0;
    // Always finds an entry, since n is at most 49, the last count.
    const int k = *std::find_if(kLayoutCounts.begin(), kLayoutCounts.end(), [n](int c) { return c >= n; });
    const int g = gridSize(k);
    // Integer cell size; the last column and row take the remainder, so a width of 302 on 3
    // columns gives cells of 100, 100 and 102.
    const int w = (area.right - area.left) / g;
    const int h = (area.bottom - area.top) / g;
    auto colLeft = [&](int c) { return area.left + c * w; };
    auto colRight = [&](int c) { return c == g - 1 ? area.right : area.left + (c + 1) * w; };
    auto rowTop = [&](int r) { return area.top + r * h; };
    auto rowBottom = [&](int r) { return r == g - 1 ? area.bottom : area.top + (r + 1) * h; };
    auto cell = [&](int c, int r) { return Rect{colLeft(c), rowTop(r), colRight(c), rowBottom(r)}; };

    std::vector<Rect> layout;
    // The 11-window layout splits the top-left 3 x 3 cells into four quarters at the middle of
    // column 1 and row 1, then adds three cells down column 3 and the four cells of row 3.
    if (k == 11) {
        const int mx = colLeft(1) + (colRight(1) - colLeft(1)) / 2;
        const int my = rowTop(1) + (rowBottom(1) - rowTop(1)) / 2;
        layout = {{area.left, area.top, mx, my},
                  {mx, area.top, colLeft(3), my},
                  {area.left, my, mx, rowTop(3)},
                  {mx, my, colLeft(3), rowTop(3)},
                  cell(3, 0),
                  cell(3, 1),
                  cell(3, 2)};
        for (int c = 0; c < 4; ++c) layout.push_back(cell(c, 3));
    } else {
        // Each 2 x 2 window replaces four cells and so frees three. For k = 13 on 4 x 4, b = (16 -
        // 13) / 3 = 1; rows 0 and 1 then start at column 2 (2 + 2 cells) and rows 2 and 3 give 8
        // cells, so 1 + 4 + 8 = 13.
        const int b = (g * g - k) / 3;  // big windows of 2 x 2 cells
        for (int j = 0; j < b; ++j)
            layout.push_back({colLeft(2 * j), rowTop(0), colRight(2 * j + 1), rowBottom(1)});
        for (int r = 0; r < g; ++r)
            for (int c = r < 2 ? 2 * b : 0; c < g; ++c) layout.push_back(cell(c, r));
    }
    // Only the first n of the k windows are used. Each loses one pixel at its right and bottom, so
    // a big window {0, 0, 200, 200} becomes {0, 0, 199, 199}.
    for (int i = 0; i < n; ++i) {
        Rect r = layout[static_cast<std::size_t>(i)];
        --r.right;
        --r.bottom;
        rects[static_cast<std::size_t>(i)] = r;
    }
    return k;
}

int TArithmetic::WriteRegBinary(Root root, std::string_view key, std::string_view name, const void* buffer,
                                std::size_t size) {
    auto reg = registry();
    if (reg && reg->setBinary(root, key, name, buffer, size)) return 0;
    WriteDebugLog("Registry write failed: " + std::string(key) + "\\" + std::string(name));
    return -1;
}

long TArithmetic::ReadRegBinary(Root root, std::string_view key, std::string_view name, void* buffer,
                                std::size_t size) {
    auto reg = registry();
    if (!reg) return -1;
    // Opening a key creates it when missing.
    if (!reg->keyExists(root, key) && !reg->createKey(root, key)) return -1;
    auto v = reg->value(root, key, name);
    // An absent value returns 0 and leaves buffer unchanged.
    if (!v) return 0;
    if (v->type != platform::registry::ValueType::Binary || v->data.size() > size) return -1;
    // A value shorter than size fills only the start of buffer, and the remaining bytes keep what
    // they held.
    if (!v->data.empty()) std::memcpy(buffer, v->data.data(), v->data.size());
    return static_cast<long>(v->data.size());
}

long TArithmetic::RegDataSize(Root root, std::string_view key, std::string_view name) {
    auto reg = registry();
    if (!reg) return -1;
    auto v = reg->value(root, key, name);
    // Counts the bytes of a value of any type, not only binary ones.
    return v ? static_cast<long>(v->data.size()) : -1;
}

bool TArithmetic::IsValidIPv4(std::string_view text) {
    if (text.size() < 7 || text.size() > 15) return false;
    std::string_view rest = text;
    for (int part = 0; part < 4; ++part) {
        std::string_view field;
        if (part < 3) {
            const auto dot = rest.find('.');
            // Each of the first three separators stands at position 1..4 of
            // what is left.
            if (dot == std::string_view::npos || dot > 3) return false;
            field = rest.substr(0, dot);
            rest.remove_prefix(dot + 1);
        } else {
            field = rest;
        }
        // Rejects an empty field, as in 1..2.3, and a last field longer than three digits.
        if (field.empty() || field.size() > 3) return false;
        int value = 0;
        for (char c : field) {
            if (c < '0' || c > '9') return false;
            // A field has at most three digits, so value stays below 1000 and cannot overflow.
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
    }
    return true;
}

}  // namespace control
