#include "pitch_shift.h"

#include <sys/mman.h>
#include <unistd.h>

#include <rubberband/RubberBandStretcher.h>
#include <src/common/Resampler.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "audio_container.h"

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

// How a person turns a file into what kavtone reads, at the run's settings.
std::string conversionHint(std::string_view container, const PitchSettings& settings)
{
    const std::string rate = std::to_string(settings.sampleRate), channels = std::to_string(channelsInUse(settings));
    // sox reads none of these.
    if (container == "MP3" || container == "MP4" || container == "CAF" || container == "WavPack") {
        const std::string_view suffix = container == "MP4" ? "m4a" : container == "WavPack" ? "wv" : container;
        std::string name = "in." + std::string(suffix);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        return "ffmpeg -i " + name + " -f f32le -ar " + rate + " -ac " + channels + " -";
    }
    std::string name = "in." + std::string(container);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return "sox " + name + " -t f32 -r " + rate + " -c " + channels + " -";
}

// "an AIFF file", "a WAV file": the article the name is read with.
std::string articleFor(std::string_view container)
{
    for (const std::string_view vowel : {"AIFF", "Ogg", "MP3", "MP4", "AU"})
        if (container == vowel)
            return "an";
    return "a";
}

// A file handed over as it is would come out as loud noise: its header
// read as samples, its 16- or 24-bit data as floats of any size.
void refuseAudioFile(std::span<const float> firstChunk, const PitchSettings& settings)
{
    const std::string_view container = audioContainerAt(
        {reinterpret_cast<const uint8_t*>(firstChunk.data()), firstChunk.size() * sizeof(float)});
    if (!container.empty())
        throw StreamError("the input is " + articleFor(container) + " " + std::string(container) +
                          " file, not raw 32-bit float samples: convert it first, for example " +
                          conversionHint(container, settings) + " | kavtone ...");
}

InterleavedInput readAllSamples(std::FILE* in, const PitchSettings& settings)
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
        if (input.chunks.empty())
            refuseAudioFile(chunk, settings);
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
        // Its whole size at once: growing it later would take memory that
        // the stretcher was found to have (requireStretcherHeadroom).
        pendingOutput.reserve(static_cast<size_t>(flushThresholdSamples + retrieveBlockFrames * channels));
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

// The most address space the stretcher takes over a run, whatever its
// length, with a sixth or more to spare: VmPeak's growth from its creation
// to its last output, on Debian 12's FFTW and libsamplerate, was 1.5 MB
// and 1.0 MB a channel up to 32 kHz, 2.5 MB and 1.7 MB a channel at 44.1
// and 48 kHz, then about twice as much a channel at each doubling of the
// rate above 64 kHz and 128 kHz.
int64_t stretcherAddressSpace(int64_t sampleRate, int64_t channels)
{
    constexpr int64_t mib = int64_t{1} << 20;
    int64_t scale = 1;
    while (scale < 8 && sampleRate > 32000 * scale)
        scale *= 2;
    return 2 * mib + std::min<int64_t>(channels, INT64_MAX / (16 * mib)) * scale * mib;
}

// FFTW and libsamplerate cannot all report a lack of memory: FFTW's planner
// aborts the process. So the stretcher is made only where the memory it
// will need can be had now.
void requireStretcherHeadroom(int64_t sampleRate, int64_t channels)
{
    const auto bytes = static_cast<size_t>(stretcherAddressSpace(sampleRate, channels));
    void* probe = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED)
        throw std::bad_alloc();
    munmap(probe, bytes);
}

// Study once, then process in blocks, draining after each one.
void stretch(const PitchSettings& settings, double scale, const ChannelBuffers& channelInput, int64_t frameCount,
             OutputDrain& drain)
{
    const auto channels = static_cast<int64_t>(channelInput.pointers.size());
    requireStretcherHeadroom(settings.sampleRate, channels);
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
    // Samples typed in, or printed to, a terminal mean nothing to anyone.
    if (isatty(fileno(out)))
        throw StreamError("standard output is a terminal: send the samples to a file or a pipe, for example "
                          "kavtone ... > out.f32");
    if (isatty(fileno(in)))
        throw StreamError("standard input is a terminal: pipe raw 32-bit float samples in, for example " +
                          conversionHint("WAV", settings) + " | kavtone ...");
    const InterleavedInput interleavedInput = readAllSamples(in, settings);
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
    try {
        stretch(settings, scale, channelInput, stretchedFrames, drain);
    } catch (RubberBand::Resampler::Exception) {
        // Its only failure with a channel count of one or more: libsamplerate
        // could not allocate its converter.
        throw std::bad_alloc();
    }
    drain.finish();
    return 0;
}
