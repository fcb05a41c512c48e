#pragma once

// kavmask's int8 forms of float models, which --fetch-model makes with
// ONNX Runtime's quantizer: one file per float file's content and recipe,
// in kavmaskCacheDirectory()/int8/DIGEST-RECIPE.onnx, so that a model
// named by the hub, as a folder or as a file runs the same int8 form.

#include <string>

// The quantizer kavmask runs, beside the program in share/kavmask/quantizer:
// its script, its pinned requirements, the calibration images and the
// committed calibrations (calibration/DIGEST.json).
struct Quantizer {
    std::string folder;
    std::string script;
    std::string requirements;
    std::string images;
};
Quantizer installedQuantizer();

// The sha256 of the float file's content, remembered by the file's
// identity (device, inode, size, modification time) so that a run reads
// it only once. Empty when the file cannot be read.
std::string floatFileDigest(const std::string& floatFile);

// How the int8 form of the float file with this digest is made: from its
// committed calibration, or by calibrating on the images.
struct Int8Recipe {
    std::string id;           // changes with the script, its requirements and the calibration
    std::string calibration;  // the committed calibration, or empty
};
Int8Recipe int8RecipeFor(const Quantizer& quantizer, const std::string& digest);

std::string int8FormPath(const std::string& digest, const Int8Recipe& recipe);
