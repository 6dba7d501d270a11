/*
 * Runs one boot function per DSP on its own stoppable thread and keeps, under one mutex, an end
 * state per DSP that the waits poll every millisecond. start sizes that state vector, so it has to
 * run before any wait. waitAll and waitEnded only read the states. stopAndJoin asks every thread
 * to stop through its stop token and then joins them, and it runs again from the destructor.
 */
#include "manager/boot_group.h"

#include "platform/clock.h"

namespace r44 {

void BootGroup::start(int dsps, Boot boot) {
    // Earlier boot threads are stopped and joined before state_ is resized, so no thread from a
    // previous start can write into the new vector.
    stopAndJoin();
    {
        std::lock_guard lock(mutex_);
        state_.assign(static_cast<std::size_t>(dsps), 0);
    }
    threads_.clear();
    for (int i = 0; i < dsps; ++i) {
        // The boot function is captured by value, so each thread holds its own copy of it after
        // start returns.
        threads_.emplace_back([this, i, boot](std::stop_token stop) {
            bool ok = false;
            try {
                ok = boot(i, stop);
            } catch (...) {
                ok = false;  // a boot that threw still ends
            }
            std::lock_guard lock(mutex_);
            // The state is 1 for started and 2 for failed; either nonzero value ends the wait of
            // waitEnded and counts as ended for waitAll.
            state_[static_cast<std::size_t>(i)] = ok ? 1 : 2;
        });
    }
}

bool BootGroup::ended(int dsp) {
    std::lock_guard lock(mutex_);
    return dsp >= 0 && static_cast<std::size_t>(dsp) < state_.size() && state_[static_cast<std::size_t>(dsp)] != 0;
}

bool BootGroup::waitEnded(int dsp, std::stop_token stop) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (dsp < 0 || static_cast<std::size_t>(dsp) >= state_.size()) return false;
            if (int s = state_[static_cast<std::size_t>(dsp)]) return s == 1;
        }
        // sleepFor gives false once `stop` is requested, so the wait ends with false, the same
        // answer as for a DSP that failed.
        if (!platform::clock::sleepFor(1, stop)) return false;
    }
}

bool BootGroup::waitAll(std::uint32_t limitMs) {
    const std::uint32_t t0 = platform::clock::tickCount();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            bool all = true;
            for (int s : state_) all = all && s != 0;
            if (all) return true;
        }
        // The unsigned subtraction keeps the elapsed time right even when the tick counter wraps
        // between the two reads.
        if (platform::clock::tickCount() - t0 >= limitMs) break;
        platform::clock::sleepFor(1);
    }
    stopAndJoin();
    return false;
}

void BootGroup::stopAndJoin() {
    // All stops are requested before the first join, so every boot starts ending at once and not
    // one after the other.
    for (auto& t : threads_) t.request_stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

}  // namespace r44
