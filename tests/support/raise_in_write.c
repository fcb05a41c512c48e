/* Preloaded into kavmask by the tests: sends the process the signal
   numbered in KAV_TEST_RAISE right after one step of writing a matte, the
   step named in KAV_TEST_RAISE_AT:
     created  the file is made (unnamed, or under its temporary name)
     written  its bytes are written
     linked   the unnamed file is given a name
     renamed  the temporary name is renamed to the final one
   KAV_TEST_RAISE_ON=N waits for the N-th file made (default 1), so that
   the signal lands in the middle of a run. KAV_TEST_FAIL_ON=N instead makes
   every write to the N-th file made fail as a full disk would, with no
   signal. With KAV_TEST_NO_UNNAMED set, files without a name are refused as a file
   system that cannot make them would, and kavmask writes through a named
   temporary file. The signal goes to the process, as a host's would, and
   the step's thread then sleeps a little, so that the signal is surely
   taken while the write is still going on. System calls are made
   directly: the sanitizers' own wrappers stay out of the way. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int writing = -1; /* the descriptor of the matte being written */
static int raised;
static int made; /* files made for mattes so far */

static void raiseAt(const char* step)
{
    const char* at = getenv("KAV_TEST_RAISE_AT");
    const char* number = getenv("KAV_TEST_RAISE");
    const char* on = getenv("KAV_TEST_RAISE_ON");
    if (raised || !at || !number || strcmp(at, step) != 0 || made < (on ? atoi(on) : 1))
        return;
    raised = 1;
    kill(getpid(), atoi(number));
    const struct timespec pause = {0, 200 * 1000 * 1000};
    nanosleep(&pause, NULL);
}

static int openFile(const char* path, int flags, va_list rest)
{
    const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(rest, mode_t) : 0;
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        if (getenv("KAV_TEST_NO_UNNAMED")) {
            errno = EOPNOTSUPP;
            return -1;
        }
        const int fd = (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
        if (fd >= 0) {
            writing = fd;
            ++made;
            raiseAt("created");
        }
        return fd;
    }
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

int open(const char* path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    const int fd = openFile(path, flags, rest);
    va_end(rest);
    return fd;
}

int open64(const char* path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    const int fd = openFile(path, flags, rest);
    va_end(rest);
    return fd;
}

int mkostemp(char* pattern, int flags)
{
    int (*real)(char*, int) = (int (*)(char*, int))dlsym(RTLD_NEXT, "mkostemp");
    const int fd = real(pattern, flags);
    if (fd >= 0) {
        writing = fd;
        ++made;
        raiseAt("created");
    }
    return fd;
}

ssize_t write(int fd, const void* bytes, size_t count)
{
    const char* failOn = getenv("KAV_TEST_FAIL_ON");
    if (fd == writing && failOn && made == atoi(failOn)) {
        errno = ENOSPC;
        return -1;
    }
    const ssize_t n = (ssize_t)syscall(SYS_write, fd, bytes, count);
    if (fd == writing && n > 0)
        raiseAt("written");
    return n;
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags)
{
    const int result = (int)syscall(SYS_linkat, fromDir, from, toDir, to, flags);
    if (result == 0)
        raiseAt("linked");
    return result;
}

int rename(const char* from, const char* to)
{
    const int result = (int)syscall(SYS_rename, from, to);
    if (result == 0)
        raiseAt("renamed");
    return result;
}
