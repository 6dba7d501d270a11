// Variable-length code tables of MPEG-4 Part 2 (ISO/IEC 14496-2, simple
// profile) and the macroblock-type codes of the recordings' own framing.
//
// Tables are written the way the standard prints them, as (code, value) rows,
// and turned into a reader and a writer when first used.
#pragma once

#include "mpeg4tool/bitio.h"

#include <compare>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace mpeg4tool {

template <typename V>
class VlcTable {
public:
    struct Row {
        std::string_view code;  // '0' and '1', blanks allowed for reading
        V value;
    };

    VlcTable(std::initializer_list<Row> rows) {
        for (const Row& r : rows) {
            Code c;
            for (char ch : r.code) {
                if (ch == ' ') continue;
                c.bits = (c.bits << 1) | (ch == '1' ? 1u : 0u);
                ++c.length;
            }
            if (c.length > maxLength_) maxLength_ = c.length;
            byValue_.emplace(r.value, c);
            rows_.emplace_back(c, r.value);
        }
        // Every maxLength-bit pattern that starts with a code points at it.
        lookup_.assign(size_t{1} << maxLength_, -1);
        for (size_t i = 0; i < rows_.size(); ++i) {
            const Code& c = rows_[i].first;
            const int free = maxLength_ - c.length;
            for (uint32_t tail = 0; tail < (1u << free); ++tail)
                lookup_[(c.bits << free) | tail] = static_cast<int>(i);
        }
    }

    // Reads one code; nullopt (reader unmoved) when no code of the table
    // starts at the reader's position. Throws OutOfData when the data ends
    // before a code could be told.
    std::optional<V> read(BitReader& in) const {
        const size_t left = in.bitsLeft();
        const int n = left < static_cast<size_t>(maxLength_) ? static_cast<int>(left) : maxLength_;
        const uint32_t bits = in.peek(n) << (maxLength_ - n);
        const int i = lookup_[bits];
        if (i < 0 || rows_[static_cast<size_t>(i)].first.length > n) {
            // Past the end of the data only a missing bit can tell.
            if (n < maxLength_) throw OutOfData();
            return std::nullopt;
        }
        in.skip(static_cast<size_t>(rows_[static_cast<size_t>(i)].first.length));
        return rows_[static_cast<size_t>(i)].second;
    }

    std::optional<Code> find(const V& value) const {
        auto it = byValue_.find(value);
        if (it == byValue_.end()) return std::nullopt;
        return it->second;
    }

    Code code(const V& value) const {
        auto c = find(value);
        if (!c) throw std::logic_error("value has no code in this table");
        return *c;
    }

    void write(BitWriter& out, const V& value) const {
        Code c = code(value);
        out.put(c.bits, c.length);
    }

    const std::vector<std::pair<Code, V>>& rows() const { return rows_; }

private:
    std::vector<int> lookup_;  // row index by the next maxLength bits, -1 for none
    std::map<V, Code> byValue_;
    std::vector<std::pair<Code, V>> rows_;
    int maxLength_ = 0;
};

// Macroblock types of the standard's mcbpc codes.
enum class MbType { Inter = 0, InterQ = 1, Inter4V = 2, Intra = 3, IntraQ = 4, Stuffing = 5 };

struct Mcbpc {
    MbType type;
    int cbpc;  // bit 1 Cb coded, bit 0 Cr coded
    auto operator<=>(const Mcbpc&) const = default;
};

// One transform coefficient code: last, run and the magnitude of the level.
// The escape code is in the same tables as kEscape.
struct RunLevel {
    int last;
    int run;
    int level;
    auto operator<=>(const RunLevel&) const = default;
};
inline constexpr RunLevel kEscape{-1, -1, -1};

// A predicted-frame macroblock kind of the recordings' framing.
struct SystemMcbpc {
    bool intra;
    int cbpc;
    auto operator<=>(const SystemMcbpc&) const = default;
};

namespace tables {

const VlcTable<Mcbpc>& mcbpcIntraVop();
const VlcTable<Mcbpc>& mcbpcInterVop();
const VlcTable<int>& cbpy();  // intra form: bit 3 block 0 ... bit 0 block 3
const VlcTable<int>& dcSizeLuma();
const VlcTable<int>& dcSizeChroma();
const VlcTable<int>& motionCode();  // magnitude 0..32; a sign bit follows a non-zero one
const VlcTable<RunLevel>& coefIntra();
const VlcTable<RunLevel>& coefInter();

// The largest level of (last, run) in a coefficient table, 0 when none.
int maxLevel(const VlcTable<RunLevel>& t, int last, int run);
// The largest run of (last, level) in a coefficient table, -1 when none.
int maxRun(const VlcTable<RunLevel>& t, int last, int level);

// The recordings' own mcbpc codes.
const VlcTable<int>& systemMcbpcKey();  // cbpc of an intra macroblock
const VlcTable<SystemMcbpc>& systemMcbpcPredicted();

}  // namespace tables
}  // namespace mpeg4tool
