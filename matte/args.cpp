/*
 * Walks the command line once, left to right, filling an Args whose defaults stand wherever
 * nothing valid was given. What cannot be used is recorded in passedOver rather than stopping the
 * parse. passedOverWarning later turns each such record into a line of text, comparing an unknown
 * dashed argument with the option table by edit distance to suggest a likely spelling.
 */
#include "args.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>

std::optional<float> parseFloatText(std::string_view text)
{
    // Needed before front(), which is undefined on an empty view; strtof would also consume all of
    // an empty text and yield 0.
    if (text.empty())
        return std::nullopt;
    // strtof skips leading white space by itself, so the end check below would not notice it.
    const unsigned char first = static_cast<unsigned char>(text.front());
    if (first == 0 || first == ' ' || (first >= '\t' && first <= '\r'))
        return std::nullopt;
    const std::string copy(text);  // strtof wants a terminated string
    char* end = nullptr;
    const float value = std::strtof(copy.c_str(), &end);
    // A partial parse such as "0.5x" stops at the x and is refused; "inf" and "nan" are read whole
    // and pass.
    if (end != copy.c_str() + copy.size())
        return std::nullopt;
    return value;
}

std::optional<int> parseCountText(std::string_view text)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes a minus sign, so "-3" parses and falls to the last test, while "+3" and a
    // value too large for int set error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1)
        return std::nullopt;
    return value;
}

Args parseArgs(std::span<const char* const> argv)
{
    Args args;
    // Index 0 is the program's name.
    size_t i = 1;
    while (i < argv.size()) {
        const std::string_view a = argv[i];
        // Empty when the option comes last, which the number and count parsers refuse, so
        // "--smooth" at the end is passed over with an empty argument.
        const std::string_view v = i + 1 < argv.size() ? argv[i + 1] : "";
        float* number = a == "--smooth" ? &args.smooth : a == "--contrast" ? &args.contrast : a == "--cut" ? &args.cut : nullptr;
        const auto passOver = [&](std::string_view option) {
            args.passedOver.push_back({std::string(option.empty() ? a : v), std::string(option)});
        };
        if (a == "--frames") {
            args.framesDir = v;
        } else if (a == "--video") {
            args.videoFile = v;
        } else if (a == "--out") {
            args.outDir = v;
        } else if (a == "--range") {
            args.range = std::string(v);
        } else if (a == "--model") {
            args.model = v;
        } else if (a == "--fetch-model") {
            // Its model may be left out: the next argument is one unless
            // it is an option.
            args.fetchModel = true;
            if (i + 1 >= argv.size() || v.starts_with("--")) {
                // Steps over the option alone, so an option after it is parsed in its own turn and
                // any earlier --model stands.
                i += 1;
                continue;
            }
            args.model = v;
        } else if (number) {
            // A refused value leaves the field as it was, and is still stepped over with its
            // option, so it is reported once.
            if (const auto parsed = parseFloatText(v))
                *number = *parsed;
            else
                passOver(a);
        } else if (a == "--threads" || a == "--keyframe-interval") {
            if (const auto parsed = parseCountText(v))
                (a == "--threads" ? args.threads : args.keyframeInterval) = *parsed;
            else
                passOver(a);
        } else if (a == "--help" || a == "-h" || a == "--version" || a == "--reset-at-cuts" || a == "--motion-smooth") {
            (a == "--help" || a == "-h" ? args.showHelp
             : a == "--version"       ? args.showVersion
             : a == "--reset-at-cuts" ? args.resetAtCuts
                                      : args.motionSmooth) = true;
            i += 1;
            continue;
        } else {
            // Only this argument is skipped: "--smoth 0.5" leaves two records, one for each word.
            passOver({});
            i += 1;
            continue;
        }
        i += 2;
    }
    return args;
}

namespace {

// Used for suggestions only; parseArgs compares against its own literals, so a new option has to
// be added in both places.
constexpr std::string_view options[] = {
    "--frames", "--video", "--out", "--smooth", "--contrast", "--cut", "--threads", "--keyframe-interval",
    "--reset-at-cuts", "--motion-smooth", "--range", "--model", "--fetch-model", "--help", "--version"};

// Edits (insertions, deletions, substitutions) from one text to the other.
size_t editDistance(std::string_view a, std::string_view b)
{
    // One row of the usual table is enough: after pass i, row[j] is the distance from the first i
    // characters of a to the first j of b.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten, as it is the diagonal neighbour of the next column.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The option `text` was likely meant to be: one a few edits away, the case
// aside; none for text far from every option.
std::optional<std::string_view> nearestOption(std::string_view text)
{
    std::string lowered(text);
    for (char& c : lowered)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::optional<std::string_view> nearest;
    // The comparison below is strict, so the + 1 admits a distance equal to the limit: 2 edits up
    // to 11 characters, 3 from 12, 5 for a text of 20. On a tie the earlier table entry wins.
    size_t best = std::max<size_t>(2, lowered.size() / 4) + 1;
    for (const std::string_view option : options) {
        const size_t distance = editDistance(lowered, option);
        if (distance < best) {
            best = distance;
            nearest = option;
        }
    }
    return nearest;
}

}  // namespace

std::string passedOverWarning(const Args::PassedOver& passed)
{
    if (passed.option == "--threads" || passed.option == "--keyframe-interval")
        return "bỏ qua " + passed.option + " " + passed.argument + ": không phải số nguyên dương";
    if (!passed.option.empty())
        return "bỏ qua " + passed.option + " " + passed.argument + ": không phải số";
    const std::string_view argument = passed.argument;
    // For "--smooth=0.5" only "--smooth" is matched, and the text suggests "--smooth 0.5". With no
    // near option, control falls through to the tests below.
    if (const size_t equals = argument.find('='); argument.starts_with("-") && equals != std::string_view::npos)
        if (const auto option = nearestOption(argument.substr(0, equals)))
            return "bỏ qua " + passed.argument + ": giá trị là đối số sau, " + std::string(*option) + " " +
                   std::string(argument.substr(equals + 1));
    if (argument.starts_with("-"))
        if (const auto option = nearestOption(argument))
            return "bỏ qua " + passed.argument + ": có phải " + std::string(*option) + "?";
    return "bỏ qua " + passed.argument;
}
