/* Preloaded into kavmask by the tests: with KAV_TEST_FAIL_ALLOC=N, the N-th
   allocation that the image decoders make fails as it would where memory
   has run out. Counted are libjpeg's (jpeg_get_small, jpeg_get_large) and
   every malloc called from libpng's own code (zlib's included, which libpng
   allocates for it). Each failure made appends a line to the file named in
   KAV_TEST_FAIL_ALLOC_MARK, so a test knows when N is past the last one.
   Under AddressSanitizer the program's own malloc comes first and only
   libjpeg's allocations are counted. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);

static uintptr_t pngCodeStart, pngCodeEnd;
static long failAt;
static long counted;

static int findPng(struct dl_phdr_info* info, size_t size, void* unused)
{
    (void)size;
    (void)unused;
    if (!info->dlpi_name || !strstr(info->dlpi_name, "/libpng16.so"))
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
        if (segment->p_type == PT_LOAD && (segment->p_flags & PF_X)) {
            pngCodeStart = info->dlpi_addr + segment->p_vaddr;
            pngCodeEnd = pngCodeStart + segment->p_memsz;
        }
    }
    return 1;
}

__attribute__((constructor)) static void setUp(void)
{
    const char* at = getenv("KAV_TEST_FAIL_ALLOC");
    failAt = at ? atol(at) : 0;
    dl_iterate_phdr(findPng, NULL);
}

static int failsNow(void)
{
    if (failAt <= 0 || __atomic_add_fetch(&counted, 1, __ATOMIC_SEQ_CST) != failAt)
        return 0;
    const char* mark = getenv("KAV_TEST_FAIL_ALLOC_MARK");
    if (mark) {
        const int fd = (int)syscall(SYS_openat, AT_FDCWD, mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            syscall(SYS_write, fd, "failed\n", 7);
            syscall(SYS_close, fd);
        }
    }
    return 1;
}

void* malloc(size_t size)
{
    const uintptr_t caller = (uintptr_t)__builtin_return_address(0);
    if (caller >= pngCodeStart && caller < pngCodeEnd && failsNow())
        return NULL;
    return __libc_malloc(size);
}

void* jpeg_get_small(void* info, size_t size)
{
    (void)info;
    return failsNow() ? NULL : malloc(size);
}

void* jpeg_get_large(void* info, size_t size)
{
    (void)info;
    return failsNow() ? NULL : malloc(size);
}
