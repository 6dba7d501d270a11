// r26probe: opens recordings through the playback library and reports what
// the library finds in them: picture size, frame rate, frames, length,
// start time and the key-frame index.
//
//   r26probe PATH...   (files, or folders searched for *.MPG)
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "r26dec.h"

namespace fs = std::filesystem;

namespace {

// The extension is compared case-insensitively, so both .MPG and .mpg count.
bool isRecording(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".mpg";
}

// Folders are walked recursively for recordings. Any other argument, even a path that does not
// exist, is kept as given, and report() then lists it as not playable.
void collect(const fs::path& p, std::vector<fs::path>& out) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
        for (const auto& e : fs::recursive_directory_iterator(p, ec))
            if (e.is_regular_file() && isRecording(e.path())) out.push_back(e.path());
    } else {
        out.push_back(p);
    }
}

bool report(const fs::path& path) {
    // A port of 0 means the library refused the file; any other value names the open file in the
    // calls below and is closed at the end.
    const int32_t port = R26_OpenFileEx(path.c_str());
    if (port == 0) {
        std::printf("%s\n  not a playable recording\n", path.c_str());
        return false;
    }
    int32_t width = 0, height = 0;
    R26_GetPictureSize(port, &width, &height);
    R26_SystemTime start{};
    const bool hasStart = R26_GetFileStartTime(port, &start) != 0;
    std::printf("%s\n", path.c_str());
    std::printf("  picture        %d x %d\n", width, height);
    std::printf("  frame rate     %u frames/s\n", R26_GetCurrFrameRate(port));
    std::printf("  frames         %u (%u s)\n", R26_GetFileTotalFrames(port), R26_GetFileTime(port));
    if (hasStart) {
        const auto& f = start.Fields;
        std::printf("  starts         %04u-%02u-%02u %02u:%02u:%02u.%03u\n", f[0], f[1], f[3], f[4], f[5], f[6],
                    f[7]);
    }
    // The index is built on the library's index thread; wait for it a little.
    uint32_t bytes = 0;
    // Polls with a null buffer until the call succeeds and yields the index size in bytes, up to
    // 500 times at 10 ms each, about 5 s.
    for (int i = 0; i < 500 && !R26_GetIndexInfo(port, nullptr, &bytes); ++i) {
        struct timespec ts {0, 10'000'000};
        nanosleep(&ts, nullptr);
    }
    // The second call fills a buffer sized from the first; fewer bytes than one entry leaves the
    // vector empty and prints "index not built".
    std::vector<KeyFrameIndexEntry> index(bytes / sizeof(KeyFrameIndexEntry));
    if (!index.empty() && R26_GetIndexInfo(port, index.data(), &bytes)) {
        std::printf("  key frames     %zu\n", index.size());
        KeyFramePos pos{};
        uint32_t at = 0;
        // At most three key frames are listed, each search starting from the frame the previous
        // one found.
        for (int i = 0; i < 3 && R26_GetNextKeyFramePos(port, at, 1, &pos); ++i) {
            std::printf("  next key frame after frame %u: frame %u at byte %u (%u ms)\n", at, pos.FrameNum,
                        pos.FilePos, pos.FrameTime);
            at = pos.FrameNum;
        }
    } else {
        std::printf("  key frames     index not built\n");
    }
    R26_CloseFile(port);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage =
        "usage: r26probe PATH...\n"
        "Opens each recording (files, or folders searched for *.MPG) through the playback\n"
        "library and prints its picture size, frame rate, frames, length, start time and\n"
        "key-frame index. Exit status 0 when every recording found is playable.\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) collect(argv[i], files);
    // Sorted so the output order depends neither on the argument order nor on the directory order.
    std::sort(files.begin(), files.end());
    int bad = 0;
    for (const auto& f : files) bad += report(f) ? 0 : 1;
    std::printf("%zu recordings, %d not playable\n", files.size(), bad);
    // Status 1 also when no recording was found at all.
    return bad == 0 && !files.empty() ? 0 : 1;
}
