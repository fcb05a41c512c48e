/*
 * Checks how a plane of float mask values becomes a matte of floats and bytes: sampled at the
 * frame's size, cut, bent by a contrast curve, blended with the previous matte and quantised. Most
 * tests go through shapeRow, which keeps mask and frame the same size so that only the value
 * stages act; the resampling, stride and size tests call shapeMask directly. Smoothing keeps no
 * state of its own here: the caller passes the last frame's floats back in.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "mask_shaping.h"

namespace {

struct Shaped {
    FrameVector<float> floats;
    std::vector<uint8_t> bytes;
};

// One row of mask values shaped at its own size.
Shaped shapeRow(const std::vector<float>& values, float cut, float contrast, float smooth = 0.35f,
                const FrameVector<float>* previous = nullptr)
{
    const auto n = static_cast<int64_t>(values.size());
    // The plane borrows the storage of values, with the row length as its stride, so it is good
    // only while values lives.
    const MaskPlane plane{values.data(), n, 1, n};
    Shaped s;
    // shapeMask writes the bytes in place and returns the floats, so the buffer needs one element
    // per pixel before the call.
    s.bytes.assign(values.size(), 0);
    s.floats = shapeMask(plane, n, 1, cut, contrast, smooth, previous, s.bytes);
    return s;
}

TEST(ContrastCurve, Constants)
{
    // The figures fit k = 1 + 8 * contrast, with lo and hi the logistic function at -k/2 and k/2:
    // for 0.3, k is 3.4 and lo is 1 / (1 + e^1.7) = 0.154465.
    const ContrastCurve c = contrastCurve(0.3f);
    EXPECT_EQ(c.k, 3.4000001f);
    EXPECT_NEAR(c.lo, 0.154465f, 1e-6f);
    EXPECT_NEAR(c.hi, 0.845535f, 1e-6f);
    EXPECT_NEAR(c.span, 0.691070f, 1e-6f);
    const ContrastCurve one = contrastCurve(1.0f);
    EXPECT_EQ(one.k, 9.0f);
    EXPECT_NEAR(one.lo, 0.0109869f, 1e-7f);
    EXPECT_NEAR(one.hi, 0.989013f, 1e-6f);
    EXPECT_NEAR(one.span, 0.978026f, 1e-6f);
    // Here k is negative and hi falls below lo; the span is floored at a tiny positive number, so
    // dividing by it keeps its sign and never meets zero.
    EXPECT_EQ(contrastCurve(-1.0f).span, 1e-6f);
}

TEST(MaskShaping, DefaultCutAndCurveTable)
{
    const std::vector<float> mask{0.05f, 0.1f, 0.25f, 0.5f, 0.6f, 0.9f, 1.0f};
    const Shaped cutOnly = shapeRow(mask, 0.1f, 0.0f);
    // What survives the cut is stretched back over 0 to 1: 0.25 gives (0.25 - 0.1) / (1 - 0.1) =
    // 0.16666667.
    const FrameVector<float> afterCut{0, 0, 0.16666667f, 0.44444448f, 0.55555558f, 0.88888884f, 1};
    EXPECT_EQ(cutOnly.floats, afterCut);

    const Shaped s = shapeRow(mask, 0.1f, 0.3f);
    // The curve works on the stretched value, not the raw one: 0.16666667 gives (logistic(3.4 *
    // (0.16666667 - 0.5)) - lo) / span = 0.128903, and 0.128903 * 255 = 32.87 is truncated to byte
    // 32.
    const std::vector<float> afterCurve{0, 0, 0.128903f, 0.431870f, 0.568130f, 0.918990f, 1};
    for (size_t i = 0; i < mask.size(); ++i)
        EXPECT_NEAR(s.floats[i], afterCurve[i], 1e-6f) << i;
    EXPECT_EQ(s.floats.front(), 0.0f);
    EXPECT_EQ(s.floats.back(), 1.0f);  // exact, not just near
    EXPECT_EQ(s.bytes, (std::vector<uint8_t>{0, 0, 32, 110, 144, 234, 255}));
}

TEST(MaskShaping, ContrastTable)
{
    // The slope starts from k = 1, so even a contrast of 0.0001 moves 0.25 to 0.246128; the curve
    // fades in with a small jump from contrast 0. The midpoint 0.5 stays put at any strength.
    const struct {
        float contrast;
        float values[3];
        uint8_t bytes[3];
    } cases[] = {
        {0.0001f, {0.246128f, 0.5f, 0.753872f}, {62, 127, 192}},
        {0.3f, {0.209773f, 0.5f, 0.790227f}, {53, 127, 201}},
        {1.0f, {0.0862579f, 0.5f, 0.913742f}, {21, 127, 233}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contrast);
        const Shaped s = shapeRow({0.25f, 0.5f, 0.75f}, 0.0f, c.contrast);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(s.floats[i], c.values[i], 1e-6f);
            EXPECT_EQ(s.bytes[i], c.bytes[i]);
        }
    }
}

TEST(MaskShaping, CutEdges)
{
    // At and below the cut give 0 with or without the curve; just above,
    // without the curve, a small positive value.
    for (const float contrast : {0.0f, 0.3f}) {
        const Shaped s = shapeRow({0.1f, 0.05f}, 0.1f, contrast);
        EXPECT_EQ(s.floats, (FrameVector<float>{0, 0}));
    }
    // The very next float after the cut, so a comparison with any slack in it would fail here.
    const Shaped above = shapeRow({std::nextafter(0.1f, 1.0f)}, 0.1f, 0.0f);
    EXPECT_GT(above.floats[0], 0.0f);
    // cut <= 0 and contrast <= 0 switch both stages off.
    EXPECT_EQ(shapeRow({0.25f, 0.75f}, -1.0f, -1.0f).floats, (FrameVector<float>{0.25f, 0.75f}));
}

TEST(MaskShaping, SmoothingIsAnExponentialAverageOfMaskedFrames)
{
    const FrameVector<float> previous{0.8f};
    const Shaped blended = shapeRow({0.2f}, 0.0f, 0.0f, 0.35f, &previous);
    // smooth is the weight of the past: 0.13 + 0.28 = 0.41, and 0.41 * 255 = 104.55 truncates to
    // 104.
    EXPECT_EQ(blended.floats[0], 0.2f * 0.65f + 0.8f * 0.35f);
    EXPECT_EQ(blended.bytes[0], 104);

    FrameVector<float> state = shapeRow({1.0f}, 0.0f, 0.0f).floats;
    std::vector<uint8_t> bytes{255};
    for (int frame = 0; frame < 3; ++frame) {
        const Shaped next = shapeRow({0.0f}, 0.0f, 0.0f, 0.35f, &state);
        // The floats are carried on, not the bytes: 1, 0.35, 0.1225, 0.042875 give 255, 89, 31,
        // 10. The state is replaced only after the call that reads it through the pointer.
        state = next.floats;
        bytes.push_back(next.bytes[0]);
    }
    EXPECT_EQ(bytes, (std::vector<uint8_t>{255, 89, 31, 10}));

    // smooth <= 0 leaves the shaped matte; smooth 1 repeats the past.
    EXPECT_EQ(shapeRow({0.2f}, 0.0f, 0.0f, 0.0f, &previous).floats[0], 0.2f);
    EXPECT_EQ(shapeRow({0.2f}, 0.0f, 0.0f, 1.0f, &previous).floats[0], 0.8f);
}

TEST(MaskShaping, Quantisation)
{
    // Fractions are truncated, so 0.999 * 255 = 254.745 gives 254. NaN and values outside 0 to 1
    // need handling before the conversion, because casting a float that does not fit an integer
    // type is undefined in C++.
    const struct {
        float value;
        uint8_t byte;
    } cases[] = {{1.0f, 255}, {0.999f, 254}, {0.5f, 127}, {0.00392f, 0},   {0.0f, 0},
                 {NAN, 0},    {-1.0f, 0},    {2.0f, 255}, {INFINITY, 255}, {-INFINITY, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(quantise(c.value), c.byte) << c.value;
}

TEST(MaskShaping, OutOfRangeSettingsStillGiveBytes)
{
    // cut 1 makes 0/0 at a value of 1.
    EXPECT_EQ(shapeRow({1.0f}, 1.0f, 0.0f).bytes[0], 0);
    const FrameVector<float> zero{0.0f}, one{1.0f};
    EXPECT_EQ(shapeRow({1.0f}, 0.0f, 0.0f, -2.0f, &zero).bytes[0], 255);
    EXPECT_EQ(shapeRow({NAN}, 0.1f, 0.3f).bytes[0], 0);
    // Comparisons with NaN are false, so a NaN setting has to end up as a stage switched off; the
    // exact 0.7 shows that the previous 1 was not mixed in.
    EXPECT_EQ(shapeRow({0.7f}, NAN, NAN, NAN, &one).floats[0], 0.7f);
}

// Beyond its useful range a setting is held at the range's end, so no
// matte turns black or NaN for it; a setting below its range turns off.
TEST(MaskShaping, SettingsBeyondTheirRangeAreHeldAtItsEnd)
{
    constexpr float inf = INFINITY;
    // 0.5 and 0.50001 straddle the step of the steepest curve: the midpoint itself stays at 127
    // while its near neighbour already reaches 255.
    const std::vector<float> values{0.0f, 0.3f, 0.5f, 0.50001f, 0.8f, 1.0f};
    const FrameVector<float> previous{1.0f, 0.0f, 0.25f, 0.5f, 1.0f, 0.75f};
    const Shaped stepAtHalf = shapeRow(values, 0.0f, maxContrast, 0.0f);
    const Shaped pastAlone = shapeRow(values, 0.1f, 0.3f, 1.0f, &previous);
    const Shaped allCut = shapeRow(values, 2.0f, 0.3f, 0.0f);
    const Shaped rawValues = shapeRow(values, 0.0f, 0.0f, 0.0f);
    EXPECT_EQ(stepAtHalf.bytes, (std::vector<uint8_t>{0, 0, 127, 255, 255, 255}));
    EXPECT_EQ(pastAlone.floats, previous);
    EXPECT_EQ(allCut.floats, FrameVector<float>(values.size(), 0.0f));
    const struct {
        const char* label;
        float cut, contrast, smooth;
        // A reference to one of the four results above, which must therefore be named locals that
        // outlive the table.
        const Shaped& same;
    } cases[] = {
        {"contrast inf", 0.0f, inf, 0.0f, stepAtHalf},
        {"contrast 1e38", 0.0f, 1e38f, 0.0f, stepAtHalf},
        {"contrast -inf", 0.0f, -inf, 0.0f, rawValues},
        {"contrast NaN", 0.0f, NAN, 0.0f, rawValues},
        {"smooth inf", 0.1f, 0.3f, inf, pastAlone},
        {"smooth 1e38", 0.1f, 0.3f, 1e38f, pastAlone},
        {"smooth 2", 0.1f, 0.3f, 2.0f, pastAlone},
        {"cut inf", inf, 0.3f, 0.0f, allCut},
        {"cut 1e38", 1e38f, 0.3f, 0.0f, allCut},
        {"cut -inf", -inf, 0.0f, 0.0f, rawValues},
        {"cut NaN", NAN, 0.0f, 0.0f, rawValues},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets the previous matte, though three of the four references were shaped
        // without one; they can match only because smooth 0 ignores it.
        const Shaped s = shapeRow(values, c.cut, c.contrast, c.smooth, &previous);
        EXPECT_EQ(s.bytes, c.same.bytes);
        // The floats catch what the bytes would hide: a NaN quantises to 0, but never compares
        // equal.
        EXPECT_EQ(s.floats, c.same.floats);
    }
    // Within the range, as ever: the largest contrast held is itself.
    EXPECT_EQ(heldContrast(0.3f), 0.3f);
    EXPECT_EQ(heldSmooth(0.35f), 0.35f);
    EXPECT_EQ(heldSmooth(1.0f), 1.0f);
}

// Plane values encode their own column and row so each read is visible.
TEST(MaskShaping, NearestFloorResampling)
{
    // Each list gives the plane index read for each frame index, floor(i * plane / frame): from 6
    // columns to 4, column 2 reads 12 / 4 = 3 and column 1 reads floor(1.5) = 1.
    const struct {
        int64_t planeWidth, planeHeight, frameWidth, frameHeight;
        std::vector<int64_t> columns, rows;
    } cases[] = {
        {6, 1, 4, 2, {0, 1, 3, 4}, {0, 0}},
        {2, 2, 4, 2, {0, 0, 1, 1}, {0, 1}},
        {3, 3, 3, 3, {0, 1, 2}, {0, 1, 2}},
        {1, 4, 2, 3, {0, 0}, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        std::vector<float> plane(static_cast<size_t>(c.planeWidth * c.planeHeight));
        // Sixteen steps per row keep the codes distinct while planes are at most 16 wide, and
        // dividing by 256 is exact in float, so the results can be compared with ==.
        for (int64_t y = 0; y < c.planeHeight; ++y)
            for (int64_t x = 0; x < c.planeWidth; ++x)
                plane[static_cast<size_t>(y * c.planeWidth + x)] = static_cast<float>(y * 16 + x) / 256.0f;
        std::vector<uint8_t> bytes(static_cast<size_t>(c.frameWidth * c.frameHeight));
        // Zero for cut, contrast and smooth lets the sampled values through unchanged. The byte
        // buffer follows the frame's size, not the plane's.
        const FrameVector<float> matte = shapeMask({plane.data(), c.planeWidth, c.planeHeight, c.planeWidth},
                                                   c.frameWidth, c.frameHeight, 0, 0, 0, nullptr, bytes);
        for (int64_t y = 0; y < c.frameHeight; ++y)
            for (int64_t x = 0; x < c.frameWidth; ++x)
                EXPECT_EQ(matte[static_cast<size_t>(y * c.frameWidth + x)],
                          static_cast<float>(c.rows[static_cast<size_t>(y)] * 16 + c.columns[static_cast<size_t>(x)]) / 256.0f)
                    << c.planeWidth << "x" << c.planeHeight << " at " << x << "," << y;
    }
}

TEST(MaskShaping, RowsAreFoundThroughTheStride)
{
    // 2x2 mask with two floats of padding per row, poisoned with 1.
    const std::vector<float> plane{0.25f, 0.5f, 1.0f, 1.0f, 0.75f, 0.0f, 1.0f, 1.0f};
    std::vector<uint8_t> bytes(4);
    const FrameVector<float> matte = shapeMask({plane.data(), 2, 2, 4}, 2, 2, 0, 0, 0, nullptr, bytes);
    // Were the width used in place of the stride, the second row would start at the padding and
    // read 1, 1.
    EXPECT_EQ(matte, (FrameVector<float>{0.25f, 0.5f, 0.75f, 0.0f}));
    EXPECT_EQ(rowStrideFromBytesPerRow(18), 4);
    // Signed division rounds toward zero: 18 / 4 gives 4 and -5 / 4 gives -1, where flooring would
    // give -2.
    EXPECT_EQ(rowStrideFromBytesPerRow(-5), -1);
}

TEST(MaskShapingDeathTest, OverflowingSizesEndTheRun)
{
    // Only one float backs the plane, so the size check has to end the process before anything is
    // read or allocated. 2^40 * 2^40 is 2^80, far beyond int64_t; the first case overflows the
    // plane's size, the second the frame's.
    const float value = 0.5f;
    std::vector<uint8_t> bytes(1);
    EXPECT_EXIT(shapeMask({&value, 1, int64_t{1} << 40, int64_t{1} << 40}, 1, 1, 0, 0, 0, nullptr, bytes),
                testing::ExitedWithCode(1), "kavmask: tràn số");
    EXPECT_EXIT(shapeMask({&value, 1, 1, 1}, int64_t{1} << 40, int64_t{1} << 40, 0, 0, 0, nullptr, bytes),
                testing::ExitedWithCode(1), "kavmask: tràn số");
}

}  // namespace
