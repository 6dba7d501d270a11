// Station descriptions of display machines for the manager's tests and the
// display board library's: n boards, each its own PNX1500; the last behind a
// bridge when asked; all on one shared interrupt vector when one is given.
#pragma once

#include <string>

namespace tmmantest {

inline constexpr char kParameters[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Varnholt\\Parameters";

inline std::string stationText(int boards, bool lastBehindBridge = true, int sharedVector = 0) {
    std::string s = "machine ram=96M buses=2\n";
    for (int i = 0; i < boards; ++i) {
        const bool bridged = lastBehindBridge && boards > 1 && i == boards - 1;
        char line[256];
        std::snprintf(line, sizeof line, "board bus=%d device=%d vector=%d sdram=0x%X:4M mmio=0x%X:2M%s\n",
                      bridged ? 1 : 0, 4 + i, sharedVector ? sharedVector : 11 - i, 0xC0000000u + unsigned(i) * 0x01000000u,
                      0xD0000000u + unsigned(i) * 0x01000000u, bridged ? " bridge=dec access=0x10000" : "");
        s += line;
    }
    s += std::string("registry key=") + kParameters + " name=ZRDecDspCount dword=" + std::to_string(boards) + "\n";
    return s;
}

}  // namespace tmmantest
