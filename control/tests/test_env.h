// What the control's tests share: a drive map on temporary folders (C: and
// D:) and a registry of their own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "debug_log.h"
#include "platform/drives.h"
#include "platform/registry.h"

namespace control::testing {

// Runs a Python script of the tests folder; its exit status.
inline int python(const std::string& script, const std::string& args) {
    const std::string cmd = std::string(DVR_PYTHON) + " " + DVR_CONTROL_TESTS_DIR + "/" + script + " " + args;
    return std::system(cmd.c_str());
}

// One field of a request-log line of the simulated server ("key": value),
// as text.
inline std::string requestField(const std::string& line, const std::string& key) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("\"" + key + "\": (\"[^\"]*\"|[^,}]*)"))) {
        std::string v = m[1];
        if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
        return v;
    }
    return {};
}

// Connects to 127.0.0.1:port that still wait for the server's answer
// (SYN sent), as the kernel lists them: a worker's connect is under way.
inline int unansweredConnects(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        if (state == "02" && remote.size() > 9 && std::stoi(remote.substr(9), nullptr, 16) == port) ++n;
    }
    return n;
}

// The smallest recording the simulated server plays: a file head and one
// empty video pack (for tests that never watch the picture).
inline std::string WriteTinyRecording(const std::filesystem::path& path) {
    std::string bytes(64, '\0');
    bytes += "00dc";
    bytes.append(12, '\0');
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
}

class ControlEnv : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("dvr-control-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "C");
        std::filesystem::create_directories(dir_ / "D");
        platform::drives::DriveMap map;
        map.set('C', dir_ / "C");
        map.set('D', dir_ / "D");
        platform::drives::install(map);
        platform::registry::install(platform::registry::Registry::inMemory());
        RestartDebugLog();
    }
    void TearDown() override {
        platform::registry::install(nullptr);
        platform::drives::reset();
        RestartDebugLog();
        std::filesystem::remove_all(dir_);
    }
    std::string debugLog() const {
        std::ifstream in(dir_ / "D" / "log.txt", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path dir_;
};

}  // namespace control::testing
