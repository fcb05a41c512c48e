#include "pitch_shift.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int64_t readChunkSamples = 65536;
constexpr int64_t retrieveBlockFrames = 8192;
constexpr int64_t flushThresholdSamples = 1048576;
// The stretcher is fed in small blocks and drained after each one: with
// process calls up to its own limit, the output drifts out of sync with the
// input (tens of milliseconds within a minute).
constexpr int64_t processBlockFrames = 8192;
// Clips below one process block get this much silence after them. Up to
// a few hundred frames (a few thousand at -48 semitones) the stretcher
// gives too few frames or silence; above, the padding leaves the first
// frames as they were.
constexpr int64_t shortClipFrames = 8192;
constexpr int64_t shortClipPaddingFrames = 8192;

using RubberBand::RubberBandStretcher;

// stdio retries short writes itself, so a failure without errno is rare;
// it still must not read as success.
[[noreturn]] void streamFailed(const char* what, int error)
{
    throw StreamError(std::string(what) + ": " + std::strerror(error != 0 ? error : EIO));
}

// Every sample read, kept as the fixed-size chunks they arrived in: growing
// one array would copy the whole input over and over on long streams.
struct InterleavedInput {
    std::vector<std::vector<float>> chunks;
    int64_t sampleCount = 0;
};

InterleavedInput readAllSamples(std::FILE* in)
{
    InterleavedInput input;
    for (;;) {
        std::vector<float> chunk(readChunkSamples);
        errno = 0;
        const size_t got = std::fread(chunk.data(), sizeof(float), chunk.size(), in);
        // A read error is not the end of the input: a truncated song must
        // not come out as a whole one.
        if (got < chunk.size() && std::ferror(in))
            streamFailed("cannot read input", errno);
        if (got == 0)
            break;
        chunk.resize(got);
        input.sampleCount += static_cast<int64_t>(got);
        input.chunks.push_back(std::move(chunk));
    }
    return input;
}

// One contiguous block holding every channel, plus the pointer array the
// stretcher wants.
struct ChannelBuffers {
    ChannelBuffers(int64_t channels, int64_t frames)
        : storage(static_cast<size_t>(channels * frames)), pointers(static_cast<size_t>(channels))
    {
        for (int64_t c = 0; c < channels; ++c)
            pointers[static_cast<size_t>(c)] = storage.data() + c * frames;
    }
    std::vector<float> storage;
    std::vector<float*> pointers;
};

// A non-finite sample poisons the stretcher's state for the rest of the
// channel, so it goes in as silence; finite values pass untouched. Samples
// past the last whole frame are left out.
void deinterleave(const InterleavedInput& input, int64_t channels, int64_t frames, ChannelBuffers& out)
{
    int64_t frame = 0, channel = 0;
    for (const std::vector<float>& chunk : input.chunks) {
        for (const float v : chunk) {
            if (frame == frames)
                return;
            out.pointers[static_cast<size_t>(channel)][frame] = std::isfinite(v) ? v : 0.0f;
            if (++channel == channels) {
                channel = 0;
                ++frame;
            }
        }
    }
}

int64_t processBlockLimit(const RubberBandStretcher& stretcher)
{
    return std::min<int64_t>(processBlockFrames, static_cast<int64_t>(stretcher.getProcessSizeLimit()));
}

// Interleaves what the stretcher delivers, up to the input's length, and
// writes it in large blocks.
struct OutputDrain {
    OutputDrain(int64_t channels, int64_t frameLimit, std::FILE* out)
        : channels(channels), frameLimit(frameLimit), channelOutput(channels, retrieveBlockFrames), out(out)
    {
    }

    // Takes whatever the stretcher has ready now.
    void drainAvailable(RubberBandStretcher& stretcher)
    {
        for (;;) {
            const int available = stretcher.available();
            if (available < 1)
                return;
            const size_t want = static_cast<size_t>(std::min<int64_t>(available, retrieveBlockFrames));
            const auto got = static_cast<int64_t>(stretcher.retrieve(channelOutput.pointers.data(), want));
            if (got == 0)
                return;
            const int64_t kept = std::min(got, frameLimit - delivered);
            delivered += kept;
            const size_t start = pendingOutput.size();
            pendingOutput.resize(start + static_cast<size_t>(kept * channels));
            float* dst = pendingOutput.data() + start;
            for (int64_t i = 0; i < kept; ++i)
                for (int64_t c = 0; c < channels; ++c)
                    *dst++ = channelOutput.pointers[static_cast<size_t>(c)][i];
            if (static_cast<int64_t>(pendingOutput.size()) > flushThresholdSamples)
                flush();
        }
    }

    void flush()
    {
        if (pendingOutput.empty())
            return;
        errno = 0;
        if (std::fwrite(pendingOutput.data(), sizeof(float), pendingOutput.size(), out) != pendingOutput.size())
            streamFailed("cannot write output", errno);
        pendingOutput.clear();
    }

    void finish()
    {
        flush();
        finishOutput(out);
    }

    int64_t channels;
    int64_t frameLimit;
    int64_t delivered = 0;
    ChannelBuffers channelOutput;
    std::vector<float> pendingOutput;
    std::FILE* out;
};

// Study once, then process in blocks, draining after each one.
void stretch(const PitchSettings& settings, double scale, const ChannelBuffers& channelInput, int64_t frameCount,
             OutputDrain& drain)
{
    const auto channels = static_cast<int64_t>(channelInput.pointers.size());
    RubberBandStretcher stretcher(static_cast<size_t>(settings.sampleRate), static_cast<size_t>(channels),
                                  stretcherOptions(settings), 1.0, scale);
    stretcher.setExpectedInputDuration(static_cast<size_t>(frameCount));
    stretcher.study(channelInput.pointers.data(), static_cast<size_t>(frameCount), true);

    const int64_t blockLimit = processBlockLimit(stretcher);
    std::vector<const float*> blockPointers(static_cast<size_t>(channels));
    for (int64_t offset = 0; offset < frameCount;) {
        const int64_t count = std::min(blockLimit, frameCount - offset);
        for (int64_t c = 0; c < channels; ++c)
            blockPointers[static_cast<size_t>(c)] = channelInput.pointers[static_cast<size_t>(c)] + offset;
        offset += count;
        stretcher.process(blockPointers.data(), static_cast<size_t>(count), offset == frameCount);
        drain.drainAvailable(stretcher);
    }
}

}  // namespace

void finishOutput(std::FILE* out)
{
    errno = 0;
    if (std::fflush(out) != 0)
        streamFailed("cannot write output", errno);
}

int runPitchShift(const PitchSettings& settings, std::FILE* in, std::FILE* out)
{
    return runPitchShiftAtScale(settings, pitchScale(settings), in, out);
}

int runPitchShiftAtScale(const PitchSettings& settings, double scale, std::FILE* in, std::FILE* out)
{
    const InterleavedInput interleavedInput = readAllSamples(in);
    const int64_t channels = channelsInUse(settings);
    const int64_t sampleCount = interleavedInput.sampleCount;
    if (sampleCount < channels)
        return 0;

    const int64_t frameCount = sampleCount / channels;
    // A clip shorter than the stretcher's windows comes out short, empty or
    // silent: it goes in followed by silence, and keeps its own length.
    const int64_t stretchedFrames = frameCount < shortClipFrames ? frameCount + shortClipPaddingFrames : frameCount;
    ChannelBuffers channelInput(channels, stretchedFrames);
    deinterleave(interleavedInput, channels, frameCount, channelInput);

    OutputDrain drain(channels, frameCount, out);
    stretch(settings, scale, channelInput, stretchedFrames, drain);
    drain.finish();
    return 0;
}
