#pragma once

// A task on a thread of its own (std::async). A thread that cannot start
// is a lack of resources like any other: std::bad_alloc, which ends the
// run through its error path.

#include <future>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

template <typename Task>
auto onHelperThread(Task task)
{
    try {
        return std::async(std::launch::async, std::move(task));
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
