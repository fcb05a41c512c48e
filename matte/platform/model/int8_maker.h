#pragma once

// Making kavmask's int8 form of a float model with ONNX Runtime's own
// quantizer (share/kavmask/quantizer/quantize_model.py), in a Python
// environment of pinned, hash-checked wheels that it makes on first use
// in kavmaskCacheDirectory()/python-HASH.

#include <string>

#include "int8_store.h"
#include "model_record.h"

struct Int8Job {
    std::string label;       // the model as messages name it
    std::string floatFile;
    ModelRecord record;      // its preprocessing, the input side filled in
    std::string digest;      // floatFileDigest(floatFile)
    Int8Recipe recipe;
    bool progress = false;   // the quantizer's steps on standard error
};

// Writes int8FormPath(job.digest, job.recipe), checked to load as a mask
// model, or nothing. Returns the line the run ends with, or empty.
// Without a committed calibration the calibration images are first
// brought to the model's input as a frame is. Throws std::bad_alloc when
// memory runs out.
std::string makeInt8Form(const Quantizer& quantizer, const Int8Job& job);
