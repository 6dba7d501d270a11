// What every libFuzzer target of the playback library shares: a process set
// up once (an in-memory window, a drive C: and a folder of the process's own,
// message boxes kept off the standard error stream; each input adds virtual
// sound devices), and a small generator for the choices an input does not
// spell out byte by byte. The clock is the real one: on a test clock whose
// sleeps take no time the play thread never rests, takes the picture's lock
// again and again, and each move or snapshot waited seconds for it.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/dialog.h"
#include "platform/drives.h"
#include "platform/window.h"

namespace r26fuzz {

class Env {
public:
    static Env& get() {
        static Env env;
        return env;
    }

    const std::filesystem::path& dir() const { return dir_; }
    platform::window::MemoryWindow& window() { return window_.window(); }
    platform::window::Handle handle() const { return window_.handle(); }

private:
    Env() {
        dir_ = std::filesystem::temp_directory_path() / ("r26fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        platform::drives::DriveMap drives;
        drives.set('C', dir_);
        platform::drives::install(std::move(drives));
        platform::dialog::setPresenter([](const platform::dialog::MessageBox&) {});
        std::atexit([] { std::error_code ec; std::filesystem::remove_all(Env::get().dir_, ec); });
    }

    std::filesystem::path dir_;
    platform::window::ScopedMemoryWindow window_;
};

// Counts what a callback reported and lets the fuzzer wait for it. A wait
// that runs out is not a finding by itself: the decoder may find nothing to
// show in the input.
class Signal {
public:
    void raise() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    void reset() {
        std::lock_guard lock(mutex_);
        count_ = 0;
    }
    bool waitFor(int count, int ms) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Reads every byte a callback was handed, so that the sanitiser checks the
// whole buffer against the size stated with it.
inline void touch(const std::uint8_t* data, std::int32_t size) {
    std::uint8_t x = 0;
    for (std::int32_t i = 0; i < size; ++i) x = static_cast<std::uint8_t>(x ^ data[i]);
    __asm__ volatile("" : : "r"(x) : "memory");
}

// xorshift32: the same choices for the same input.
struct Choices {
    std::uint32_t state;
    explicit Choices(std::uint32_t seed) : state(seed | 1u) {}
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    std::uint32_t below(std::uint32_t n) { return n ? next() % n : 0; }
};

}  // namespace r26fuzz
