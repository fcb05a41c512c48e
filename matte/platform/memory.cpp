#include "memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <mutex>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer checks the heap's buffers, not ours: under it every
// buffer comes from the heap and goes back to it.
constexpr bool keepBuffers = false;
#else
constexpr bool keepBuffers = true;
#endif

struct Kept {
    void* buffer;
    size_t bytes;
};

// The buffers given back, oldest first, and how much is in use. Kept and
// in use together never pass the most ever in use at once: the frames'
// own need, which reuse then meets without more.
struct Pool {
    std::mutex lock;
    std::vector<Kept> kept;
    size_t keptBytes = 0;
    size_t inUse = 0;
    size_t mostInUse = 0;
    size_t largest = 0;
};

Pool& pool()
{
    // Never destroyed: buffers may be given back while the process exits.
    static Pool& all = *std::make_unique<Pool>().release();
    return all;
}

// Sizes are rounded up to one of eight steps between powers of two (at
// most an eighth more), so that a buffer serves sizes close to its own.
size_t sizeClass(size_t bytes)
{
    const int power = std::bit_width(bytes) - 1;
    const size_t step = std::max(size_t{1} << std::max(power - 3, 0), static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    return (bytes + step - 1) / step * step;
}

// Lock held: lets go of the oldest buffers kept until no more than
// `most` are kept and in use.
void dropKeptBeyond(Pool& all, size_t most)
{
    size_t dropped = 0;
    while (dropped < all.kept.size() && all.keptBytes + all.inUse > most) {
        all.keptBytes -= all.kept[dropped].bytes;
        munmap(all.kept[dropped].buffer, all.kept[dropped].bytes);
        ++dropped;
    }
    all.kept.erase(all.kept.begin(), all.kept.begin() + static_cast<ptrdiff_t>(dropped));
}

}  // namespace

void* takeFrameBuffer(size_t bytes)
{
    if (!keepBuffers || bytes < frameBufferMinimum)
        return ::operator new(bytes);
    bytes = sizeClass(bytes);
    Pool& all = pool();
    const std::lock_guard<std::mutex> held(all.lock);
    const auto same = std::find_if(all.kept.rbegin(), all.kept.rend(), [&](const Kept& k) { return k.bytes == bytes; });
    void* buffer = nullptr;
    if (same != all.kept.rend()) {
        buffer = same->buffer;
        all.keptBytes -= bytes;
        all.kept.erase(std::next(same).base());
    } else {
        buffer = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (buffer == MAP_FAILED) {
            // Buffers of other sizes kept make room before the lack is told.
            dropKeptBeyond(all, 0);
            buffer = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (buffer == MAP_FAILED)
                throw std::bad_alloc();
        }
    }
    all.inUse += bytes;
    all.mostInUse = std::max(all.mostInUse, all.inUse);
    all.largest = std::max(all.largest, bytes);
    return buffer;
}

void giveBackFrameBuffer(void* buffer, size_t bytes) noexcept
{
    if (!keepBuffers || bytes < frameBufferMinimum) {
        ::operator delete(buffer);
        return;
    }
    bytes = sizeClass(bytes);
    Pool& all = pool();
    const std::lock_guard<std::mutex> held(all.lock);
    all.inUse -= bytes;
    try {
        all.kept.push_back({buffer, bytes});
    } catch (...) {
        munmap(buffer, bytes);
        return;
    }
    all.keptBytes += bytes;
    // The oldest go first: sizes that went out of use.
    const size_t spare = std::max(frameBuffersKept, largestBuffersKept * all.largest);
    dropKeptBeyond(all, std::min(all.mostInUse + frameBuffersSlack, all.inUse + spare));
}
