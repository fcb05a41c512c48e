#include "error_exit.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct PendingFinish {
    std::function<void()> finish;
    std::thread::id owner;
};

// Made, run and dropped on the frame loop's thread, innermost last; one
// run at a time.
std::vector<PendingFinish> pending;

}  // namespace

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
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    std::exit(1);
}

void exitOutOfMemory()
{
    exitWithError("hết bộ nhớ");
}
