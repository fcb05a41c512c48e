#pragma once

// The tool's one error path: "kavmask: " + message on standard error in a
// single write, then exit status 1 (standard output is flushed).

#include <functional>
#include <string_view>

[[noreturn]] void exitWithError(std::string_view message);

// The error path for a lack of memory, threads or file descriptors.
[[noreturn]] void exitOutOfMemory();

// While one lives, the error path first runs `finish` when it is taken on
// the thread that made it: work a host must see before the error line (a
// matte being written) ends as it would have before the failing step
// began. `finish` may itself end with an error; it runs at most once.
// Several may live at once, on one thread: the latest made runs first.
class FinishBeforeErrorExit {
public:
    explicit FinishBeforeErrorExit(std::function<void()> finish);
    ~FinishBeforeErrorExit();
    FinishBeforeErrorExit(const FinishBeforeErrorExit&) = delete;
    FinishBeforeErrorExit& operator=(const FinishBeforeErrorExit&) = delete;

private:
    size_t depth_;
};
