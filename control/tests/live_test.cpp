// The live view against the simulated recording server: connections, the
// stream's way into the playback library, refusals, faults mid-stream and
// the close race.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "net_client.h"
#include "r26dec.h"
#include "recserver_process.h"
#include "test_env.h"

using namespace control;
using namespace std::chrono_literals;

namespace {

std::string fixture(const std::string& name) { return std::string(DVR_FIXTURES_DIR) + "/" + name; }

bool waitUntil(const std::function<bool()>& done, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class MemoryChannel : public TPreviewChannel {
public:
    platform::window::Handle PanelHandle() const override { return window_.handle(); }
    void ShowWorkPicture() override { ++work; }
    void ShowIdlePicture() override { ++idle; }
    std::atomic<int> work{0}, idle{0};

private:
    platform::window::ScopedMemoryWindow window_{352, 288};
};

// Pictures the playback library shows, per port.
struct Shown {
    std::uint32_t time;
    int width, height;
    std::vector<std::uint8_t> luma;
};
std::mutex shownMutex;
std::map<int, std::vector<Shown>> shown;
std::atomic<bool> keepLuma{false};

void onPicture(std::int32_t port, const std::uint8_t* picture, std::int32_t, std::int32_t width, std::int32_t height,
               std::uint32_t time, std::int32_t type, std::int32_t) {
    Shown s{time, width, height, {}};
    if (keepLuma && type == R26_FORMAT_YUY2) {
        s.luma.resize(std::size_t(width) * std::size_t(height));
        for (std::size_t i = 0; i < s.luma.size(); ++i) s.luma[i] = picture[2 * i];
    }
    std::lock_guard lock(shownMutex);
    shown[port].push_back(std::move(s));
}

std::size_t shownCount(int port) {
    std::lock_guard lock(shownMutex);
    return shown[port].size();
}

double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

// The reference frame (of ffmpeg's decode) that a picture is closest to.
std::pair<std::size_t, double> bestMatch(const Shown& s, const std::vector<std::uint8_t>& reference) {
    const std::size_t luma = std::size_t(s.width) * std::size_t(s.height), frame = luma * 3 / 2;
    std::pair<std::size_t, double> best{0, -1.0};
    for (std::size_t f = 0; f * frame + luma <= reference.size(); ++f) {
        const double p = psnr(s.luma.data(), reference.data() + f * frame, luma);
        if (p > best.second) best = {f, p};
    }
    return best;
}

class LiveTest : public control::testing::ControlEnv {
protected:
    void SetUp() override {
        ControlEnv::SetUp();
        if (!std::ifstream(fixture("cif_pal.MPG")) || !std::ifstream(fixture("d1_pal.MPG")))
            GTEST_SKIP() << "fixtures missing in " << DVR_FIXTURES_DIR;
        server_ = std::make_unique<sim::RecServer>(
            std::vector<std::string>{fixture("cif_pal.MPG"), fixture("d1_pal.MPG")}, (dir_ / "requests.jsonl").string(),
            std::vector<std::string>{"--channels", "8"});
        ASSERT_TRUE(server_->running());
        TGroupInfo group;
        group.Name.assign("Sim");
        group.Address.assign("127.0.0.1");
        LoadDefaultPorts(group.Ports);
        group.Ports.Entries[TCPVideoServerPortBase] = static_cast<std::uint32_t>(server_->live);
        group.Id = 1;
        std::vector<TChannelInfo> channels;
        for (int i = 0; i < 8; ++i) {
            TChannelInfo c;
            c.Enabled = 1;
            c.Name.assign("ch" + std::to_string(i));
            c.ServerChannel = static_cast<std::uint8_t>(i);
            c.GroupId = 1;
            channels.push_back(c);
        }
        ASSERT_EQ(TNetClientSet::WriteAddressBook(channels, {group}), 0);
        set_ = std::make_unique<TNetClientSet>();
        set_->SetMemoryCredentials(1, "admin", "s3cret-pw");
        set_->Reload();
        info_ = std::make_unique<TSystemInfo>(*set_);
        {
            std::lock_guard lock(shownMutex);
            shown.clear();
        }
        keepLuma = false;
        for (int i = 0; i < kMaxChannels; ++i) ZR_PLAY_SetDisplayCallBack(i, onPicture);
    }
    void TearDown() override {
        client_.reset();  // closes every slot
        for (int i = 0; i < kMaxChannels; ++i) ZR_PLAY_SetDisplayCallBack(i, nullptr);
        server_.reset();
        ControlEnv::TearDown();
    }
    void makeClient(std::shared_ptr<TVideoClient> video = std::make_shared<TVideoClient>()) {
        client_ = std::make_unique<TNetClient>(*set_, *info_, std::move(video));
        for (int i = 0; i < kMaxChannels; ++i) client_->DataClients[std::size_t(i)]->Channel = &channels_[std::size_t(i)];
    }
    MemoryChannel& channel(int slot) { return channels_[std::size_t(slot)]; }
    bool logHas(const std::string& text) { return debugLog().find(text) != std::string::npos; }

    std::unique_ptr<sim::RecServer> server_;
    std::unique_ptr<TNetClientSet> set_;
    std::unique_ptr<TSystemInfo> info_;
    std::array<MemoryChannel, kMaxChannels> channels_;
    std::unique_ptr<TNetClient> client_;
};

TEST_F(LiveTest, ChannelPlaysTheRecordingsFramesInOrder) {
    makeClient();
    keepLuma = true;
    ASSERT_TRUE(client_->OpenChannel(0));
    EXPECT_TRUE(channel(0).Opened);
    ASSERT_TRUE(waitUntil([&] { return shownCount(0) >= 70; })) << debugLog();
    EXPECT_TRUE(channel(0).Playing);
    EXPECT_EQ(channel(0).work, 1);
    client_->CloseChannel(0);
    EXPECT_FALSE(channel(0).Opened);
    EXPECT_FALSE(channel(0).Playing);
    EXPECT_EQ(channel(0).idle, 1);

    // Every picture is closest to the reference frame its time names, from
    // the frame the decoder started with on, and the stream loops past its
    // end. The decoder starts with the recording's first key frame, or with
    // its second (the 25th picture) when the first packs came in the same
    // read as the head: that read is not given to the decoder.
    const auto reference = [] {
        std::ifstream in(fixture("cif_pal.yuv"), std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    ASSERT_EQ(reference.size(), 50u * 352 * 288 * 3 / 2);
    std::lock_guard lock(shownMutex);
    const auto& pictures = shown[0];
    ASSERT_GE(pictures.size(), 70u);
    ASSERT_EQ(pictures.front().luma.size(), 352u * 288u);
    const std::size_t first = bestMatch(pictures.front(), reference).first;
    // The library shows a stream's first pictures from the key frame it
    // started with on, before the next one: the third key frame is the 49th.
    EXPECT_LT(first, 48u);
    const std::size_t offset = (first + 50 - (pictures.front().time / 40) % 50) % 50;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        ASSERT_EQ(pictures[i].luma.size(), 352u * 288u);
        const auto [best, quality] = bestMatch(pictures[i], reference);
        EXPECT_EQ(best, (pictures[i].time / 40 + offset) % 50) << "picture " << i;
        EXPECT_GE(quality, 25.0) << "picture " << i;
        if (i > 0) {
            EXPECT_GT(pictures[i].time, pictures[i - 1].time) << "picture " << i;
        }
    }
    EXPECT_GE(pictures.back().time / 40 + offset, 50u);  // past the first loop

    // The server saw the query's fields and one stop.
    const auto requests = server_->requests();
    const std::string live = "\"port\": \"live\", \"conn\": 1, ";
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests[0].find(live + "\"server_address\": \"127.0.0.1\", \"server_port\": " +
                               std::to_string(server_->live) + ", \"client_ip\": \"" + info_->LocalIP +
                               "\", \"channel\": 0, \"user\": \"admin\", \"password_len\": 9, \"password_ok\": true, "
                               "\"reserved_zero\": true, \"accepted\": true"),
              std::string::npos)
        << requests[0];
    int stops = 0;
    for (const auto& r : requests) stops += r.find("\"event\": \"stop\", \"bytes\": \"43\"") != std::string::npos;
    EXPECT_EQ(stops, 1);

    const auto log = debugLog();
    for (const char* line : {"Enter TCPDataClient.Open", "TCPDataClient.Open OK", "Connect OK",
                             "Port:0 Prepare to previewing ", "Open Stream OK.Port:0", "Port Play OK,Handle=",
                             "Port:0 Input data ", "Enter TCPDataClient.Close()  Port=0", "ReadThread.Close.Port=0",
                             "Before Send Cancel Command.Port=0", "Stop and CloseStream.Port=0",
                             "After Send Cancel Command.Port=0", "TCPDataClient.Close OK Port=0",
                             "Leave TCPDataClient.Close Port=0"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("s3cret-pw"), std::string::npos);  // the password is never logged
}

TEST_F(LiveTest, RefusalLeavesTheWindowIdle) {
    set_->SetMemoryCredentials(1, "admin", "wrong");
    set_->Reload();
    makeClient();
    ASSERT_TRUE(client_->OpenChannel(2));
    ASSERT_TRUE(waitUntil([&] { return logHas("On Terminate procedure"); })) << debugLog();
    EXPECT_TRUE(logHas("Error Data "));
    EXPECT_FALSE(logHas("Open Stream OK"));
    EXPECT_FALSE(channel(2).Opened);
    EXPECT_FALSE(channel(2).Playing);
    EXPECT_EQ(channel(2).work, 0);
    EXPECT_EQ(shownCount(2), 0u);
    // The slot opens again once the password is right.
    set_->SetMemoryCredentials(1, "admin", "s3cret-pw");
    set_->Reload();
    ASSERT_TRUE(client_->OpenChannel(2));
    EXPECT_TRUE(waitUntil([&] { return shownCount(2) >= 3; })) << debugLog();
}

// The refusal check waits for ten bytes and the head for 64, across reads.
// The read that completes the head is not given to the decoder: a head that
// came alone loses nothing, while the packs that came in one read with it
// are dropped, so the first picture is the next key frame's.
TEST_F(LiveTest, HeadInPiecesAndHeadWithPacks) {
    struct Case {
        const char* scenario;
        bool headAlone;  // the head's last read carries nothing else
    } cases[] = {
        {R"({"live": [{"request": 1, "fault": "pieces", "sizes": [5, 5, 54], "gap_ms": 150}]})", true},
        {R"({"live": [{"request": 2, "fault": "coalesce", "packs": 8}]})", false},
    };
    makeClient();
    keepLuma = true;
    const auto reference = [] {
        std::ifstream in(fixture("cif_pal.yuv"), std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        server_->scenario(c.scenario);
        {
            std::lock_guard lock(shownMutex);
            shown.clear();
        }
        const auto opened = countOf(debugLog(), "Open Stream OK.Port:0");
        // Held, the server sends the head (in its pieces) but no pack until
        // the stream has opened on it: the head's read is the head alone.
        if (c.headAlone) server_->command(R"({"cmd": "hold", "on": true})");
        ASSERT_TRUE(client_->OpenChannel(0));
        if (c.headAlone) {
            ASSERT_TRUE(waitUntil([&] { return countOf(debugLog(), "Open Stream OK.Port:0") > opened; }))
                << debugLog();
            server_->command(R"({"cmd": "hold", "on": false})");
        }
        ASSERT_TRUE(waitUntil([&] { return shownCount(0) >= 3; })) << debugLog();
        client_->CloseChannel(0);
        std::lock_guard lock(shownMutex);
        // The recording's second key frame is its 25th picture.
        const auto first = bestMatch(shown[0].front(), reference).first;
        if (c.headAlone)
            EXPECT_LT(first, 24u);
        else
            EXPECT_GE(first, 24u);
    }
}

TEST_F(LiveTest, CifThenD1OnOneSlotEachWithItsOwnHead) {
    makeClient();
    client_->Slots[0].ServerChannel = 0;  // CIF
    ASSERT_TRUE(client_->OpenChannel(0));
    ASSERT_TRUE(waitUntil([&] { return shownCount(0) >= 3; })) << debugLog();
    client_->CloseChannel(0);
    {
        std::lock_guard lock(shownMutex);
        EXPECT_EQ(shown[0].back().width, 352);
        shown.clear();
    }
    client_->Slots[0].ServerChannel = 1;  // D1
    ASSERT_TRUE(client_->OpenChannel(0));
    ASSERT_TRUE(waitUntil([&] { return shownCount(0) >= 3; })) << debugLog();
    client_->CloseChannel(0);
    std::lock_guard lock(shownMutex);
    for (const auto& s : shown[0]) {
        EXPECT_EQ(s.width, 704);
        EXPECT_EQ(s.height, 576);
    }
}

// A playback library whose source buffer stays full.
class FullBuffer : public TVideoClient {
public:
    bool OpenStream(int, const void*, std::uint32_t, std::uint32_t) override { return true; }
    bool InputData(int, const void*, std::uint32_t) override {
        ++inputs;
        return false;
    }
    bool SetPicQuality(int, int) override { return true; }
    bool Play(int, platform::window::Handle) override { return true; }
    bool Stop(int) override {
        ++stops;
        return true;
    }
    bool CloseStream(int) override {
        ++closes;
        return true;
    }
    bool ResetSourceBuffer(int) override {
        ++resets;
        return true;
    }
    std::atomic<int> inputs{0}, stops{0}, closes{0}, resets{0};
};

// Closing slots that never opened does nothing and logs nothing; a slot
// that opened is closed once.
TEST_F(LiveTest, CloseOfASlotThatNeverOpenedDoesNothing) {
    auto video = std::make_shared<FullBuffer>();
    makeClient(video);
    client_->CloseChannel(5);
    client_->DataClients[6]->Close(true);
    client_->DataClients[7]->Close();
    EXPECT_EQ(video->stops + video->closes + video->resets, 0);
    EXPECT_FALSE(logHas("TCPDataClient.Close")) << debugLog();
    EXPECT_FALSE(logHas("Opened =False"));
    ASSERT_TRUE(client_->OpenChannel(0));
    ASSERT_TRUE(waitUntil([&] { return video->inputs >= 1; })) << debugLog();
    client_->CloseChannel(0);
    EXPECT_TRUE(logHas("Leave TCPDataClient.Close Port=0"));
    const int calls = video->stops + video->closes + video->resets;
    EXPECT_GE(video->resets, 1);
    client_->CloseChannel(0);  // closed already
    EXPECT_EQ(video->stops + video->closes + video->resets, calls);
}

// A connect the server's host refuses leaves the slot with no connection:
// its close logs that and ends there.
TEST_F(LiveTest, CloseAfterARefusedConnectEndsAtOpenedFalse) {
    // A bound port that does not listen refuses every connect.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    set_->Groups[0].Ports.Entries[TCPVideoServerPortBase] = ntohs(a.sin_port);
    auto video = std::make_shared<FullBuffer>();
    makeClient(video);
    ASSERT_TRUE(client_->OpenChannel(3));
    ASSERT_TRUE(waitUntil([&] { return logHas("TThreadOpenTCPDataClient.Destroy"); })) << debugLog();
    EXPECT_TRUE(logHas("Send Connect Query Failed"));
    client_->CloseChannel(3);
    ::close(fd);
    const std::string log = debugLog();
    const auto at = log.find("Opened =False!!!!Port=3");
    ASSERT_NE(at, std::string::npos) << log;
    for (const char* line : {"Before Send Cancel Command", "Stop and CloseStream", "After Send Cancel Command",
                             "TCPDataClient.Close OK", "Leave TCPDataClient.Close"})
        EXPECT_EQ(log.find(line), std::string::npos) << line;
    EXPECT_GE(video->resets, 1);  // the user's close still empties the port
}

TEST_F(LiveTest, CloseDuringInputDataRetriesEndsThem) {
    auto video = std::make_shared<FullBuffer>();
    makeClient(video);
    ASSERT_TRUE(client_->OpenChannel(0));
    ASSERT_TRUE(waitUntil([&] { return video->inputs >= 3; })) << debugLog();
    EXPECT_TRUE(logHas("Port:0 Input data Failed"));
    client_->CloseChannel(0);  // returns only after the reader ended
    const int after = video->inputs;
    EXPECT_GE(video->stops, 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(video->inputs, after);
    EXPECT_FALSE(channel(0).Opened);
}

TEST_F(LiveTest, ServerFaultsMidStream) {
    struct Case {
        const char* fault;
        bool readerEnds;  // the reader ends itself (a read error, the server's close)
    } cases[] = {{"reset", true}, {"close", true}, {"stall", false}};
    makeClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        RestartDebugLog();
        server_->scenario(std::string(R"({"live": [{"fault": ")") + c.fault + R"(", "after": 300000}]})");
        const int idleBefore = channel(0).idle.load();
        ASSERT_TRUE(client_->OpenChannel(0));
        ASSERT_TRUE(waitUntil([&] { return channel(0).Playing.load(); })) << debugLog();
        if (c.readerEnds) {
            ASSERT_TRUE(waitUntil([&] { return logHas("On Terminate procedure"); })) << debugLog();
            EXPECT_TRUE(logHas(std::string(c.fault) == "reset" ? "Read data error"
                                                               : "Server closed the connection.Port=0"));
            EXPECT_FALSE(channel(0).Opened);
            EXPECT_FALSE(channel(0).Playing);
            EXPECT_GT(channel(0).idle.load(), idleBefore);  // the window is told
        } else {
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(channel(0).Opened);
        }
        client_->CloseChannel(0);
        EXPECT_FALSE(channel(0).Opened);
        EXPECT_TRUE(logHas("Leave TCPDataClient.Close Port=0"));
    }
}

// A server that accepts nothing: the connect ends at its limit, and a
// close ends it at once.
TEST_F(LiveTest, FullBacklogEndsAtTheLimitAndCloseCancels) {
    makeClient();
    ASSERT_NE(server_->command(R"({"cmd": "backlog", "port": "live", "on": true})").find("\"ok\": true"), std::string::npos);
    // Timed from before the connect begins: a limit never ends it sooner,
    // however late a busy machine returns from the open.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client_->OpenChannel(0));
    ASSERT_TRUE(waitUntil([&] { return logHas("Send Connect Query Failed"); }, 20000)) << debugLog();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 4500ms);
    EXPECT_FALSE(channel(0).Opened);
    EXPECT_TRUE(logHas("timed out"));

    // A close while the connect waits ends it as cancelled, not at its
    // limit: the reason tells, whatever the machine's pace.
    RestartDebugLog();
    ASSERT_TRUE(client_->OpenChannel(1));
    ASSERT_TRUE(waitUntil([&] { return logHas("-->TCPDataClient.Open"); })) << debugLog();
    client_->CloseChannel(1);
    ASSERT_TRUE(waitUntil([&] { return logHas("TCPClient.Open reason:"); })) << debugLog();
    EXPECT_TRUE(logHas("TCPClient.Open reason: cancelled")) << debugLog();
    EXPECT_FALSE(logHas("timed out")) << debugLog();
    EXPECT_FALSE(channel(1).Opened);
    server_->command(R"({"cmd": "backlog", "port": "live", "on": false})");
}

// Every slot open at once, then closed, in a loop (also run under
// ThreadSanitizer).
TEST_F(LiveTest, FortyNineSlotsOpenAndCloseInALoop) {
    // Forty-nine slots of eight channels.
    std::vector<TChannelInfo> channels;
    for (int i = 0; i < kMaxChannels; ++i) {
        TChannelInfo c;
        c.Enabled = 1;
        c.Name.assign("ch" + std::to_string(i));
        c.ServerChannel = static_cast<std::uint8_t>(i % 8);
        c.GroupId = 1;
        channels.push_back(c);
    }
    TGroupInfo group = set_->GroupInfos[0];
    ASSERT_EQ(TNetClientSet::WriteAddressBook(channels, {group}), 0);
    set_->Reload();
    makeClient();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < kMaxChannels; ++i) ASSERT_TRUE(client_->OpenChannel(i)) << i;
        EXPECT_TRUE(waitUntil([&] {
            for (int i = 0; i < kMaxChannels; ++i)
                if (!channel(i).Playing) return false;
            return true;
        }, 60000));
        for (int i = 0; i < kMaxChannels; ++i) client_->CloseChannel(i);
        for (int i = 0; i < kMaxChannels; ++i) {
            EXPECT_FALSE(channel(i).Opened);
            EXPECT_FALSE(channel(i).Playing);
        }
    }
    EXPECT_EQ(debugLog().find("s3cret-pw"), std::string::npos);
}

}  // namespace
