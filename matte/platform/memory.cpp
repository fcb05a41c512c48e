#include "memory.h"

#include <malloc.h>

void keepFreedBuffersForReuse()
{
    // glibc maps each allocation of 128 kB and more on its own and unmaps
    // it when freed (the threshold only grows as such buffers are freed);
    // up to 64 MB (a 4K mask is 33 MB) they now come from the heap, which
    // gives memory back only when 512 MB lie free at its top.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
}
