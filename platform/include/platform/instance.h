// A named mutex shared by the user's processes: the first process that
// creates it owns it; later ones learn that it already existed. It is an
// advisory lock on a file in the user's private runtime folder, so the
// kernel frees it when the owner exits or crashes.
#pragma once

#include <string>

namespace platform::instance {

class NamedMutex {
public:
    // Creates the mutex and tries to take it at once.
    explicit NamedMutex(const std::string& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Another live process of the user holds it.
    bool alreadyExisted() const { return existed_; }
    bool owned() const { return fd_ >= 0; }
    // Gives it up (nothing when not owned).
    void release();

private:
    int fd_ = -1;
    bool existed_ = false;
};

}  // namespace platform::instance
