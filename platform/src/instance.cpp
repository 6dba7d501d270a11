#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "user_runtime.h"

namespace platform::instance {

NamedMutex::NamedMutex(const std::string& name) {
    const auto folder = runtime::userFolder();
    // Without a private folder nothing can be shared: this process runs as
    // if it were the only one.
    if (!folder) return;
    const std::string path = *folder + "/mutex-" + runtime::fileNamePart(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        existed_ = true;
        ::close(fd);
        return;
    }
    fd_ = fd;
}

NamedMutex::~NamedMutex() { release(); }

void NamedMutex::release() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace platform::instance
