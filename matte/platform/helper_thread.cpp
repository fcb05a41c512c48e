#include "helper_thread.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// One shareOut call: its parts, handed out in order.
struct Job {
    const std::function<void(int64_t, int64_t)>* body;
    int64_t count;
    int64_t partSize;
    int64_t parts;
    int64_t nextPart = 0;
    int64_t unfinished;
    std::exception_ptr error;
    std::condition_variable done;
};

// The workers and the jobs with parts left to hand out. They live as long
// as the process: a worker is never stopped, only left waiting.
struct Workers {
    std::mutex lock;
    std::condition_variable work;
    std::list<Job*> open;
    int count = 0;
};

Workers& workers()
{
    // Never destroyed: the workers wait on it until the process ends.
    static Workers& all = *std::make_unique<Workers>().release();
    return all;
}

// Takes the next part of `job` (lock held); the job leaves the open list
// with its last part.
int64_t takePart(Workers& pool, Job& job)
{
    const int64_t part = job.nextPart++;
    if (job.nextPart == job.parts)
        pool.open.remove(&job);
    return part;
}

// Runs one part with the lock released, and counts it done.
void runPart(Job& job, int64_t part, std::unique_lock<std::mutex>& held)
{
    held.unlock();
    std::exception_ptr error;
    try {
        const int64_t begin = part * job.partSize;
        (*job.body)(begin, std::min(job.count, begin + job.partSize));
    } catch (...) {
        error = std::current_exception();
    }
    held.lock();
    if (error && !job.error)
        job.error = error;
    if (--job.unfinished == 0)
        job.done.notify_all();
}

void workerLoop()
{
    nameThisThread("worker");
    Workers& pool = workers();
    std::unique_lock<std::mutex> held(pool.lock);
    for (;;) {
        pool.work.wait(held, [&] { return !pool.open.empty(); });
        Job& job = *pool.open.front();
        runPart(job, takePart(pool, job), held);
    }
}

}  // namespace

void nameThisThread(const char* name)
{
    char full[16];  // the kernel's limit, the final NUL included
    std::snprintf(full, sizeof full, "kavmask-%s", name);
    pthread_setname_np(pthread_self(), full);
}

void startWorkers(int count)
{
    Workers& pool = workers();
    const std::lock_guard<std::mutex> held(pool.lock);
    for (; pool.count < count; ++pool.count)
        onLastingThread(workerLoop);
}

int workerCount()
{
    Workers& pool = workers();
    const std::lock_guard<std::mutex> held(pool.lock);
    return pool.count;
}

void shareOut(int64_t count, int64_t grain, const std::function<void(int64_t begin, int64_t end)>& body)
{
    if (count <= 0)
        return;
    Workers& pool = workers();
    std::unique_lock<std::mutex> held(pool.lock);
    // A few parts per thread even out parts of unequal cost.
    const int64_t most = 4 * (static_cast<int64_t>(pool.count) + 1);
    const int64_t partSize = std::max({int64_t{1}, grain, (count + most - 1) / most});
    const int64_t parts = (count + partSize - 1) / partSize;
    if (pool.count == 0 || parts == 1) {
        held.unlock();
        body(0, count);
        return;
    }
    Job job{&body, count, partSize, parts, 0, parts, nullptr, {}};
    pool.open.push_back(&job);
    pool.work.notify_all();
    while (job.nextPart < job.parts)
        runPart(job, takePart(pool, job), held);
    job.done.wait(held, [&] { return job.unfinished == 0; });
    if (job.error)
        std::rethrow_exception(job.error);
}

int usableCores()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0)
        return CPU_COUNT(&cores);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}
