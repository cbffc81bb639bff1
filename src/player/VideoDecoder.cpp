#include "VideoDecoder.h"

#include "PlayerCore.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>

#if defined(__SANITIZE_THREAD__)
// libavcodec's frame threads hand pictures and buffers from thread to thread
// with atomics of its own, which ThreadSanitizer cannot see in the
// uninstrumented library and reports as races.  Reports whose stacks pass
// through the library are left out; the core's own code is checked as ever.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libavcodec.so\nrace:libavutil.so\n";
}
#endif

namespace Korzan::Player {

namespace {

struct CodecRow {
    int32_t codec;
    AVCodecID id;
};

// One row per codec byte that libavcodec decodes for us.
constexpr CodecRow kCodecs[] = {
    { kCodecH264, AV_CODEC_ID_H264 },
    { kCodecH265, AV_CODEC_ID_HEVC },
    { kCodecMpeg4, AV_CODEC_ID_MPEG4 },
    { kCodecMpeg2, AV_CODEC_ID_MPEG2VIDEO },
    { kCodecMjpeg, AV_CODEC_ID_MJPEG },
    { kDecoderCodecFlv1, AV_CODEC_ID_FLV1 },
};

AVCodecID CodecIdOf(int32_t codec) noexcept
{
    for (const CodecRow& row : kCodecs) {
        if (row.codec == codec) {
            return row.id;
        }
    }
    return AV_CODEC_ID_NONE;
}

bool IsFullRange(const AVFrame* frame) noexcept
{
    switch (frame->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        return true;
    default:
        return frame->color_range == AVCOL_RANGE_JPEG;
    }
}

// libavcodec's frame threads go no further than this.
constexpr int kMaxFrameThreads = 16;
// Slice threads add no delay, but help only streams with several slices.
constexpr int kMaxSliceThreads = 4;

int CoreCount() noexcept
{
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(std::min<unsigned>(cores, kMaxFrameThreads));
}

void CopyPlane(uint8_t* to, int toStride, const uint8_t* from, int fromStride, int width, int height) noexcept
{
    for (int row = 0; row < height; ++row) {
        std::memcpy(to + static_cast<size_t>(row) * toStride, from + static_cast<ptrdiff_t>(row) * fromStride,
            static_cast<size_t>(width));
    }
}

} // namespace

CVideoDecoder::~CVideoDecoder()
{
    Reset();
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    sws_freeContext(m_scaler);
}

bool CVideoDecoder::CanDecode(int32_t codec) noexcept
{
    return CodecIdOf(codec) != AV_CODEC_ID_NONE;
}

void CVideoDecoder::Reset() noexcept
{
    avcodec_free_context(&m_context);
    m_codec = -1;
    m_openFailed = false;
    m_sentSinceDrain = false;
}

bool CVideoDecoder::Open(int32_t codec) noexcept
{
    Reset();
    m_codec = codec;
    if (m_packet == nullptr) {
        m_packet = av_packet_alloc();
    }
    if (m_frame == nullptr) {
        m_frame = av_frame_alloc();
    }
    const AVCodec* decoder = avcodec_find_decoder(CodecIdOf(codec));
    m_context =
        decoder != nullptr && m_packet != nullptr && m_frame != nullptr ? avcodec_alloc_context3(decoder) : nullptr;
    if (m_context != nullptr) {
        m_threads = m_wantedThreads;
        const int cores = CoreCount();
        switch (m_threads) {
        case Threads::kLowDelay:
            m_context->thread_type = FF_THREAD_SLICE;
            m_context->thread_count = std::min(cores, kMaxSliceThreads);
            break;
        case Threads::kFull:
            m_context->thread_type = FF_THREAD_FRAME;
            m_context->thread_count = cores;
            break;
        }
        if (avcodec_open2(m_context, decoder, nullptr) != 0) {
            avcodec_free_context(&m_context);
        }
    }
    m_openFailed = m_context == nullptr;
    return !m_openFailed;
}

bool CVideoDecoder::MayHoldPictures() const noexcept
{
    if (m_context == nullptr || !m_sentSinceDrain) {
        return false;
    }
    // Each frame thread holds a picture back until the next frames come.
    const bool frameThreads = (m_context->active_thread_type & FF_THREAD_FRAME) != 0 && m_context->thread_count > 1;
    return frameThreads || m_context->has_b_frames > 0;
}

bool CVideoDecoder::DrainAndClose(IPictureSink& sink) noexcept
{
    const bool go = Drain(sink);
    Reset();
    return go;
}

bool CVideoDecoder::Decode(
    int32_t codec, const uint8_t* data, uint32_t length, uint32_t timeStamp, bool keyFrame, IPictureSink& sink) noexcept
{
    if (codec == m_codec && keyFrame && m_context != nullptr && m_wantedThreads != m_threads) {
        // A key frame needs no earlier picture: the decoder may start anew
        // here, once the pictures it holds are out.
        if (!DrainAndClose(sink)) {
            return false;
        }
    }
    if (codec != m_codec) {
        Open(codec);
    }
    if (m_context == nullptr || data == nullptr || length == 0 || length > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
        return true;
    }
    try {
        if (m_packetBytes.size() < length + static_cast<size_t>(AV_INPUT_BUFFER_PADDING_SIZE)) {
            m_packetBytes.resize(length + static_cast<size_t>(AV_INPUT_BUFFER_PADDING_SIZE));
        }
    } catch (...) {
        return true; // this frame is lost; the next may fit
    }
    std::memcpy(m_packetBytes.data(), data, length);
    std::memset(m_packetBytes.data() + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    av_packet_unref(m_packet);
    m_packet->data = m_packetBytes.data();
    m_packet->size = static_cast<int>(length);
    m_packet->pts = timeStamp;
    int result = avcodec_send_packet(m_context, m_packet);
    if (result == AVERROR(EAGAIN)) {
        // Pictures are taken after every frame, so this is not expected;
        // take them and offer the frame once more.
        if (!ReceivePictures(timeStamp, sink)) {
            return false;
        }
        result = avcodec_send_packet(m_context, m_packet);
    }
    m_packet->data = nullptr;
    m_packet->size = 0;
    if (result == AVERROR_EOF) {
        // The decoder was drained and not reset: start it again.
        avcodec_flush_buffers(m_context);
        return true;
    }
    if (result == 0) {
        m_sentSinceDrain = true;
    }
    return ReceivePictures(timeStamp, sink);
}

bool CVideoDecoder::Drain(IPictureSink& sink) noexcept
{
    if (m_context == nullptr) {
        return true;
    }
    bool go = true;
    if (avcodec_send_packet(m_context, nullptr) == 0) {
        go = ReceivePictures(0, sink);
    }
    avcodec_flush_buffers(m_context);
    m_sentSinceDrain = false;
    return go;
}

bool CVideoDecoder::ReceivePictures(uint32_t timeStamp, IPictureSink& sink) noexcept
{
    for (;;) {
        const int result = avcodec_receive_frame(m_context, m_frame);
        if (result != 0) {
            return true; // EAGAIN: wants the next frame; EOF: drained; else a decoding error
        }
        DecodedPicture picture;
        picture.frame = m_frame;
        // Odd sizes lose their last column or row, so that the chroma planes
        // are exactly width/2 by height/2.
        picture.width = m_frame->width & ~1;
        picture.height = m_frame->height & ~1;
        picture.timeStamp = m_frame->pts != AV_NOPTS_VALUE ? static_cast<uint32_t>(m_frame->pts) : timeStamp;
        const bool usable = picture.width > 0 && picture.height > 0 && m_frame->data[0] != nullptr;
        bool go = true;
        if (usable) {
            m_lastWidth = picture.width;
            m_lastHeight = picture.height;
            go = sink.OnPicture(picture);
        }
        av_frame_unref(m_frame);
        if (!go) {
            return false;
        }
    }
}

bool CVideoDecoder::Planes(const DecodedPicture& picture, PlanarPicture* planes) noexcept
{
    const AVFrame* frame = picture.frame;
    const int width = picture.width;
    const int height = picture.height;
    if (frame == nullptr || planes == nullptr || width <= 0 || height <= 0) {
        return false;
    }
    const size_t lumaBytes = static_cast<size_t>(width) * height;
    const size_t chromaBytes = lumaBytes / 4;
    const bool planar420 = frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P;
    if (planar420 && frame->width == width && frame->linesize[0] == width && frame->linesize[1] == width / 2 &&
        frame->linesize[2] == width / 2) {
        planes->y = frame->data[0];
        planes->u = frame->data[1];
        planes->v = frame->data[2];
        return true;
    }
    try {
        if (m_pictureBytes.size() < lumaBytes + 2 * chromaBytes) {
            m_pictureBytes.resize(lumaBytes + 2 * chromaBytes);
        }
    } catch (...) {
        return false;
    }
    uint8_t* y = m_pictureBytes.data();
    uint8_t* u = y + lumaBytes;
    uint8_t* v = u + chromaBytes;
    if (planar420) {
        CopyPlane(y, width, frame->data[0], frame->linesize[0], width, height);
        CopyPlane(u, width / 2, frame->data[1], frame->linesize[1], width / 2, height / 2);
        CopyPlane(v, width / 2, frame->data[2], frame->linesize[2], width / 2, height / 2);
    } else {
        const auto format = static_cast<AVPixelFormat>(frame->format);
        m_scaler = sws_getCachedContext(
            m_scaler, width, height, format, width, height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (m_scaler == nullptr) {
            return false;
        }
        // Keep the picture's range: a full-range JPEG stays full range.
        const int fullRange = IsFullRange(frame) ? 1 : 0;
        int* inverseTable = nullptr;
        int* table = nullptr;
        int srcRange = 0;
        int dstRange = 0;
        int brightness = 0;
        int contrast = 0;
        int saturation = 0;
        if (sws_getColorspaceDetails(
                m_scaler, &inverseTable, &srcRange, &table, &dstRange, &brightness, &contrast, &saturation) >= 0 &&
            (srcRange != fullRange || dstRange != fullRange)) {
            sws_setColorspaceDetails(
                m_scaler, inverseTable, fullRange, table, fullRange, brightness, contrast, saturation);
        }
        uint8_t* planes[4] = { y, u, v, nullptr };
        int strides[4] = { width, width / 2, width / 2, 0 };
        if (sws_scale(m_scaler, frame->data, frame->linesize, 0, height, planes, strides) != height) {
            return false;
        }
    }
    planes->y = y;
    planes->u = u;
    planes->v = v;
    return true;
}

} // namespace Korzan::Player
