#include "video_library.h"

#include <dlfcn.h>

#include "files.h"

OpenVideo videoOpener(std::string& failure)
{
    const std::string path = executableDirectory() + "/../lib/kavtools/video/kavmask_video.so";
    // Kept for the life of the process: its frames are read to the end.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* entry = module ? dlsym(module, "kavmaskOpenVideo") : nullptr;
    if (!entry) {
        const char* reason = dlerror();
        failure = reason ? reason : path;
        return nullptr;
    }
    return reinterpret_cast<OpenVideo>(entry);
}
