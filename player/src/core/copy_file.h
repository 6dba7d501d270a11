// Copies of recordings (backup, whole-file cut) with progress, which fail
// whole and say why.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace kestrel {

// Progress of a long copy: the bar's range is set once, then it steps once a
// block.
struct CopyProgress {
    std::function<void(std::int64_t maximum)> start;
    std::function<void()> step;
    // Asked after every block: true abandons the copy (it fails).
    std::function<bool()> cancelled;
};

// Why a copy failed.
enum class CopyFailure {
    None,
    SourceMissing,      // the source is not there (any more)
    FolderMissing,      // the destination's folder (or drive) is not there
    TargetFull,         // the destination's disk is full, or the file too large for it
    TargetNotWritable,  // the destination cannot be made or replaced
    ReadFailed,         // the source could not be read whole
    WriteFailed,        // the copy could not be written
    Cancelled,          // the progress asked to stop
};

// Copies source to destination (Windows or native paths) in 4096-byte
// blocks, letting the user interface work between blocks, and gives the copy
// the source's access and write times. False, with nothing left behind and an
// existing destination untouched, when the source is missing, a file cannot
// be opened, a read or a write fails, the destination is the source itself
// under another name (case, link) or a file its user may not write; the
// reason into `failure` when given. A new copy's permissions follow the
// umask; a replaced file keeps its own.
bool CopyFileWithProgress(std::string_view source, std::string_view destination,
                          const CopyProgress* progress = nullptr, CopyFailure* failure = nullptr);

}  // namespace kestrel
