// libavcodec's MPEG-4 Part 2 decoder on a raw stream held in memory: the
// independent decoder that the benchmark measures ours against.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace bench {

class LibavDecoder {
public:
    // Splits the stream into frames with libavcodec's parser. Throws
    // std::runtime_error when libavcodec cannot be set up or finds no frame.
    LibavDecoder(const std::vector<std::uint8_t>& stream, int width, int height);
    ~LibavDecoder();
    LibavDecoder(const LibavDecoder&) = delete;
    LibavDecoder& operator=(const LibavDecoder&) = delete;

    std::size_t frameCount() const { return packets_.size(); }
    // Decodes every frame from the start; with toBgra each picture is also
    // converted by swscale into 32-bit BGRA. Returns the pictures decoded.
    std::size_t decodeAll(bool toBgra);

private:
    void open();
    void close();
    void convert();

    int width_;
    int height_;
    std::vector<std::vector<std::uint8_t>> packets_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* sws_ = nullptr;
    std::vector<std::uint8_t> bgra_;
};

}  // namespace bench
