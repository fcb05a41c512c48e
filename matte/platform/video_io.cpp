#include "video_io.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <new>

namespace {

struct CloseInput {
    void operator()(AVFormatContext* input) const { avformat_close_input(&input); }
};
struct FreeDecoder {
    void operator()(AVCodecContext* decoder) const { avcodec_free_context(&decoder); }
};
struct FreePacket {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FreeFrame {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct FreeScaler {
    void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};

// FFmpeg's own lack of memory is a lack of memory, not a fault of the file.
void throwOnNoMemory(int status)
{
    if (status == AVERROR(ENOMEM))
        throw std::bad_alloc();
}

std::string errorText(int status)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    return text;
}

}  // namespace

struct VideoFrames::State {
    std::string path;
    int decoderThreads = 1;
    bool read = false;  // packets taken since the file was opened
    std::unique_ptr<AVFormatContext, CloseInput> input;
    std::unique_ptr<AVCodecContext, FreeDecoder> decoder;
    std::unique_ptr<AVPacket, FreePacket> packet{av_packet_alloc()};
    std::unique_ptr<AVFrame, FreeFrame> frame{av_frame_alloc()};
    std::unique_ptr<SwsContext, FreeScaler> scaler;
    int stream = -1;
    bool flushing = false;  // the file's end reached: the decoder gives what it holds
    // What the scaler was made for: a stream may change size midway.
    int scalerWidth = 0, scalerHeight = 0, scalerFormat = -1, scalerColourSpace = -1, scalerRange = -1;
    FrameVector<uint8_t> converted;  // padded RGB rows
};

namespace {

void open(VideoFrames::State& s);

}  // namespace

VideoFrames::VideoFrames(const std::string& path, int decoderThreads) : state_(std::make_unique<State>())
{
    // What is wrong is told by the caller, in one line of its own.
    av_log_set_level(AV_LOG_QUIET);
    state_->path = path;
    state_->decoderThreads = decoderThreads;
    open(*state_);
}

namespace {

void open(VideoFrames::State& s)
{
    s.decoder.reset();
    s.input.reset();
    s.flushing = s.read = false;
    if (!s.packet || !s.frame)
        throw std::bad_alloc();
    AVFormatContext* opened = nullptr;
    int status = avformat_open_input(&opened, s.path.c_str(), nullptr, nullptr);
    throwOnNoMemory(status);
    if (status < 0)
        throw VideoError(VideoError::notAVideo, errorText(status));
    s.input.reset(opened);
    status = avformat_find_stream_info(opened, nullptr);
    throwOnNoMemory(status);
    if (status < 0)
        throw VideoError(VideoError::notAVideo, errorText(status));

    const AVCodec* codec = nullptr;
    s.stream = av_find_best_stream(opened, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (s.stream == AVERROR_STREAM_NOT_FOUND)
        throw VideoError(VideoError::noVideoStream, "no video stream");
    const AVCodecParameters* parameters =
        s.stream >= 0 ? opened->streams[s.stream]->codecpar : nullptr;
    if (s.stream == AVERROR_DECODER_NOT_FOUND || !codec) {
        // The stream is there; name its codec as FFmpeg knows it.
        const int any = av_find_best_stream(opened, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const AVCodecID id = any >= 0 ? opened->streams[any]->codecpar->codec_id : AV_CODEC_ID_NONE;
        throw VideoError(VideoError::unsupportedCodec, avcodec_get_name(id));
    }
    if (s.stream < 0)
        throw VideoError(VideoError::notAVideo, errorText(s.stream));
    // Only the picture stream is read.
    for (unsigned i = 0; i < opened->nb_streams; ++i)
        opened->streams[i]->discard = static_cast<int>(i) == s.stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;

    s.decoder.reset(avcodec_alloc_context3(codec));
    if (!s.decoder)
        throw std::bad_alloc();
    status = avcodec_parameters_to_context(s.decoder.get(), parameters);
    throwOnNoMemory(status);
    if (status < 0)
        throw VideoError(VideoError::unsupportedCodec, avcodec_get_name(parameters->codec_id));
    s.decoder->thread_count = s.decoderThreads;
    // Damage ends the read where it is found, not hidden by concealment.
    s.decoder->err_recognition |= AV_EF_EXPLODE;
    s.decoder->pkt_timebase = opened->streams[s.stream]->time_base;
    status = avcodec_open2(s.decoder.get(), codec, nullptr);
    throwOnNoMemory(status);
    if (status < 0)
        throw VideoError(VideoError::unsupportedCodec, avcodec_get_name(parameters->codec_id));
}

}  // namespace

VideoFrames::~VideoFrames() = default;

int64_t VideoFrames::countFrames()
{
    State& s = *state_;
    rewind();
    int64_t count = 0;
    for (;;) {
        const int status = av_read_frame(s.input.get(), s.packet.get());
        s.read = true;
        throwOnNoMemory(status);
        if (status < 0)
            break;
        count += s.packet->stream_index == s.stream && s.packet->size > 0;
        av_packet_unref(s.packet.get());
    }
    rewind();
    return count;
}

// Opened afresh: a seek to the start is not exact in every container
// (an MP4 whose first frames have negative decode times, say).
void VideoFrames::rewind()
{
    if (state_->read)
        open(*state_);
}

namespace {

// The command line's conversion: its scale filter with the default
// "bicubic" flags, the frame's colour matrix and range when it has them.
SwsContext* scalerFor(const AVFrame& frame)
{
    SwsContext* scaler = sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
                                        frame.width, frame.height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr,
                                        nullptr);
    if (!scaler)
        return nullptr;
    int* inverse = nullptr;
    int* table = nullptr;
    int sourceFull = 0, destinationFull = 0, brightness = 0, contrast = 0, saturation = 0;
    sws_getColorspaceDetails(scaler, &inverse, &sourceFull, &table, &destinationFull, &brightness, &contrast,
                             &saturation);
    const int* coefficients = sws_getCoefficients(frame.colorspace);
    if (frame.color_range != AVCOL_RANGE_UNSPECIFIED)
        sourceFull = frame.color_range == AVCOL_RANGE_JPEG;
    sws_setColorspaceDetails(scaler, coefficients, sourceFull, coefficients, destinationFull, brightness, contrast,
                             saturation);
    return scaler;
}

}  // namespace

std::optional<RgbImage> VideoFrames::next()
{
    State& s = *state_;
    for (;;) {
        int status = avcodec_receive_frame(s.decoder.get(), s.frame.get());
        throwOnNoMemory(status);
        if (status == 0)
            break;
        if (status == AVERROR_EOF)
            return std::nullopt;
        if (status != AVERROR(EAGAIN))
            throw VideoError(VideoError::damaged, errorText(status));
        if (s.flushing)
            return std::nullopt;
        status = av_read_frame(s.input.get(), s.packet.get());
        s.read = true;
        throwOnNoMemory(status);
        if (status == AVERROR_EOF) {
            s.flushing = true;
            status = avcodec_send_packet(s.decoder.get(), nullptr);
        } else if (status < 0) {
            throw VideoError(VideoError::damaged, errorText(status));
        } else {
            if (s.packet->stream_index == s.stream)
                status = avcodec_send_packet(s.decoder.get(), s.packet.get());
            av_packet_unref(s.packet.get());
        }
        throwOnNoMemory(status);
        if (status < 0 && status != AVERROR_EOF)
            throw VideoError(VideoError::damaged, errorText(status));
    }

    const AVFrame& frame = *s.frame;
    if (frame.width <= 0 || frame.height <= 0)
        throw VideoError(VideoError::damaged, "a frame without a size");
    // The most pixels a frame of a folder may have.
    if (static_cast<int64_t>(frame.width) * frame.height > (int64_t{1} << 27))
        throw VideoError(VideoError::damaged, "a frame of more than 2^27 pixels");
    if (!s.scaler || frame.width != s.scalerWidth || frame.height != s.scalerHeight ||
        frame.format != s.scalerFormat || frame.colorspace != s.scalerColourSpace ||
        frame.color_range != s.scalerRange) {
        s.scaler.reset(scalerFor(frame));
        if (!s.scaler)
            throw VideoError(VideoError::unsupportedCodec,
                             av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame.format)) ?: "pixel format");
        s.scalerWidth = frame.width;
        s.scalerHeight = frame.height;
        s.scalerFormat = frame.format;
        s.scalerColourSpace = frame.colorspace;
        s.scalerRange = frame.color_range;
    }
    // The scaler's vector code writes past a row's end: it converts into
    // padded rows, then the rows are packed.
    const int stride = FFALIGN(frame.width * 3, 64) + 64;
    const auto bytes = static_cast<size_t>(stride) * static_cast<size_t>(frame.height);
    if (s.converted.size() < bytes)
        s.converted = FrameVector<uint8_t>(bytes);
    uint8_t* rows[4] = {s.converted.data(), nullptr, nullptr, nullptr};
    int strides[4] = {stride, 0, 0, 0};
    const int height = frame.height;
    const int made = sws_scale(s.scaler.get(), frame.data, frame.linesize, 0, height, rows, strides);
    av_frame_unref(s.frame.get());
    if (made != height)
        throw VideoError(VideoError::damaged, "conversion to RGB failed");
    RgbImage image;
    image.width = made > 0 ? s.scalerWidth : 0;
    image.height = made;
    const auto rowBytes = static_cast<size_t>(image.width) * 3;
    image.pixels.resize(rowBytes * static_cast<size_t>(image.height));
    for (int64_t y = 0; y < image.height; ++y)
        std::memcpy(image.pixels.data() + static_cast<size_t>(y) * rowBytes,
                    s.converted.data() + static_cast<size_t>(y) * static_cast<size_t>(stride), rowBytes);
    return image;
}
