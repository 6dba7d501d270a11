/*
 * Wraps libavcodec's MPEG-4 decoder for timing. The constructor first splits the whole raw stream
 * into per-frame packets with libavcodec's parser, each copied with zeroed padding. It then opens
 * a single-threaded decoder and a YUV 4:2:0 to BGRA swscale context. decodeAll flushes the
 * decoder, replays every stored packet and drains pictures after each send and after a final
 * end-of-stream flush; it counts only pictures of the expected size and can convert each into one
 * reused BGRA buffer. close frees whatever open allocated, both when open fails and in the
 * destructor.
 */
#include "libav_decoder.h"

#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace bench {

namespace {

// The parser needs a codec context, so one is allocated here only to pass to it and is freed
// before returning.
std::vector<std::vector<std::uint8_t>> splitFrames(const std::vector<std::uint8_t>& stream) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MPEG4);
    AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!parser || !context) throw std::runtime_error("libavcodec: no MPEG-4 parser");
    std::vector<std::vector<std::uint8_t>> frames;
    const std::uint8_t* data = stream.data();
    std::size_t left = stream.size();
    auto take = [&](std::uint8_t* out, int outSize) {
        if (outSize <= 0) return;
        std::vector<std::uint8_t> frame(out, out + outSize);
        // Zeroed padding follows each frame because the decoder may read past the end of its
        // input; decodeAll subtracts it again from the packet size.
        frame.resize(frame.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        frames.push_back(std::move(frame));
    };
    while (left > 0) {
        std::uint8_t* out = nullptr;
        int outSize = 0;
        const int used = av_parser_parse2(parser, context, &out, &outSize, data, static_cast<int>(left),
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        // A negative return ends the split, and any bytes not yet consumed are dropped.
        if (used < 0) break;
        data += used;
        left -= static_cast<std::size_t>(used);
        take(out, outSize);
    }
    std::uint8_t* out = nullptr;
    int outSize = 0;
    // A call with no input makes the parser hand back the last frame it is still holding.
    av_parser_parse2(parser, context, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    take(out, outSize);
    av_parser_close(parser);
    avcodec_free_context(&context);
    if (frames.empty()) throw std::runtime_error("libavcodec: no frame in the stream");
    return frames;
}

}  // namespace

LibavDecoder::LibavDecoder(const std::vector<std::uint8_t>& stream, int width, int height)
    : width_(width), height_(height), packets_(splitFrames(stream)),
      bgra_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    open();
}

LibavDecoder::~LibavDecoder() { close(); }

void LibavDecoder::open() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
    context_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!context_ || !frame_ || !packet_) {
        close();
        throw std::runtime_error("libavcodec: out of memory");
    }
    // One thread and the default inverse transform: the decoder as a player
    // of many channels would run it, one channel per core.
    context_->thread_count = 1;
    // thread_count must be set before avcodec_open2, which reads it when the decoder opens.
    if (avcodec_open2(context_, codec, nullptr) < 0) {
        close();
        throw std::runtime_error("libavcodec: the MPEG-4 decoder does not open");
    }
    // Source and destination sizes are the same, so only the pixel format changes.
    sws_ = sws_getContext(width_, height_, AV_PIX_FMT_YUV420P, width_, height_, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                          nullptr, nullptr, nullptr);
    if (!sws_) {
        close();
        throw std::runtime_error("swscale: no YUV 4:2:0 to BGRA conversion");
    }
}

void LibavDecoder::close() {
    sws_freeContext(sws_);
    sws_ = nullptr;
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
}

void LibavDecoder::convert() {
    std::uint8_t* planes[1] = {bgra_.data()};
    const int strides[1] = {width_ * 4};
    sws_scale(sws_, frame_->data, frame_->linesize, 0, height_, planes, strides);
}

std::size_t LibavDecoder::decodeAll(bool toBgra) {
    // Flushing first lets repeated calls each start from the first packet with no pictures left
    // from a previous call.
    avcodec_flush_buffers(context_);
    std::size_t pictures = 0;
    auto receive = [&] {
        while (avcodec_receive_frame(context_, frame_) == 0) {
            // A picture of another size is counted as not decoded and never converted, since sws_
            // was built for width_ by height_ only.
            if (frame_->width == width_ && frame_->height == height_) {
                if (toBgra) convert();
                ++pictures;
            }
            av_frame_unref(frame_);
        }
    };
    for (auto& p : packets_) {
        packet_->data = p.data();
        packet_->size = static_cast<int>(p.size() - AV_INPUT_BUFFER_PADDING_SIZE);
        // A packet the decoder rejects is skipped, and decoding goes on with the next.
        if (avcodec_send_packet(context_, packet_) < 0) continue;
        receive();
    }
    // A null packet signals end of stream, so pictures the decoder still holds come out in the
    // receive that follows.
    avcodec_send_packet(context_, nullptr);
    receive();
    return pictures;
}

}  // namespace bench
