/*
 * Wraps a POSIX descriptor for positional reads. open maps the path through
 * platform::drives::toNative and accepts only regular files. readAt retries pread until all bytes
 * arrive, a read returns zero, or a non-EINTR error occurs. Moves leave the source at -1 so only
 * one object closes the descriptor.
 */
#include "file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/drives.h"

namespace r26 {

FileReader::~FileReader() { close(); }

FileReader::FileReader(FileReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
    // Without this guard a self-move would close the descriptor and then keep the -1.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool FileReader::open(const std::string& path) {
    close();
    auto native = platform::drives::toNative(path);
    if (!native) return false;
    fd_ = ::open(native->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        close();
        return false;
    }
    return true;
}

void FileReader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::size_t FileReader::readAt(std::uint64_t offset, void* buffer, std::size_t n) const {
    if (fd_ < 0) return 0;
    auto* out = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < n) {
        // Reading 100 bytes at 1000 that returns 60 continues with 40 at 1060.
        ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

std::uint64_t FileReader::size() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace r26
