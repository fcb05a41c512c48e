#pragma once

// What kavmask and its video reader (platform/video_library.h) say to each
// other over their socket.

#include <cstddef>
#include <cstdint>

// What the two say to each other, each message a header and, after a
// frame's, its width x height x 3 bytes of RGB; the opening's failure line
// follows its header (`first` bytes).
enum class ReaderMessage : int32_t {
    opened,       // first: the frames counted
    failed,       // the file cannot be read; the line the run ends with follows
    outOfMemory,  // memory or threads ran out in the reader
    readInTurn,   // asks for frame `first`, decoded on from the frame before or sought
    readAgain,    // asks for frame `first` on a reader of its own (FrameSource::again)
    frame,        // first x second pixels follow
    noFrame,      // the frame cannot be read
};
struct ReaderHeader {
    ReaderMessage what = ReaderMessage::noFrame;
    int32_t unused = 0;
    int64_t first = 0;
    int64_t second = 0;
};
// The whole of `bytes` over socket `fd`, however many calls it takes; false
// where the other end has gone.
bool sendAll(int fd, const void* bytes, size_t size);
bool receiveAll(int fd, void* bytes, size_t size);
