/*
 * Runs the kavtone binary as a child process on generated signals and judges it from outside, by
 * its standard output, its error text, its exit status and the signal that ended it. A test builds
 * samples as floats, turns them into bytes for the child's input, and turns the output back into
 * floats where it measures level, pitch or timing. Two tests also call audioContainerAt directly,
 * to check how files are told from raw samples. Other tests replace the child's input or output
 * through ProcessOptions with a directory, a full device, a small file system or a terminal. Each
 * test starts its own processes and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/mount.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "audio_container.h"
#include "run_process.h"
#include "temp_dir.h"

namespace {

// In hertz. Most runs pass no --rate, so this has to equal the rate kavtone assumes by default,
// which the hints checked below give as 48000, with 2 channels.
constexpr int rate = 48000;

// Copies the floats' memory as it stands, in the host's byte order, with no header. An empty
// vector gives an empty string.
std::string toBytes(const std::vector<float>& samples)
{
    std::string bytes(samples.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// The division rounds down, so up to three stray bytes at the end are dropped: 10 bytes give 2
// samples. A test that cares about the exact length in bytes has to look at the output itself.
std::vector<float> toSamples(const std::string& bytes)
{
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// The options are taken by value, so a caller can use the same set for several runs. The input
// argument replaces whatever options.input held; tests that set stdinPath pass an empty string
// here.
ProcessResult kavtone(const std::vector<std::string>& args, const std::string& input, ProcessOptions options = {})
{
    std::vector<std::string> argv{KAVTONE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    options.input = input;
    return runProcess(argv, options);
}

// Interleaved sine on every channel, each channel at its own frequency.
std::vector<float> sine(int64_t frames, int channels, double hz)
{
    // Frame i's sample for channel c lies at i * channels + c, so with 2 channels frame 3 fills
    // places 6 and 7. Channel c carries hz * (c + 1): 220 on three channels gives 220, 440 and 660
    // Hz, so mixed-up channels would not look alike. The product is a double from its first
    // factor, so the division by the integer rate loses nothing.
    std::vector<float> out(static_cast<size_t>(frames * channels));
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out[static_cast<size_t>(i * channels + c)] =
                0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * (c + 1) * i / rate));
    return out;
}

// Frequency from interpolated rising zero crossings, ignoring the edges.
double estimateFrequency(const std::vector<float>& mono)
{
    // Keeps the middle three fifths, where the shifter's start and end cannot disturb the count:
    // of 144000 samples, 28800 up to 115200.
    const size_t begin = mono.size() / 5, end = mono.size() - mono.size() / 5;
    // Negative means no crossing seen yet; a real position is never below zero.
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = begin + 1; i < end; ++i) {
        if (mono[i - 1] < 0 && mono[i] >= 0) {
            // Where the straight line between the two samples meets zero. From -0.1 to 0.3 the
            // added part is -0.1 / -0.4 = 0.25 of a sample. The divisor cannot be zero, since the
            // earlier sample is below zero and the later one is not.
            const double t = static_cast<double>(i - 1) + mono[i - 1] / (mono[i - 1] - mono[i]);
            // The first crossing only opens the first period. Each later one closes a period, so
            // crossings counts the whole periods between first and last.
            if (first < 0)
                first = t;
            else
                ++crossings;
            last = t;
        }
    }
    // Periods divided by the seconds they took: 100 periods over 10000 samples are 480 Hz. With
    // fewer than two crossings the result is 0, whose logarithm is minus infinity, so the caller's
    // comparison fails instead of passing on silence.
    return crossings > 0 ? crossings * rate / (last - first) : 0.0;
}

TEST(PitchShift, NoOutputWithoutAWholeFrame)
{
    // A frame is 8 bytes here, two channels of 4. The inputs hold nothing, half a frame, and one
    // byte less than a frame; all three must end in success with no output.
    for (const auto& input : {std::string(), toBytes({0.25f}), std::string(7, '\1')}) {
        const ProcessResult r = kavtone({}, input);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(r.out.empty());
    }
    // Far more channels than the input holds samples: nothing to shift.
    const ProcessResult wide = kavtone({"--channels", "1000000"}, toBytes(std::vector<float>(1000, 0.5f)));
    EXPECT_EQ(wide.exitCode, 0);
    EXPECT_TRUE(wide.out.empty());
}

TEST(PitchShift, OutputLengthEqualsInputLength)
{
    struct Case {
        int64_t frames;
        int channels;
        const char* pitch;
    };
    for (const Case c : {Case{1000, 1, "3"}, Case{8193, 2, "-5"}, Case{48000, 3, "12"}, Case{600001, 2, "3"}}) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames, " + std::to_string(c.channels) + " channels");
        const ProcessResult r =
            kavtone({"--pitch", c.pitch, "--channels", std::to_string(c.channels)}, toBytes(sine(c.frames, c.channels, 220)));
        ASSERT_EQ(r.exitCode, 0);
        // Four bytes a sample: 1000 mono frames must come back as exactly 4000 bytes.
        EXPECT_EQ(static_cast<int64_t>(r.out.size()), c.frames * c.channels * 4);
        // The right length must also be reached without the program warning on the way.
        EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
    }
}

// Root mean square over all channels together, summed in double so that long signals keep their
// precision. Empty input gives 0, not a division by zero.
double rms(const std::vector<float>& samples)
{
    double sum = 0;
    for (const float v : samples)
        sum += static_cast<double>(v) * v;
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// The stretcher alone gives clips this short fewer frames, none, or
// silence of the right length; a host splicing the result back needs both
// the length and the sound.
TEST(PitchShift, ShortClipsKeepTheirLengthAndTheirSound)
{
    for (const char* pitch : {"0", "12", "-12"}) {
        for (const int64_t frames : {1, 2, 10, 80, 130, 159, 160, 1000}) {
            SCOPED_TRACE(std::string(pitch) + " semitones, " + std::to_string(frames) + " frames");
            // Two interleaved channels, as kavtone expects without --channels.
            std::vector<float> input(static_cast<size_t>(frames * 2));
            // The integer division i / 2 gives both samples of a frame the same value. The
            // half-frame offset keeps the sine off its zero at the start: without it the clip of
            // one frame would be silent from the outset.
            for (size_t i = 0; i < input.size(); ++i)
                input[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * (static_cast<double>(i / 2) + 0.5) / rate));
            const ProcessResult r = kavtone({"--pitch", pitch}, toBytes(input));
            ASSERT_EQ(r.exitCode, 0);
            const std::vector<float> out = toSamples(r.out);
            ASSERT_EQ(out.size(), input.size());
            // Below 80 frames only the length is checked. Even 80 frames hold less than one cycle
            // of 440 Hz, which takes about 109, so the bound on the level is loose: a tenth of the
            // input's.
            if (frames >= 80) {
                EXPECT_GT(rms(out), 0.1 * rms(input));
            }
        }
    }
}

// Far outside +-48 semitones the stretcher corrupts memory, crashes or
// aborts; such values are held at the nearest end of the range.
TEST(PitchShift, ExtremePitchesAreHeldAtTheEndsOfTheRange)
{
    const std::string input = toBytes(sine(rate / 2, 2, 220));
    const ProcessResult up = kavtone({"--pitch", "48"}, input);
    const ProcessResult down = kavtone({"--pitch", "-48"}, input);
    for (const ProcessResult* end : {&up, &down}) {
        ASSERT_EQ(end->exitCode, 0) << end->err;
        ASSERT_EQ(end->out.size(), input.size());
    }
    // Shows that the pitch option takes effect, so the comparisons below cannot be met by a
    // program that gives the same output for every value.
    EXPECT_NE(up.out, down.out);
    // From just past the end of the range to infinity, each must give the very bytes of the run at
    // 48. This relies on equal runs giving equal output, so anything random or dependent on timing
    // in the processing would break it.
    for (const char* pitch : {"48.5", "100", "145", "160", "200", "250", "1e9", "inf"}) {
        SCOPED_TRACE(pitch);
        const ProcessResult r = kavtone({"--pitch", pitch}, input);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, up.out);
    }
    for (const char* pitch : {"-48.5", "-88", "-100", "-1e9", "-inf"}) {
        SCOPED_TRACE(pitch);
        const ProcessResult r = kavtone({"--pitch", pitch}, input);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, down.out);
    }
    // NaN is the stretcher's to refuse: it keeps the pitch, with a warning.
    const ProcessResult nan = kavtone({"--pitch", "nan"}, input);
    EXPECT_EQ(nan.out, kavtone({}, input).out);
}

TEST(PitchShift, SineLandsOnTheShiftedFrequency)
{
    // 0.1 semitone is about 0.58%; the library lands within a few hundredths.
    for (const double semitones : {12.0, -5.0}) {
        SCOPED_TRACE(semitones);
        const ProcessResult r =
            kavtone({"--pitch", std::to_string(semitones), "--channels", "1"}, toBytes(sine(3 * rate, 1, 440)));
        ASSERT_EQ(r.exitCode, 0);
        // Twelve semitones double the frequency to 880 Hz; five down give about 329.6 Hz.
        const double expected = 440 * std::exp2(semitones / 12);
        const double measured = estimateFrequency(toSamples(r.out));
        // Turns the ratio back into semitones, so the tolerance is the same in both directions. At
        // 880 Hz, 0.1 semitone is about 5 Hz.
        EXPECT_NEAR(12 * std::log2(measured / expected), 0.0, 0.1) << measured << " Hz";
    }
}

TEST(PitchShift, NoFormantChangesTheOutput)
{
    const std::string input = toBytes(sine(rate, 1, 300));
    const ProcessResult kept = kavtone({"--pitch", "5", "--channels", "1"}, input);
    const ProcessResult plain = kavtone({"--pitch", "5", "--channels", "1", "--no-formant"}, input);
    // Equal lengths come first, so that the inequality below speaks of the samples' values and not
    // of a lost tail.
    ASSERT_EQ(kept.out.size(), plain.out.size());
    EXPECT_NE(kept.out, plain.out);
}

TEST(PitchShift, ZeroSemitonesStillRunsTheStretcher)
{
    const std::string input = toBytes(sine(rate, 2, 300));
    const ProcessResult r = kavtone({}, input);
    ASSERT_EQ(r.out.size(), input.size());
    // Pins down that a run without any shift is not a plain copy: the right length, but other
    // bytes.
    EXPECT_NE(r.out, input);
}

TEST(PitchShift, NonFiniteSamplesBecomeSilence)
{
    std::vector<float> samples = sine(2 * rate, 2, 250);
    // With two channels these places are the left sample of frame 500, the right one of frame
    // 10000 and the left one of frame 25000, so both channels and both infinities are covered.
    samples[1000] = NAN;
    samples[20001] = INFINITY;
    samples[50000] = -INFINITY;
    const ProcessResult r = kavtone({"--pitch", "3"}, toBytes(samples));
    ASSERT_EQ(r.exitCode, 0);
    // The whole output is scanned, not just the three places, since a bad sample can spread to its
    // neighbours in the processing.
    const std::vector<float> out = toSamples(r.out);
    ASSERT_EQ(out.size(), samples.size());
    for (const float v : out)
        ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(r.err.find("NaN"), std::string::npos);
}

TEST(PitchShift, TrailingPartialFrameAndBytesAreIgnored)
{
    const std::string whole = toBytes(sine(4000, 2, 300));
    const ProcessResult reference = kavtone({"--pitch", "2"}, whole);
    // Adds one float and two bytes, 6 in all, which is less than the 8 bytes of a stereo frame.
    // The output must match the run without them byte for byte, so the tail may not even influence
    // the samples before it.
    const ProcessResult ragged = kavtone({"--pitch", "2"}, whole + toBytes({0.75f}) + "\x01\x02");
    ASSERT_EQ(reference.out.size(), whole.size());
    EXPECT_EQ(ragged.out, reference.out);
}

// Energy centroid of the output around each burst of a train: the shifted
// audio must stay laid under the picture, also late in a long input.
TEST(PitchShift, BurstTrainKeepsItsTiming)
{
    // In samples: a burst starts every 24000 and lasts 480, which is 10 ms or ten cycles of its
    // 1000 Hz tone.
    constexpr int64_t period = rate / 2;
    constexpr int64_t burst = rate / 100;
    const int64_t frames = 32 * rate;
    std::vector<float> input(static_cast<size_t>(frames), 0.0f);
    std::vector<int64_t> centres;
    // Starts half a second in and stops while a full period still fits, which gives 63 bursts, the
    // last starting at 1512000 of 1536000 samples.
    for (int64_t start = period; start + period <= frames; start += period) {
        for (int64_t i = 0; i < burst; ++i) {
            // A raised cosine that is zero at both ends of the burst. It avoids clicks, and its
            // symmetry puts the burst's energy around its middle, which is what centres records.
            const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (burst - 1));
            input[static_cast<size_t>(start + i)] =
                static_cast<float>(0.8 * window * std::sin(2 * std::numbers::pi * 1000.0 * i / rate));
        }
        centres.push_back(start + burst / 2);
    }
    const ProcessResult r = kavtone({"--pitch", "3", "--channels", "1"}, toBytes(input));
    const std::vector<float> out = toSamples(r.out);
    ASSERT_EQ(out.size(), input.size());

    // Half the width of the window searched, 11520 samples. Centres lie 24000 apart, so
    // neighbouring windows do not overlap, and the first and last windows stay inside the output.
    const int64_t half = period / 2 - burst;
    for (const int64_t centre : centres) {
        double energy = 0, moment = 0;
        for (int64_t i = centre - half; i < centre + half; ++i) {
            const double e = static_cast<double>(out[static_cast<size_t>(i)]) * out[static_cast<size_t>(i)];
            energy += e;
            // Energy weighted by its distance from the expected centre; divided by the total it
            // gives the mean offset in samples, negative when the sound comes early.
            moment += e * static_cast<double>(i - centre);
        }
        // A silent window would make the division below 0 / 0, so it has to end the test first.
        ASSERT_GT(energy, 0.0) << "burst at " << centre;
        // At most 480 samples, or 10 ms, early or late. The same bound holds for every burst, so a
        // drift that builds up over the 32 seconds fails at the later ones.
        EXPECT_LE(std::abs(moment / energy), 0.010 * rate) << "burst at " << centre;
    }
}

TEST(PitchShift, HelpAndVersionReadNoAudio)
{
    const std::string audio = toBytes(sine(rate, 2, 300));
    const ProcessResult help = kavtone({"--pitch", "3", "--help"}, audio);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.starts_with("usage: kavtone ")) << help.out;
    const ProcessResult version = kavtone({"--version"}, audio);
    EXPECT_EQ(version.exitCode, 0);
    // The whole output is compared, so a single sample after the line would fail. KAV_VERSION is
    // joined to its neighbours by the preprocessor's rules for adjacent strings and therefore has
    // to be a string literal.
    EXPECT_EQ(version.out, "kavtone " KAV_VERSION " (Rubber Band Library 3.3.0)\n");
    EXPECT_EQ(version.err, "");
}

TEST(PitchShift, EndsQuietlyWhenTheReaderGoesAway)
{
    ProcessOptions options;
    // The run would produce 960000 bytes, far more than a Linux pipe holds by default, so kavtone
    // still has samples to write after the reader has taken its 4096.
    options.readOutputBytes = 4096;
    const ProcessResult r = kavtone({"--channels", "1"}, toBytes(sine(5 * rate, 1, 300)), options);
    // Death by the signal is what a shell pipeline expects of a filter. Were SIGPIPE ignored, the
    // write would fail with an error instead and this would no longer hold.
    EXPECT_EQ(r.signal, SIGPIPE);
}

// Output lost on the way out is a failure, never a silent success.
TEST(PitchShift, FailedWritesEndWithOneLineAndStatusOne)
{
    struct Case {
        const char* label;
        int64_t seconds;  // short output sits in stdio's buffer until the final flush
        ProcessOptions options;
        const char* reason;
    };
    ProcessOptions full, closed;
    // Opening /dev/full succeeds, but every write to it fails with ENOSPC. A closed descriptor
    // fails with EBADF instead, so the two cases need different reasons in the message.
    full.stdoutPath = "/dev/full";
    closed.closeStdout = true;
    const Case cases[] = {
        {"full device, one final write", 1, full, "No space left on device"},
        {"full device, writes in the loop", 25, full, "No space left on device"},
        {"stdout closed", 1, closed, "Bad file descriptor"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = kavtone({"--channels", "1"}, toBytes(sine(c.seconds * rate, 1, 300)), c.options);
        EXPECT_EQ(r.exitCode, 1) << c.label;
        // Compares all of the error output, so a second line or a repeated message fails too.
        EXPECT_EQ(r.err, std::string("kavtone: cannot write output: ") + c.reason + "\n") << c.label;
    }
    // The help text is output too.
    const ProcessResult help = kavtone({"--help"}, "", full);
    EXPECT_EQ(help.exitCode, 1);
    EXPECT_EQ(help.err, "kavtone: cannot write output: No space left on device\n");
}

TEST(PitchShift, ReadErrorIsNotTheEndOfInput)
{
    ProcessOptions options;
    // A directory can be opened for reading, but read on it fails with EISDIR. The failure
    // therefore comes from the read itself, where it could be taken for an empty input.
    options.stdinPath = "/";
    const ProcessResult r = kavtone({}, "", options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "kavtone: cannot read input: Is a directory\n");
    EXPECT_TRUE(r.out.empty()) << "nothing is written before the input ends";
}

// A file system that fills while the song is written: the part that did not
// fit is reported, not dropped.
TEST(PitchShift, FileSystemFillingPartwayIsReported)
{
    TempDir dir;
    const std::string mountPoint = dir / "small";
    std::filesystem::create_directory(mountPoint);
    // Mounting needs privileges that an ordinary user or a container often lacks, so a refusal
    // skips the test instead of failing it.
    if (mount("kavtest", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << ")";
    ProcessOptions options;
    options.stdoutPath = mountPoint + "/song.f32";
    const ProcessResult r = kavtone({"--channels", "2"}, toBytes(sine(4 * rate, 2, 300)), options);  // 1.5 MB out
    // The size has to be read before the unmount, which takes the file away with the file system.
    // The unmount in turn comes before the temporary directory is cleared.
    const auto written = std::filesystem::file_size(options.stdoutPath);
    umount(mountPoint.c_str());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "kavtone: cannot write output: No space left on device\n");
    // Some bytes but not all: the device really filled during the run, so the failure was neither
    // at the first write nor after a complete one.
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, 4u * rate * 2 * sizeof(float));
}

TEST(PitchShift, AllocationFailureIsOneLineAndStatusOne)
{
#ifdef KAV_SANITIZE
    GTEST_SKIP() << "an address-space limit cannot be combined with the sanitizer's shadow memory";
#endif
    ProcessOptions options;
    options.addressSpaceLimit = int64_t{2} << 30;
    // 400000 samples are four whole frames of 100000 channels, so there is something to shift and
    // the stretcher has to be made. Input without a whole frame would end in success before
    // needing the memory, as the test with a million channels shows.
    const ProcessResult r = kavtone({"--channels", "100000"}, toBytes(std::vector<float>(400000, 0.1f)), options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "kavtone: out of memory\n");
}

// Memory that runs out anywhere in a run, inside FFTW and libsamplerate
// too (one aborts, the other throws its own exception), ends with the one
// line: the limits step through the band where the stretcher is made.
TEST(PitchShift, EveryAddressSpaceLimitEndsInOutputOrOutOfMemory)
{
#ifdef KAV_SANITIZE
    GTEST_SKIP() << "an address-space limit cannot be combined with the sanitizer's shadow memory";
#endif
    for (const int channels : {1, 2, 8}) {
        const std::string input = toBytes(sine(rate / 2, channels, 300));
        int completed = 0;  // past a few runs that complete, more memory changes nothing
        // Steps of 200 KB from 10000 to 60000, cut off after the fifth run that completes. A wider
        // step could jump over an allocation that fails only within a narrow band.
        for (int64_t kb = 10000; kb <= 60000 && completed < 5; kb += 200) {
            SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(kb) + " KB");
            ProcessOptions options;
            options.addressSpaceLimit = kb * 1024;
            const ProcessResult r = kavtone({"--pitch", "3", "--channels", std::to_string(channels)}, input, options);
            // An abort or a crash would show here as a signal, whatever had been printed before
            // it.
            ASSERT_EQ(r.signal, 0) << r.err;
            if (r.exitCode == 0) {
                EXPECT_EQ(r.out.size(), input.size());
                ++completed;
            } else {
                ASSERT_EQ(r.exitCode, 1);
                // Only the end of the text is fixed, so a library may print something of its own
                // before kavtone's line.
                ASSERT_TRUE(r.err.ends_with("kavtone: out of memory\n")) << r.err;
                EXPECT_EQ(r.out, "");
            }
        }
        // Without this, a channel count whose every run ended out of memory would pass.
        EXPECT_GT(completed, 0) << channels << " channels never ran";
    }
}

// Headers of audio files, each whole, against raw samples that begin with
// the same few bytes.
TEST(PitchShift, AudioFileHeadersAreToldFromSamples)
{
    // Pads a header with zeros to 64 bytes, so that a match depends on the bytes given and not on
    // the input ending early.
    const auto bytes = [](std::string_view text) {
        std::string padded(text);
        padded.resize(64, '\0');
        return padded;
    };
    // The lengths are spelled out because the heads contain zero bytes, at which a plain C string
    // would end. Some literals are split before "ftyp" because its f would otherwise be read as a
    // further hex digit of the escape before it. The near misses alter a real header slightly,
    // such as WAVX for WAVE, and the last head is left at four bytes to check that a short input
    // is not read past its end.
    const struct {
        std::string head;
        std::string_view container;  // empty: raw samples
    } cases[] = {
        {bytes(std::string("RIFF\x24\x08\0\0WAVEfmt ", 16)), "WAV"},
        {bytes(std::string("RF64\xff\xff\xff\xffWAVEds64", 16)), "WAV"},
        {bytes(std::string("FORM\0\0\x10\0AIFFCOMM", 16)), "AIFF"},
        {bytes(std::string("FORM\0\0\x10\0AIFCFVER", 16)), "AIFF"},
        {bytes(std::string("fLaC\0\0\0\x22", 8)), "FLAC"},
        {bytes(std::string("fLaC\x80\0\0\x22", 8)), "FLAC"},
        {bytes(std::string("OggS\0\x02", 6)), "Ogg"},
        {bytes(std::string("ID3\x04\0\0\0\0\x10\x7f", 10)), "MP3"},
        {bytes(std::string("ID3\x03\0\x80\0\0\x02\x01", 10)), "MP3"},
        {bytes(std::string("riff\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\0\0\0\0\0\0\0\0\0\0wave", 28)), "W64"},
        {bytes(std::string("caff\0\x01\0\0desc", 12)), "CAF"},
        {bytes(std::string(".snd\0\0\0\x2c\0\x05\xdc\0\0\0\0\x05\0\0\xbb\x80\0\0\0\x02", 24)), "AU"},
        {bytes(std::string("\0\0\0\x1c" "ftypM4A \0\0\x02\0", 16)), "MP4"},
        {bytes(std::string("\0\0\0\x14" "ftypqt  ", 12)), "MP4"},
        {bytes(std::string("wvpk\x80\x60\x01\0\x10\x04", 10)), "WavPack"},
        // near misses
        {bytes(std::string("RIFF\x24\x08\0\0WAVX", 12)), ""},
        {bytes(std::string("RF64\0\0\0\0\0\0\0\0", 12)), ""},
        {bytes(std::string("FORM\0\0\x10\0AIFX", 12)), ""},
        {bytes(std::string("fLaC\x01\0\0\x22", 8)), ""},
        {bytes(std::string("fLaC\0\0\0\x21", 8)), ""},
        {bytes(std::string("OggS\x01\x02", 6)), ""},
        {bytes(std::string("OggS\0\x10", 6)), ""},
        {bytes(std::string("ID3\x05\0\0\0\0\0\0", 10)), ""},
        {bytes(std::string("ID3\x03\0\0\0\0\x80\0", 10)), ""},
        {bytes(std::string("ID3\x03\xff\0\0\0\0\0", 10)), ""},
        {bytes(std::string("ID3\x03\0\x01\0\0\0\0", 10)), ""},
        {bytes(std::string("\xff\xfb\x90\x64", 4)), ""},  // a bare MPEG frame header, quiet samples after it
        {bytes(std::string("riff\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\0\0\0\0\0\0\0\0\0\0wavX", 28)), ""},
        {bytes(std::string("caff\0\x02\0\0", 8)), ""},
        {bytes(std::string(".snd\0\0\0\x08\0\x05\xdc\0\0\0\0\x05\0\0\xbb\x80\0\0\0\x02", 24)), ""},
        {bytes(std::string(".snd\0\0\0\x2c\0\x05\xdc\0\0\0\0\x63\0\0\xbb\x80\0\0\0\x02", 24)), ""},
        {bytes(std::string("\0\0\0\x1c" "ftyp\x01\x02\x03\x04", 12)), ""},
        {bytes(std::string("wvpk\x80\x60\x01\0\x10\x05", 10)), ""},
        {bytes(""), ""},
        {std::string("RIFF"), ""},
    };
    for (const auto& c : cases) {
        const std::span<const uint8_t> head(reinterpret_cast<const uint8_t*>(c.head.data()), c.head.size());
        EXPECT_EQ(audioContainerAt(head), c.container) << testing::PrintToString(c.head.substr(0, 12));
    }
    // Real samples never match, whatever the signal.
    for (const auto& samples : {sine(rate, 2, 300), std::vector<float>(4096, 0.0f), std::vector<float>(4096, -1.0f)}) {
        const std::string raw = toBytes(samples);
        EXPECT_EQ(audioContainerAt({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()}), "");
    }
}

// Raw samples from the converters people use, of every kind of source,
// never pass for a file; the files they write, of every format kavtone
// knows, never pass for samples: an MP3 without a tag included, told by
// what its frames read as.
TEST(PitchShift, FilesAndConvertersSamplesAreToldApart)
{
    TempDir dir;
    // This recording, sox and ffmpeg have to be installed at these paths; a missing one fails the
    // test, it does not skip it.
    const std::string speech = "/usr/share/sounds/alsa/Front_Center.wav";
    const auto ok = [](const ProcessResult& r) { return r.exitCode == 0; };
    // Samples: sox's and ffmpeg's raw floats of speech, a tone, full-scale
    // noise, silence and a clipped square, mono and stereo.
    const std::vector<std::vector<std::string>> converters{
        {"/usr/bin/sox", speech, "-t", "f32", "-r", "48000", "-c", "2", dir / "sox_speech.f32"},
        {"/usr/bin/sox", "-n", "-t", "f32", "-r", "44100", "-c", "1", dir / "sox_noise.f32", "synth", "2", "whitenoise",
         "vol", "1"},
        {"/usr/bin/sox", "-n", "-t", "f32", "-r", "48000", "-c", "2", dir / "sox_silence.f32", "trim", "0", "1"},
        {"/usr/bin/sox", "-n", "-t", "f32", "-r", "48000", "-c", "2", dir / "sox_square.f32", "synth", "1", "square",
         "100", "gain", "6"},
        {"/usr/bin/ffmpeg", "-v", "error", "-i", speech, "-f", "f32le", "-ar", "48000", "-ac", "2", dir / "ff_speech.f32"},
        {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "anoisesrc=a=1:d=2", "-f", "f32le", dir / "ff_noise.f32"},
        {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=1000:duration=1", "-f", "f32le",
         dir / "ff_sine.f32"},
    };
    for (const auto& command : converters)
        ASSERT_TRUE(ok(runProcess(command))) << command[1];
    // Takes every file in the directory for raw samples, so the audio files further down may only
    // be written after this loop.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string raw((std::istreambuf_iterator<char>(in)), {});
        // An empty or tiny output would give no match for the wrong reason.
        ASSERT_GT(raw.size(), 4096u);
        EXPECT_EQ(audioContainerAt({reinterpret_cast<const uint8_t*>(raw.data()), std::min<size_t>(raw.size(), 1 << 16)}),
                  "");
    }
    // Files: each format as sox or ffmpeg writes it.
    const struct {
        std::string name;
        std::vector<std::string> command;
        std::string_view container;
    } files[] = {
        {"a.w64", {"/usr/bin/sox", speech, dir / "a.w64"}, "W64"},
        {"a.au", {"/usr/bin/sox", speech, dir / "a.au"}, "AU"},
        {"a.caf", {"/usr/bin/ffmpeg", "-v", "error", "-i", speech, dir / "a.caf"}, "CAF"},
        {"a.m4a", {"/usr/bin/ffmpeg", "-v", "error", "-i", speech, "-c:a", "aac", dir / "a.m4a"}, "MP4"},
        {"a.wv", {"/usr/bin/ffmpeg", "-v", "error", "-i", speech, "-c:a", "wavpack", dir / "a.wv"}, "WavPack"},
        {"a.mp3", {"/usr/bin/ffmpeg", "-v", "error", "-i", speech, "-c:a", "libmp3lame", "-id3v2_version", "0",
                   "-write_xing", "0", dir / "a.mp3"}, "MP3"},
        {"b.mp3", {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "anoisesrc=a=1:d=1", "-c:a", "libmp3lame",
                   "-id3v2_version", "0", "-write_xing", "0", dir / "b.mp3"}, "MP3"},
    };
    // The two MP3 files are written without an ID3 tag and without a Xing header, so they begin
    // directly with MPEG frames. One frame header alone must not be enough: the table in the test
    // above expects no match for it when zeros follow.
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(ok(runProcess(f.command)));
        std::ifstream in(dir.path / f.name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(audioContainerAt({reinterpret_cast<const uint8_t*>(bytes.data()), std::min<size_t>(bytes.size(), 1 << 16)}),
                  f.container);
    }
    ProcessOptions options;
    // Uses the files the loop above has left in the directory. The suggested tool goes with the
    // format: sox for AU, ffmpeg for MP4.
    options.stdinPath = dir / "a.au";
    EXPECT_EQ(kavtone({}, "", options).err,
              "kavtone: the input is an AU file, not raw 32-bit float samples: convert it first, for example sox in.au "
              "-t f32 -r 48000 -c 2 - | kavtone ...\n");
    options.stdinPath = dir / "a.m4a";
    EXPECT_EQ(kavtone({}, "", options).err,
              "kavtone: the input is an MP4 file, not raw 32-bit float samples: convert it first, for example ffmpeg -i "
              "in.m4a -f f32le -ar 48000 -ac 2 - | kavtone ...\n");
}

// A person hands kavtone a file, or a terminal: one line saying what to do
// instead, nothing written, status 1.
TEST(PitchShift, AudioFilesAndTerminalsAreRefusedWithAHint)
{
    TempDir dir;
    const std::string wav = dir / "in.wav", flac = dir / "in.flac";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // sox reads the file.
    std::ofstream(dir / "in.f32", std::ios::binary) << toBytes(sine(rate, 2, 300));
    for (const std::string& file : {wav, flac})
        ASSERT_EQ(runProcess({"/usr/bin/sox", "-t", "f32", "-r", "48000", "-c", "2", dir / "in.f32", "-b", "16", file}).exitCode, 0);
    const struct {
        std::string path;
        std::vector<std::string> args;
        // The rate and channels in the hint follow the options, not the file: the FLAC file is
        // 48000 Hz stereo, yet its hint must say 44100 and 1, as its arguments do.
        const char* message;
    } files[] = {
        {wav, {"--pitch", "3"},
         "kavtone: the input is a WAV file, not raw 32-bit float samples: convert it first, for example sox in.wav "
         "-t f32 -r 48000 -c 2 - | kavtone ...\n"},
        {flac, {"--rate", "44100", "--channels", "1"},
         "kavtone: the input is a FLAC file, not raw 32-bit float samples: convert it first, for example sox "
         "in.flac -t f32 -r 44100 -c 1 - | kavtone ...\n"},
    };
    for (const auto& f : files) {
        ProcessOptions options;
        options.stdinPath = f.path;
        const ProcessResult r = kavtone(f.args, "", options);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, f.message);
        EXPECT_EQ(r.out, "");
    }

    // Opens the controlling side of a new pseudo-terminal; kavtone is given the other side by its
    // path. O_NOCTTY keeps it from becoming the test's own controlling terminal.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    // Both this and the unlock have to come before anyone opens the other side.
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    // ptsname returns a buffer it may reuse, so the name is copied at once.
    const std::string pts = ptsname(terminal);
    ProcessOptions toTerminal, fromTerminal;
    toTerminal.stdoutPath = pts;
    fromTerminal.stdinPath = pts;
    // Little enough that a kavtone writing to the terminal all the same
    // would not block on it, and an end of input typed: one reading from it
    // all the same would not wait.
    const ProcessResult out = kavtone({}, toBytes(sine(64, 2, 300)), toTerminal);
    EXPECT_EQ(out.exitCode, 1);
    EXPECT_EQ(out.err,
              "kavtone: standard output is a terminal: send the samples to a file or a pipe, for example kavtone ... "
              "> out.f32\n");
    // Byte 4 is Ctrl-D, the default end-of-file character of a terminal in line mode; written on
    // this side, it arrives as if typed.
    ASSERT_EQ(write(terminal, "\x04", 1), 1);
    const ProcessResult in = kavtone({}, "", fromTerminal);
    EXPECT_EQ(in.exitCode, 1);
    EXPECT_EQ(in.err,
              "kavtone: standard input is a terminal: pipe raw 32-bit float samples in, for example sox in.wav -t f32 "
              "-r 48000 -c 2 - | kavtone ...\n");
    // Kept open until both runs are over, since closing this side hangs up the terminal.
    close(terminal);
}

}  // namespace
