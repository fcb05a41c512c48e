#pragma once

// A model file as the benches run it: with the preprocessing of the
// preprocessor_config.json beside it or one folder up, or, for a file
// that has none (kavmask's int8 forms), of $MODEL_PROCESSOR.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/model/model_record.h"
#include "platform/model/model_source.h"

inline ModelRecord benchModelRecord(const std::string& file)
{
    std::string config = processorConfigFor(file);
    if (config.empty() && std::getenv("MODEL_PROCESSOR"))
        config = std::getenv("MODEL_PROCESSOR");
    std::string failure;
    const std::optional<ModelRecord> record = recordOfModel(file, config, failure);
    if (!record) {
        std::fprintf(stderr, "%s (set MODEL_PROCESSOR to a preprocessor_config.json)\n", failure.c_str());
        std::exit(2);
    }
    return *record;
}
