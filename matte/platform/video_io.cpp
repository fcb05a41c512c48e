#include "video_io.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// FFmpeg answers ENOMEM both when memory runs out and when a damaged file
// asks for what no allocation may be (a table of more than INT_MAX bytes).
// Memory has run out when a block bigger than any frame's cannot be mapped
// either; otherwise the caller treats ENOMEM as it treats the file's other
// faults.
void throwOnNoMemory(int status)
{
    if (status != AVERROR(ENOMEM))
        return;
    constexpr size_t probe = size_t{256} << 20;
    void* block = mmap(nullptr, probe, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        throw std::bad_alloc();
    munmap(block, probe);
}

std::string errorText(int status)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    return text;
}

// How a stored picture is turned upright: the command line's autorotate
// filters, by the stream's display matrix.
enum class Turn { none, clockwise, anticlockwise, transpose, antiTranspose, mirror, flip, halfTurn };

Turn turnOf(const AVStream& stream)
{
    const auto* matrix =
        reinterpret_cast<const int32_t*>(av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (!matrix)
        return Turn::none;
    double theta = -std::round(av_display_rotation_get(matrix));
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    if (std::fabs(theta - 90) < 1.0)
        return matrix[3] > 0 ? Turn::transpose : Turn::clockwise;
    if (std::fabs(theta - 180) < 1.0) {
        if (matrix[0] < 0 && matrix[4] < 0)
            return Turn::halfTurn;
        return matrix[0] < 0 ? Turn::mirror : matrix[4] < 0 ? Turn::flip : Turn::none;
    }
    if (std::fabs(theta - 270) < 1.0)
        return matrix[3] < 0 ? Turn::antiTranspose : Turn::anticlockwise;
    // Other angles are left as stored (the command line would cut the
    // picture's corners off).
    return std::fabs(theta) < 1.0 && matrix[4] < 0 ? Turn::flip : Turn::none;
}

bool swapsSides(Turn turn)
{
    return turn == Turn::clockwise || turn == Turn::anticlockwise || turn == Turn::transpose ||
           turn == Turn::antiTranspose;
}

// Where output pixel (x, y) of a turned plane comes from in a plane `w`
// by `h` as stored.
void sourceOf(Turn turn, int64_t x, int64_t y, int64_t w, int64_t h, int64_t& sx, int64_t& sy)
{
    switch (turn) {
    case Turn::none: sx = x; sy = y; break;
    case Turn::clockwise: sx = y; sy = h - 1 - x; break;
    case Turn::anticlockwise: sx = w - 1 - y; sy = x; break;
    case Turn::transpose: sx = y; sy = x; break;
    case Turn::antiTranspose: sx = w - 1 - y; sy = h - 1 - x; break;
    case Turn::mirror: sx = w - 1 - x; sy = y; break;
    case Turn::flip: sx = x; sy = h - 1 - y; break;
    case Turn::halfTurn: sx = w - 1 - x; sy = h - 1 - y; break;
    }
}

// Whether the planes of `format` can be turned one by one, each pixel a
// whole number of bytes, as the command line's transpose and flip filters
// take them.
bool turnsByPlanes(AVPixelFormat format, Turn turn)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    if (!d || (d->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL)))
        return false;
    if (d->log2_chroma_w != d->log2_chroma_h && swapsSides(turn))
        return false;
    // Packed formats with shared chroma (YUYV) keep no whole pixel per step.
    return !(d->nb_components >= 3 && !(d->flags & AV_PIX_FMT_FLAG_PLANAR) && d->log2_chroma_w > 0);
}

// Each plane of `in` turned into `out`, a frame of the turned size and the
// same format with its buffers allocated.
void turnPlanes(const AVFrame& in, AVFrame& out, Turn turn)
{
    const auto format = static_cast<AVPixelFormat>(in.format);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    int steps[4] = {};
    av_image_fill_max_pixsteps(steps, nullptr, d);
    for (int plane = 0; plane < 4 && out.data[plane]; ++plane) {
        const bool chroma = plane == 1 || plane == 2;
        const int64_t w = chroma ? AV_CEIL_RSHIFT(in.width, d->log2_chroma_w) : in.width;
        const int64_t h = chroma ? AV_CEIL_RSHIFT(in.height, d->log2_chroma_h) : in.height;
        const int64_t outW = swapsSides(turn) ? h : w, outH = swapsSides(turn) ? w : h;
        const int step = steps[plane];
        for (int64_t y = 0; y < outH; ++y) {
            uint8_t* row = out.data[plane] + y * out.linesize[plane];
            for (int64_t x = 0; x < outW; ++x) {
                int64_t sx = 0, sy = 0;
                sourceOf(turn, x, y, w, h, sx, sy);
                std::memcpy(row + x * step, in.data[plane] + sy * in.linesize[plane] + sx * step,
                            static_cast<size_t>(step));
            }
        }
    }
}

// A position in the stream to seek to: a keyframe's timestamp, and the
// frame it is in presentation order.
struct Keyframe {
    int64_t pts = 0;
    int64_t index = 0;
};

}  // namespace

// What countFrames finds.
struct VideoFrames::Listing {
    int64_t count = 0;
    // Where every frame's packet has its own presentation timestamp; empty:
    // seeking decodes on from the start.
    std::vector<Keyframe> keyframes;
    std::vector<int64_t> times;  // each frame's, in presentation order
    // The first frame's size, upright: every frame comes out at it, as the
    // command line's scaler brings the frames after a change of size to
    // the size its output was opened with. 0: not decoded yet.
    int width = 0, height = 0;
};

struct VideoFrames::State {
    std::string path;
    int decoderThreads = 1;
    bool read = false;  // packets taken since the file was opened
    std::unique_ptr<AVFormatContext, CloseInput> input;
    std::unique_ptr<AVCodecContext, FreeDecoder> decoder;
    std::unique_ptr<AVPacket, FreePacket> packet{av_packet_alloc()};
    std::unique_ptr<AVFrame, FreeFrame> frame{av_frame_alloc()};
    std::unique_ptr<SwsContext, FreeScaler> scaler;
    std::unique_ptr<AVFrame, FreeFrame> turned{av_frame_alloc()};
    int stream = -1;
    Turn turn = Turn::none;
    bool flushing = false;  // the file's end reached: the decoder gives what it holds
    // Damage met in the packets: the frames the decoder holds from before it
    // come out first, then the read ends with this.
    std::string damage;
    bool cutShort = false;  // the packet read last is flagged corrupt
    bool endsEarly = false; // the file is shorter than its container says
    bool held = false;      // s.frame holds the next frame already (after a seek)
    int64_t position = 0;   // the frame next() gives
    std::shared_ptr<const Listing> listing = std::make_shared<Listing>();
    int64_t fromKey = -1;    // the keyframe the read started from; -1: the first frame
    bool retreated = false;  // since the last seekTo
    // What the scaler was made for: a stream may change size midway.
    int scalerWidth = 0, scalerHeight = 0, scalerFormat = -1, scalerColourSpace = -1, scalerRange = -1;
    int scalerToWidth = 0, scalerToHeight = 0;
};

namespace {

void open(VideoFrames::State& s);
bool receive(VideoFrames::State& s);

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

// The opener FFmpeg would have used, kept in the context's opaque field.
using Opener = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

// Every file a demuxer opens (a playlist's segments as much as the file
// itself) must be a regular file, as the file itself is: a FIFO or a
// device named inside a playlist would block or run on without end.
int openRegularFilesOnly(AVFormatContext* context, AVIOContext** pb, const char* url, int flags,
                         AVDictionary** options)
{
    std::string_view path = url;
    if (path.starts_with("file:"))
        path.remove_prefix(5);
    struct stat about {};
    if (::stat(std::string(path).c_str(), &about) != 0 || !S_ISREG(about.st_mode))
        return AVERROR(EPERM);
    return reinterpret_cast<Opener>(context->opaque)(context, pb, url, flags, options);
}

// Every demuxer FFmpeg has but the playlists': concat's ("ffconcat")
// opens its files in a context of their own, past the check above, and an
// HLS or DASH list without its end tag is live, so the demuxer waits for
// it to grow (a target duration's worth at a time, without end).
std::string demuxersButPlaylists()
{
    constexpr std::string_view playlists[] = {"concat", "hls", "dash"};
    std::string list;
    void* at = nullptr;
    while (const AVInputFormat* format = av_demuxer_iterate(&at))
        if (std::ranges::find(playlists, std::string_view(format->name)) == std::end(playlists)) {
            if (!list.empty())
                list.push_back(',');
            list.append(format->name);
        }
    return list;
}

// Matroska's EBML variable-length number at `at`; false past the bytes or
// for a reserved (all ones) value, as an unknown size is.
bool readVint(std::span<const uint8_t> bytes, size_t& at, uint64_t& value, bool isId)
{
    if (at >= bytes.size() || bytes[at] == 0)
        return false;
    const int length = std::countl_zero(bytes[at]) + 1;
    if (at + static_cast<size_t>(length) > bytes.size())
        return false;
    value = isId ? bytes[at] : bytes[at] & (0xFFu >> length);
    bool allOnes = value == (0xFFu >> length);
    for (int i = 1; i < length; ++i) {
        value = value << 8 | bytes[at + static_cast<size_t>(i)];
        allOnes = allOnes && bytes[at + static_cast<size_t>(i)] == 0xFF;
    }
    at += static_cast<size_t>(length);
    return isId || !allOnes;
}

// Where the container says the file ends, 0 where it does not say: the
// sizes Matroska's Segment and AVI's RIFF chunk give at the start, and the
// last frame an index (an MP4's sample table) places. A file cut short
// keeps these, and its demuxer ends quietly at a frame's boundary.
int64_t declaredEnd(AVFormatContext& input, AVStream& stream)
{
    int64_t end = 0;
    for (int i = 0, n = avformat_index_get_entries_count(&stream); i < n; ++i)
        if (const AVIndexEntry* entry = avformat_index_get_entry(&stream, i))
            end = std::max(end, entry->pos + entry->size);
    const std::string_view format = input.iformat->name;
    if (format != "avi" && format != "matroska,webm")
        return end;
    std::array<uint8_t, 64> head{};
    const int64_t at = avio_tell(input.pb);
    if (at < 0 || avio_seek(input.pb, 0, SEEK_SET) < 0)
        return end;
    const int got = avio_read(input.pb, head.data(), static_cast<int>(head.size()));
    if (avio_seek(input.pb, at, SEEK_SET) < 0)
        throw VideoError(VideoError::damaged, "a seek back to the file's start");
    const std::span<const uint8_t> bytes(head.data(), static_cast<size_t>(std::max(got, 0)));
    if (format == "avi" && bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0) {
        const uint32_t size = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | uint32_t{bytes[7]} << 24;
        return std::max<int64_t>(end, size == 0 ? 0 : 8 + int64_t{size});
    }
    // The EBML header, then the Segment (ID 0x18538067) with its size.
    size_t pos = 0;
    uint64_t id = 0, size = 0;
    if (format == "matroska,webm" && readVint(bytes, pos, id, true) && id == 0x1A45DFA3 &&
        readVint(bytes, pos, size, false) && size < bytes.size() && (pos += size, readVint(bytes, pos, id, true)) &&
        id == 0x18538067 && readVint(bytes, pos, size, false) && size < (uint64_t{1} << 56))
        return std::max(end, static_cast<int64_t>(pos + size));
    return end;
}

void open(VideoFrames::State& s)
{
    s.decoder.reset();
    s.input.reset();
    s.flushing = s.read = s.held = false;
    s.damage.clear();
    s.cutShort = s.endsEarly = false;
    s.position = 0;
    s.fromKey = -1;
    if (s.frame)
        av_frame_unref(s.frame.get());
    if (!s.packet || !s.frame || !s.turned)
        throw std::bad_alloc();
    // Only a regular file: a FIFO or a device would block the read or run
    // on without end.
    struct stat about {};
    if (::stat(s.path.c_str(), &about) != 0 || !S_ISREG(about.st_mode))
        throw VideoError(VideoError::unopenable, s.path);
    // The path is a file's, never a protocol's (a name beginning
    // "http:" or "concat:"), and no playlist: what a demuxer opens
    // inside the file must be a regular file too.
    AVDictionary* options = nullptr;
    int status = av_dict_set(&options, "protocol_whitelist", "file", 0);
    throwOnNoMemory(status);
    status = av_dict_set(&options, "format_whitelist", demuxersButPlaylists().c_str(), 0);
    throwOnNoMemory(status);
    AVFormatContext* opened = avformat_alloc_context();
    if (!opened) {
        av_dict_free(&options);
        throw std::bad_alloc();
    }
    opened->opaque = reinterpret_cast<void*>(opened->io_open);
    opened->io_open = openRegularFilesOnly;
    status = avformat_open_input(&opened, ("file:" + s.path).c_str(), nullptr, &options);
    av_dict_free(&options);
    throwOnNoMemory(status);
    if (status == AVERROR(EACCES) || status == AVERROR(ENOENT))
        throw VideoError(VideoError::unopenable, errorText(status));
    if (status < 0)
        throw VideoError(VideoError::notAVideo, errorText(status));
    s.input.reset(opened);
    status = avformat_find_stream_info(opened, nullptr);
    throwOnNoMemory(status);
    if (status < 0)
        throw VideoError(VideoError::notAVideo, errorText(status));

    // The first video stream that is not a cover picture, as the
    // documented command's -map 0:V:0 takes it, whichever another rule
    // would rank best (a default flag, a larger picture).
    s.stream = -1;
    for (unsigned i = 0; i < opened->nb_streams && s.stream < 0; ++i)
        if (opened->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(opened->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC))
            s.stream = static_cast<int>(i);
    if (s.stream < 0)
        throw VideoError(VideoError::noVideoStream, "no video stream");
    const AVCodecParameters* parameters = opened->streams[s.stream]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (!codec) {
        // The stream is there; name its codec as FFmpeg knows it, or by
        // the container's tag for it where FFmpeg knows none.
        if (parameters->codec_id == AV_CODEC_ID_NONE && parameters->codec_tag != 0) {
            char tag[AV_FOURCC_MAX_STRING_SIZE] = {};
            av_fourcc_make_string(tag, parameters->codec_tag);
            throw VideoError(VideoError::unsupportedCodec, tag);
        }
        throw VideoError(VideoError::unsupportedCodec, avcodec_get_name(parameters->codec_id));
    }
    s.endsEarly = declaredEnd(*opened, *opened->streams[s.stream]) > avio_size(opened->pb);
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
    const int64_t pixels = int64_t{parameters->width} * parameters->height;
    s.decoder->thread_count =
        static_cast<int>(std::clamp<int64_t>((pixels + 1920 * 1088 - 1) / (1920 * 1088), 1, std::max(s.decoderThreads, 1)));
    // Damage ends the read where a frame shows it (decodeNext), as the
    // command line tells it: the decoder's own strictness (AV_EF_EXPLODE)
    // refuses files the command line decodes without an error.
    s.decoder->pkt_timebase = opened->streams[s.stream]->time_base;
    s.turn = turnOf(*opened->streams[s.stream]);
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
    auto listing = std::make_shared<Listing>();
    // Every frame's timestamp, for where each keyframe falls in
    // presentation order and to check a read after a seek: 8 bytes a frame
    // (1.7 MB for two hours at 30 frames a second).
    std::vector<int64_t>& times = listing->times;
    std::vector<int64_t> keyTimes;
    bool timed = true;
    int64_t count = 0;
    for (;;) {
        const int status = av_read_frame(s.input.get(), s.packet.get());
        s.read = true;
        throwOnNoMemory(status);
        if (status < 0)
            break;
        const AVPacket& p = *s.packet;
        // The frames an edit list leaves out are decoded and dropped.
        if (p.stream_index == s.stream && p.size > 0 && !(p.flags & AV_PKT_FLAG_DISCARD)) {
            ++count;
            if (p.pts == AV_NOPTS_VALUE)
                timed = false;
            if (timed) {
                times.push_back(p.pts);
                if (p.flags & AV_PKT_FLAG_KEY)
                    keyTimes.push_back(p.pts);
            }
        }
        av_packet_unref(s.packet.get());
    }
    std::sort(times.begin(), times.end());
    timed = timed && std::adjacent_find(times.begin(), times.end()) == times.end();
    if (!timed)
        times = {};
    listing->count = count;
    std::vector<Keyframe>& keyframes = listing->keyframes;
    for (const int64_t pts : timed ? keyTimes : std::vector<int64_t>()) {
        const auto index = std::lower_bound(times.begin(), times.end(), pts) - times.begin();
        keyframes.push_back({pts, static_cast<int64_t>(index)});
    }
    std::sort(keyframes.begin(), keyframes.end(), [](const Keyframe& a, const Keyframe& b) { return a.index < b.index; });
    s.listing = listing;
    rewind();
    // The first frame, for the size of all, held for the next read.
    if (receive(s)) {
        const bool swapped = swapsSides(s.turn);
        listing->width = swapped ? s.frame->height : s.frame->width;
        listing->height = swapped ? s.frame->width : s.frame->height;
        s.held = true;
        s.position = 0;
    }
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

// The command line's conversion to `width` x `height`: its scale filter
// with the default "bicubic" flags, the frame's colour matrix and range
// when it has them.
// A frame's colour tag as a number: decoders copy it from the bitstream
// unchecked, so it may hold a value its enum does not name, which is no
// value of the enum type to load.
template <typename Tag>
int tagValue(const Tag& tag)
{
    std::underlying_type_t<Tag> value;
    std::memcpy(&value, &tag, sizeof value);
    return static_cast<int>(value);
}

SwsContext* scalerFor(const AVFrame& frame, int width, int height)
{
    SwsContext* scaler = sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), width,
                                        height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!scaler)
        return nullptr;
    int* inverse = nullptr;
    int* table = nullptr;
    int sourceFull = 0, destinationFull = 0, brightness = 0, contrast = 0, saturation = 0;
    sws_getColorspaceDetails(scaler, &inverse, &sourceFull, &table, &destinationFull, &brightness, &contrast,
                             &saturation);
    // As the scale filter reads the frame's matrix: one it knows no YCbCr
    // coefficients for (RGB's own, "gbr", as Matroska tags RGB) is BT.601's.
    const int space = tagValue(frame.colorspace);
    const int* coefficients =
        sws_getCoefficients(space < 1 || space > 10 || space == AVCOL_SPC_YCGCO ? AVCOL_SPC_BT470BG : space);
    const int range = tagValue(frame.color_range);
    if (range != AVCOL_RANGE_UNSPECIFIED)
        sourceFull = range == AVCOL_RANGE_JPEG;
    sws_setColorspaceDetails(scaler, coefficients, sourceFull, coefficients, destinationFull, brightness, contrast,
                             saturation);
    return scaler;
}

// The decoder's next frame into s.frame; false after the last. Damage is
// what the command line decodes with an error: a packet or a frame the
// decoder refuses, or a frame it made by concealment or marks corrupt. The
// frames it holds from before damage in the packets (waiting to be put in
// order) come out first. A packet the demuxer flags corrupt goes to the
// decoder, which tells whether it decodes (a transport stream's continuity
// broken where two are joined); flagged as the file's last, it is one the
// file ends inside, and the frames after it are missing, as they are where
// the container says the file goes on past its end.
bool decodeNext(VideoFrames::State& s)
{
    if (std::exchange(s.held, false))
        return true;
    const auto drainThenEnd = [&s](std::string damage) {
        s.damage = std::move(damage);
        s.flushing = true;
        throwOnNoMemory(avcodec_send_packet(s.decoder.get(), nullptr));
    };
    for (;;) {
        int status = avcodec_receive_frame(s.decoder.get(), s.frame.get());
        throwOnNoMemory(status);
        if (status == 0) {
            if ((s.frame->flags & AV_FRAME_FLAG_CORRUPT) || s.frame->decode_error_flags != 0)
                throw VideoError(VideoError::damaged, "a frame decoded with errors");
            return true;
        }
        if (status == AVERROR_EOF && !s.damage.empty())
            throw VideoError(VideoError::damaged, s.damage);
        if (status == AVERROR_EOF)
            return false;
        if (status != AVERROR(EAGAIN))
            throw VideoError(VideoError::damaged, errorText(status));
        if (s.flushing)
            return false;
        status = av_read_frame(s.input.get(), s.packet.get());
        s.read = true;
        throwOnNoMemory(status);
        if (status == AVERROR_EOF && (s.cutShort || s.endsEarly)) {
            drainThenEnd("the file ends before its last frame");
            continue;
        } else if (status == AVERROR_EOF) {
            s.flushing = true;
            status = avcodec_send_packet(s.decoder.get(), nullptr);
        } else if (status < 0) {
            drainThenEnd(errorText(status));
            continue;
        } else {
            // The file's last packet flagged is one the file ends inside.
            s.cutShort = s.packet->flags & AV_PKT_FLAG_CORRUPT;
            if (s.packet->stream_index == s.stream)
                status = avcodec_send_packet(s.decoder.get(), s.packet.get());
            av_packet_unref(s.packet.get());
        }
        throwOnNoMemory(status);
        if (status < 0 && status != AVERROR_EOF)
            drainThenEnd(errorText(status));
    }
}

// To the listing's keyframe `key`, its frame decoded and held for the next
// receive; false where the seek does not come out at it, the file then
// opened afresh at its first frame (the demuxer has moved).
bool seekToKey(VideoFrames::State& s, int64_t key)
{
    const Keyframe& at = s.listing->keyframes[static_cast<size_t>(key)];
    if (av_seek_frame(s.input.get(), s.stream, at.pts, AVSEEK_FLAG_BACKWARD) < 0) {
        open(s);
        return false;
    }
    avcodec_flush_buffers(s.decoder.get());
    s.flushing = false;
    s.held = false;
    s.read = true;
    // Frames before the keyframe may come first (they follow it in
    // decoding order): dropped.
    try {
        while (decodeNext(s)) {
            const int64_t pts = s.frame->pts;
            if (pts == at.pts) {
                s.held = true;
                s.position = at.index;
                s.fromKey = key;
                return true;
            }
            av_frame_unref(s.frame.get());
            if (pts == AV_NOPTS_VALUE || pts > at.pts)
                break;
        }
    } catch (const VideoError&) {
        // Frames that need what comes before the seek.
    }
    open(s);
    return false;
}

// After a seek that went wrong: from the keyframe before, once, then from
// the first frame.
void retreat(VideoFrames::State& s)
{
    const int64_t key = s.fromKey;
    if (key > 0 && !s.retreated) {
        s.retreated = true;
        seekToKey(s, key - 1);  // where it fails, the read is at the first frame
        return;
    }
    open(s);
}

// The next frame into s.frame; false after the last. After a seek each
// frame is checked against the stream's timestamps: a decoder that comes
// out of a seek otherwise than a read from the start (a frame lost before
// the end after an open GOP's keyframe, data it needs from before) is
// taken again from further back.
bool receive(VideoFrames::State& s)
{
    const int64_t wanted = s.position;
    for (;;) {
        const int64_t at = s.position;
        bool got = false, trusted = true;
        try {
            got = decodeNext(s);
            if (s.fromKey >= 0)
                trusted = got ? at < s.listing->count && s.frame->pts == s.listing->times[static_cast<size_t>(at)]
                              : at >= s.listing->count;
        } catch (const VideoError&) {
            if (s.fromKey < 0)
                throw;
            trusted = false;
        }
        if (!trusted) {
            av_frame_unref(s.frame.get());
            retreat(s);
            continue;
        }
        if (!got)
            return false;
        ++s.position;
        if (at == wanted)
            return true;
        av_frame_unref(s.frame.get());
    }
}

// s.frame upright, in s.turned where it is turned.
const AVFrame& upright(VideoFrames::State& s)
{
    if (s.turn == Turn::none || !turnsByPlanes(static_cast<AVPixelFormat>(s.frame->format), s.turn))
        return *s.frame;
    AVFrame& out = *s.turned;
    av_frame_unref(&out);
    out.format = s.frame->format;
    out.width = swapsSides(s.turn) ? s.frame->height : s.frame->width;
    out.height = swapsSides(s.turn) ? s.frame->width : s.frame->height;
    int status = av_frame_get_buffer(&out, 0);
    throwOnNoMemory(status);
    if (status < 0)
        throw std::bad_alloc();
    status = av_frame_copy_props(&out, s.frame.get());
    throwOnNoMemory(status);
    turnPlanes(*s.frame, out, s.turn);
    av_frame_unref(s.frame.get());
    return out;
}

// An RGB image turned, for a pixel format whose planes cannot be.
RgbImage turnedRgb(const RgbImage& image, Turn turn)
{
    RgbImage out;
    out.width = swapsSides(turn) ? image.height : image.width;
    out.height = swapsSides(turn) ? image.width : image.height;
    out.pixels.resize(image.pixels.size());
    for (int64_t y = 0; y < out.height; ++y)
        for (int64_t x = 0; x < out.width; ++x) {
            int64_t sx = 0, sy = 0;
            sourceOf(turn, x, y, image.width, image.height, sx, sy);
            std::memcpy(&out.pixels[static_cast<size_t>((y * out.width + x) * 3)],
                        &image.pixels[static_cast<size_t>((sy * image.width + sx) * 3)], 3);
        }
    return out;
}

}  // namespace

bool VideoFrames::skip()
{
    if (!receive(*state_))
        return false;
    av_frame_unref(state_->frame.get());
    return true;
}

int64_t VideoFrames::position() const
{
    return state_->position;
}

std::unique_ptr<VideoFrames> VideoFrames::another() const
{
    auto copy = std::make_unique<VideoFrames>(state_->path, state_->decoderThreads);
    copy->state_->listing = state_->listing;
    return copy;
}

void VideoFrames::seekTo(int64_t index)
{
    State& s = *state_;
    const std::vector<Keyframe>& keyframes = s.listing->keyframes;
    const auto after = std::upper_bound(keyframes.begin(), keyframes.end(), index,
                                        [](int64_t i, const Keyframe& k) { return i < k.index; });
    const int64_t key = after - keyframes.begin() - 1;
    s.retreated = false;
    // A seek where it saves decoding: back, or past a keyframe ahead.
    const bool seek = key >= 0 && (s.position > index || keyframes[static_cast<size_t>(key)].index > s.position);
    // A seek that fails leaves the read at the first frame.
    if (!(seek && seekToKey(s, key)) && s.position > index)
        rewind();
    while (s.position < index && skip()) {
    }
}

std::optional<RgbImage> VideoFrames::next()
{
    State& s = *state_;
    if (!receive(s))
        return std::nullopt;
    if (s.frame->width <= 0 || s.frame->height <= 0)
        throw VideoError(VideoError::damaged, "a frame without a size");
    // The most pixels a frame of a folder may have.
    if (static_cast<int64_t>(s.frame->width) * s.frame->height > (int64_t{1} << 27))
        throw VideoError(VideoError::damaged, "a frame of more than 2^27 pixels");
    const AVFrame& frame = upright(s);
    const bool turnsAfter = s.turn != Turn::none && &frame == s.frame.get();
    // The size all frames come out at (the first's), before a turn made
    // after the conversion.
    int toWidth = frame.width, toHeight = frame.height;
    if (s.listing->width > 0) {
        const bool swapped = turnsAfter && swapsSides(s.turn);
        toWidth = swapped ? s.listing->height : s.listing->width;
        toHeight = swapped ? s.listing->width : s.listing->height;
    }
    if (!s.scaler || frame.width != s.scalerWidth || frame.height != s.scalerHeight ||
        frame.format != s.scalerFormat || tagValue(frame.colorspace) != s.scalerColourSpace ||
        tagValue(frame.color_range) != s.scalerRange || toWidth != s.scalerToWidth || toHeight != s.scalerToHeight) {
        s.scaler.reset(scalerFor(frame, toWidth, toHeight));
        if (!s.scaler)
            throw VideoError(VideoError::unsupportedCodec,
                             av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame.format)) ?: "pixel format");
        s.scalerWidth = frame.width;
        s.scalerHeight = frame.height;
        s.scalerFormat = frame.format;
        s.scalerColourSpace = tagValue(frame.colorspace);
        s.scalerRange = tagValue(frame.color_range);
        s.scalerToWidth = toWidth;
        s.scalerToHeight = toHeight;
    }
    // The scaler's vector code writes past a row's end: it converts into
    // padded rows, which are then packed in place, so that the frame's
    // pixels are the only buffer it takes.
    const int stride = FFALIGN(toWidth * 3, 64) + 64;
    const int height = toHeight;
    RgbImage image;
    image.pixels.resize(static_cast<size_t>(stride) * static_cast<size_t>(height));
    uint8_t* rows[4] = {image.pixels.data(), nullptr, nullptr, nullptr};
    int strides[4] = {stride, 0, 0, 0};
    const int made = sws_scale(s.scaler.get(), frame.data, frame.linesize, 0, frame.height, rows, strides);
    av_frame_unref(s.frame.get());
    av_frame_unref(s.turned.get());
    if (made != height)
        throw VideoError(VideoError::damaged, "conversion to RGB failed");
    image.width = made > 0 ? toWidth : 0;
    image.height = made;
    const auto rowBytes = static_cast<size_t>(image.width) * 3;
    for (int64_t y = 1; y < image.height; ++y)
        std::memmove(image.pixels.data() + static_cast<size_t>(y) * rowBytes,
                     image.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(stride), rowBytes);
    image.pixels.resize(rowBytes * static_cast<size_t>(image.height));
    if (turnsAfter)
        return turnedRgb(image, s.turn);
    return image;
}
