#pragma once

// The module that reads video files (matte/video_frames.cpp), loaded on
// first use from bin/../lib/kavtools/video/ beside the program.

#include <string>

struct VideoOpening;

using OpenVideo = void (*)(const char* path, int decoderThreads, VideoOpening* opening);

// The module's entry; null when it cannot be loaded, with `failure` the
// module's path and the loader's reason.
OpenVideo videoOpener(std::string& failure);
