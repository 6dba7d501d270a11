// The live view under load: 49 CIF channels streamed by the simulated
// recording server at their frame rate, through TNetClient and the playback
// library into in-memory windows, for a fixed time. Reports how many of the
// frames sent each window showed and the processor time of this process per
// shown frame, against the time per frame of the playback library's own
// port benchmark (decode_bench's port/ row, read from its JSON output).
//
// Usage: live_bench --recording FILE [--seconds 60] [--port-json FILE]
//                   [--port-benchmark port/cif_q3] [--table FILE] [--log 0|1]
// --log 0 runs without the control's debug log (no drive D:), to show its share.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "debug_log.h"
#include "net_client.h"
#include "platform/drives.h"
#include "platform/registry.h"
#include "r26dec.h"
#include "bench_options.h"
#include "recserver_process.h"

namespace {

using namespace control;

// A shown frame is a draw into the window's framebuffer, counted by the
// framebuffer: a display callback would make the library convert every
// picture once more for it, which the control never asks for.
class BenchChannel : public TPreviewChannel {
public:
    platform::window::Handle PanelHandle() const override { return window_.handle(); }
    void ShowWorkPicture() override {}
    void ShowIdlePicture() override {}
    std::uint64_t shown() { return window_.window().framebuffer()->changes(); }

private:
    platform::window::ScopedMemoryWindow window_{352, 288};
};

// Frames the simulator sent per live connection, from its stats.
std::vector<std::uint64_t> framesSent(sim::RecServer& server) {
    const std::string stats = server.command(R"({"cmd": "stats"})");
    std::vector<std::uint64_t> out;
    const std::regex entry("\"(\\d+)\": (\\d+)");
    for (auto it = std::sregex_iterator(stats.begin(), stats.end(), entry); it != std::sregex_iterator(); ++it) {
        const auto conn = std::stoul((*it)[1]);
        if (out.size() < conn) out.resize(conn);
        out[conn - 1] = std::stoull((*it)[2]);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bench::BenchOptions options;
    options.portBenchmark = "port/cif_q3";
    bool debugLog = true;
    if (!bench::ParseBenchOptions("live_bench", argc, argv, options, "--log", debugLog)) return 2;
    const std::string& recording = options.recording;
    const std::string& portJson = options.portJson;
    const std::string& portName = options.portBenchmark;
    const int seconds = options.seconds;
    const auto dir = std::filesystem::temp_directory_path() / ("dvr-live-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "D");
    platform::drives::DriveMap drives;
    drives.set('C', dir);
    if (debugLog) drives.set('D', dir / "D");  // the control's debug log is written, as it would be
    platform::drives::install(drives);
    platform::registry::install(platform::registry::Registry::inMemory());
    RestartDebugLog();

    sim::RecServer server({recording}, (dir / "requests.jsonl").string(), {"--channels", "49"});
    if (!server.running()) {
        std::cerr << "live_bench: the simulator did not start\n";
        return 1;
    }
    TGroupInfo group;
    group.Name.assign("Bench");
    group.Address.assign("127.0.0.1");
    LoadDefaultPorts(group.Ports);
    group.Ports.Entries[TCPVideoServerPortBase] = static_cast<std::uint32_t>(server.live);
    group.Id = 1;
    std::vector<TChannelInfo> channels(kMaxChannels);
    for (int i = 0; i < kMaxChannels; ++i) {
        channels[std::size_t(i)].Enabled = 1;
        channels[std::size_t(i)].ServerChannel = static_cast<std::uint8_t>(i);
        channels[std::size_t(i)].GroupId = 1;
    }
    TNetClientSet::WriteAddressBook(channels, {group});
    TNetClientSet set;
    set.SetMemoryCredentials(1, "admin", "s3cret-pw");
    set.Reload();
    TSystemInfo info(set);
    std::array<BenchChannel, kMaxChannels> windows;
    double cpu = 0;
    std::string loadAtStart;
    std::vector<std::uint64_t> sent;
    std::array<std::uint64_t, kMaxChannels> shown{};
    {
        TNetClient client(set, info);
        for (int i = 0; i < kMaxChannels; ++i) client.DataClients[std::size_t(i)]->Channel = &windows[std::size_t(i)];
        loadAtStart = bench::LoadAverage();
        const double cpuStart = bench::ProcessSeconds();
        for (int i = 0; i < kMaxChannels; ++i) client.OpenChannel(i);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        // The server stops sending first, so that what was sent is known;
        // the windows then show what reached them.
        server.command(R"({"cmd": "hold", "on": true})");
        std::this_thread::sleep_for(std::chrono::seconds(2));
        sent = framesSent(server);
        cpu = bench::ProcessSeconds() - cpuStart;
        for (int i = 0; i < kMaxChannels; ++i) shown[std::size_t(i)] = windows[std::size_t(i)].shown();
        for (int i = 0; i < kMaxChannels; ++i) client.DataClients[std::size_t(i)]->Close();
    }
    std::uint64_t totalShown = 0, totalSent = 0;
    double worst = 1.0;
    for (int i = 0; i < kMaxChannels; ++i) {
        const std::uint64_t s = std::size_t(i) < sent.size() ? sent[std::size_t(i)] : 0;
        totalShown += shown[std::size_t(i)];
        totalSent += s;
        worst = std::min(worst, s ? double(shown[std::size_t(i)]) / double(s) : 0.0);
    }
    const double msPerFrame = totalShown ? cpu * 1000.0 / double(totalShown) : 0;
    const double fps = portJson.empty() ? 0 : bench::PortFigure(portJson, portName, "fps");
    const double portMs = fps > 0 ? 1000.0 / fps : 0;
    char text[640];
    std::snprintf(text, sizeof text,
                  "\nLive view: 49 CIF channels from the simulator through TNetClient, %d s%s\n"
                  "frames sent %llu, shown %llu; worst channel shows %.2f%% of its frames (needs 99%%)\n"
                  "processor time per shown frame %.3f ms; %s %s ms per frame; ratio %s (needs at most 1.5)\n"
                  "load average at the start %s, at the end %s\n",
                  seconds, debugLog ? "" : ", without the debug log", static_cast<unsigned long long>(totalSent), static_cast<unsigned long long>(totalShown),
                  worst * 100.0, msPerFrame, portName.c_str(), portMs > 0 ? std::to_string(portMs).c_str() : "-",
                  portMs > 0 ? std::to_string(msPerFrame / portMs).c_str() : "-", loadAtStart.c_str(),
                  bench::LoadAverage().c_str());
    std::cout << text;
    if (!options.table.empty()) std::ofstream(options.table, std::ios::app) << text;
    std::filesystem::remove_all(dir);
    return worst >= 0.99 && (portMs == 0 || msPerFrame <= 1.5 * portMs) ? 0 : 1;
}
