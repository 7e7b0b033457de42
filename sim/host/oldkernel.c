/* The open flags of an older host's kernel: preloaded into every process of
 * the sandbox when the scenario names one. O_PATH (kernel.opath; the sandbox
 * sets SIM_KERNEL_OPATH) came with 2.6.39, and fstat on such a descriptor only
 * with 3.6:
 *   dropped  (kernels before 2.6.39) an unknown open flag is ignored, so an
 *            open with O_PATH is a plain open for reading: a FIFO waits for a
 *            writer, a device is opened, a link with O_NOFOLLOW gives ELOOP;
 *   nofstat  (2.6.39 to 3.5) the descriptor is an O_PATH one, but fstat on it
 *            fails with EBADF.
 * O_CLOEXEC (kernel.cloexec; SIM_KERNEL_CLOEXEC) came with 2.6.23:
 *   dropped  (kernels before 2.6.23) the flag is ignored, so the descriptor
 *            stays open in the programs started later unless fcntl marks it.
 * Everything else is this machine's kernel. Only calls that a program makes
 * into the C library are seen, not the library's calls to itself.
 *
 * Built without sanitizers, once for 64-bit and once for 32-bit programs. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum mode { NATIVE, DROPPED, NOFSTAT };

static enum mode mode_now(void)
{
    static int mode = -1;
    if (mode < 0) {
        const char* m = getenv("SIM_KERNEL_OPATH");
        mode = m == NULL ? NATIVE : strcmp(m, "dropped") == 0 ? DROPPED : strcmp(m, "nofstat") == 0 ? NOFSTAT : NATIVE;
    }
    return (enum mode)mode;
}

static int cloexec_dropped(void)
{
    static int dropped = -1;
    if (dropped < 0) {
        const char* m = getenv("SIM_KERNEL_CLOEXEC");
        dropped = m != NULL && strcmp(m, "dropped") == 0;
    }
    return dropped;
}

static int old_flags(int flags)
{
    if (mode_now() == DROPPED)
        flags &= ~O_PATH;
    if (cloexec_dropped())
        flags &= ~O_CLOEXEC;
    return flags;
}

/* The mode argument is there only when the flags ask for it. */
static mode_t mode_arg(int flags, va_list ap)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, unsigned int) : 0;
}

#define NEXT(name, type) ((type)dlsym(RTLD_NEXT, name))

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*open2_fn)(const char*, int);
typedef int (*openat2_fn)(int, const char*, int);

#define OPEN(name)                                                                                                     \
    int name(const char* path, int flags, ...)                                                                         \
    {                                                                                                                  \
        va_list ap;                                                                                                    \
        va_start(ap, flags);                                                                                           \
        mode_t m = mode_arg(flags, ap);                                                                                \
        va_end(ap);                                                                                                    \
        return NEXT(#name, open_fn)(path, old_flags(flags), m);                                                        \
    }
#define OPENAT(name)                                                                                                   \
    int name(int dir, const char* path, int flags, ...)                                                                \
    {                                                                                                                  \
        va_list ap;                                                                                                    \
        va_start(ap, flags);                                                                                           \
        mode_t m = mode_arg(flags, ap);                                                                                \
        va_end(ap);                                                                                                    \
        return NEXT(#name, openat_fn)(dir, path, old_flags(flags), m);                                                 \
    }
/* The checked forms that _FORTIFY_SOURCE calls. */
#define OPEN2(name)                                                                                                    \
    int name(const char* path, int flags)                                                                              \
    {                                                                                                                  \
        return NEXT(#name, open2_fn)(path, old_flags(flags));                                                          \
    }
#define OPENAT2(name)                                                                                                  \
    int name(int dir, const char* path, int flags)                                                                     \
    {                                                                                                                  \
        return NEXT(#name, openat2_fn)(dir, path, old_flags(flags));                                                   \
    }

OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)
int __open_2(const char*, int);
int __open64_2(const char*, int);
int __openat_2(int, const char*, int);
int __openat64_2(int, const char*, int);
OPEN2(__open_2)
OPEN2(__open64_2)
OPENAT2(__openat_2)
OPENAT2(__openat64_2)

/* Whether fstat refuses the descriptor: an O_PATH one on a kernel before 3.6. */
static int refused(int fd)
{
    if (mode_now() != NOFSTAT)
        return 0;
    int saved = errno;
    int flags = fcntl(fd, F_GETFL);
    errno = saved;
    if (flags == -1 || (flags & O_PATH) == 0)
        return 0;
    errno = EBADF;
    return 1;
}

typedef int (*fstat_fn)(int, struct stat*);
typedef int (*fstat64_fn)(int, struct stat64*);

int fstat(int fd, struct stat* st)
{
    return refused(fd) ? -1 : NEXT("fstat", fstat_fn)(fd, st);
}

int fstat64(int fd, struct stat64* st)
{
    return refused(fd) ? -1 : NEXT("fstat64", fstat64_fn)(fd, st);
}
