#include "error_exit.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

struct PendingFinish {
    std::function<void()> finish;
    std::thread::id owner;
};

// Set and read on the thread that made it; one run at a time.
PendingFinish pending;

}  // namespace

FinishBeforeErrorExit::FinishBeforeErrorExit(std::function<void()> finish)
{
    pending = {std::move(finish), std::this_thread::get_id()};
}

FinishBeforeErrorExit::~FinishBeforeErrorExit()
{
    pending = {};
}

void exitWithError(std::string_view message)
{
    if (pending.finish && pending.owner == std::this_thread::get_id()) {
        const std::function<void()> finish = std::move(pending.finish);
        pending = {};
        finish();
    }
    std::string line = "kavmask: ";
    line += message;
    line += '\n';
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    std::exit(1);
}
