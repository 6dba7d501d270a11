// libR4400.so exports the names of its version script and nothing else.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "helpers.h"

TEST(Exports, TheLibraryExportsExactlyItsVersionScript) {
    std::set<std::string> listed;
    std::ifstream map(R44_MAP);
    std::regex name(R"(^\s+(R44_\w+);)");
    for (std::string line; std::getline(map, line);) {
        std::smatch m;
        if (std::regex_search(line, m, name)) listed.insert(m[1]);
    }
    ASSERT_FALSE(listed.empty());

    auto out = r44test::CommandOutput(std::string("nm -D --defined-only '") + R44_LIBRARY + "'");
    std::istringstream lines(std::string(out.begin(), out.end()));
    std::set<std::string> exported;
    for (std::string address, kind, symbol; lines >> address >> kind >> symbol;) exported.insert(symbol);
    EXPECT_EQ(exported, listed);

    void* lib = dlopen(R44_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const auto& n : listed) EXPECT_NE(dlsym(lib, n.c_str()), nullptr) << n;
    dlclose(lib);
}
