// What a thread takes besides its work must not grow with the cores, or a
// limit on the address space that a run on two cores meets fails on many:
// - OpenCV's core loads the system's BLAS. OpenBLAS starts a thread on
//   every usable core as it loads, each reserving 128 MB; kavmask makes no
//   BLAS call that needs them. When a reservation fails, its thread tries
//   again for ever, and exit waits for it.
// - glibc gives threads up to eight heaps a core, each reserving 64 MB.
//   Two heaps were as fast, in alternated runs on every core.
// - Threads get 2 MB of stack, not the shell's stack limit (8 MB by
//   default): the deepest run seen needed less than 256 KB.
// OpenBLAS's threads, started before kavmask could hold its cancelling
// signals from them, also took those signals and died of them, where the
// matte being written should have been finished first.
// The executable's preinit array runs before any library's initialiser,
// and so before any thread; OpenBLAS reads its thread count with getenv as
// it loads, which the program answers itself (below): no restart, so a run
// started through the dynamic loader, or from a file deleted since, runs
// as it started.

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace {

void boundThreadMemory(int, char**, char**)
{
    mallopt(M_ARENA_MAX, 2);
    pthread_attr_t defaults;
    if (pthread_getattr_default_np(&defaults) == 0) {
        pthread_attr_setstacksize(&defaults, size_t{2} << 20);
        pthread_setattr_default_np(&defaults);
        pthread_attr_destroy(&defaults);
    }
}

[[gnu::used, gnu::section(".preinit_array")]] void (*boundAtStart)(int, char**, char**) = boundThreadMemory;

}  // namespace

// The C library's getenv, as every library the program loads calls it,
// but for OpenBLAS's thread count, which is 1 whatever the environment
// says. It reads the environment as the C library does, with no lock and
// no allocation, so it serves as early as any library asks.
extern "C" [[gnu::visibility("default")]] char* getenv(const char* name)
{
    if (std::strcmp(name, "OPENBLAS_NUM_THREADS") == 0) {
        static char one[] = "1";
        return one;
    }
    const size_t length = std::strlen(name);
    for (char** entry = environ; entry && *entry; ++entry)
        if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
            return *entry + length + 1;
    return nullptr;
}
