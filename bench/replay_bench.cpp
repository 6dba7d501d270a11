// Remote replay downloads: a 200 MB recording fetched from the simulated
// recording server by the control's download worker, against a bare client
// doing the same lock-step exchange (a request, an 8192-byte answer block,
// the write, the 1 ms pause) on plain sockets, and against a plain socket
// copy of the same bytes on loopback (sendfile to a reading client).
//
// Usage: replay_bench [--size-mb 200] [--dir DIR] [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/window.h"
#include "recserver_process.h"
#include "recwriter/recwriter.h"
#include "replay.h"

namespace fs = std::filesystem;

namespace {

// Default work folder; --dir replaces it before makeSource runs, so the source, outputs, live
// recording and request log all land there.
fs::path dir = fs::temp_directory_path() / "replay-bench";
// 200 MiB; --size-mb N makes it N << 20, so 50 gives 52,428,800 bytes.
std::uint64_t sizeBytes = 200ull << 20;
fs::path source;
std::unique_ptr<sim::RecServer> server;
const std::string kName = "0-0-20260104101000.MPG";

// Reuses an existing source.bin when its size already matches, so repeated runs skip the write;
// otherwise fills it with a fixed-seed random stream, identical on every run.
void makeSource() {
    fs::create_directories(dir);
    source = dir / "source.bin";
    if (fs::exists(source) && fs::file_size(source) == sizeBytes) return;
    std::ofstream out(source, std::ios::binary);
    std::mt19937_64 rng(1);
    std::vector<std::uint64_t> chunk(1 << 17);
    for (std::uint64_t done = 0; done < sizeBytes;) {
        for (auto& w : chunk) w = rng();
        // Chunks are 131,072 words of 8 bytes (1 MiB); the last one is cut to what remains, so 200
        // MiB is exactly 200 full chunks.
        const auto n = std::min<std::uint64_t>(chunk.size() * 8, sizeBytes - done);
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

// Completeness is judged by byte count alone; content is not compared with the source.
bool sameSize(const fs::path& p) { return fs::exists(p) && fs::file_size(p) == sizeBytes; }

void BM_WorkerDownload(benchmark::State& state) {
    platform::window::ScopedMemoryWindow notify{4, 4};
    const fs::path target = dir / "worker.bin";
    for (auto _ : state) {
        // Removing the previous output keeps an earlier complete file from passing the size check.
        fs::remove(target);
        control::TClientCommThread w;
        w.ServerIP = "127.0.0.1";
        w.Port = server->replay;
        w.UserName = "admin";
        w.Password = "s3cret-pw";
        w.Stream.FileName = kName;
        w.NotifyWindow = notify.handle();
        w.NotifyMessage = control::WM_DOWNLOADPROGRESS;
        w.Command = control::COMM_PLAY;
        if (!w.File.Create(target.string())) state.SkipWithError("cannot create the file");
        w.Start();
        w.Join();
        state.PauseTiming();
        // Drains the progress messages the worker posted, outside the timed part, so they do not
        // pile up across iterations.
        notify.window().takeAll();
        // The run counts only when the worker's result is -2 and the file has the full size.
        if (w.Result() != -2 || !sameSize(target)) state.SkipWithError("download incomplete");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sizeBytes));
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(0x7F000001);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The same exchange without the control: blocking sockets, whole blocks.
void BM_BareLockStep(benchmark::State& state) {
    const fs::path target = dir / "bare.bin";
    // Request layout: a 4-byte code at 0, the user name at 4, the password at 24 (zero-padded
    // fields), the recording name from 44.
    std::vector<char> request(44 + kName.size(), 0);
    std::memcpy(request.data() + 4, "admin", 5);
    std::memcpy(request.data() + 24, "s3cret-pw", 9);
    std::memcpy(request.data() + 44, kName.data(), kName.size());
    std::vector<char> block(8192);
    for (auto _ : state) {
        const int fd = connectTo(server->replay);
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The first request carries 0x820001 and every later one 0x820002 (set after each block).
        std::uint32_t code = 0x820001;
        bool done = false;
        while (!done) {
            std::memcpy(request.data(), &code, 4);
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
            std::size_t got = 0;
            // Reads until the 8192-byte block is full; a closed or failed socket ends the download
            // after this block is written.
            while (got < block.size()) {
                const ssize_t n = ::recv(fd, block.data() + got, block.size() - got, 0);
                if (n <= 0) {
                    done = true;
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
            // Each answer's first 5 bytes are skipped, so a full block writes 8187 bytes; an
            // answer shorter than 5 bytes writes nothing.
            if (got >= 5 && ::write(out, block.data() + 5, got - 5) != static_cast<ssize_t>(got - 5)) break;
            code = 0x820002;
            // The pause per block sets a floor: 200 MiB / 8187 bytes is about 25,616 blocks, so at
            // least about 25.6 s of sleeping.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(out);
        ::close(fd);
        state.PauseTiming();
        if (!sameSize(target)) state.SkipWithError("bare download incomplete");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sizeBytes));
}

// The bytes alone: sendfile on one side, a reader writing the file on the other.
void BM_PlainSocketCopy(benchmark::State& state) {
    const fs::path target = dir / "plain.bin";
    platform::net::TcpListener listener;
    std::vector<char> buffer(1 << 16);
    for (auto _ : state) {
        // The sender accepts, then sendfiles until the offset reaches sizeBytes or a call returns
        // 0 or less; closing its socket gives the reader its end of stream.
        std::thread sender([&] {
            const int fd = listener.accept(10000);
            const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
            off_t offset = 0;
            while (static_cast<std::uint64_t>(offset) < sizeBytes)
                if (::sendfile(fd, in, &offset, sizeBytes - static_cast<std::uint64_t>(offset)) <= 0) break;
            ::close(in);
            ::close(fd);
        });
        // The sender thread runs first, so its accept is already waiting when this connect
        // arrives.
        const int fd = connectTo(listener.port());
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0 || ::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) break;
        }
        ::close(out);
        ::close(fd);
        // Joining before the size check makes sure the sender has finished and closed its side.
        sender.join();
        state.PauseTiming();
        if (!sameSize(target)) state.SkipWithError("copy incomplete");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sizeBytes));
}

}  // namespace

// One iteration in wall-clock seconds, because the work runs in other threads and the simulator
// and includes sleeps that CPU time would not count.
BENCHMARK(BM_PlainSocketCopy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BareLockStep)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_WorkerDownload)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
    // Only --size-mb and --dir are taken here; every other argument goes on to Google Benchmark in
    // rest.
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size-mb" && i + 1 < argc) sizeBytes = std::stoull(argv[++i]) << 20;
        else if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else
            rest.push_back(argv[i]);
    }
    // The source must exist before the records text, which names its path.
    makeSource();
    // One record that maps kName to the source file, so the server serves exactly sizeBytes bytes
    // for it.
    const std::string records = R"([{"kind": 1, "channel": 1, "begin": "2026-01-04 10:10:00", "end": "2026-01-04 11:00:00", )"
                                R"("type": "Manual", "name": ")" + kName + R"(", "path": ")" + source.string() + "\"}]";
    // The simulator's live port wants a recording of its own: a few frames.
    recwriter::Writer live;
    for (std::uint32_t i = 0; i < 25; ++i) live.videoPack(i, recwriter::greyFrame(i == 0, 256));
    const fs::path liveFile = dir / "live.MPG";
    live.save(liveFile);
    server = std::make_unique<sim::RecServer>(std::vector<std::string>{liveFile.string()},
                                              (dir / "requests.jsonl").string());
    if (!server->running()) {
        std::cerr << "replay_bench: the simulator did not start\n";
        return 2;
    }
    // The records are loaded into the simulator before any benchmark asks for kName.
    server->command(R"({"cmd": "replay", "records": )" + records + "}");
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Stopping the server first; source.bin and live.MPG stay behind so the next run can reuse
    // them.
    server.reset();
    for (const char* f : {"worker.bin", "bare.bin", "plain.bin"}) fs::remove(dir / f);
    return 0;
}
