#pragma once

// Buffers the size of a frame (images, masks, mattes, motion fields, the
// optical flow's own) come and go many times a frame, at the same few
// sizes. Those given back are kept for the next frame, up to a fixed
// amount in all, and taken again on purpose: they are not faulted in
// afresh, zeroed, each time, nor left to the C library's arenas, which
// would each keep their largest set for the rest of the run. Smaller
// buffers come from the heap as usual.

#include <cstddef>
#include <new>
#include <vector>

// At least `bytes`; throws std::bad_alloc when there is no memory.
void* takeFrameBuffer(size_t bytes);
// Gives back a buffer from takeFrameBuffer(bytes).
void giveBackFrameBuffer(void* buffer, size_t bytes) noexcept;

// Buffers from this size on are kept for reuse.
constexpr size_t frameBufferMinimum = size_t{64} << 10;
// The most kept for reuse, whatever was once in use: this, or as many of
// the largest buffer taken so far, if more. What a frame uses comes and
// goes by about ten such buffers; at 4K 256 MB is seven of them, and
// unmapping and mapping them afresh every frame took a tenth of the run.
constexpr size_t frameBuffersKept = size_t{256} << 20;
constexpr size_t largestBuffersKept = 12;
// How far kept and in use together may pass the most once in use.
constexpr size_t frameBuffersSlack = size_t{64} << 20;

template <typename T>
struct FrameAllocator {
    using value_type = T;
    FrameAllocator() noexcept = default;
    template <typename U>
    FrameAllocator(const FrameAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t count)
    {
        if (count > static_cast<size_t>(-1) / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(takeFrameBuffer(count * sizeof(T)));
    }
    void deallocate(T* buffer, size_t count) noexcept { giveBackFrameBuffer(buffer, count * sizeof(T)); }
    template <typename U>
    bool operator==(const FrameAllocator<U>&) const noexcept
    {
        return true;
    }
};

template <typename T>
using FrameVector = std::vector<T, FrameAllocator<T>>;

// From the call on, OpenCV's images take their buffers here too. Once, at
// the start, before any other thread.
void openCvUsesFrameBuffers();
