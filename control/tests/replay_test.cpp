// The replay workers against the simulated recording server's replay port:
// searches in blocks, transfers to files and players, and the server's
// faults; the text table and the split-screen rectangles as tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "extlib/playsdk.h"
#include "folders.h"
#include "platform/tcpcomm.h"
#include "r26dec.h"
#include "recserver_process.h"
#include "replay.h"
#include "replay_text.h"
#include "split_layout.h"
#include "test_env.h"

using namespace control;
namespace win = platform::window;

namespace {

std::string fixture(const std::string& name) { return std::string(DVR_FIXTURES_DIR) + "/" + name; }

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A record of the simulator's list, as JSON.
std::string record(int channel, const std::string& name, const std::string& path, const std::string& extra = "") {
    std::ostringstream o;
    o << R"({"kind": 1, "channel": )" << channel
      << R"(, "begin": "2024-01-15 10:15:00", "end": "2024-01-15 10:20:00", "type": "Manual", "size_kb": 12, )"
      << R"("duration": 300, "name": ")" << name << R"(", "path": ")" << path << "\"" << extra << "}";
    return o.str();
}

std::string records(int n, const std::string& path) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + record(1 + i % 4, std::to_string(i % 4) + "-0-2024011510" + std::to_string(1000 + i) + ".MPG", path);
    return s + "]";
}

// 2024-01-15 as a day count, the range of the searches.
constexpr double kDay = 45306.0;

std::pair<std::int32_t, std::int32_t> args(const win::Message& m) {
    return {static_cast<std::int32_t>(m.wParam), static_cast<std::int32_t>(m.lParam)};
}

// The two transfers a closed connection stops: a download into a file and a
// search.
struct Stoppable {
    std::int32_t command;
    std::uint32_t message;
    bool file;
};
constexpr Stoppable kStoppables[] = {{COMM_PLAY, WM_DOWNLOADPROGRESS, true}, {COMM_SEARCH, WM_SEARCHRESULT, false}};

class ReplayTest : public control::testing::ControlEnv {
protected:
    void SetUp() override {
        ControlEnv::SetUp();
        server_ = std::make_unique<sim::RecServer>(std::vector<std::string>{fixture("cif_pal.MPG")},
                                                   (dir_ / "requests.jsonl").string());
        ASSERT_TRUE(server_->running());
        ASSERT_NE(server_->replay, 0);
        // A source of 100,000 bytes: twelve full blocks and a short one.
        source_ = dir_ / "source.bin";
        std::string bytes(100000, '\0');
        std::mt19937 rng(7);
        for (auto& c : bytes) c = static_cast<char>(rng());
        std::ofstream(source_, std::ios::binary) << bytes;
        std::filesystem::create_directories(dir_ / "dl");
    }
    void TearDown() override {
        server_.reset();
        platform::tcpcomm::setReceiveLimitMs(platform::tcpcomm::kDefaultReceiveLimitMs);
        platform::tcpcomm::setConnectLimitMs(platform::tcpcomm::kConnectLimitMs);
        EXPECT_EQ(platform::tcpcomm::openConnections(), 0);
        RemoteFileList().Clear();
        ControlEnv::TearDown();
    }

    void serve(const std::string& list, int channels = 16) {
        server_->command(R"({"cmd": "replay", "channels": )" + std::to_string(channels) + R"(, "records": )" + list + "}");
    }

    void setUp(TClientCommThread& w, std::int32_t command, std::uint32_t message) {
        w.ServerIP = "127.0.0.1";
        w.Port = server_->replay;
        w.UserName = "admin";
        w.Password = "s3cret-pw";
        w.StartTime = kDay;
        w.EndTime = kDay + 1;
        w.NotifyWindow = notify_.handle();
        w.NotifyMessage = message;
        w.Command = command;
    }

    // Runs a search to its end: the messages it posted.
    std::vector<win::Message> search() {
        TClientCommThread w;
        setUp(w, COMM_SEARCH, WM_SEARCHRESULT);
        w.Start();
        w.Join();
        return notify_.window().takeAll();
    }

    // Runs a download into target: the messages it posted.
    std::vector<win::Message> download(const std::filesystem::path& target, const std::string& name = "0-0-x.MPG",
                                       std::uint32_t sizeKB = 0) {
        TClientCommThread w;
        setUp(w, COMM_PLAY, WM_DOWNLOADPROGRESS);
        w.Stream.FileName = name;
        w.SizeKB = sizeKB;
        w.Stream.WindowIndex = 2;
        EXPECT_TRUE(w.File.Create(target.string()));
        w.Start();
        w.Join();
        return notify_.window().takeAll();
    }

    // Readies a transfer of that kind; a download goes to dl/<name>. Where
    // the download would go.
    std::filesystem::path prepare(TClientCommThread& w, const Stoppable& c, const std::string& name) {
        setUp(w, c.command, c.message);
        const auto target = dir_ / "dl" / name;
        if (c.file) EXPECT_TRUE(w.File.Create(target.string()));
        return target;
    }
    // What a stopped transfer leaves: a download's last report says it is
    // not complete (-1) and its file is gone, a search reports nothing, and
    // the download folder stays empty. The reports.
    std::vector<win::Message> expectStopped(const Stoppable& c, const std::filesystem::path& target) {
        const auto got = notify_.window().takeAll();
        if (c.file) {
            EXPECT_FALSE(got.empty());
            if (!got.empty()) EXPECT_EQ(args(got.back()), std::make_pair(0, -1));
            EXPECT_FALSE(std::filesystem::exists(target));
        } else {
            EXPECT_TRUE(got.empty());
        }
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "dl"), {}), 0);
        return got;
    }

    int countLog(const std::string& part) {
        int n = 0;
        for (const auto& l : server_->requests()) n += l.find(part) != std::string::npos;
        return n;
    }

    std::unique_ptr<sim::RecServer> server_;
    win::ScopedMemoryWindow notify_{16, 16};
    std::filesystem::path source_;
};

}  // namespace

TEST_F(ReplayTest, SearchAnswersAndFaultsGiveTheirMessages) {
    platform::tcpcomm::setReceiveLimitMs(3000);  // the stall ends there
    serve(records(3, source_.string()));
    const struct {
        const char* scenario;
        std::vector<std::pair<std::int32_t, std::int32_t>> messages;
        std::size_t listed;
    } cases[] = {
        {R"({})", {{16, 0}}, 3},
        {R"({"replay": [{"fault": "eight"}]})", {{0, 1}}, 0},
        {R"({"replay": [{"fault": "short", "bytes": 1}]})", {{-1, 0}}, 0},
        {R"({"replay": [{"fault": "short", "bytes": 7}]})", {{-1, 0}}, 0},
        // A head and a piece of a record, then nothing: a cut block fails.
        {R"({"replay": [{"fault": "short", "bytes": 100}]})", {{-1, 0}}, 0},
        {R"({"replay": [{"fault": "wrong_code"}]})", {{-1, 0}}, 0},
        {R"({"replay": [{"fault": "refuse"}]})", {{0, 0}}, 0},
        {R"({"replay": [{"fault": "reset", "after": 0}]})", {{-1, 0}}, 0},
        {R"({"replay": [{"fault": "stall", "after": 0}]})", {{-1, 0}}, 0},
        {R"({"replay": [{"fault": "channels", "value": 2147483648}]})", {{256, 0}}, 3},
    };
    for (const auto& c : cases) {
        server_->scenario(c.scenario);
        RemoteFileList().Clear();
        const auto got = search();
        std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
        for (const auto& m : got) {
            EXPECT_EQ(m.message, WM_SEARCHRESULT);
            pairs.push_back(args(m));
        }
        EXPECT_EQ(pairs, c.messages) << c.scenario;
        EXPECT_EQ(RemoteFileList().Count(), c.listed) << c.scenario;
    }
    // A server nobody listens on.
    const int closedPort = [] {
        platform::net::TcpListener l;
        return l.port();
    }();
    TClientCommThread w;
    setUp(w, COMM_SEARCH, WM_SEARCHRESULT);
    w.Port = closedPort;
    w.Start();
    w.Join();
    const auto got = notify_.window().takeAll();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(args(got[0]), std::make_pair(-1, 0));
}

TEST_F(ReplayTest, SearchAsksForTheNextBlockOnlyAfterAFullOne) {
    const struct {
        int records;
        int nextRequests;
    } cases[] = {{50, 0}, {51, 1}, {130, 2}};
    for (const auto& c : cases) {
        serve(records(c.records, source_.string()));
        RemoteFileList().Clear();
        const int before = countLog("search next");
        const auto got = search();
        EXPECT_EQ(countLog("search next") - before, c.nextRequests) << c.records;
        // One message for the first record, however many blocks follow.
        ASSERT_EQ(got.size(), 1u) << c.records;
        EXPECT_EQ(args(got[0]), std::make_pair(16, 0));
        const auto list = RemoteFileList().Records();
        ASSERT_EQ(list.size(), std::size_t(c.records));
        EXPECT_EQ(list.back().fileName(), std::to_string((c.records - 1) % 4) + "-0-2024011510" +
                                              std::to_string(1000 + c.records - 1) + ".MPG");
    }
    // The request carried the credentials in 20-byte fields and the range.
    const auto log = server_->requests();
    EXPECT_NE(log.front().find(R"("password_ok": true)"), std::string::npos);
    EXPECT_NE(log.front().find(R"("start": 45306.0)"), std::string::npos);
}

// A server that stops mid-block (longer than the transport's idle gap)
// leaves a block whose length is no whole number of records: the search
// fails and asks for no further block, rather than ending as a shorter list.
TEST_F(ReplayTest, ABlockCutByAStallFailsTheSearch) {
    serve(records(60, source_.string()));
    const struct {
        const char* scenario;
        std::vector<std::pair<std::int32_t, std::int32_t>> messages;
        std::size_t listed;
        int nextRequests;
    } cases[] = {
        {R"({})", {{16, 0}}, 60, 1},
        // 24 records and a piece of the 25th.
        {R"({"replay": [{"fault": "short", "bytes": 4000}]})", {{-1, 0}}, 0, 0},
        // Fewer than 160 bytes free, yet 50 records and a piece: a full
        // block's count does not match.
        {R"({"replay": [{"fault": "short", "bytes": 8100}]})", {{-1, 0}}, 0, 0},
        // The second block cut mid-record after a whole first one.
        {R"({"replay": [{"fault": "stall", "after": 9168}]})", {{16, 0}, {-1, 0}}, 51, 1},
        // Cut at a record's end the block reads as a last one.
        {R"({"replay": [{"fault": "stall", "after": 9616}]})", {{16, 0}}, 60, 1},
    };
    for (const auto& c : cases) {
        server_->scenario(c.scenario);
        RemoteFileList().Clear();
        const int before = countLog("search next");
        const auto got = search();
        std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
        for (const auto& m : got) pairs.push_back(args(m));
        EXPECT_EQ(pairs, c.messages) << c.scenario;
        EXPECT_EQ(RemoteFileList().Count(), c.listed) << c.scenario;
        EXPECT_EQ(countLog("search next") - before, c.nextRequests) << c.scenario;
    }
}

TEST_F(ReplayTest, HostileRecordsAreTakenWholeAndBounded) {
    const std::string far(200, 'x');
    serve("[" + record(1, "a.MPG", "", R"(, "type_len": 200)") + ", " +
          record(2, "", "", R"(, "name_hex": ")" + std::string(200, '4') + "\"") + ", " +
          record(3, "nan.MPG", "", R"(, "begin": NaN)") + ", " +
          record(4, "inf.MPG", "", R"(, "end": 1e300)") + ", " + record(5, "ok.MPG", "") + "]");
    // Cut mid-record: the last whole record stays, the piece is dropped.
    server_->scenario(R"({"replay": [{"fault": "close", "after": 648}]})");
    auto got = search();
    auto list = RemoteFileList().Records();
    ASSERT_EQ(list.size(), 2u);  // 8 + 4 x 160 bytes: records 1 to 4, two of them listable
    EXPECT_EQ(list[0].typeText().size(), 23u);
    EXPECT_EQ(list[1].fileName(), std::string(99, 'D'));
    server_->scenario("{}");
    RemoteFileList().Clear();
    got = search();
    list = RemoteFileList().Records();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].fileName(), "ok.MPG");
}

TEST_F(ReplayTest, DownloadEndsWithTheServersCloseAndEqualsTheSource) {
    serve("[" + record(1, "0-0-x.MPG", source_.string()) + "]");
    const auto target = dir_ / "dl" / "clip.mpg";
    const mode_t mask = ::umask(027);  // the file's permissions follow the umask
    const auto got = download(target);
    ::umask(mask);
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0640));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(args(got.back()), std::make_pair(2, -2));
    // Progress: the growing byte total, the last one the file's size.
    std::int32_t last = 0;
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
        EXPECT_EQ(got[i].wParam, 2u);
        EXPECT_GT(args(got[i]).second, last);
        last = args(got[i]).second;
    }
    EXPECT_EQ(last, 100000);
    EXPECT_EQ(std::system(("cmp -s " + source_.string() + " " + target.string()).c_str()), 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "dl"), {}), 1);
    EXPECT_EQ(countLog("transfer end"), 1);
}

// A server whose blocks are shorter than full ones, the connection kept
// open between them: each block ends when no further byte comes, and is
// written whole.
TEST_F(ReplayTest, ShortBlocksEndByTheIdleGapAndAreKept) {
    serve("[" + record(1, "0-0-x.MPG", source_.string()) + "]");
    server_->scenario(R"({"replay": [{"fault": "short_blocks", "size": 8000}]})");
    const auto target = dir_ / "dl" / "clip.mpg";
    const auto got = download(target);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(args(got.back()), std::make_pair(2, -2));
    EXPECT_EQ(std::system(("cmp -s " + source_.string() + " " + target.string()).c_str()), 0);
}

TEST_F(ReplayTest, FailedDownloadsLeaveNoFileAndTheOlderOneIntact) {
    platform::tcpcomm::setReceiveLimitMs(3000);  // the stalls end there
    serve("[" + record(1, "0-0-x.MPG", source_.string()) + "]");
    const auto target = dir_ / "dl" / "clip.mpg";
    const struct {
        const char* scenario;
        std::int32_t result;
    } cases[] = {
        {R"({"replay": [{"fault": "status", "block": 1}]})", -3},
        {R"({"replay": [{"fault": "status", "block": 4}]})", -3},
        {R"({"replay": [{"fault": "reset", "after": 30000}]})", -1},
        {R"({"replay": [{"fault": "stall", "after": 30000}]})", -1},
        {R"({"replay": [{"fault": "stall", "after": 24576}]})", -1},  // at a block's end
        {R"({"replay": [{"fault": "wrong_code", "block": 3}]})", -1},
        {R"({"replay": [{"fault": "close", "after": 3}]})", -1},
        {R"({"replay": [{"fault": "close", "after": 8192}]})", -2},  // the server's end, early
    };
    for (const auto& c : cases) {
        std::ofstream(target) << "older";
        server_->scenario(c.scenario);
        const auto got = download(target);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(args(got.back()), std::make_pair(2, c.result)) << c.scenario;
        if (c.result != -2) {
            EXPECT_EQ(readFile(target), "older") << c.scenario;
        }
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "dl"), {}), 1) << c.scenario;
    }
    // A name the server does not have: Status 1 on the first block.
    server_->scenario("{}");
    std::ofstream(target) << "older";
    const auto got = download(target, "nothing.MPG");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(args(got[0]), std::make_pair(2, -3));
    EXPECT_EQ(readFile(target), "older");
}

// The server's orderly close before the size the search listed (in whole
// kilobytes) cuts the file short: the download fails and leaves nothing,
// an older file of the name intact. The source is 100,000 bytes, 97.7 KB:
// a server may list it as 98 or 97.
TEST_F(ReplayTest, ADownloadTheServerEndsBeforeItsListedSizeFails) {
    serve("[" + record(1, "0-0-x.MPG", source_.string()) + "]");
    const auto target = dir_ / "dl" / "clip.mpg";
    // Answer bytes carrying n data bytes: 8192-byte blocks of 8187.
    auto answerBytes = [](int n) { return n / 8187 * 8192 + (n % 8187 ? 5 + n % 8187 : 0); };
    const struct {
        int closeAfter;  // data bytes; 0: the whole file
        std::uint32_t sizeKB;
        std::int32_t result;
    } cases[] = {
        {0, 98, -2},
        {0, 97, -2},
        {0, 99, -1},          // the server sent less than it listed
        {8187, 98, -1},       // one block of a 98 KB recording
        {99328, 98, -1},      // 97 KB exactly
        {99329, 98, -2},      // into the 98th KB: as much as the list can tell
        {8187, 0, -2},        // no size listed: the close ends it, as ever
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.closeAfter) + " of " + std::to_string(c.sizeKB) + " KB");
        std::ofstream(target) << "older";
        server_->scenario(c.closeAfter ? R"({"replay": [{"fault": "close", "after": )" +
                                             std::to_string(answerBytes(c.closeAfter)) + "}]}"
                                       : std::string("{}"));
        const auto got = download(target, "0-0-x.MPG", c.sizeKB);
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(args(got[got.size() - 2]).second, c.closeAfter ? c.closeAfter : 100000);
        EXPECT_EQ(args(got.back()), std::make_pair(2, c.result));
        if (c.result == -2 && !c.closeAfter) {
            EXPECT_EQ(std::system(("cmp -s " + source_.string() + " " + target.string()).c_str()), 0);
        } else if (c.result == -2) {
            EXPECT_EQ(std::filesystem::file_size(target), std::uintmax_t(c.closeAfter));
        } else {
            EXPECT_EQ(readFile(target), "older");
        }
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "dl"), {}), 1);
    }
}

// A server that trickles an answer, each byte within the transport's idle
// gap, cannot keep an exchange going beyond the receive limit: the search
// and the download fail (the download leaving no file) soon after it.
TEST_F(ReplayTest, AnAnswerTrickledPastTheReceiveLimitFails) {
    platform::tcpcomm::setReceiveLimitMs(1000);
    serve("[" + record(1, "0-0-x.MPG", source_.string()) + "]");
    const struct {
        const char* scenario;
        Stoppable kind;
    } cases[] = {
        // 100 bytes a second after the head: the first block would take
        // 82 s. (The head comes whole, so that a pause of a busy machine
        // cannot make it look like the head alone.)
        {R"({"replay": [{"fault": "trickle", "bytes": 1, "every": 0.01, "after": 8}]})", kStoppables[1]},
        {R"({"replay": [{"fault": "trickle", "bytes": 1, "every": 0.01}]})", kStoppables[0]},
        // The third block of a download.
        {R"({"replay": [{"fault": "trickle", "bytes": 1, "every": 0.01, "after": 16384}]})", kStoppables[0]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        server_->scenario(c.scenario);
        RemoteFileList().Clear();
        TClientCommThread w;
        const auto target = prepare(w, c.kind, "trickled.mpg");
        w.Stream.FileName = "0-0-x.MPG";
        w.Start();
        w.Join();
        const auto got = notify_.window().takeAll();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(args(got.back()), c.kind.file ? std::make_pair(0, -1) : std::make_pair(-1, 0));
        EXPECT_FALSE(std::filesystem::exists(target));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "dl"), {}), 0);
        EXPECT_EQ(RemoteFileList().Count(), 0u);
    }
}

// Blocks that each come in time still end a search at its own limit: it
// fails after the block that passed the limit and asks for no further one,
// keeping what it listed. Each answer comes 0.3 s after its request.
TEST_F(ReplayTest, ASearchEndsAtItsWholeLimit) {
    serve(records(5 * 51 + 10, source_.string()));
    server_->scenario(R"({"replay": [{"fault": "delay", "wait": 0.3}]})");
    const struct {
        std::uint32_t limitMs;
        std::vector<std::pair<std::int32_t, std::int32_t>> messages;
    } cases[] = {
        {kSearchLimitMs, {{16, 0}}},        // six blocks, about 2 s: whole
        {500, {{16, 0}, {-1, 0}}},          // past 0.5 s by the second block
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limitMs);
        RemoteFileList().Clear();
        const int before = countLog("search next");
        TClientCommThread w;
        setUp(w, COMM_SEARCH, WM_SEARCHRESULT);
        w.SearchLimitMs = c.limitMs;
        w.Start();
        w.Join();
        std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
        for (const auto& m : notify_.window().takeAll()) pairs.push_back(args(m));
        EXPECT_EQ(pairs, c.messages);
        const int asked = countLog("search next") - before;
        if (c.limitMs == kSearchLimitMs) {
            EXPECT_EQ(asked, 5);
            EXPECT_EQ(RemoteFileList().Count(), 5u * 51 + 10);
        } else {
            EXPECT_LE(asked, 1);
            EXPECT_EQ(RemoteFileList().Count(), std::size_t(51 * (asked + 1)));
        }
    }
}

// A server that answers a search with more records than a search lists
// (here the limit is lowered to 100): the list keeps the first ones, the
// rest is dropped with one log line, no further block is asked for, and the
// search fails with the list kept. At the limit exactly the list is whole.
TEST_F(ReplayTest, ASearchListsNoMoreThanItsRecordLimit) {
    serve(records(5 * 51 + 10, source_.string()));
    const struct {
        std::size_t limit;
        std::vector<std::pair<std::int32_t, std::int32_t>> messages;
        std::size_t listed;
        int asked;
    } cases[] = {
        {5 * 51 + 10, {{16, 0}}, 5 * 51 + 10, 5},
        {100, {{16, 0}, {-1, 0}}, 100, 1},  // the 101st comes in the second block
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        RemoteFileList().Clear();
        RestartDebugLog();
        const int before = countLog("search next");
        TClientCommThread w;
        setUp(w, COMM_SEARCH, WM_SEARCHRESULT);
        w.SearchRecordLimit = c.limit;
        w.Start();
        w.Join();
        std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
        for (const auto& m : notify_.window().takeAll()) pairs.push_back(args(m));
        EXPECT_EQ(pairs, c.messages);
        EXPECT_EQ(RemoteFileList().Count(), c.listed);
        EXPECT_EQ(countLog("search next") - before, c.asked);
        const std::string log = debugLog(), line = "Search: more than 100 records, the rest dropped";
        const auto at = log.find(line);
        EXPECT_EQ(at != std::string::npos, c.limit == 100);
        if (at != std::string::npos) EXPECT_EQ(log.find(line, at + 1), std::string::npos);
    }
}

namespace {

std::mutex shownMutex;
std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> shown;  // time, luma

void onPicture(std::int32_t, const std::uint8_t* picture, std::int32_t, std::int32_t width, std::int32_t height,
               std::uint32_t time, std::int32_t type, std::int32_t) {
    if (type != R26_FORMAT_YUY2 || width != 352 || height != 288) return;
    std::vector<std::uint8_t> luma(352 * 288);
    for (std::size_t i = 0; i < luma.size(); ++i) luma[i] = picture[2 * i];
    std::lock_guard lock(shownMutex);
    shown.emplace_back(time, std::move(luma));
}

double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

}  // namespace

TEST_F(ReplayTest, StreamOpensAPlayerWhosePicturesAreTheRecordings) {
    serve("[" + record(1, "0-0-20240115101500.MPG", fixture("cif_pal.MPG")) + "]");
    win::ScopedMemoryWindow playWindow{352, 288};
    TClientCommThread w;
    setUp(w, COMM_PLAY, WM_REMOTESTREAM);
    w.Stream.FileName = "0-0-20240115101500.MPG";
    w.Stream.WindowIndex = 5;
    w.Stream.WindowHandle = playWindow.handle();
    w.Stream.Rect = {0, 0, 352, 288};
    {
        std::lock_guard lock(shownMutex);
        shown.clear();
    }
    w.Start();
    const auto opened = notify_.window().waitFor(WM_REMOTESTREAM);
    ASSERT_TRUE(opened);
    EXPECT_EQ(args(*opened), std::make_pair(5, 64 + 5));
    R26_SetDisplayCallBack(64 + 5, onPicture);
    w.Join();
    auto got = notify_.window().takeAll();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(args(got.back()), std::make_pair(5, -2));
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
        EXPECT_EQ(static_cast<std::int32_t>(got[i].lParam), kStreamProgress);
        EXPECT_EQ(got[i].wParam >> 16, 5u);
        EXPECT_LE(got[i].wParam & 0xFFFF, 8187u);
    }
    // The pictures shown are the recording's, each the reference frame its
    // time names (ffmpeg's decode of the same frames).
    const std::string reference = readFile(fixture("cif_pal.yuv"));
    ASSERT_EQ(reference.size(), 50u * 352 * 288 * 3 / 2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        {
            std::lock_guard lock(shownMutex);
            if (shown.size() >= 30 || std::chrono::steady_clock::now() > deadline) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard lock(shownMutex);
        ASSERT_GE(shown.size(), 30u);
        for (const auto& [time, luma] : shown) {
            const std::size_t f = time / 40 % 50;
            const auto* ref = reinterpret_cast<const std::uint8_t*>(reference.data()) + f * 352 * 288 * 3 / 2;
            EXPECT_GE(psnr(luma.data(), ref, luma.size()), 25.0) << "time " << time;
        }
    }
    int handle = 64 + 5;
    R26_SetDisplayCallBack(handle, nullptr);
    EXPECT_EQ(playsdk::CloseStream(&handle), 0);
}

TEST_F(ReplayTest, ClosingTheConnectionEndsABlockedTransfer) {
    platform::tcpcomm::setReceiveLimitMs(600000);  // only the close can end it
    serve("[" + record(1, "0-0-x.MPG", source_.string()) + "]");
    server_->scenario(R"({"replay": [{"fault": "stall", "after": 30000}, {"fault": "stall", "after": 0}]})");
    for (const auto& c : kStoppables) {
        SCOPED_TRACE(c.command);
        TClientCommThread w;
        const auto target = prepare(w, c, "stopped.mpg");
        w.Stream.FileName = "0-0-x.MPG";
        w.Start();
        // Waits until the server holds the connection, then stops it.
        while (countLog(c.file ? R"("request": "transfer")" : R"("request": "search")") == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        w.CloseConnection();
        w.Join();
        expectStopped(c, target);
    }
}

// A stop while the connect waits for a server that accepts nothing ends
// the connect at once: a download reports -1, a search nothing.
TEST_F(ReplayTest, ClosingDuringTheConnectAbortsIt) {
    platform::tcpcomm::setConnectLimitMs(120000);  // ctest's time-out watches the join
    ASSERT_NE(server_->command(R"({"cmd": "backlog", "port": "replay", "on": true})").find("\"ok\": true"),
              std::string::npos);
    for (const auto& c : kStoppables) {
        SCOPED_TRACE(c.command);
        const int before = control::testing::unansweredConnects(server_->replay);
        TClientCommThread w;
        const auto target = prepare(w, c, "never.mpg");
        w.Start();
        while (control::testing::unansweredConnects(server_->replay) == before && !w.Finished())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(w.Finished());
        w.CloseConnection();
        w.Join();  // only the close can end the connect
        EXPECT_EQ(w.ConnectError(), "connect aborted");
        EXPECT_EQ(platform::tcpcomm::openConnections(), 0);
        const auto got = expectStopped(c, target);
        if (c.file) EXPECT_EQ(got.size(), 1u);  // the -1 alone
    }
    server_->command(R"({"cmd": "backlog", "port": "replay", "on": false})");
}

TEST(ReplayText, TranslateAndWidthFollowTheTable) {
    const struct {
        const char* text;
        const char* translated;
    } texts[] = {{"  Warning  ", "警告"}, {"Normal Speed", "Normal Speed"}, {"warning", "warning"},
                 {"Alarm/Motion", "动测|报警"}, {" 1/%d X ", "1/%d X"}, {"Play Rempote File", "播放远程文件"},
                 {"Hide/show list", "隐藏/显示列表，按右键可恢愎"}};
    for (const auto& t : texts) EXPECT_EQ(TranslateText(t.text), t.translated) << t.text;
    const struct {
        const char* text;
        int width;
    } widths[] = {{"确定", 26}, {" 确定 ", 26}, {"abcde", 35}, {"正在连接服务器，请稍候......", 168},
                  {"未知", 28}, {"", 0}};
    for (const auto& w : widths) EXPECT_EQ(GetTextWidth(w.text), w.width) << w.text;
    EXPECT_EQ(ReplayTextTable().size(), 100u);
}

TEST(ReplayLayout, RectanglesMatchAnIndependentComputation) {
    const win::Rect areas[] = {{0, 0, 600, 480}, {1, 0, 1023, 700}, {0, 0, 7, 5}};
    for (const auto& a : areas) {
        std::ostringstream cmd;
        cmd << DVR_PYTHON << " " << DVR_CONTROL_TESTS_DIR << "/replay_layout_ref.py " << a.left << " " << a.top << " "
            << a.right << " " << a.bottom;
        FILE* p = ::popen(cmd.str().c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::map<int, std::vector<win::Rect>> expected;
        int n;
        win::Rect r;
        while (std::fscanf(p, "%d %d %d %d %d", &n, &r.left, &r.top, &r.right, &r.bottom) == 5) expected[n].push_back(r);
        ::pclose(p);
        ASSERT_EQ(expected.size(), 16u);
        for (n = 1; n <= 16; ++n) {
            ASSERT_EQ(expected[n].size(), std::size_t(n));
            EXPECT_EQ(CalcWindowLayout(a, n), expected[n]) << "n " << n << " area " << a.right << "x" << a.bottom;
        }
    }
    const auto six = CalcWindowLayout({0, 0, 600, 480}, 6);
    EXPECT_EQ(six[0], (win::Rect{0, 0, 400, 319}));
    EXPECT_EQ(six[1], (win::Rect{400, 0, 600, 159}));
    EXPECT_TRUE(CalcWindowLayout({0, 0, 600, 480}, 17).empty());
}

TEST_F(ReplayTest, ForceFileDirectoriesMakesEachFolderOnce) {
    EXPECT_EQ(ForceFileDirectories("C:\\DVRDat\\20240115\\4\\RB\\3-3-x.bmp"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "C" / "DVRDat" / "20240115" / "4" / "RB"));
    EXPECT_EQ(ForceFileDirectories("C:\\DVRDat\\20240115\\4\\RB\\3-3-y.bmp"), 0);
    std::ofstream(dir_ / "C" / "file") << "x";
    EXPECT_EQ(ForceFileDirectories("C:\\file\\sub\\a.bmp"), -1);
    EXPECT_EQ(ForceFileDirectories("Q:\\x\\a.bmp"), -1);  // no such drive
    EXPECT_EQ(ForceFileDirectories("a.bmp"), 0);
}
