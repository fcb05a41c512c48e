#pragma once

// Where the model that --model names is: a model hub name looked up in the
// hub's standard cache, a folder, or an .onnx file.

#include <optional>
#include <string>
#include <string_view>

#include "hub_settings.h"

// "org/name" or "org/name@REVISION" (a branch, tag or commit): names the
// hub takes, none of whose parts could step out of the cache.
struct HubModelName {
    std::string repo;      // "org/name"
    std::string revision;  // "main" when none is given
};
std::optional<HubModelName> parseHubModelName(std::string_view text);

// The hub cache's folder of a model: CACHE/models--org--name.
std::string hubRepoFolder(const HubSettings& hub, const std::string& repo);

struct ModelFiles {
    std::string label;            // how --version and messages name it
    std::string floatFile;        // the model's .onnx as published
    std::string processorConfig;  // its preprocessor_config.json
    bool fileNamed = false;       // the user named the .onnx file itself
};

struct ModelLookup {
    std::optional<ModelFiles> files;
    std::string failure;  // else the line the run ends with
};

// The .onnx of a model folder: onnx/model.onnx, else the only .onnx file
// in onnx/ or in the folder itself (a hub's published fp16 and int8
// variants are never taken for it).
std::optional<std::string> modelFileInFolder(const std::string& folder);

// The preprocessor_config.json of a model file: beside it, or one folder
// up (the hub's layout keeps the graph in onnx/). Empty for none.
std::string processorConfigFor(const std::string& file);

// A path that exists is a folder or a file; anything else that reads as a
// hub name is looked for in the cache (no network), its files those of
// the revision's snapshot. `fetchCommand` is what a failure tells the user
// to run.
ModelLookup locateModel(std::string_view model, const HubSettings& hub, const std::string& fetchCommand);
