#include "error_exit.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"

namespace {

struct PendingFinish {
    std::function<void()> finish;
    std::thread::id owner;
};

// Made, run and dropped on the frame loop's thread, innermost last; one
// run at a time.
std::vector<PendingFinish> pending;

thread_local int errorsGoToTheLoop = 0;

}  // namespace

ErrorsGoToTheLoop::ErrorsGoToTheLoop()
{
    ++errorsGoToTheLoop;
}

ErrorsGoToTheLoop::~ErrorsGoToTheLoop()
{
    --errorsGoToTheLoop;
}

FinishBeforeErrorExit::FinishBeforeErrorExit(std::function<void()> finish) : depth_(pending.size())
{
    pending.push_back({std::move(finish), std::this_thread::get_id()});
}

FinishBeforeErrorExit::~FinishBeforeErrorExit()
{
    // An error that ran it has dropped it already.
    if (pending.size() > depth_)
        pending.resize(depth_);
}

void exitWithError(std::string_view message)
{
    if (errorsGoToTheLoop > 0)
        throw ErrorForTheLoop{std::string(message)};
    // Innermost first, each taken off before it runs: one that ends with
    // an error of its own hands on to the rest.
    while (!pending.empty() && pending.back().owner == std::this_thread::get_id()) {
        const std::function<void()> finish = std::move(pending.back().finish);
        pending.pop_back();
        if (finish)
            finish();
    }
    std::string line = "kavmask: ";
    line += message;
    line += '\n';
    holdFileWrites();  // a matte being written beside it is finished first
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    std::exit(1);
}

void exitOutOfMemory()
{
    exitWithError("hết bộ nhớ");
}

void exitOutOfMemoryAtOnce() noexcept
{
    holdFileWrites();
    static constexpr std::string_view line = "kavmask: hết bộ nhớ\n";
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    _exit(1);
}

namespace {

std::terminate_handler terminateBefore = nullptr;

bool isLackOfMemory(const std::exception_ptr& error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (...) {
        return false;
    }
}

[[noreturn]] void terminateOnLackOfMemory() noexcept
{
    if (isLackOfMemory(std::current_exception()))
        exitOutOfMemoryAtOnce();
    if (terminateBefore)
        terminateBefore();
    std::abort();
}

}  // namespace

void catchLackOfMemoryAtTerminate()
{
    const std::terminate_handler before = std::set_terminate(terminateOnLackOfMemory);
    if (before != terminateOnLackOfMemory)
        terminateBefore = before;
}
