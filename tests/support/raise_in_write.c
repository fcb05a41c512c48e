/* Preloaded into kavmask by the tests: raises the signal numbered in
   KAV_TEST_RAISE right after the first fchmod, which kavmask makes only
   between creating a matte's temporary file and renaming it. That puts a
   host's cancel exactly inside the window that must leave nothing behind. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

int fchmod(int fd, mode_t mode)
{
    const int result = (int)syscall(SYS_fchmod, fd, mode);
    const char* number = getenv("KAV_TEST_RAISE");
    if (number)
        raise(atoi(number));
    return result;
}
