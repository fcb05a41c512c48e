/*
 * Runs argument lists through parsePitchArguments and checks the record it returns, then the
 * values worked out from that record. Parsing keeps numbers that are out of range, and
 * semitonesInUse, pitchScale and channelsInUse apply the limits later. That is why raw fields and
 * derived values are tested apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arg_label.h"
#include "pitch_settings.h"

namespace {

PitchSettings parse(std::vector<std::string> args)
{
    // The program name takes the first place, as in main's argv.
    args.insert(args.begin(), "kavtone");
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    // The pointers lead into the strings of `args`, so that list must not change once they are
    // collected.
    return parsePitchArguments(static_cast<int>(argv.size()), argv.data());
}

struct ParseCase {
    std::vector<std::string> args;
    int32_t rate;
    int32_t channels;
    double semitones;
    bool formants;
};

TEST(PitchArguments, Table)
{
    // An option takes the next word whatever it is: in "--pitch --no-formant" the second word is
    // used up as a number, giving 0 semitones and leaving formants on. With no word left the value
    // is 0, not the default, so a lone --rate gives 0 instead of 48000. Numbers are read as far as
    // they make sense (2.9 channels is 2, 44.1k is 44), the last repeat wins, and unknown words
    // are passed over.
    const ParseCase cases[] = {
        {{}, 48000, 2, 0.0, true},
        {{"--pitch", "7"}, 48000, 2, 7.0, true},
        {{"--pitch"}, 48000, 2, 0.0, true},
        {{"--channels"}, 48000, 0, 0.0, true},
        {{"--rate"}, 0, 2, 0.0, true},
        {{"--pitch", "--no-formant"}, 48000, 2, 0.0, true},
        {{"--pitch=3"}, 48000, 2, 0.0, true},
        {{"-pitch", "3"}, 48000, 2, 0.0, true},
        {{"--PITCH", "3"}, 48000, 2, 0.0, true},
        {{"--semitones", "3"}, 48000, 2, 0.0, true},
        {{"--channels", "2.9"}, 48000, 2, 0.0, true},
        {{"--channels", "abc"}, 48000, 0, 0.0, true},
        {{"--channels", "-4"}, 48000, -4, 0.0, true},
        {{"--rate", "44.1k"}, 44, 2, 0.0, true},
        {{"--pitch", "1e1"}, 48000, 2, 10.0, true},
        {{"--pitch", "3x"}, 48000, 2, 3.0, true},
        {{"--pitch", " -2.5"}, 48000, 2, -2.5, true},
        {{"--pitch", "3", "--pitch", "-2"}, 48000, 2, -2.0, true},
        {{"--no-formant", "--no-formant"}, 48000, 2, 0.0, false},
        {{"", "stray", "--rate", "22050", "--channels", "1", "--no-formant"}, 22050, 1, 0.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(argLabel(c.args));
        const PitchSettings s = parse(c.args);
        EXPECT_EQ(s.sampleRate, c.rate);
        EXPECT_EQ(s.channelCount, c.channels);
        EXPECT_EQ(s.semitones, c.semitones);
        EXPECT_EQ(s.preserveFormants, c.formants);
    }
}

TEST(PitchArguments, HelpAndVersionAreOptionsOfTheirOwn)
{
    EXPECT_TRUE(parse({"--help"}).showHelp);
    EXPECT_TRUE(parse({"--pitch", "3", "--version"}).showVersion);
    EXPECT_FALSE(parse({"--pitch", "--help"}).showHelp);
    EXPECT_FALSE(parse({"--rate", "--version"}).showVersion);
    // Names must match in full and in case.
    for (const char* near : {"-help", "--HELP", "--help=1", "--versions", "-V"}) {
        const PitchSettings s = parse({near});
        EXPECT_FALSE(s.showHelp || s.showVersion) << near;
    }
}

TEST(PitchArguments, NonFiniteSemitonesPassThrough)
{
    EXPECT_TRUE(std::isinf(parse({"--pitch", "inf"}).semitones));
    EXPECT_TRUE(std::isnan(parse({"--pitch", "nan"}).semitones));
}

TEST(PitchArguments, SemitonesAreHeldWithinTheRange)
{
    const struct {
        const char* text;
        double inUse;
    } cases[] = {{"47.9", 47.9}, {"48", 48.0}, {"48.01", 48.0}, {"1e300", 48.0}, {"inf", 48.0},
                 {"-48", -48.0}, {"-96", -48.0}, {"-inf", -48.0}, {"0", 0.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(semitonesInUse(parse({"--pitch", c.text})), c.inUse);
    }
    // 1000 is held at 48 semitones, four octaves, so the scale is 2^(48/12) = 16.
    EXPECT_EQ(pitchScale(parse({"--pitch", "1000"})), 16.0);
    EXPECT_EQ(pitchScale(parse({"--pitch", "-1000"})), 1.0 / 16.0);
    // NaN is not pulled to either limit, and it needs isnan because it never compares equal, even
    // to itself.
    EXPECT_TRUE(std::isnan(pitchScale(parse({"--pitch", "nan"}))));
    // The record keeps what was written.
    EXPECT_EQ(parse({"--pitch", "1000"}).semitones, 1000.0);
}

TEST(PitchArguments, DerivedValues)
{
    // The two option words differ in one bit, 0x01000000, which is set while formants are
    // preserved.
    EXPECT_EQ(stretcherOptions(parse({})), 0x21000000);
    EXPECT_EQ(stretcherOptions(parse({"--no-formant"})), 0x20000000);
    EXPECT_EQ(pitchScale(parse({})), 1.0);
    EXPECT_EQ(pitchScale(parse({"--pitch", "12"})), 2.0);
    EXPECT_EQ(pitchScale(parse({"--pitch", "-12"})), 0.5);
    EXPECT_EQ(pitchScale(parse({"--pitch", "7"})), 1.4983070768766815);
    // Five semitones down is an octave below seven up, so this is half the value above.
    EXPECT_EQ(pitchScale(parse({"--pitch", "-5"})), 0.7491535384383408);
    // Counts below 1 are raised to 1 only here; the record still holds 0 or -4.
    EXPECT_EQ(channelsInUse(parse({"--channels", "0"})), 1);
    EXPECT_EQ(channelsInUse(parse({"--channels", "-4"})), 1);
    EXPECT_EQ(channelsInUse(parse({"--channels", "6"})), 6);
}

}  // namespace
