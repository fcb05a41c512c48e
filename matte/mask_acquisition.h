#pragma once

#include <memory>
#include <string>

#include "platform/image_io.h"
#include "run_driver.h"

// Decodes framesDir/fileName, or ends the run with "đọc lỗi " + fileName.
RgbImage decodeFrame(const std::string& framesDir, const std::string& fileName);

// The frame's 8-bit matte at the run's frame size: the shaped mask, or the
// previous matte (all zero at first) when the frame has no subject.
std::shared_ptr<const ByteMatte> matteForFrame(RunState& state, const std::string& fileName);

// The same for a frame already decoded.
std::shared_ptr<const ByteMatte> matteForImage(RunState& state, const RgbImage& image, const std::string& fileName);
