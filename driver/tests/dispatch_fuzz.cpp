// libFuzzer target on the driver's client requests. Each input is a script
// of opens, closes and control requests (code, lengths, words, handles taken
// from earlier replies) by two processes on a machine with two started DSPs.
// After each script both processes close everything: nothing of them may
// remain (pool ledger, DSP opens, mappings).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "board_resources.h"
#include "driver.h"
#include "platform/clock.h"
#include "requests.h"
#include "station.h"

namespace {

using namespace varnholt;

// Added to the list whether or not requestShape knows them, so these two codes can be picked even
// without a shape.
constexpr std::uint32_t kExtraCodes[] = {0x222000, 0x222398};
// Each process gets one request buffer of kBufferBytes and one data area of kDataBytes, allocated
// once and reused by every input.
constexpr std::uint32_t kBufferBytes = 0x9000, kDataBytes = 0x3000;

struct FuzzStation {
    FuzzStation()
        : booted(2, {{test::kParameters, "ZRDecDspCount", 2, {}}, {test::kParameters, "HostTraceType", 1, {}}}) {
        for (int i = 0; i < 2; ++i) {
            processes.push_back(std::make_unique<k::Process>(100 + i));
            k::ProcessScope scope(processes.back().get());
            buffers.push_back(static_cast<std::uint8_t*>(processes.back()->allocate(kBufferBytes)));
            data.push_back(static_cast<std::uint8_t*>(processes.back()->allocate(kDataBytes)));
        }
        // Pool bytes once setup is done: the baseline that every input must return to.
        pool = booted.machine.poolBytes(kPoolTag);
    }

    test::BootedDriver booted;
    std::vector<std::unique_ptr<k::Process>> processes;
    std::vector<std::uint8_t*> buffers, data;
    std::size_t pool = 0;
};

FuzzStation& station() {
    // Built once and never destroyed, so the machine and driver persist across inputs, and a leak
    // shows up in the pool check.
    static FuzzStation* s = new FuzzStation;
    return *s;
}

struct Input {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t byte() {
        // Past the end of the input every byte reads 0, so a short input still completes the step
        // it is in.
        if (!n) return 0;
        --n;
        return *p++;
    }
    std::uint32_t word() {
        std::uint32_t v = 0;
        // Big-endian: the bytes 1, 2, 3, 4 give 0x01020304.
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
};

std::vector<std::uint32_t> allCodes() {
    std::vector<std::uint32_t> codes;
    // Every code from 0x222000 to 0x2223FF that has a shape.
    for (std::uint32_t c = 0x222000; c < 0x222400; ++c)
        if (requestShape(c)) codes.push_back(c);
    codes.insert(codes.end(), std::begin(kExtraCodes), std::end(kExtraCodes));
    return codes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzStation& s = station();
    static const std::vector<std::uint32_t> codes = allCodes();
    Input in{bytes, size};
    std::uint32_t handles[2] = {0, 0};
    std::vector<std::uint32_t> seen = {0, 1};   // words of earlier replies
    for (int step = 0; step < 48 && in.n; ++step) {
        const std::uint8_t op = in.byte();
        // Bit 0 picks the process; bits 1 and 2 pick the action: 0 opens, 1 closes, 2 or 3 sends a
        // control request.
        const int who = op & 1;
        k::Process* proc = s.processes[who].get();
        k::ProcessScope scope(proc);
        std::uint32_t& handle = handles[who];
        switch ((op >> 1) % 4) {
        case 0:
            if (!handle) k::openDevice(varnholt::kControlLinkName, &handle);
            break;
        case 1:
            if (handle) k::closeDevice(handle);
            handle = 0;
            break;
        default: {
            if (!handle) break;
            const std::uint32_t code = codes[in.byte() % codes.size()];
            const RequestShape* shape = requestShape(code);
            const std::uint8_t lengthPick = in.byte();
            // Below 128 and with a shape, the length is the larger of input and reply size minus
            // 1, plus 0 or plus 1, to test the boundary; otherwise it is spread over 0 to 699.
            // Example: pick 5 with sizes 16 and 24 gives 24 + 2 - 1 = 25.
            std::uint32_t length = lengthPick < 128 && shape ? std::max(shape->input, shape->reply) + (lengthPick % 3) - 1
                                                               : (lengthPick * 37u) % 700;
            length = std::min(length, kBufferBytes);
            auto* w = reinterpret_cast<std::uint32_t*>(s.buffers[who]);
            // Clears 64 bytes past the length as well, so words from the previous request are not
            // read as part of this one.
            std::memset(w, 0, std::min<std::uint32_t>(length + 64, kBufferBytes));
            const int words = in.byte() % 11;
            for (int i = 0; i < words; ++i) {
                const std::uint8_t pick = in.byte();
                // With bit 7 set, a word from an earlier reply is reused (for example a handle);
                // with bit 6 set, a small value from 0 to 63; otherwise four more input bytes.
                w[i] = pick & 0x80 ? seen[pick % seen.size()] : (pick & 0x40 ? pick & 0x3F : in.word());
            }
            std::uint32_t returned = 0;
            // Buffered requests use one buffer for both input and reply. Up to 12 nonzero reply
            // words are collected, to a total of 64 seen, and feed later picks.
            if ((code & 3) == k::kMethodBuffered) {
                k::deviceIoControl(handle, code, w, length, w, length, &returned);
                for (std::uint32_t i = 0; i < std::min<std::uint32_t>(returned / 4, 12); ++i)
                    if (w[i] && seen.size() < 64) seen.push_back(w[i]);
            } else {
                // Other methods get at most 16 bytes of input and the process's data area as the
                // second buffer, with a length of (byte * 53) mod 0x3000.
                const std::uint32_t dataLength = (in.byte() * 53u) % kDataBytes;
                k::deviceIoControl(handle, code, w, std::min<std::uint32_t>(length, 16), s.data[who], dataLength,
                                   &returned);
            }
            break;
        }
        }
    }
    // Any handle still open is closed, so the checks below see both clients gone.
    for (int who = 0; who < 2; ++who) {
        if (!handles[who]) continue;
        k::ProcessScope scope(s.processes[who].get());
        k::closeDevice(handles[who]);
    }
    // Nothing of the closed clients remains.
    for (std::uint32_t n = 0; n < 2; ++n)
        if (tmmanGlobal()->dsps[n].load()->openCount.load() != 0) std::abort();
    for (auto& p : s.processes)
        if (p->mappingCount() != 2) std::abort();
    // Pool bytes must equal the post-setup baseline; both numbers are printed before the abort.
    if (s.booted.machine.poolBytes(kPoolTag) != s.pool) {
        std::fprintf(stderr, "pool %zu, was %zu\n", s.booted.machine.poolBytes(kPoolTag), s.pool);
        std::abort();
    }
    return 0;
}
