// What nearly every test source includes, parsed once per build tree: the
// standard library headers the tests use and GoogleTest. Each test source
// gets it ahead of its own includes; -DDVR_PCH=OFF builds without it, which
// shows a test source that leans on it for an include of its own.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
