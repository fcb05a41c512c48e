#include <gtest/gtest.h>

#include <atomic>

#include "frame_pipeline.h"
#include "run_state.h"

namespace {

// Small gray frames made on demand, counting how often one is read again.
class CountingFrames : public FrameSource {
public:
    explicit CountingFrames(int64_t count) : count_(count) {}
    int64_t count() const override { return count_; }
    std::string unreadable(int64_t index) const override { return "frame " + std::to_string(index); }
    std::string framePath(int64_t index) const override { return "/nonexistent/frame" + std::to_string(index); }
    void startAt(int64_t) override {}
    std::optional<RgbImage> inTurn(int64_t) override { return image(); }
    std::optional<RgbImage> again(int64_t) override
    {
        ++readAgain;
        return image();
    }
    bool readsAgainCheaply() const override { return true; }

    std::atomic<int> readAgain{0};

private:
    static RgbImage image()
    {
        RgbImage frame{32, 24, {}};
        frame.pixels.assign(32 * 24 * 3, 128);
        return frame;
    }
    int64_t count_;
};

}  // namespace

// Every frame is segmented, by several lanes at once: each from the image
// its decode made, never read a second time, however the frames ahead of
// the loop lie in memory.
TEST(FramePipeline, FramesSegmentedOnEveryFrameAreDecodedOnce)
{
    RunState state;
    auto frames = std::make_unique<CountingFrames>(96);
    CountingFrames& counting = *frames;
    state.frames = std::move(frames);
    SegmenterOpening opening = openSegmenter("", 3, true);
    ASSERT_TRUE(opening.segmenter);
    state.segmenter = std::move(opening.segmenter);
    {
        FramePipeline pipeline(state, FrameNeeds{.lanes = segmenterRunsAtOnce(*state.segmenter)});
        for (int64_t i = 0; i < state.frames->count(); ++i) {
            const std::optional<DecodedFrame> frame = pipeline.nextFrame();
            ASSERT_TRUE(frame);
            pipeline.keyed(frame->index);
            const SegmentedAhead answer = pipeline.keyMask(frame->index);
            EXPECT_FALSE(answer.failure);
            EXPECT_FALSE(answer.mask);  // no mask file: no subject
        }
    }
    EXPECT_EQ(counting.readAgain.load(), 0);
}
