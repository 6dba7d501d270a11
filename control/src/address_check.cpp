// The check of a dotted IPv4 address as the user types it.
#include "arithmetic.h"

namespace control {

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
        if (field.empty() || field.size() > 3) return false;
        int value = 0;
        for (char c : field) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
    }
    return true;
}

}  // namespace control
