// A read-only file addressed by absolute offsets. Reads past the end are
// short, never errors, so that every scan of a damaged file stays inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace r26 {

class FileReader {
public:
    FileReader() = default;
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    FileReader(FileReader&& other) noexcept;
    FileReader& operator=(FileReader&& other) noexcept;

    // Opens a Windows or native path for binary reading.
    bool open(const std::string& path);
    void close();
    bool isOpen() const { return fd_ >= 0; }

    // Reads up to n bytes at offset; returns how many came (0 at or past the end).
    std::size_t readAt(std::uint64_t offset, void* buffer, std::size_t n) const;
    std::uint64_t size() const;

private:
    int fd_ = -1;
};

}  // namespace r26
