#include "clip_range.h"

#include <algorithm>
#include <charconv>

#include "keyframe_plan.h"

namespace {

std::optional<int64_t> frameNumberText(std::string_view text)
{
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1)
        return std::nullopt;
    return value;
}

// Frames with a subject after which the three pasts give the same bytes on
// the clips measured (bench/ranges.sh): the plain blend forgets its past as
// 0.35^k, --motion-smooth's heavier past as 0.58^k.
constexpr int64_t plainLookBack = 24;
constexpr int64_t movedLookBack = 40;

}  // namespace

std::optional<ClipRange> parseRangeText(std::string_view text)
{
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const std::optional<int64_t> first = frameNumberText(text.substr(0, colon));
    const std::optional<int64_t> last = frameNumberText(text.substr(colon + 1));
    if (!first || !last || *first > *last)
        return std::nullopt;
    return ClipRange{*first - 1, *last - 1};
}

int64_t lookBackStart(const Args& args, const ClipRange& range, int attempt)
{
    // A cut of exactly 1 makes NaN of a mask value of 1, which no later
    // blend forgets: only the whole clip is sure.
    if (args.cut == 1.0f)
        return 0;
    const int64_t base = args.motionSmooth ? movedLookBack : plainLookBack;
    const int64_t back = attempt >= 40 ? range.first : std::min(range.first, base << attempt);
    const int64_t start = range.first - back;
    if (args.keyframeInterval <= 1 || start <= 0)
        return start;
    // Fast mode's plan is the whole clip's from a grid keyframe on.
    return start / keyGrid * keyGrid;
}
