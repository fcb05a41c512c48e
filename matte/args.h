#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct Args {
    std::string framesDir;
    std::string videoFile;      // "--video": the frames of a video file in place of a folder
    std::string outDir;
    float smooth = 0.35f;
    float contrast = 0.3f;
    float cut = 0.1f;
    int threads = 0;            // "--threads": the model's threads; 0 means every core
    int keyframeInterval = 1;   // "--keyframe-interval": the model on every N-th frame at least
    bool resetAtCuts = false;   // "--reset-at-cuts": no blend across a cut in the per-frame run
    bool motionSmooth = false;  // "--motion-smooth": the previous matte follows the motion before the blend
    // "--range FIRST:LAST" as given: the mattes of those frames only, as a
    // run over the whole clip writes them (clip_range.h).
    std::optional<std::string> range;
    std::string model;          // "--model": a hub name, a folder or an .onnx file; empty: the default
    // "--fetch-model [MODEL]": fetch the model (MODEL, else --model's, else
    // the default) and make its int8 form, in place of a run.
    bool fetchModel = false;
    bool showHelp = false;      // "--help" (or "-h")
    bool showVersion = false;   // "--version"
    // What was passed over, in order: an argument no option takes, or an
    // option's value that does not parse (then `option` names it).
    struct PassedOver {
        std::string argument;
        std::string option;
    };
    std::vector<PassedOver> passedOver;
};

// Never fails and never prints; `argv` is the whole argument vector.
Args parseArgs(std::span<const char* const> argv);

// The line that tells a person at a terminal what was passed over and what
// was likely meant ("--keyframe-intervall: có phải --keyframe-interval?").
std::string passedOverWarning(const Args::PassedOver& passed);

// strtof in the C locale over the whole text, with no leading white space.
std::optional<float> parseFloatText(std::string_view text);

// A plain decimal count of at least 1 over the whole text.
std::optional<int> parseCountText(std::string_view text);
