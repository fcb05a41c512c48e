/*
 * Runs a program with its standard streams on pipes and returns its output, how it ended and its
 * peak memory. The child applies the options between fork and execv. The parent meanwhile feeds
 * stdin and drains stdout and stderr from one poll loop, then closes its pipe ends and reaps the
 * child.
 */
#include "run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

// An end set to -1 is closed. That makes closing twice harmless, and the poll loop reads it as the
// stream's state.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe()
    {
        // Close-on-exec removes the originals at execv, while the dup2 copies on 0 to 2 survive.
        // Otherwise the child would hold a write end of its own stdin and never see it end.
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    void closeRead()
    {
        if (fds[0] >= 0)
            close(fds[0]);
        fds[0] = -1;
    }
    void closeWrite()
    {
        if (fds[1] >= 0)
            close(fds[1]);
        fds[1] = -1;
    }
};

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
{
    Pipe in, out, err;
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // An ignored signal stays ignored across execv, so the default is restored for the program
        // to end by SIGPIPE.
        signal(SIGPIPE, SIG_DFL);
        dup2(in.fds[0], 0);
        dup2(out.fds[1], 1);
        dup2(err.fds[1], 2);
        // Paths are applied after the pipes and replace them. Status 126 means the setup failed,
        // 127 that execv did.
        if (!options.stdinPath.empty()) {
            const int fd = open(options.stdinPath.c_str(), O_RDONLY);
            if (fd < 0 || dup2(fd, 0) < 0)
                _exit(126);
            close(fd);
        }
        if (!options.stdoutPath.empty()) {
            const int fd = open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0)
                _exit(126);
            close(fd);
        }
        if (options.closeStdout)
            close(1);
        if (options.addressSpaceLimit > 0) {
            const rlimit limit{static_cast<rlim_t>(options.addressSpaceLimit),
                               static_cast<rlim_t>(options.addressSpaceLimit)};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (options.openFileLimit > 0) {
            // Descriptors the test runner left open would count too.
            close_range(3, ~0U, 0);
            const rlimit limit{static_cast<rlim_t>(options.openFileLimit), static_cast<rlim_t>(options.openFileLimit)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0)
            _exit(126);
        for (const std::string& entry : options.environment)
            putenv(const_cast<char*>(entry.c_str()));
        execv(args[0], args.data());
        _exit(127);
    }
    // While the parent kept these write ends open, reading stdout and stderr would never reach the
    // end.
    in.closeRead();
    out.closeWrite();
    err.closeWrite();

    // Writes to a child that has gone away must not kill the test.
    struct sigaction ignore {}, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);

    ProcessResult result;
    size_t written = 0;
    // A blocking write of a large input could stall here while the child waits for its own output
    // to be read.
    if (options.input.empty())
        in.closeWrite();
    else
        fcntl(in.fds[1], F_SETFL, O_NONBLOCK);

    char buffer[65536];
    while (out.fds[0] >= 0 || err.fds[0] >= 0) {
        pollfd fds[3];
        nfds_t n = 0;
        if (in.fds[1] >= 0)
            fds[n++] = {in.fds[1], POLLOUT, 0};
        if (out.fds[0] >= 0)
            fds[n++] = {out.fds[0], POLLIN, 0};
        if (err.fds[0] >= 0)
            fds[n++] = {err.fds[0], POLLIN, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == in.fds[1]) {
                const ssize_t w = write(in.fds[1], options.input.data() + written, options.input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                // EAGAIN only means the pipe is full, so the rest waits for the next poll. Other
                // errors, such as EPIPE, drop the remaining input.
                if (w < 0 && errno != EAGAIN)
                    in.closeWrite();
                else if (written == options.input.size())
                    in.closeWrite();
            } else {
                const bool isOut = fds[i].fd == out.fds[0];
                const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
                if (r <= 0) {
                    (isOut ? out : err).closeRead();
                    continue;
                }
                std::string& sink = isOut ? result.out : result.err;
                sink.append(buffer, static_cast<size_t>(r));
                // The search covers all output so far, so text split between two reads is still
                // found.
                if (isOut && !options.killWhenOutput.empty() &&
                    result.out.find(options.killWhenOutput) != std::string::npos)
                    kill(pid, SIGKILL);
                // Checked after appending, so the result can exceed the limit by part of one read.
                if (isOut && options.readOutputBytes >= 0 &&
                    static_cast<int64_t>(result.out.size()) >= options.readOutputBytes)
                    out.closeRead();
            }
        }
    }
    // A child that closed its outputs may still be reading stdin; without this end of input, wait4
    // could block forever.
    in.closeWrite();
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.peakRssKb = usage.ru_maxrss;
    sigaction(SIGPIPE, &previous, nullptr);
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}
