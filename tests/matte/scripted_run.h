/*
 * Lays out input on disk, starts the program on it and reads back the numbered mattes. A test
 * creates a FrameRun, writes images and masks at the paths frame() gives, calls kavmask(), then
 * looks at matte() or bytes(). The input has to be complete before kavmask() is called, since the
 * program finds it through the directory alone.
 */
#pragma once

// Fixtures for end-to-end runs of kavmask-scripted: frames, `.mask` files
// and the run itself in a temporary directory.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "run_process.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

inline void writeFrame(const std::string& path, int width, int height)
{
    cv::Mat image(height, width, CV_8UC3, cv::Scalar(40, 90, 200));
    // A failed ASSERT leaves only this function; the calling test goes on unless it checks
    // HasFatalFailure().
    ASSERT_TRUE(cv::imwrite(path, image)) << path;
}

// A `.mask` file: `values` row-major, `padding` extra floats of 1 per row.
inline void writeMask(const std::string& framePath, int width, int height, const std::vector<float>& values, int padding = 0)
{
    std::ofstream out(framePath + ".mask", std::ios::binary);
    const int rowFloats = width + padding;
    // The third number is the row stride in bytes, at 4 per float: width 3 with padding 1 gives
    // 16.
    out << width << ' ' << height << ' ' << rowFloats * 4 << '\n';
    for (int y = 0; y < height; ++y) {
        // `values` must hold at least width * height floats, as these iterators are not checked.
        std::vector<float> row(values.begin() + y * width, values.begin() + (y + 1) * width);
        row.resize(static_cast<size_t>(rowFloats), 1.0f);
        out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * 4));
    }
}

inline void writeFlatMask(const std::string& framePath, int width, int height, float value)
{
    writeMask(framePath, width, height, std::vector<float>(static_cast<size_t>(width * height), value));
}

inline void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

struct FrameRun {
    // Declared first because the initialisers of `frames` and `out` use it.
    TempDir dir;
    std::string frames = dir / "frames";
    std::string out = dir / "out";
    FrameRun() { fs::create_directory(frames); }

    std::string frame(const std::string& name) const { return frames + "/" + name; }

    ProcessResult kavmask(std::vector<std::string> extra = {}, ProcessOptions options = {}) const
    {
        std::vector<std::string> argv{KAVMASK_SCRIPTED_PATH, "--frames", frames, "--out", out};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runProcess(argv, options);
    }

    cv::Mat matte(int frameNumber) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "/%06d.png", frameNumber);
        // IMREAD_UNCHANGED keeps the stored depth and channels, which bytes() compares with 8-bit
        // grey; a file that cannot be read gives an empty Mat.
        return cv::imread(out + name, cv::IMREAD_UNCHANGED);
    }

    std::vector<uint8_t> bytes(int frameNumber) const
    {
        const cv::Mat m = matte(frameNumber);
        EXPECT_EQ(m.type(), CV_8UC1);
        return std::vector<uint8_t>(m.datastart, m.dataend);
    }
};

