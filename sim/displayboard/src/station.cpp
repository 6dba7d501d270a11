/*
 * Turns a line-based text description into a StationDesc and boots a Station from it. Each line is
 * split into words. The first word picks a handler (machine, board, registry or fault), and the
 * other words become key=value fields. Every field a handler reads is marked used, and any field
 * left unread afterwards makes the line fail. parseStationDesc feeds lines one at a time into a
 * single StationDesc and stops at the first failure, reporting its line number; loadStationDesc
 * reads a whole file and hands it to the parser. Station checks the board slots first, then builds
 * the machine, its boards and its armed faults, in that order.
 */
#include "sim/station.h"

#include <charconv>
#include <limits>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace k = platform::kernel;

namespace {

// Splits a line into words; "..." keeps blanks inside a word.
std::optional<std::vector<std::string>> words(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        if (i >= line.size() || line[i] == '#') break;
        std::string w;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            if (line[i] == '"') {
                std::size_t end = line.find('"', i + 1);
                if (end == std::string_view::npos) return std::nullopt;
                w.append(line.substr(i + 1, end - i - 1));
                i = end + 1;
            } else {
                w.push_back(line[i++]);
            }
        }
        out.push_back(std::move(w));
    }
    return out;
}

// Accepts decimal, or hex after 0x, with an optional K or M suffix that scales by 1024 or 1048576,
// so "4M" is 4194304 and "0x40" is 64. An empty string, trailing text or a product beyond 64 bits
// returns nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
    std::uint64_t scale = 1;
    if (!s.empty() && (s.back() == 'K' || s.back() == 'k')) scale = 1024;
    if (!s.empty() && (s.back() == 'M' || s.back() == 'm')) scale = 1024 * 1024;
    if (scale != 1) s.remove_suffix(1);
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    // Checked before multiplying, so a value above UINT64_MAX/1024 with a K suffix fails instead
    // of wrapping.
    if (v > UINT64_MAX / scale) return std::nullopt;
    return v * scale;
}

// Holds a line's fields in order. get returns the first item with the key and records the key as
// used, so a repeated key also counts as used while only its first value is ever read.
struct Fields {
    std::vector<std::pair<std::string, std::string>> items;
    std::set<std::string> used;
    const std::string* get(const std::string& key) {
        for (auto& [k, v] : items)
            if (k == key) {
                used.insert(key);
                return &v;
            }
        return nullptr;
    }
};

class Parser {
public:
    // Returns false with error set on failure. It returns true for a blank or comment line, which
    // leaves d untouched.
    bool line(std::string_view text, StationDesc& d) {
        auto w = words(text);
        if (!w) return fail("an unclosed quote");
        if (w->empty()) return true;
        Fields f;
        for (std::size_t i = 1; i < w->size(); ++i) {
            const std::string& item = (*w)[i];
            std::size_t eq = item.find('=');
            // A word without '=' becomes a key with an empty value, which is how presence flags
            // such as always and echo-debugger are given.
            f.items.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
        }
        const std::string& kind = (*w)[0];
        bool ok = kind == "machine"    ? machine(f, d.machine)
                  : kind == "board"    ? board(f, d)
                  : kind == "registry" ? registry(f, d.machine)
                  : kind == "fault"    ? fault(f, d)
                                       : fail("unknown line kind \"" + kind + "\"");
        if (!ok) return false;
        // Runs only after the handler succeeded, so a handler's own error wins over an unknown
        // field on the same line; "board colour=red" passes board and then fails here.
        for (auto& [key, v] : f.items)
            if (!f.used.count(key)) return fail("unknown field \"" + key + "\" of " + kind);
        return true;
    }
    std::string error;

private:
    bool fail(std::string why) {
        error = std::move(why);
        return false;
    }
    template <class T>
    bool num(Fields& f, const std::string& key, T& out) {
        const std::string* v = f.get(key);
        if (!v) return true;
        auto n = number(*v);
        if (!n || *n > std::uint64_t(std::numeric_limits<T>::max())) return fail("bad number for " + key + ": \"" + *v + "\"");
        out = static_cast<T>(*n);
        return true;
    }
    // "base:length"
    bool window(Fields& f, const std::string& key, std::uint64_t& base, std::size_t& length) {
        const std::string* v = f.get(key);
        if (!v) return true;
        std::size_t colon = v->find(':');
        auto b = number(std::string_view(*v).substr(0, colon));
        auto l = colon == std::string::npos ? std::optional<std::uint64_t>(length)
                                            : number(std::string_view(*v).substr(colon + 1));
        if (!b || !l || *l == 0) return fail("bad window for " + key + ": \"" + *v + "\"");
        base = *b;
        length = *l;
        return true;
    }
    bool machine(Fields& f, k::MachineDesc& m) {
        if (!num(f, "ram", m.hostRamBytes) || !num(f, "buses", m.pciBuses) ||
            !num(f, "map-registers", m.dmaMapRegisters))
            return false;
        // "1.32" gives major 1 and minor 32, and a bare "1" gives minor 0; each part must be at
        // most 0xFFFF.
        if (const std::string* v = f.get("wdm")) {
            std::size_t dot = v->find('.');
            auto major = number(std::string_view(*v).substr(0, dot));
            auto minor = dot == std::string::npos ? std::optional<std::uint64_t>(0)
                                                  : number(std::string_view(*v).substr(dot + 1));
            if (!major || !minor || *major > 0xFFFF || *minor > 0xFFFF) return fail("bad wdm version \"" + *v + "\"");
            m.wdmMajor = static_cast<std::uint32_t>(*major);
            m.wdmMinor = static_cast<std::uint32_t>(*minor);
        }
        if (f.get("echo-debugger")) m.echoDebugger = true;
        // Checked after parsing, so this range applies to the default bus count too when no buses=
        // is given.
        if (m.pciBuses < 1 || m.pciBuses > 256) return fail("buses must be 1 to 256");
        return true;
    }
    bool board(Fields& f, StationDesc& d) {
        // The board is built on a local copy and appended only after every field and range check
        // has passed, so a failing line adds nothing.
        BoardDesc b;
        if (!num(f, "bus", b.bus) || !num(f, "device", b.device) || !num(f, "vector", b.vector) ||
            !window(f, "sdram", b.sdramPhysical, b.sdramBytes) || !window(f, "mmio", b.mmioPhysical, b.mmioBytes) ||
            !num(f, "subsystem", b.subsystem) || !num(f, "class-revision", b.classRevision) ||
            !num(f, "access", b.accessAddress) || !num(f, "behind-sdram", b.behindSdram) ||
            !num(f, "behind-mmio", b.behindMmio) || !num(f, "bridge-csr", b.bridgeCsrPhysical))
            return false;
        // Seeding the length first matters because window keeps the length when the value has no
        // colon: "xio=0xD0000000" ends with xioBytes of 1, while "xio=0xD0000000:64K" gives
        // 0x10000.
        if (f.get("xio")) {
            b.xioBytes = 1;  // a window named without a length takes one page
            f.used.erase("xio");
            if (!window(f, "xio", b.xioPhysical, b.xioBytes)) return false;
        }
        if (const std::string* v = f.get("bridge")) {
            if (*v == "none") b.bridge = BridgeKind::None;
            else if (*v == "dec") b.bridge = BridgeKind::Dec;
            else if (*v == "intel") b.bridge = BridgeKind::Intel;
            else return fail("bridge must be none, dec or intel, not \"" + *v + "\"");
        }
        // Checked even when device= is absent, so the default must lie in range.
        if (b.device < 0 || b.device > 31) return fail("device must be 0 to 31");
        d.boards.push_back(b);
        return true;
    }
    bool registry(Fields& f, k::MachineDesc& m) {
        k::RegistryValueDesc r;
        const std::string* key = f.get("key");
        const std::string* name = f.get("name");
        // Key and name must both be present and non-empty.
        if (!key || !name || key->empty() || name->empty()) return fail("a registry value needs key= and name=");
        r.key = *key;
        r.name = *name;
        const std::string* dword = f.get("dword");
        const std::string* text = f.get("text");
        // Exactly one of dword= and text= is required; both or neither fail with the same message.
        if (!!dword == !!text) return fail("a registry value is either dword= or text=");
        if (dword) {
            auto n = number(*dword);
            // A dword above 0xFFFFFFFF is refused rather than truncated.
            if (!n || *n > 0xFFFFFFFFu) return fail("bad dword \"" + *dword + "\"");
            r.dword = static_cast<std::uint32_t>(*n);
        } else {
            r.text = *text;
        }
        m.registry.push_back(std::move(r));
        return true;
    }
    bool fault(Fields& f, StationDesc& d) {
        FaultDesc fd;
        const std::string* service = f.get("service");
        if (!service || service->empty()) return fail("a fault needs service=");
        fd.service = *service;
        if (!num(f, "nth", fd.nth)) return false;
        // Applies whether nth was given or left at its default, since counting starts at 1.
        if (fd.nth == 0) return fail("nth counts from 1");
        if (f.get("always")) fd.always = true;
        d.faults.push_back(std::move(fd));
        return true;
    }
};

}  // namespace

// Lines are split on '\n' alone and numbered from 1, so a leading empty line makes the next line
// number 2, and a '\r' before the newline is dropped by words as a blank. A final newline adds no
// extra line, and empty text gives a default StationDesc. error is written only on failure, and
// only when it is non-null.
std::optional<StationDesc> parseStationDesc(std::string_view text, std::string* error) {
    StationDesc d;
    Parser p;
    int lineNo = 0;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++lineNo;
        if (!p.line(line, d)) {
            if (error) *error = "line " + std::to_string(lineNo) + ": " + p.error;
            return std::nullopt;
        }
    }
    return d;
}

std::optional<StationDesc> loadStationDesc(const std::string& path, std::string* error) {
    // Binary mode passes the bytes through unchanged; the parser itself copes with '\r\n' endings.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot read " + path;
        return std::nullopt;
    }
    std::ostringstream all;
    all << in.rdbuf();
    std::optional<StationDesc> d = parseStationDesc(all.str(), error);
    // Puts the path in front of the "line N: ..." message that parseStationDesc wrote.
    if (!d && error) *error = path + ": " + *error;
    return d;
}

// Every bus and slot check can throw before the machine is created, so a description that fails
// them boots nothing. A bus is valid from 0 to pciBuses-1, and two boards may share a device
// number only on different buses.
Station::Station(const StationDesc& desc) : desc_(desc) {
    std::set<std::pair<int, int>> slots;
    for (const BoardDesc& b : desc.boards) {
        if (b.bus < 0 || b.bus >= desc.machine.pciBuses)
            throw std::invalid_argument("a board sits on bus " + std::to_string(b.bus) + ", which the machine lacks");
        if (!slots.insert({b.bus, b.device}).second)
            throw std::invalid_argument("two boards in slot " + std::to_string(b.bus) + ":" + std::to_string(b.device));
    }
    machine_ = std::make_unique<k::Machine>(desc.machine);
    for (const BoardDesc& b : desc.boards) boards_.push_back(std::make_unique<DisplayBoard>(*machine_, b));
    // Faults are armed only after all boards are built, so calls the boards make while starting do
    // not count toward nth.
    for (const FaultDesc& f : desc.faults) machine_->armFault(f.service, f.nth, f.always);
}

Station::~Station() {
    boards_.clear();  // their threads end before the machine goes
    // Reset explicitly after the boards, which were built from *machine_, rather than left to the
    // order of member destruction.
    machine_.reset();
}

}  // namespace sim
