// Loads the HTTP module (http_transfer.h) from bin/../lib/kavtools/fetch/
// beside the program.

#include <dlfcn.h>

#include "http_transfer.h"
#include "platform/files.h"

// Resolves the module's one entry point by its symbol name and returns it as a plain function
// pointer. Nothing closes the handle, so the module stays mapped and the pointer valid.
HttpPerform httpTransfer(std::string& failure)
{
    const std::string path = executableDirectory() + "/../lib/kavtools/fetch/kavmask_fetch.so";
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* entry = module ? dlsym(module, "kavmaskHttpTransfer") : nullptr;
    if (!entry) {
        const char* reason = dlerror();
        failure = reason ? reason : path;
        return nullptr;
    }
    return reinterpret_cast<HttpPerform>(entry);
}
