/*
 * Spawns a program with its input from /dev/null and its output and errors joined in one pipe,
 * then reads that pipe to its end, cutting it into lines for the callback. Only after that is the
 * child waited for, so it cannot hang on a full pipe while the parent waits for its exit.
 */
#include "child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

extern char** environ;

namespace {

// An end of -1 is not open, so the destructor closes just what is still held on a throw or early
// return.
struct Pipe {
    int ends[2] = {-1, -1};
    ~Pipe()
    {
        for (const int fd : ends)
            if (fd >= 0)
                close(fd);
    }
};

}  // namespace

ChildOutcome runChild(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
                      const std::function<void(const std::string&)>& eachLine)
{
    std::vector<std::string> settings(extra);
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view setting = *entry;
        // An entry without '=' counts as all name. With "A=1" in extra, an inherited "A=2" is
        // dropped, so the child sees one A.
        const std::string_view name = setting.substr(0, setting.find('='));
        bool replaced = false;
        for (const std::string& mine : extra)
            replaced = replaced || std::string_view(mine).substr(0, mine.find('=')) == name;
        if (!replaced)
            settings.emplace_back(setting);
    }
    // These point into argv and settings, so neither may change until the spawn returns.
    std::vector<char*> args, environment;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (const std::string& setting : settings)
        environment.push_back(const_cast<char*>(setting.c_str()));
    environment.push_back(nullptr);

    Pipe errors;
    if (pipe2(errors.ends, O_CLOEXEC) != 0)
        throw std::bad_alloc();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Its standard output too: kavmask's own carries only its own lines.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errors.ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors.ends[1], STDERR_FILENO);
    pid_t child = 0;
    const int started = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    ChildOutcome outcome;
    if (started != 0) {
        if (started == ENOMEM || started == EAGAIN)
            throw std::bad_alloc();
        outcome.lastLine = std::string(args[0]) + ": " + std::strerror(started);
        return outcome;
    }
    // While the parent held this write end, read() would never report the end of the output.
    close(errors.ends[1]);
    errors.ends[1] = -1;
    std::string pending;
    char block[4096];
    while (true) {
        const ssize_t got = read(errors.ends[0], block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        pending.append(block, static_cast<size_t>(got));
        // A block may stop in mid-line: "ab\ncd" yields "ab" and keeps "cd" for the next read.
        // Empty lines reach eachLine but leave lastLine alone.
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            std::string line = pending.substr(0, end);
            if (!line.empty())
                outcome.lastLine = line;
            eachLine(line);
        }
    }
    // The last line may lack its newline.
    if (!pending.empty()) {
        outcome.lastLine = pending;
        eachLine(pending);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}
