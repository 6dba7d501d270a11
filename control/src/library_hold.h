// What keeps the control's library loaded: a thread of the library that
// still runs. A host asks before it unloads the library; while a hold
// lives the answer is no, so no thread is left running in unmapped code.
#pragma once

#include <atomic>

namespace control {

class LibraryHold {
public:
    LibraryHold() { count().fetch_add(1); }
    ~LibraryHold() { count().fetch_sub(1); }
    LibraryHold(const LibraryHold&) = delete;
    LibraryHold& operator=(const LibraryHold&) = delete;

    // Whether any hold lives.
    static bool Held() { return count().load() > 0; }

private:
    static std::atomic<long>& count() {
        static std::atomic<long> c{0};
        return c;
    }
};

}  // namespace control
