#pragma once

// kavmask's threads, all started here: a task on a thread of its own
// (onHelperThread, onOwnThread), a thread for the life of the process
// (onLastingThread), and the workers, a fixed set of threads started once
// per run that share out the rows of a frame-sized step (shareOut). A
// thread that cannot start is a lack of resources like any other:
// std::bad_alloc, which ends the run through its error path.

#include <cstdint>
#include <functional>
#include <future>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

// Names the calling thread "kavmask-NAME" (at most 7 letters of NAME),
// for profilers and debuggers.
void nameThisThread(const char* name);

template <typename Task>
auto onHelperThread(const char* name, Task task)
{
    try {
        return std::async(std::launch::async, [name, task = std::move(task)]() mutable {
            nameThisThread(name);
            return task();
        });
    } catch (const std::system_error&) {
        throw std::bad_alloc();
    }
}

// A thread the caller joins.
template <typename Task>
std::thread onOwnThread(const char* name, Task task)
{
    try {
        return std::thread([name, task = std::move(task)]() mutable {
            nameThisThread(name);
            task();
        });
    } catch (const std::system_error&) {
        throw std::bad_alloc();
    }
}

// A thread that lives as long as the process and is never waited for.
template <typename Task>
void onLastingThread(Task task)
{
    try {
        std::thread(std::move(task)).detach();
    } catch (const std::system_error&) {
        throw std::bad_alloc();
    }
}

// Starts `count` workers for the rest of the process, once; 0 leaves every
// shareOut to its caller alone. Throws std::bad_alloc when a thread cannot
// start.
void startWorkers(int count);

// The workers started (0 before startWorkers).
int workerCount();

// Runs body(begin, end) over consecutive parts of [0, count), each at
// least `grain` long but the last, on the workers and the calling thread
// at once, and returns once every part has run. Any thread may call it,
// several at once, and a part may call it again. Each index is in exactly
// one part, so a body that writes only its own indices gives the same
// result however the parts fall. The first exception a part throws is
// thrown here, once every part has ended.
void shareOut(int64_t count, int64_t grain, const std::function<void(int64_t begin, int64_t end)>& body);

// The cores this process may run on (taskset, a container's cpuset), not
// all the machine has.
int usableCores();
