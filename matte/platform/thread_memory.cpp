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
// and so before any thread.

#include <alloca.h>
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <string_view>

namespace {

char oneThread[] = "OPENBLAS_NUM_THREADS=1";
constexpr std::string_view blasThreads = "OPENBLAS_NUM_THREADS=";

// OpenBLAS reads its thread count from the environment as it starts; the C
// library sets its environment from the one the process started with after
// this runs, so the program starts again with the setting in it. Should
// that fail, the run goes on as it would have.
void oneBlasThread(char** argv, char** envp)
{
    if (dlsym(RTLD_DEFAULT, "openblas_set_num_threads") == nullptr)
        return;
    size_t entries = 0;
    while (envp[entries] != nullptr)
        ++entries;
    // On the stack: nothing here may need the allocator, which a preloaded
    // library may have replaced and not yet be ready to serve.
    auto** environment = static_cast<char**>(alloca((entries + 2) * sizeof(char*)));
    size_t kept = 0;
    for (size_t i = 0; i < entries; ++i) {
        const std::string_view setting = envp[i];
        if (setting == oneThread)
            return;
        if (!setting.starts_with(blasThreads))
            environment[kept++] = envp[i];
    }
    environment[kept++] = oneThread;
    environment[kept] = nullptr;
    // By its own path, not /proc/self/exe: the process keeps its name (ps,
    // pkill kavmask). A program deleted since it started is not started.
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return;
    self[length] = '\0';
    execve(self, argv, environment);
}

void boundThreadMemory(int, char** argv, char** envp)
{
    oneBlasThread(argv, envp);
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
