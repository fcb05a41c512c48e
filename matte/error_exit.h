#pragma once

// The tool's one error path: "kavmask: " + message on standard error in a
// single write, then exit status 1 (standard output is flushed).

#include <functional>
#include <string>
#include <string_view>

[[noreturn]] void exitWithError(std::string_view message);

// A thread that does part of the frame loop's work for it (InOrderStage,
// frame_pipeline.h) does not end the run itself: while one of these lives
// on it, exitWithError there throws ErrorForTheLoop, which its owner hands
// to the frame loop's thread to take in frame order.
struct ErrorForTheLoop {
    std::string message;
};
class ErrorsGoToTheLoop {
public:
    ErrorsGoToTheLoop();
    ~ErrorsGoToTheLoop();
    ErrorsGoToTheLoop(const ErrorsGoToTheLoop&) = delete;
    ErrorsGoToTheLoop& operator=(const ErrorsGoToTheLoop&) = delete;
};

// The error path for a lack of memory, threads or file descriptors.
[[noreturn]] void exitOutOfMemory();

// The same line and status at once, from any thread, when nothing else may
// run first (other threads may still be at work): no exit handler, no
// destructor, no work finished first but the matte being written.
[[noreturn]] void exitOutOfMemoryAtOnce() noexcept;

// From the call on, a lack of memory that ends in std::terminate, on any
// thread, takes the same way out: the error line and status 1, with no
// temporary file left behind. ONNX Runtime lets some failed allocations
// escape through code that cannot throw, where nothing can catch them.
// Nothing else runs first (other threads may still be at work); every
// other cause of std::terminate ends as before.
void catchLackOfMemoryAtTerminate();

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
