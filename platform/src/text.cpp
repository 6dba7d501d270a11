#include "platform/text.h"

#include <iconv.h>

#include <cerrno>
#include <memory>

namespace platform::text {
namespace {

// One converter per direction and thread: an iconv descriptor keeps shift
// state and must not be shared between threads.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts `in`; on a character that cannot be converted, appends
    // `replacement` and skips the bytes `skip` gives when `lenient`, else
    // fails.
    using Skip = std::size_t (*)(const char* at, std::size_t left);
    std::optional<std::string> run(std::string_view in, std::string_view replacement, bool lenient, Skip skip) {
        if (cd_ == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::string out;
        out.reserve(in.size() * 2 + 8);
        char buf[1024];
        char* src = const_cast<char*>(in.data());
        size_t left = in.size();
        while (left > 0) {
            char* dst = buf;
            size_t room = sizeof buf;
            size_t r = iconv(cd_, &src, &left, &dst, &room);
            out.append(buf, static_cast<size_t>(dst - buf));
            if (r != static_cast<size_t>(-1)) continue;
            if (errno == E2BIG) continue;
            // EILSEQ (no such character) or EINVAL (cut short at the end).
            if (!lenient) return std::nullopt;
            out.append(replacement);
            std::size_t n = skip(src, left);
            src += n;
            left -= n;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        return out;
    }

private:
    iconv_t cd_;
};

Converter& fromCp936Converter() {
    thread_local Converter c("UTF-8", "CP936");
    return c;
}

Converter& toCp936Converter() {
    thread_local Converter c("CP936", "UTF-8");
    return c;
}

bool isLead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
bool isTrail(unsigned char c) { return c >= 0x40 && c <= 0xFE && c != 0x7F; }

// Length of the UTF-8 sequence that begins with `c` (1 for a stray byte).
std::size_t utf8Length(unsigned char c) {
    if (c >= 0xF0 && c <= 0xF4) return 4;
    if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
    if (c >= 0xC2) return 2;
    return 1;
}

// Bytes to pass over at a CP936 sequence iconv refused: a whole pair when it
// has the form of one (an unmapped character), else the one byte, so that a
// trail byte never pairs with what follows.
std::size_t skipCp936(const char* at, std::size_t left) {
    if (left >= 2 && isLead(static_cast<unsigned char>(at[0])) && isTrail(static_cast<unsigned char>(at[1]))) return 2;
    return 1;
}

// Bytes to pass over at a UTF-8 sequence iconv refused: the whole character
// when its continuation bytes are there, else the one byte.
std::size_t skipUtf8(const char* at, std::size_t left) {
    std::size_t len = utf8Length(static_cast<unsigned char>(at[0]));
    if (len > left) return 1;
    for (std::size_t i = 1; i < len; ++i)
        if ((static_cast<unsigned char>(at[i]) & 0xC0) != 0x80) return 1;
    return len;
}

}  // namespace

std::string fromCp936(std::string_view cp936) {
    return fromCp936Converter().run(cp936, "\xEF\xBF\xBD", true, skipCp936).value_or(std::string());
}

std::string toCp936(std::string_view utf8) {
    return toCp936Converter().run(utf8, "?", true, skipUtf8).value_or(std::string());
}

std::optional<std::string> decodeCp936(std::string_view cp936) {
    return fromCp936Converter().run(cp936, {}, false, skipCp936);
}

std::optional<std::string> encodeCp936(std::string_view utf8) {
    return toCp936Converter().run(utf8, {}, false, skipUtf8);
}

std::size_t prefixLength(std::string_view cp936, std::size_t n) {
    std::size_t i = 0;
    const std::size_t end = cp936.size() < n ? cp936.size() : n;
    while (i < end) {
        auto c = static_cast<unsigned char>(cp936[i]);
        std::size_t len = 1;
        if (isLead(c) && i + 1 < cp936.size() && isTrail(static_cast<unsigned char>(cp936[i + 1]))) len = 2;
        if (i + len > end) break;
        i += len;
    }
    return i;
}

}  // namespace platform::text
