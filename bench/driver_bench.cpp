// The display board driver's request paths against thread hand-offs:
//  - a constIOCTLtmmanDSPStatus round trip through the simulated I/O
//    manager and the same request as a direct dispatcher call, against a
//    futex ping-pong between two threads (target: a request at most a
//    quarter of a ping-pong, since no thread hand-off is involved);
//  - a message echo through the DSP side (request, mailbox, the DSP's core
//    thread, the interrupt service routine, the DPC, the client's event),
//    against the ping-pong (target: at most four, one per hand-off).
// Usage: driver_bench [--table FILE] [--seconds S] [--echo-only]
// (--echo-only runs the echo alone, so that a profiler's counts are its own)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_resources.h"
#include "varnholt/requests.h"
#include "sim/tmman_dsp.h"

using namespace varnholt;
using Clock = std::chrono::steady_clock;

namespace {

double seconds = 1.0;

// Nanoseconds per call of `fn` (run in batches for `seconds`), best of 3.
double measure(const std::function<void()>& fn) {
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        std::uint64_t n = 0;
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration<double>(seconds / 3);
        auto now = start;
        while (now < end) {
            for (int i = 0; i < 64; ++i) fn();
            n += 64;
            now = Clock::now();
        }
        best = std::min(best, std::chrono::duration<double, std::nano>(now - start).count() / double(n));
    }
    return best;
}

// One round trip between two threads through futex waits.
double pingPong() {
    std::atomic<std::uint32_t> turn{0};
    std::atomic<bool> stop{false};
    std::thread other([&] {
        for (;;) {
            turn.wait(0);
            if (stop) return;
            turn.store(0);
            turn.notify_one();
        }
    });
    const double ns = measure([&] {
        turn.store(1);
        turn.notify_one();
        turn.wait(1);
    });
    stop = true;
    turn.store(1);
    turn.notify_one();
    other.join();
    return ns;
}

// Where an echo's time goes: stamps taken on each side of the hops, the
// median of each hop over the run.
struct EchoStamps {
    std::int64_t sent = 0, rang = 0, sendReturned = 0, dspAwake = 0, dspRaised = 0, raiseReturned = 0, isrCleared = 0, clientAwake = 0;
};
std::int64_t stamp() { return Clock::now().time_since_epoch().count(); }
std::vector<EchoStamps> stamps(1 << 16);
std::atomic<std::size_t> stampAt{0};
// During the run each side stamps into an array of its own, keyed by the
// round, and the arrays are merged into `stamps` after it: stamps in one
// shared record moved its cache line between the very threads whose
// hand-offs they time, several times a round, and the figure with them.
struct SideStamps {
    std::size_t round = ~std::size_t(0);
    std::int64_t at[3] = {};
};
std::vector<SideStamps> clientSide(stamps.size()), ringSide(stamps.size()), dspSide(stamps.size()),
    isrSide(stamps.size());
// This side's record of the current round (cleared at its first use).
SideStamps& sideStamps(std::vector<SideStamps>& v) {
    const std::size_t round = stampAt.load(std::memory_order_relaxed);
    SideStamps& s = v[round % v.size()];
    if (s.round != round) s = {round, {}};
    return s;
}
void stampOnce(std::int64_t& at) {
    if (!at) at = stamp();
}
void mergeStamps() {
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        const SideStamps& c = clientSide[i];
        auto of = [&](const std::vector<SideStamps>& v, int k) { return v[i].round == c.round ? v[i].at[k] : 0; };
        stamps[i] = {c.at[0], of(ringSide, 0), c.at[1], of(dspSide, 0), of(dspSide, 1), of(dspSide, 2), of(isrSide, 0),
                     c.at[2]};
    }
}

// The value below which `fraction` of `v` lies.
double quantileOf(std::vector<double> v, double fraction) {
    if (v.empty()) return 0;
    const auto at = static_cast<std::size_t>(fraction * double(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + at, v.end());
    return v[at];
}
double medianOf(std::vector<double> v) { return quantileOf(std::move(v), 0.5); }

k::FileObject* capturedFile = nullptr;
k::Status captureFile(k::DeviceObject* device, k::Irp* irp) {
    capturedFile = irp->currentLocation().file;
    return tmmanDeviceControl(device, irp);
}

}  // namespace

int main(int argc, char** argv) {
    std::string table;
    bool echoOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--echo-only")) echoOnly = true;
        else if (i + 1 < argc && !std::strcmp(argv[i], "--table")) table = argv[++i];
        else if (i + 1 < argc && !std::strcmp(argv[i], "--seconds")) seconds = std::stod(argv[++i]);
    }
    test::BootedDriver booted(1, {});
    k::Process process(100);
    k::ProcessScope scope(&process);
    auto* w = static_cast<std::uint32_t*>(process.allocate(0x1000));
    std::uint32_t handle = 0;
    if (k::openDevice(kControlLinkName, &handle) != k::kSuccess) return 1;
    w[0] = 0;
    w[1] = 0;
    k::deviceIoControl(handle, kIoctlDSPOpen, w, 12, w, 12, nullptr);
    const std::uint32_t dsp = w[2];

    // The request through the I/O manager.
    const auto measureUnlessEchoOnly = [&](const std::function<void()>& fn) { return echoOnly ? 0.0 : measure(fn); };
    const double viaIo = measureUnlessEchoOnly([&] {
        w[1] = dsp;
        k::deviceIoControl(handle, kIoctlDSPStatus, w, 12, w, 12, nullptr);
    });
    // The same request as a direct dispatcher call on a prepared request.
    booted.driver->dispatch[k::kMjDeviceControl] = captureFile;
    k::deviceIoControl(handle, kIoctlDSPStatus, w, 12, w, 12, nullptr);
    booted.driver->dispatch[k::kMjDeviceControl] = tmmanDeviceControl;
    std::uint32_t system[3] = {0, dsp, 0};
    k::Irp irp;
    irp.stack.resize(1);
    irp.process = &process;
    irp.requestorMode = k::AccessMode::User;
    irp.systemBuffer = system;
    k::StackLocation& loc = irp.stack[0];
    loc.major = k::kMjDeviceControl;
    loc.file = capturedFile;
    loc.ioControlCode = kIoctlDSPStatus;
    loc.inputLength = loc.outputLength = 12;
    k::DeviceObject* control = tmmanGlobal()->controlDevice;
    const double direct = measureUnlessEchoOnly([&] {
        irp.current = 0;
        irp.completed = false;  // the same request is sent again each round
        system[1] = dsp;
        tmmanDeviceControl(control, &irp);
    });
    const bool directOk = echoOnly || (system[0] == 0 && system[2] == 1);

    // The register accessors an interrupt goes through (a board register
    // that reads back as memory), with no fault knob armed. The log is
    // emptied now and then so that every access still appends to it.
    const auto& board = booted.boards[0]->desc();
    auto* mmio = static_cast<std::uint32_t*>(k::mapIoSpace(board.mmioPhysical, board.mmioBytes, false));
    std::uint32_t accesses = 0;
    const auto keepLogging = [&] {
        if ((++accesses & 0xFFFF) == 0) k::machine().clearRegisterLog();
    };
    volatile std::uint32_t* hostStatus = mmio + sim::reg::kHostStatus / 4;
    const double registerRead = measureUnlessEchoOnly([&] {
        k::readRegister32(hostStatus);
        keepLogging();
    });
    const double registerWrite = measureUnlessEchoOnly([&] {
        k::writeRegister32(mmio + 0x100 / 4, accesses);
        keepLogging();
    });
    k::unmapIoSpace(mmio, board.mmioBytes);
    k::machine().clearRegisterLog();

    // The echo: the DSP program answers every packet on its channel.
    TMManDevice* d = tmmanGlobal()->dsps[0].load();
    const auto shared = static_cast<std::uint32_t>(d->sharedAddress);
    booted.boards[0]->setProgram([shared](sim::DspCore& core, std::stop_token stop) {
        auto p = sim::readHostParameters(core, shared);
        if (!p) return;
        sim::TmmanDsp side(core, sim::layoutFrom(*p));
        while (!stop.stop_requested()) {
            if (!core.waitInterrupts(stop, 100)) continue;
            // The first wake of this echo (the host's acknowledgements wake
            // the core again later).
            SideStamps& dspStamps = sideStamps(dspSide);
            stampOnce(dspStamps.at[0]);
            side.serviceHost();
            bool any = false;
            while (auto packet = side.takePacket()) {
                side.putPacket(*packet);
                any = true;
            }
            if (any) {
                side.setFlag(1);
                stampOnce(dspStamps.at[1]);
                side.interruptHost(0);
                stampOnce(dspStamps.at[2]);
            }
        }
    });
    booted.boards[0]->onRegisterWrite = [](std::uint32_t offset, std::uint32_t value) {
        if (offset == sim::reg::kHostStatus && value == 0) stampOnce(sideStamps(isrSide).at[0]);
        // The host's first ring of the round is the send's.
        if (offset == sim::reg::kDspInterrupt) stampOnce(sideStamps(ringSide).at[0]);
    };
    w[1] = dsp;
    k::deviceIoControl(handle, kIoctlDSPStart, w, 8, w, 8, nullptr);
    const std::uint32_t event = process.createEvent(false, false);
    std::memset(w, 0, 36);
    w[1] = dsp;
    std::memcpy(&w[2], "echo", 5);
    w[6] = event;
    w[7] = kSyncUserEvent;
    k::deviceIoControl(handle, kIoctlMessageCreate, w, 36, w, 36, nullptr);
    const std::uint32_t message = w[8];
    std::uint64_t echoes = 0, lost = 0;
    const double echo = measure([&] {
        w[1] = message;
        w[2] = static_cast<std::uint32_t>(echoes);
        stampAt.fetch_add(1, std::memory_order_relaxed);
        SideStamps& own = sideStamps(clientSide);
        own.at[0] = stamp();
        k::deviceIoControl(handle, kIoctlMessageSend, w, 32, w, 32, nullptr);
        own.at[1] = stamp();
        if (process.waitEvent(event, 10000) != k::kSuccess) ++lost;
        own.at[2] = stamp();
        for (;;) {
            w[1] = message;
            k::deviceIoControl(handle, kIoctlMessageReceive, w, 32, w, 32, nullptr);
            if (w[0] != 0) break;
            ++echoes;
        }
    });
    booted.boards[0]->setProgram(nullptr);
    booted.boards[0]->onRegisterWrite = nullptr;
    mergeStamps();
    k::closeDevice(handle);
    std::vector<double> toDsp, toRing, ringToReturn, inDsp, inRaise, toIsr, toClient, rounds;
    const std::size_t stamped = std::min(stamps.size(), stampAt.load());
    // The slowest rounds hop by hop: which hand-off the tail is made of.
    struct SlowRound {
        double round, toDsp, inDsp, toIsr, toClient, raise;
    };
    std::vector<SlowRound> slow;
    for (std::size_t i = 0; i < stamped; ++i) {
        const EchoStamps& e = stamps[i];
        // A whole round (send, echo, receives) up to the next send: where
        // the mean goes when the median hops are short.
        const bool whole = i + 1 < stamped && e.sent && stamps[i + 1].sent > e.sent;
        if (whole) rounds.push_back(double(stamps[i + 1].sent - e.sent));
        if (!e.sent || !e.rang || !e.dspAwake || !e.dspRaised || !e.raiseReturned || !e.isrCleared || !e.clientAwake ||
            !e.sendReturned)
            continue;
        if (whole)
            slow.push_back({double(stamps[i + 1].sent - e.sent), double(e.dspAwake - e.sent),
                            double(e.dspRaised - e.dspAwake), double(e.isrCleared - e.dspRaised),
                            double(e.clientAwake - e.isrCleared), double(e.raiseReturned - e.dspRaised)});
        toDsp.push_back(double(e.dspAwake - e.sent));
        toRing.push_back(double(e.rang - e.sent));
        ringToReturn.push_back(double(e.sendReturned - e.rang));
        inRaise.push_back(double(e.raiseReturned - e.dspRaised));
        inDsp.push_back(double(e.dspRaised - e.dspAwake));
        toIsr.push_back(double(e.isrCleared - e.dspRaised));
        toClient.push_back(double(e.clientAwake - e.isrCleared));
    }

    const double slowFrom = quantileOf(rounds, 0.99);
    std::erase_if(slow, [&](const SlowRound& r) { return r.round <= slowFrom; });
    SlowRound slowMean{};
    for (const SlowRound& r : slow) {
        const double n = double(slow.size());
        slowMean = {slowMean.round + r.round / n, slowMean.toDsp + r.toDsp / n, slowMean.inDsp + r.inDsp / n,
                    slowMean.toIsr + r.toIsr / n, slowMean.toClient + r.toClient / n, slowMean.raise + r.raise / n};
    }

    const double pp = echoOnly ? 1.0 : pingPong();
    char out[2048];
    std::snprintf(out, sizeof out,
                  "driver requests (ns per operation; targets against one futex ping-pong round trip)\n"
                  "%-44s %10.0f\n"
                  "%-44s %10.0f  %5.2f x ping-pong (target <= 0.25)%s\n"
                  "%-44s %10.0f  %5.2f x ping-pong (target <= 0.25)%s\n"
                  "%-44s %10.0f\n"
                  "%-44s %10.0f\n"
                  "%-44s %10.0f  %5.2f x ping-pong (target <= 4)%s  echoes %llu, lost %llu\n"
                  "  echo hops (median ns): request to DSP awake %.0f (of it to the ring %.0f), DSP work %.0f, to ISR %.0f\n"
                  "    (of it the raise %.0f), ISR to client awake %.0f; ring to the send's return %.0f\n"
                  "  echo rounds (ns): median %.0f, 90%% %.0f, 99%% %.0f, 99.9%% %.0f\n"
                  "  the rounds above 99%% (mean ns): round %.0f; request to DSP awake %.0f, DSP work %.0f, to ISR %.0f\n"
                  "    (of it the raise %.0f), ISR to client awake %.0f, the rest (receives, next send) %.0f\n",
                  "futex ping-pong round trip", pp,
                  "DSPStatus, direct dispatcher call", direct, direct / pp, direct / pp <= 0.25 ? "" : "  MISSED",
                  "DSPStatus through the I/O manager", viaIo, viaIo / pp, viaIo / pp <= 0.25 ? "" : "  MISSED",
                  "MMIO register read, no knob armed", registerRead,
                  "MMIO register write, no knob armed", registerWrite,
                  "message echo through the DSP side", echo, echo / pp, echo / pp <= 4 ? "" : "  MISSED",
                  static_cast<unsigned long long>(echoes), static_cast<unsigned long long>(lost),
                  medianOf(toDsp), medianOf(toRing), medianOf(inDsp), medianOf(toIsr), medianOf(inRaise), medianOf(toClient),
                  medianOf(ringToReturn),
                  medianOf(rounds),
                  quantileOf(rounds, 0.9), quantileOf(rounds, 0.99), quantileOf(rounds, 0.999), slowMean.round,
                  slowMean.toDsp, slowMean.inDsp, slowMean.toIsr, slowMean.raise, slowMean.toClient,
                  slowMean.round - slowMean.toDsp - slowMean.inDsp - slowMean.toIsr - slowMean.toClient);
    std::fputs(out, stdout);
    if (!directOk) std::puts("direct call answered wrongly");
    if (!table.empty()) {
        if (FILE* f = std::fopen(table.c_str(), "w")) {
            std::fputs(out, f);
            std::fclose(f);
        }
    }
    return 0;
}
