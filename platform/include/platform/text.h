// Texts in code page 936, the Chinese ANSI code page in which the system's
// user-interface texts, file names, settings and network records are kept.
//
// CP936 is a double-byte code: bytes below 0x80 stand alone (ASCII), 0x80 is
// the euro sign, 0xFF is unused, and a lead byte 0x81..0xFE followed by a
// trail byte 0x40..0xFE (not 0x7F) makes one character. Conversions go through
// iconv and never fail on bad input: what cannot be converted is replaced.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// CP936 to UTF-8. A byte sequence that is no CP936 character (a lone lead
// byte, an unmapped pair, 0xFF) becomes one U+FFFD and the rest is
// converted.
std::string fromCp936(std::string_view cp936);

// UTF-8 to CP936. A character that CP936 lacks, or a byte that is not UTF-8,
// becomes '?'. Cut the result with cut() to fit a fixed-length field.
std::string toCp936(std::string_view utf8);

// The strict forms: nullopt when any part cannot be converted.
std::optional<std::string> decodeCp936(std::string_view cp936);
std::optional<std::string> encodeCp936(std::string_view utf8);

// The number of bytes of the longest beginning of `cp936`, at most `n`, that
// ends on a character boundary: a cut there never splits a character.
std::size_t prefixLength(std::string_view cp936, std::size_t n);

// The beginning of `cp936` of at most `n` bytes, cut at a character boundary.
inline std::string_view cut(std::string_view cp936, std::size_t n) {
    return cp936.substr(0, prefixLength(cp936, n));
}

}  // namespace platform::text
