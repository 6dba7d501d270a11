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
#include <map>
#include <sstream>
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

// What the simulator sent on each channel's connection, from its stats:
// the frames, and the frames before each of its first key frames.
struct Sent {
    std::uint64_t frames = 0;
    std::vector<std::uint64_t> keys;
};

// The text of one object of the stats line ("name": {...}).
std::string statsObject(const std::string& stats, const std::string& name) {
    const auto at = stats.find("\"" + name + "\": {");
    if (at == std::string::npos) return {};
    const auto open = stats.find('{', at);
    int depth = 0;
    for (auto i = open; i < stats.size(); ++i) {
        if (stats[i] == '{') ++depth;
        if (stats[i] == '}' && --depth == 0) return stats.substr(open, i - open + 1);
    }
    return {};
}

std::map<std::uint64_t, std::string> statsEntries(const std::string& object, const std::regex& entry) {
    std::map<std::uint64_t, std::string> out;
    for (auto it = std::sregex_iterator(object.begin(), object.end(), entry); it != std::sregex_iterator(); ++it)
        out[std::stoull((*it)[1])] = (*it)[2];
    return out;
}

std::vector<Sent> sentPerChannel(sim::RecServer& server) {
    const std::string stats = server.command(R"({"cmd": "stats"})");
    const std::regex number("\"(\\d+)\": (\\d+)"), list("\"(\\d+)\": \\[([^\\]]*)\\]");
    const auto frames = statsEntries(statsObject(stats, "frames"), number);
    const auto keys = statsEntries(statsObject(stats, "keys"), list);
    std::vector<Sent> out(kMaxChannels);
    for (const auto& [conn, channel] : statsEntries(statsObject(stats, "channels"), number)) {
        const auto c = std::stoull(channel);
        if (c >= out.size()) continue;
        if (const auto f = frames.find(conn); f != frames.end()) out[c].frames += std::stoull(f->second);
        if (const auto k = keys.find(conn); k != keys.end()) {
            std::istringstream in(k->second);
            std::string item;
            while (std::getline(in, item, ',')) out[c].keys.push_back(std::stoull(item));
        }
    }
    return out;
}

// The frames of a channel from the first key frame its decoder took: the
// read that completes the stream head is never given to the decoder (the
// connection's rule), so the pictures before the next key frame cannot be
// shown. The library counts its frames from that key frame to the last it
// decoded (R26_GetCurrentFrameNum); what the simulator sent beyond that
// count is the frames before the key frame plus the few still queued at the
// end, and the key frame is the last one within it.
std::uint64_t framesBeforeFirstKey(const Sent& sent, std::uint64_t counted) {
    const std::uint64_t beyond = sent.frames > counted ? sent.frames - counted : 0;
    std::uint64_t before = 0;
    for (std::uint64_t k : sent.keys)
        if (k <= beyond) before = k;
    return before;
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
    std::vector<Sent> sent;
    std::array<std::uint64_t, kMaxChannels> shown{}, counted{};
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
        sent = sentPerChannel(server);
        cpu = bench::ProcessSeconds() - cpuStart;
        for (int i = 0; i < kMaxChannels; ++i) {
            shown[std::size_t(i)] = windows[std::size_t(i)].shown();
            counted[std::size_t(i)] = R26_GetCurrentFrameNum(i);
        }
        for (int i = 0; i < kMaxChannels; ++i) client.DataClients[std::size_t(i)]->Close();
    }
    std::uint64_t totalShown = 0, totalSent = 0, totalBefore = 0, mostBefore = 0;
    double worst = 1.0;
    for (std::size_t i = 0; i < kMaxChannels; ++i) {
        const std::uint64_t before = framesBeforeFirstKey(sent[i], counted[i]);
        const std::uint64_t s = sent[i].frames - before;
        totalShown += shown[i];
        totalSent += sent[i].frames;
        totalBefore += before;
        mostBefore = std::max(mostBefore, before);
        worst = std::min(worst, s ? double(shown[i]) / double(s) : 0.0);
    }
    const double msPerFrame = totalShown ? cpu * 1000.0 / double(totalShown) : 0;
    const double fps = portJson.empty() ? 0 : bench::PortFigure(portJson, portName, "fps");
    const double portMs = fps > 0 ? 1000.0 / fps : 0;
    char text[900];
    std::snprintf(text, sizeof text,
                  "\nLive view: 49 CIF channels from the simulator through TNetClient, %d s%s\n"
                  "frames sent %llu, shown %llu; each channel's frames counted from its first key frame after the\n"
                  "stream head (the read holding the head is not decoded): %llu frames before it, at most %llu a channel\n"
                  "worst channel shows %.2f%% of its frames (needs 99%%)\n"
                  "processor time per shown frame %.3f ms; %s %s ms per frame; ratio %s (needs at most 1.5)\n"
                  "load average at the start %s, at the end %s\n",
                  seconds, debugLog ? "" : ", without the debug log", static_cast<unsigned long long>(totalSent), static_cast<unsigned long long>(totalShown),
                  static_cast<unsigned long long>(totalBefore), static_cast<unsigned long long>(mostBefore), worst * 100.0, msPerFrame, portName.c_str(), portMs > 0 ? std::to_string(portMs).c_str() : "-",
                  portMs > 0 ? std::to_string(msPerFrame / portMs).c_str() : "-", loadAtStart.c_str(),
                  bench::LoadAverage().c_str());
    const bool pass = worst >= 0.99 && portMs > 0 && msPerFrame <= 1.5 * portMs;
    char verdict[200];
    std::snprintf(verdict, sizeof verdict,
                  "target live view, every channel >= 99%% of its frames at <= 1.5 x the port row: %s (%.2f%%, %s)\n",
                  pass ? "PASS" : "FAIL", worst * 100.0, portMs > 0 ? std::to_string(msPerFrame / portMs).c_str() : "no port row");
    std::cout << text << verdict;
    if (!options.table.empty()) std::ofstream(options.table, std::ios::app) << text << verdict;
    std::filesystem::remove_all(dir);
    return pass ? 0 : 1;
}
