// The parallel boot of the DSPs: one thread per DSP, each of which marks its
// end whether its boot succeeded or not, so that one failed DSP neither
// stalls the boots after it (they wait for the earlier boots to end, not to
// succeed) nor the start-up (which waits for every end, with a limit).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace r44 {

class BootGroup {
public:
    // A boot: the DSP index and the stop signal; true when the DSP started.
    using Boot = std::function<bool(int dsp, std::stop_token stop)>;

    ~BootGroup() { stopAndJoin(); }

    // Starts one boot thread per DSP.
    void start(int dsps, Boot boot);
    // Waits until every boot has ended, at most `limitMs` on the platform
    // clock. On the time-out the boots are stopped and joined, and false.
    bool waitAll(std::uint32_t limitMs);
    // Waits until boot `dsp` has ended; whether its DSP started (false also
    // when `stop` ends the wait).
    bool waitEnded(int dsp, std::stop_token stop = {});
    bool ended(int dsp);
    // Stops every boot (their sleeps end) and joins the threads.
    void stopAndJoin();

private:
    std::mutex mutex_;
    std::vector<int> state_;  // 0 running, 1 started, 2 failed
    std::vector<std::jthread> threads_;
};

}  // namespace r44
