#include "pitch_shift.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr int64_t readChunkSamples = 65536;
constexpr int64_t retrieveBlockFrames = 8192;
constexpr int64_t flushThresholdSamples = 1048576;
// The stretcher is fed in small blocks and drained after each one: with one
// huge process call Rubber Band 3.1 truncates the output to a few windows,
// and later versions drift out of sync with the input.
constexpr int64_t processBlockFrames = 8192;

using RubberBand::RubberBandStretcher;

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
        const size_t got = std::fread(chunk.data(), sizeof(float), chunk.size(), in);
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

int64_t processBlockLimit([[maybe_unused]] RubberBandStretcher& stretcher)
{
#if RUBBERBAND_API_MAJOR_VERSION > 2 || (RUBBERBAND_API_MAJOR_VERSION == 2 && RUBBERBAND_API_MINOR_VERSION >= 8)
    return std::min<int64_t>(processBlockFrames, static_cast<int64_t>(stretcher.getProcessSizeLimit()));
#else
    return processBlockFrames;
#endif
}

struct OutputDrain {
    OutputDrain(RubberBandStretcher& stretcher, int64_t channels, std::FILE* out)
        : stretcher(stretcher), channels(channels), channelOutput(channels, retrieveBlockFrames), out(out)
    {
    }

    // Takes whatever the stretcher has ready now.
    void drainAvailable()
    {
        for (;;) {
            const int available = stretcher.available();
            if (available < 1)
                return;
            const size_t want = static_cast<size_t>(std::min<int64_t>(available, retrieveBlockFrames));
            const auto got = static_cast<int64_t>(stretcher.retrieve(channelOutput.pointers.data(), want));
            if (got == 0)
                return;
            const size_t start = pendingOutput.size();
            pendingOutput.resize(start + static_cast<size_t>(got * channels));
            float* dst = pendingOutput.data() + start;
            for (int64_t i = 0; i < got; ++i)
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
        std::fwrite(pendingOutput.data(), sizeof(float), pendingOutput.size(), out);
        pendingOutput.clear();
    }

    RubberBandStretcher& stretcher;
    int64_t channels;
    ChannelBuffers channelOutput;
    std::vector<float> pendingOutput;
    std::FILE* out;
};

}  // namespace

int runPitchShift(const PitchSettings& settings, std::FILE* in, std::FILE* out)
{
    const InterleavedInput interleavedInput = readAllSamples(in);
    const int64_t channels = channelsInUse(settings);
    const int64_t sampleCount = interleavedInput.sampleCount;
    if (sampleCount < channels)
        return 0;

    RubberBandStretcher stretcher(static_cast<size_t>(settings.sampleRate), static_cast<size_t>(channels),
                                  stretcherOptions(settings), 1.0, pitchScale(settings));

    const int64_t frameCount = sampleCount / channels;
    stretcher.setExpectedInputDuration(static_cast<size_t>(frameCount));

    ChannelBuffers channelInput(channels, frameCount);
    deinterleave(interleavedInput, channels, frameCount, channelInput);

    stretcher.study(channelInput.pointers.data(), static_cast<size_t>(frameCount), true);

    OutputDrain drain(stretcher, channels, out);
    const int64_t blockLimit = processBlockLimit(stretcher);
    std::vector<const float*> blockPointers(static_cast<size_t>(channels));
    for (int64_t offset = 0; offset < frameCount;) {
        const int64_t count = std::min(blockLimit, frameCount - offset);
        for (int64_t c = 0; c < channels; ++c)
            blockPointers[static_cast<size_t>(c)] = channelInput.pointers[static_cast<size_t>(c)] + offset;
        offset += count;
        stretcher.process(blockPointers.data(), static_cast<size_t>(count), offset == frameCount);
        drain.drainAvailable();
    }
    drain.flush();
    return 0;
}
