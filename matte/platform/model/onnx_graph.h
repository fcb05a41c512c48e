#pragma once

// What the runtime does not tell of a model: which operator makes its
// output, read from the ONNX file's graph itself.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The operator that makes the graph's first output, looked for through
// those that carry values over unchanged (casts, resizes, reshapes, the
// quantisation pairs of an int8 model): "Sigmoid" for a model that ends in
// one. Empty for a graph whose output comes from no operator; none for
// bytes that are not an ONNX model.
std::optional<std::string> operatorMakingFirstOutput(std::span<const uint8_t> model);

// The same for a file, read through a read-only mapping.
std::optional<std::string> operatorMakingFirstOutput(const std::string& path);
