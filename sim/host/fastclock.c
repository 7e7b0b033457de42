/* Fast clock: preloaded into every process of the sandbox. The sleep calls
 * return at once and add the time asked for to the ledger $SIM_STATE/clock,
 * so waits of minutes cost nothing and tests read back how long the programs
 * would have waited. The ledger holds one decimal number of seconds (a
 * fraction only when a sub-second sleep left one); every update runs under
 * an exclusive flock, so the processes of one run share one clock.
 *
 * Built without sanitizers, once for 64-bit and once for 32-bit programs. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#define NS_PER_S 1000000000ULL

static void parse_ledger(const char* text, uint64_t* sec, uint64_t* nsec)
{
    *sec = 0;
    *nsec = 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    while (*p >= '0' && *p <= '9')
        *sec = *sec * 10 + (uint64_t)(*p++ - '0');
    if (*p == '.') {
        ++p;
        uint64_t scale = NS_PER_S / 10;
        while (*p >= '0' && *p <= '9' && scale > 0) {
            *nsec += (uint64_t)(*p++ - '0') * scale;
            scale /= 10;
        }
    }
}

static void ledger_add(uint64_t add_sec, uint64_t add_nsec)
{
    if (add_sec == 0 && add_nsec == 0)
        return;
    const char* state = getenv("SIM_STATE");
    if (state == NULL || state[0] == '\0')
        return;
    char path[4096];
    if (snprintf(path, sizeof path, "%s/clock", state) >= (int)sizeof path)
        return;
    int saved_errno = errno;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        errno = saved_errno;
        return;
    }
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    char buf[64];
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    buf[n > 0 ? n : 0] = '\0';
    uint64_t sec, nsec;
    parse_ledger(buf, &sec, &nsec);
    nsec += add_nsec;
    sec += add_sec + nsec / NS_PER_S;
    nsec %= NS_PER_S;
    int len;
    if (nsec == 0) {
        len = snprintf(buf, sizeof buf, "%llu\n", (unsigned long long)sec);
    } else {
        len = snprintf(buf, sizeof buf, "%llu.%09llu", (unsigned long long)sec, (unsigned long long)nsec);
        while (buf[len - 1] == '0')
            --len;
        buf[len++] = '\n';
        buf[len] = '\0';
    }
    if (ftruncate(fd, 0) == 0 && pwrite(fd, buf, (size_t)len, 0) != len) {
        /* nothing to do: the ledger is best effort for the caller */
    }
    flock(fd, LOCK_UN);
    close(fd);
    errno = saved_errno;
}

static int add_timespec(long long sec, long long nsec)
{
    if (sec < 0 || nsec < 0 || nsec >= (long long)NS_PER_S) {
        errno = EINVAL;
        return -1;
    }
    ledger_add((uint64_t)sec, (uint64_t)nsec);
    return 0;
}

/* Time left until an absolute deadline on the given clock; 0 when it has passed. */
static void until(clockid_t clk, long long sec, long long nsec, long long* dsec, long long* dnsec)
{
    struct timespec now;
    *dsec = 0;
    *dnsec = 0;
    if (clock_gettime(clk, &now) != 0)
        return;
    long long d = (sec - (long long)now.tv_sec) * (long long)NS_PER_S + (nsec - (long long)now.tv_nsec);
    if (d > 0) {
        /* the caller took its deadline a moment ago: count to the millisecond */
        d = (d + 500000) / 1000000 * 1000000;
        *dsec = d / (long long)NS_PER_S;
        *dnsec = d % (long long)NS_PER_S;
    }
}

unsigned int sleep(unsigned int seconds)
{
    ledger_add(seconds, 0);
    return 0;
}

int usleep(useconds_t usec)
{
    ledger_add(usec / 1000000U, (uint64_t)(usec % 1000000U) * 1000U);
    return 0;
}

/* The rules of nanosleep: -1 with errno, and nothing left to sleep. */
static int relative_sleep(long long sec, long long nsec)
{
    return add_timespec(sec, nsec) != 0 ? -1 : 0;
}

/* The rules of clock_nanosleep: errors returned, absolute deadlines counted from now. */
static int clock_sleep(clockid_t clk, int flags, long long sec, long long nsec)
{
    if (nsec < 0 || nsec >= (long long)NS_PER_S)
        return EINVAL;
    if (flags & TIMER_ABSTIME)
        until(clk, sec, nsec, &sec, &nsec);
    add_timespec(sec, nsec);
    return 0;
}

#define CLEAR_REMAINDER(rem)                                                                                           \
    do {                                                                                                               \
        if ((rem) != NULL) {                                                                                           \
            (rem)->tv_sec = 0;                                                                                         \
            (rem)->tv_nsec = 0;                                                                                        \
        }                                                                                                              \
    } while (0)

int nanosleep(const struct timespec* req, struct timespec* rem)
{
    if (req == NULL) {
        errno = EFAULT;
        return -1;
    }
    if (relative_sleep((long long)req->tv_sec, (long long)req->tv_nsec) != 0)
        return -1;
    CLEAR_REMAINDER(rem);
    return 0;
}

int clock_nanosleep(clockid_t clk, int flags, const struct timespec* req, struct timespec* rem)
{
    if (req == NULL)
        return EFAULT;
    int rc = clock_sleep(clk, flags, (long long)req->tv_sec, (long long)req->tv_nsec);
    if (rc == 0 && !(flags & TIMER_ABSTIME))
        CLEAR_REMAINDER(rem);
    return rc;
}

#if defined(__i386__)
/* 32-bit programs built with 64-bit time call these names instead. */
struct sim_timespec64 {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t pad;
};

int __nanosleep64(const struct sim_timespec64* req, struct sim_timespec64* rem);
int __nanosleep64(const struct sim_timespec64* req, struct sim_timespec64* rem)
{
    if (req == NULL) {
        errno = EFAULT;
        return -1;
    }
    if (relative_sleep((long long)req->tv_sec, (long long)req->tv_nsec) != 0)
        return -1;
    CLEAR_REMAINDER(rem);
    return 0;
}

int __clock_nanosleep_time64(clockid_t clk, int flags, const struct sim_timespec64* req, struct sim_timespec64* rem);
int __clock_nanosleep_time64(clockid_t clk, int flags, const struct sim_timespec64* req, struct sim_timespec64* rem)
{
    if (req == NULL)
        return EFAULT;
    int rc = clock_sleep(clk, flags, (long long)req->tv_sec, (long long)req->tv_nsec);
    if (rc == 0 && !(flags & TIMER_ABSTIME))
        CLEAR_REMAINDER(rem);
    return rc;
}
#endif
