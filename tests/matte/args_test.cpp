/*
 * Feeds word lists to parseArgs and texts to parseFloatText and compares the results with tables
 * of expected values. The parseArgs tests go through the parse helper, which builds the argument
 * vector, so a row holds just the words a user would type. A row lists the expected outcome even
 * for words that are rejected, so it pins down both what is accepted and what the fields hold
 * otherwise. Rejected words are followed further, into the list of passed-over arguments and the
 * warning text made from it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arg_label.h"
#include "args.h"

namespace {

// The result is read after args has been destroyed, so nothing in Args may point into the strings
// handed over here.
Args parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "kavmask");
    // Pointers are collected only once the program name is in place: the insert moves the strings,
    // which would leave earlier c_str() pointers dangling.
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    return parseArgs(argv);
}

struct ArgsCase {
    std::vector<std::string> args;
    std::string framesDir, outDir;
    float smooth, contrast, cut;
};

TEST(MatteArguments, Table)
{
    // 0.35, 0.3 and 0.1 are what the numbers hold when no value is accepted. An option takes the
    // next word whatever it looks like, so "--frames --out" gives the folder "--out". A last
    // "--frames" with no value empties the earlier "in", while a bad number leaves the earlier
    // one: 0.5 then "abc" stays 0.5. "0x1p-3" is 1 * 2^-3 = 0.125, and -1 passes because parsing
    // sets no range.
    const ArgsCase cases[] = {
        {{}, "", "", 0.35f, 0.3f, 0.1f},
        {{"--frames", "in"}, "in", "", 0.35f, 0.3f, 0.1f},
        {{"--frames", "in", "--out", "out", "--frames"}, "", "out", 0.35f, 0.3f, 0.1f},
        {{"--frames", "--out"}, "--out", "", 0.35f, 0.3f, 0.1f},
        {{"--smooth", "0.5", "--smooth", "abc"}, "", "", 0.5f, 0.3f, 0.1f},
        {{"--contrast"}, "", "", 0.35f, 0.3f, 0.1f},
        {{"--cut", ""}, "", "", 0.35f, 0.3f, 0.1f},
        {{"--smooth", " 0.5"}, "", "", 0.35f, 0.3f, 0.1f},
        {{"--smooth", "0.5 "}, "", "", 0.35f, 0.3f, 0.1f},
        {{"--cut", "1e-1"}, "", "", 0.35f, 0.3f, 0.1f},
        {{"--cut", "0x1p-3"}, "", "", 0.35f, 0.3f, 0.125f},
        {{"--cut", "1,5"}, "", "", 0.35f, 0.3f, 0.1f},
        {{"--smooth", "-1"}, "", "", -1.0f, 0.3f, 0.1f},
        {{"--frames=in", "--out", "o"}, "", "o", 0.35f, 0.3f, 0.1f},
        {{"-frames", "in", "--out", "o"}, "", "o", 0.35f, 0.3f, 0.1f},
        {{"--FRAMES", "in", "--out", "o"}, "", "o", 0.35f, 0.3f, 0.1f},
        {{"extra", "--frames", "in", "--out", "o", "--contrast", "1"}, "in", "o", 0.35f, 1.0f, 0.1f},
        {{"--frames", "", "--out", "o"}, "", "o", 0.35f, 0.3f, 0.1f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(argLabel(c.args));
        const Args a = parse(c.args);
        EXPECT_EQ(a.framesDir, c.framesDir);
        EXPECT_EQ(a.outDir, c.outDir);
        EXPECT_EQ(a.smooth, c.smooth);
        EXPECT_EQ(a.contrast, c.contrast);
        EXPECT_EQ(a.cut, c.cut);
    }
    // NaN is unequal to itself, so EXPECT_EQ in the table could not check it.
    EXPECT_TRUE(std::isnan(parse({"--smooth", "nan"}).smooth));
}

TEST(MatteArguments, ThreadsHelpAndVersion)
{
    // A threads value of 0 means no count was accepted, so "0", "-2" and a number too large for
    // int end up the same as no option. In "--threads --version" the second word is used up as the
    // bad value, so showVersion stays false.
    const struct {
        std::vector<std::string> args;
        int threads;
        bool help, version;
        std::string framesDir;
    } cases[] = {
        {{"--threads", "4"}, 4, false, false, ""},
        {{"--threads", "1"}, 1, false, false, ""},
        {{"--threads", "0"}, 0, false, false, ""},
        {{"--threads", "-2"}, 0, false, false, ""},
        {{"--threads", "2.5"}, 0, false, false, ""},
        {{"--threads", " 2"}, 0, false, false, ""},
        {{"--threads", "99999999999"}, 0, false, false, ""},
        {{"--threads", "3", "--threads", "x"}, 3, false, false, ""},
        {{"--threads"}, 0, false, false, ""},
        {{"--help"}, 0, true, false, ""},
        {{"--version", "--frames", "in"}, 0, false, true, "in"},
        {{"--frames", "--help"}, 0, false, false, "--help"},
        {{"--threads", "--version"}, 0, false, false, ""},
        {{"-help", "--HELP", "--help=1"}, 0, false, false, ""},
        {{"-h"}, 0, true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(argLabel(c.args));
        const Args a = parse(c.args);
        EXPECT_EQ(a.threads, c.threads);
        EXPECT_EQ(a.showHelp, c.help);
        EXPECT_EQ(a.showVersion, c.version);
        EXPECT_EQ(a.framesDir, c.framesDir);
    }
}

// Everything passed over is kept, in order, for a terminal's warnings: each
// one names the option that was likely meant.
TEST(MatteArguments, WhatIsPassedOverIsToldWithTheOptionMeant)
{
    // An unknown option does not claim the word after it, so "--keyframe-intervall 4" gives two
    // warnings, whereas a known option with a bad value gives one that holds both words.
    // "--colour" resembles no option closely enough to get a suggestion.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> warnings;
    } cases[] = {
        {{"--frames", "in", "--out", "o", "--smooth", "0.2"}, {}},
        {{"--keyframe-intervall", "4", "--motion-smoth"},
         {"bỏ qua --keyframe-intervall: có phải --keyframe-interval?", "bỏ qua 4",
          "bỏ qua --motion-smoth: có phải --motion-smooth?"}},
        {{"--keyframe-interval", "four"}, {"bỏ qua --keyframe-interval four: không phải số nguyên dương"}},
        {{"--threads", "0"}, {"bỏ qua --threads 0: không phải số nguyên dương"}},
        {{"--smooth", "half"}, {"bỏ qua --smooth half: không phải số"}},
        {{"--keyframe-interval=4"}, {"bỏ qua --keyframe-interval=4: giá trị là đối số sau, --keyframe-interval 4"}},
        {{"--vidoe", "clip.mp4", "--out", "m"}, {"bỏ qua --vidoe: có phải --video?", "bỏ qua clip.mp4"}},
        {{"--FRAMES", "in"}, {"bỏ qua --FRAMES: có phải --frames?", "bỏ qua in"}},
        {{"-frames", "in"}, {"bỏ qua -frames: có phải --frames?", "bỏ qua in"}},
        {{"--colour", "x"}, {"bỏ qua --colour", "bỏ qua x"}},
        {{"extra"}, {"bỏ qua extra"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(argLabel(c.args));
        std::vector<std::string> warnings;
        // Binding the loop to a member of the temporary Args keeps that whole object alive until
        // the loop ends.
        for (const Args::PassedOver& passed : parse(c.args).passedOver)
            warnings.push_back(passedOverWarning(passed));
        EXPECT_EQ(warnings, c.warnings);
    }
}

// A flag without a value, like --help; as another option's value it is
// only that value.
TEST(MatteArguments, ResetAtCuts)
{
    EXPECT_FALSE(parse({}).resetAtCuts);
    EXPECT_TRUE(parse({"--reset-at-cuts", "--frames", "in"}).resetAtCuts);
    // Checks that the flag leaves the next word alone: had it taken "--frames" as a value,
    // framesDir would not be "in".
    EXPECT_EQ(parse({"--reset-at-cuts", "--frames", "in"}).framesDir, "in");
    EXPECT_FALSE(parse({"--frames", "--reset-at-cuts"}).resetAtCuts);
    EXPECT_FALSE(parse({"--reset-at-cuts=1", "--RESET-AT-CUTS"}).resetAtCuts);
}

TEST(FloatText, AcceptsOnlyWholeStrtofTexts)
{
    // strtof itself skips leading whitespace and stops quietly at the first character it cannot
    // use, so " 1" and "1x" would both read as 1 without further checks. "0X1.8P1" is 1.5 * 2 = 3.
    // The value column is ignored in rejected rows.
    const struct {
        const char* text;
        bool accepted;
        float value;
    } cases[] = {
        {"", false, 0},         {" 1", false, 0},      {"\t1", false, 0},   {"\n1", false, 0},
        {"1 ", false, 0},       {"1,5", false, 0},     {"abc", false, 0},   {"1x", false, 0},
        {"0.35", true, 0.35f},  {"1e-1", true, 0.1f},  {"+.5", true, 0.5f}, {"-1", true, -1.0f},
        {"0x1p-3", true, 0.125f}, {"0X1.8P1", true, 3.0f}, {"INF", true, INFINITY}, {"-infinity", true, -INFINITY},
        {"1E+2", true, 100.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseFloatText(c.text);
        // Must be an ASSERT: it leaves the test before an empty optional could be dereferenced
        // below.
        ASSERT_EQ(parsed.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(*parsed, c.value);
        }
    }
    const auto nan = parseFloatText("NaN");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
    // Out of float range: either rejected or infinite, never a crash.
    const auto huge = parseFloatText("1e40");
    // The largest finite float is about 3.4e38. Testing !huge first keeps isinf from reading an
    // empty optional.
    EXPECT_TRUE(!huge || std::isinf(*huge));
}

}  // namespace
