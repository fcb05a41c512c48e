#include "run_driver.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>

#include "clip_range.h"
#include "error_exit.h"
#include "fast_mode.h"
#include "frame_pipeline.h"
#include "mask_acquisition.h"
#include "past_states.h"
#include "platform/files.h"
#include "platform/helper_thread.h"
#include "run_state.h"

namespace {

void printUsage()
{
    const SegmenterDescription about = describeSegmenter();
    std::printf("usage: %s (--frames DIR | --video FILE) --out DIR [--smooth S] [--contrast C]\n"
                "       [--cut X] [--threads N] [--keyframe-interval N] [--reset-at-cuts]\n"
                "       [--motion-smooth] [--range FIRST:LAST] [--model MODEL]\n"
                "       %s --fetch-model [MODEL]\n"
                "Writes one 8-bit gray PNG matte per .jpg/.png frame of DIR, or per frame of\n"
                "the video FILE, into --out (000001.png, ...),\n"
                "white where %s.\n"
                "Defaults: smooth 0.35, contrast 0.3, cut 0.1, threads: one per usable core\n"
                "(--threads N is held at 4 per core), keyframe interval 1 (the model on\n"
                "every frame; at most 32).\n"
                "--reset-at-cuts: the first frame of a new shot is not blended with the old\n"
                "one (always so with a keyframe interval above 1 or --motion-smooth).\n"
                "--motion-smooth: the previous matte follows the subject along the optical\n"
                "flow before the blend, and is not used where that motion cannot be trusted\n"
                "(occlusions, the picture's edges, a new shot); each matte also looks one\n"
                "frame ahead, so it is written once the next frame is segmented.\n"
                "--video FILE: the frames are decoded from the file, in presentation order, as\n"
                "  ffmpeg -i FILE -map 0:V:0 -vf setparams=color_primaries=unknown:color_trc=unknown\n"
                "  -fps_mode passthrough -pix_fmt rgb24 DIR/%%06d.png extracts them: the first\n"
                "  video stream that is not a cover picture.\n"
                "--range FIRST:LAST: only the mattes of frames FIRST to LAST (1-based), the\n"
                "same bytes as a run over the whole clip writes; the frames before it that\n"
                "they depend on are run too (the summary's before=).\n"
                "--model MODEL: the segmentation model, a name on the model hub (org/name or\n"
                "  org/name@REVISION, from the hub's cache: a run never uses the network), a\n"
                "  model folder or an .onnx file; default onnx-community/ISNet-ONNX.\n"
                "--fetch-model [MODEL]: fetch the model into the hub's cache and make\n"
                "  kavmask's int8 form of it, instead of a run.\n"
                "Unknown arguments, and values that do not parse, are passed over (with a\n"
                "warning where standard error is a terminal); -h is --help.\n"
                "Messages are in Vietnamese; kavmask(1) gives each in English.\n",
                about.program, about.program, about.whiteWhere);
}

double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The most a run holds open at once: the frames being decoded (up to
// maxFramesAhead + 1), a matte, the model and what the runtime opens
// beside it while loading, with room to spare. Short of them, it ends before the
// first frame with a lack of resources rather than in the middle.
constexpr int descriptorsForARun = 16;

// The most threads a video's decoder takes (platform/video_io.h): beyond
// four they hardly speed it up, and each holds frames of its own.
int decoderThreadsFor(int cores)
{
    return std::clamp(cores / 2, 1, 4);
}

// A host that reads the progress must not take lost lines for a finished
// run; the mattes are all written by then.
int finishStandardOutput()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        exitWithError("không ghi được stdout");
    return 0;
}

// Frames whose mattes may wait to be made while fast mode's loop goes on:
// at 1080p two were 5-7% faster than one (on the Xeon docs/performance.md names),
// three hardly faster. Each holds its mask and, with --motion-smooth, its
// motion (about 14 MB at 1920 x 1080); there, beside two keyframe runs'
// activations, the second passed 900 MB at 1080p.
size_t mattesBehindFastMode(const RunState& state)
{
    if (state.args.keyframeInterval <= 1)
        return 0;
    return state.args.motionSmooth && segmenterRunsAtOnce(*state.segmenter) > 1 ? 1 : 2;
}

// Mattes of an earlier, longer run in the output folder would be read with
// this run's as one clip; a person at a terminal is told, once.
void warnOfMattesPastTheEnd(const std::string& outDir, int64_t frameCount)
{
    int64_t past = 0, first = 0, last = 0;
    for (const std::string& name : listDirectory(outDir)) {
        if (name.size() != 10 || !name.ends_with(".png") ||
            !std::all_of(name.begin(), name.begin() + 6, [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const int64_t number = std::stoll(name.substr(0, 6));
        if (number <= frameCount)
            continue;
        ++past;
        first = past == 1 ? number : std::min(first, number);
        last = std::max(last, number);
    }
    if (past > 0)
        std::fprintf(stderr, "kavmask: %s còn %lld matte quá cuối clip (%06lld.png đến %06lld.png) của lần chạy trước: "
                             "dùng một thư mục mới\n",
                     outDir.c_str(), static_cast<long long>(past), static_cast<long long>(first),
                     static_cast<long long>(last));
}

struct RangeOutcome {
    int64_t start = 0;             // the frame the run started on
    int64_t writtenThrough = -1;   // the last frame whose matte is written, in order from the range's first
    int64_t emptyCount = 0;        // frames without a subject among those written
};

// Frames `start` on, until the range's last matte is handed on, writing
// those from `writeFrom` to the range's last; ends early where the pasts
// followed from an unknown start disagree (past_states.h).
RangeOutcome runFrames(RunState& state, const ClipRange& range, int64_t start, int64_t writeFrom)
{
    const int64_t frameCount = state.frames->count();
    const bool fastMode = state.args.keyframeInterval > 1;
    const int keyInterval = std::min(state.args.keyframeInterval, maxKeyframeInterval);
    forgetPreviousMattes(state);
    state.emptyCount = 0;
    // Fast mode and --motion-smooth always start a new shot afresh; the
    // per-frame run keeps blending across cuts unless asked not to.
    const bool watchShots = fastMode || state.args.resetAtCuts || state.args.motionSmooth;
    FramePipeline pipeline(state,
                           {.shots = watchShots,
                            .motion = fastMode,
                            .trustedMotion = state.args.motionSmooth,
                            .keyInterval = keyInterval,
                            .lanes = segmenterRunsAtOnce(*state.segmenter),
                            .expectAhead = workerCount() >= 3,
                            .keyMasksCarriedSize = fastMode && state.args.motionSmooth},
                           {.begin = start, .firstCounted = range.first, .counted = range.last - range.first + 1});
    RangeOutcome outcome{start, writeFrom - 1, 0};
    PastStates pasts(state, start > 0, [&](std::shared_ptr<const ByteMatte> matte, int64_t index) {
        pipeline.startWrite(std::move(matte), index + 1);  // prints the progress line when it is collected
        outcome.writtenThrough = index;
    });
    pasts.handOnOnly(writeFrom, range.last);
    // Fast mode's frame loop waits on keyframes' model runs: the mattes are
    // made beside it, a few frames behind.
    InOrderStage mattes(mattesBehindFastMode(state));
    // Whatever ends the run, every frame before the one that fails gets its
    // matte first (through the error path's finishing steps).
    FastMode masks(
        state.args.keyframeInterval,
        [&](FrameMask frame) { mattes.add([&pasts, frame = std::move(frame)]() mutable { pasts.add(std::move(frame)); }); },
        state.args.motionSmooth);
    // Whether the pasts take frame `index`, as they would one frame at a
    // time: they are asked once the mattes have caught up, and only where
    // the answer may be no (the range's last matte settled; pasts that
    // disagree, which only several can, on a matte from writeFrom on).
    bool severalPasts = pasts.followsSeveral();
    const auto pastsTake = [&](int64_t index) {
        if (index <= range.last && (!severalPasts || index <= writeFrom))
            return true;
        mattes.drain();
        severalPasts = pasts.followsSeveral();
        return pasts.settledThrough() < range.last && pasts.disagreement() < 0;
    };
    try {
        for (int64_t i = start; i < frameCount && pastsTake(i); ++i) {
            std::optional<DecodedFrame> frame = pipeline.nextFrame();
            if (!frame)
                exitWithError(state.frames->unreadable(i));
            if (i == 0) {
                // Every matte of the run has the first frame's size.
                state.frameWidth = frame->width;
                state.frameHeight = frame->height;
            }
            masks.add(pipeline, std::move(*frame));
        }
        mattes.drain();
        if (pasts.settledThrough() < range.last && pasts.disagreement() < 0) {
            masks.finish();
            mattes.drain();
            pasts.finish();
        }
        pipeline.finishWrite();
    } catch (const std::bad_alloc&) {
        exitOutOfMemory();
    }
    outcome.emptyCount = pasts.emptyHandedOn();
    return outcome;
}

}  // namespace

int runKavmask(std::span<const char* const> argv)
{
    RunState state;
    state.args = parseArgs(argv);
    // A host's runs pass over what they do not know in silence; a person
    // at a terminal learns of a typo before the run.
    if (isatty(STDERR_FILENO))
        for (const Args::PassedOver& passed : state.args.passedOver)
            std::fprintf(stderr, "kavmask: %s\n", passedOverWarning(passed).c_str());
    if (state.args.showHelp || state.args.showVersion) {
        if (state.args.showHelp)
            printUsage();
        else
            std::printf("kavmask %s (%s)\n", KAV_VERSION, segmenterVersion(state.args.model).c_str());
        return finishStandardOutput();
    }
    if (state.args.fetchModel) {
        fetchSegmenterModel(state.args.model);
        return finishStandardOutput();
    }
    const bool video = !state.args.videoFile.empty();
    if (video && !state.args.framesDir.empty())
        exitWithError("chỉ một trong --frames và --video");
    if (video && state.args.outDir.empty())
        exitWithError("cần --video và --out");
    if (!video && (state.args.framesDir.empty() || state.args.outDir.empty()))
        exitWithError("cần --frames và --out");
    // Mattes are named as frames can be: they would replace the frames.
    if (!video && sameDirectory(state.args.framesDir, state.args.outDir))
        exitWithError("--out trùng thư mục --frames");
    if (state.args.range && !parseRangeText(*state.args.range))
        exitWithError("khoảng frame sai " + *state.args.range);
    // Before any other thread starts.
    endByCancelSignalsBetweenWrites();
    // Per-pixel steps are shared out by rows among a worker per usable core
    // but the frame loop's own (no more than --threads asks for in all).
    const int cores = usableCores();
    startWorkers((state.args.threads > 0 ? std::min(state.args.threads, cores) : cores) - 1);

    // A video that cannot be read leaves no folder behind; a folder's
    // frames are listed once the output folder is there.
    if (video) {
        try {
            state.frames = framesOfVideo(state.args.videoFile, decoderThreadsFor(cores));
        } catch (const VideoUnusable& unusable) {
            exitWithError(unusable.message);
        }
        if (!state.frames)
            exitWithError("không có frame trong " + state.args.videoFile);
        createDirectories(state.args.outDir);
    } else {
        createDirectories(state.args.outDir);
        state.frames = framesOfFolder(state.args.framesDir);
        if (!state.frames)
            exitWithError("không có frame trong " + state.args.framesDir);
    }
    if (isatty(STDERR_FILENO))
        warnOfMattesPastTheEnd(state.args.outDir, state.frames->count());

    // Fast mode runs the model on keyframes only; every mode segments
    // frames ahead of the loop on lanes of their own (frame_pipeline.h), as
    // many at once as the segmenter takes: above an interval of 4, only
    // without --motion-smooth and where the frames are small
    // (keyframe_plan.h).
    const bool fastMode = state.args.keyframeInterval > 1;
    const int keyInterval = std::min(state.args.keyframeInterval, maxKeyframeInterval);
    bool firstRead = false;
    std::optional<RgbImage> first;  // read once, for its size
    const auto firstFrame = [&]() -> const std::optional<RgbImage>& {
        if (!std::exchange(firstRead, true))
            first = state.frames->again(0);
        return first;
    };
    const auto smallFrames = [&] {
        const std::optional<RgbImage>& frame = firstFrame();
        return frame && frame->width * frame->height <= maxPixelsForKeysAtOnce;
    };
    const bool keysAtOnce =
        !fastMode || keyInterval <= maxIntervalForKeysAtOnce || (!state.args.motionSmooth && smallFrames());
    requireFreeDescriptors(descriptorsForARun);
    SegmenterOpening opening = openSegmenter(state.args.model, state.args.threads, keysAtOnce);
    if (!opening.segmenter)
        exitWithError(opening.failure);
    state.segmenter = std::move(opening.segmenter);

    const int64_t frameCount = state.frames->count();
    ClipRange range{0, frameCount - 1};
    if (state.args.range) {
        range = *parseRangeText(*state.args.range);  // checked before the listing
        if (range.last >= frameCount)
            exitWithError("khoảng frame ngoài clip " + *state.args.range);
    }
    state.startTime = wallSeconds();
    if (range.first > 0) {
        // Every matte of the clip has its first frame's size.
        if (!firstFrame())
            exitWithError(state.frames->unreadable(0));
        state.frameWidth = first->width;
        state.frameHeight = first->height;
    }
    first.reset();
    // A part of the clip that finds its look-back too short looks back
    // further; the mattes it has written are the whole clip's already.
    RangeOutcome outcome{0, range.first - 1, 0};
    int64_t emptyCount = 0;
    for (int attempt = 0;; ++attempt) {
        outcome = runFrames(state, range, lookBackStart(state.args, range, attempt), outcome.writtenThrough + 1);
        emptyCount += outcome.emptyCount;
        if (outcome.writtenThrough >= range.last || outcome.start == 0)
            break;
    }
    state.emptyCount = emptyCount;

    const double elapsed = wallSeconds() - state.startTime;
    const int64_t counted = range.last - range.first + 1;
    std::printf("core done %lld frames %.2fs (%.0f ms/frame) empty=%lld", static_cast<long long>(counted), elapsed,
                elapsed * 1000 / static_cast<double>(counted), static_cast<long long>(state.emptyCount));
    if (state.args.range)
        std::printf(" before=%lld", static_cast<long long>(range.first - outcome.start));
    std::printf("\n");
    return finishStandardOutput();
}
