/*
 * Hands the arguments to runKavmask and ends through exitOutOfMemory if a std::bad_alloc escapes
 * it.
 */
#include <new>

#include "error_exit.h"
#include "platform/memory.h"
#include "run_driver.h"

int main(int argc, char** argv)
{
    catchLackOfMemoryAtTerminate();
    openCvUsesFrameBuffers();
    try {
        return runKavmask({argv, static_cast<size_t>(argc)});
    } catch (const std::bad_alloc&) {
        exitOutOfMemory();
    }
}
