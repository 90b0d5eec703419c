// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The safe calls (see safe_calls.h): each one system call through
// safe_syscall, with EINTR retried where a call can be interrupted, and the
// small errno-free helpers of the holder and of a starting program.
#include "common/safe_calls.h"

#include <errno.h>
#include <limits.h>
#include <linux/stat.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "common/decimal.h"
#include "common/white_space.h"
#include "dmt_settings.h"

// Calls that C libraries declare late or not at all; their numbers are the
// same on every architecture.
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

SAFE_CALL int safe_openat(int dir_fd, const char *path, int flags, mode_t mode)
{
    return static_cast<int>(safe_syscall(SYS_openat, dir_fd, syscall_arg(path), flags | O_CLOEXEC, mode));
}

SAFE_CALL long safe_read(int fd, void *buffer, size_t size)
{
    for (;;) {
        long n = safe_syscall(SYS_read, fd, syscall_arg(buffer), static_cast<long>(size));
        if (n != -EINTR)
            return n;
    }
}

SAFE_CALL long safe_write(int fd, const void *data, size_t size)
{
    for (;;) {
        long n = safe_syscall(SYS_write, fd, syscall_arg(data), static_cast<long>(size));
        if (n != -EINTR)
            return n;
    }
}

SAFE_CALL int safe_lstatat(int dir_fd, const char *path, safe_stat_info *info)
{
    struct statx st;
    int flags = AT_SYMLINK_NOFOLLOW | (path[0] == '\0' ? AT_EMPTY_PATH : 0);
    unsigned mask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_NLINK | STATX_INO | STATX_BTIME;
    long result = safe_syscall(SYS_statx, dir_fd, syscall_arg(path), flags, mask, syscall_arg(&st));
    if (result == -ENOSYS || result == -EPERM)
        return stat_without_statx(dir_fd, path, flags, info);
    if (result < 0)
        return static_cast<int>(result);
    info->mode = st.stx_mode;
    info->uid = st.stx_uid;
    info->nlink = st.stx_nlink;
    info->device = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
    info->inode = st.stx_ino;
    info->birth_ns = (st.stx_mask & STATX_BTIME) ? static_cast<uint64_t>(st.stx_btime.tv_sec) * 1000000000u + st.stx_btime.tv_nsec : 0;
    return 0;
}

SAFE_CALL int safe_lstat(const char *path, safe_stat_info *info)
{
    return safe_lstatat(AT_FDCWD, path, info);
}

SAFE_CALL int safe_fstat(int fd, safe_stat_info *info)
{
    return safe_lstatat(fd, "", info);
}

SAFE_CALL int safe_mkdir(const char *path, mode_t mode)
{
    return static_cast<int>(safe_syscall(SYS_mkdirat, AT_FDCWD, syscall_arg(path), mode));
}

SAFE_CALL int safe_unlinkat(int dir_fd, const char *path, int flags)
{
    return static_cast<int>(safe_syscall(SYS_unlinkat, dir_fd, syscall_arg(path), flags));
}

SAFE_CALL int safe_rename(const char *from, const char *to, unsigned flags)
{
#ifdef SYS_renameat
    if (flags == 0)
        return static_cast<int>(safe_syscall(SYS_renameat, AT_FDCWD, syscall_arg(from), AT_FDCWD, syscall_arg(to)));
#endif
    return static_cast<int>(
        safe_syscall(SYS_renameat2, AT_FDCWD, syscall_arg(from), AT_FDCWD, syscall_arg(to), flags));
}

SAFE_CALL pid_t safe_getpid()
{
    return static_cast<pid_t>(safe_syscall(SYS_getpid));
}

SAFE_CALL uid_t safe_geteuid()
{
#ifdef SYS_geteuid32
    return static_cast<uid_t>(safe_syscall(SYS_geteuid32));
#else
    return static_cast<uid_t>(safe_syscall(SYS_geteuid));
#endif
}

SAFE_CALL int safe_unshare(int flags)
{
    return static_cast<int>(safe_syscall(SYS_unshare, flags));
}

// The kernel's signal sets hold 64 signals, fewer than the C library's.
static constexpr long KERNEL_SIGSET_SIZE = 8;

SAFE_CALL int safe_sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
    return static_cast<int>(
        safe_syscall(SYS_rt_sigprocmask, how, syscall_arg(set), syscall_arg(old), KERNEL_SIGSET_SIZE));
}

SAFE_CALL int safe_sigwait(const sigset_t *set)
{
    for (;;) {
#ifdef SYS_rt_sigtimedwait_time64
        long result = safe_syscall(SYS_rt_sigtimedwait_time64, syscall_arg(set), 0, 0, KERNEL_SIGSET_SIZE);
        if (result == -ENOSYS)
            result = safe_syscall(SYS_rt_sigtimedwait, syscall_arg(set), 0, 0, KERNEL_SIGSET_SIZE);
#else
        long result = safe_syscall(SYS_rt_sigtimedwait, syscall_arg(set), 0, 0, KERNEL_SIGSET_SIZE);
#endif
        if (result != -EINTR)
            return static_cast<int>(result);
    }
}

// The kernel's time of 64-bit seconds and nanoseconds; on 32-bit
// architectures the calls with "time64" in their names take it, the older
// ones (for kernels before 5.1) a pair of 32-bit numbers.
struct kernel_time64 {
    long long seconds;
    long long nanoseconds;
};
struct kernel_time32 {
    long seconds;
    long nanoseconds;
};

// Nanoseconds on the monotonic clock.
SAFE_CALL static long long monotonic_ns()
{
#ifdef SYS_clock_gettime64
    kernel_time64 t;
    if (safe_syscall(SYS_clock_gettime64, CLOCK_MONOTONIC, syscall_arg(&t)) == 0)
        return t.seconds * 1000000000 + t.nanoseconds;
#endif
    kernel_time32 old;
    safe_syscall(SYS_clock_gettime, CLOCK_MONOTONIC, syscall_arg(&old));
    return static_cast<long long>(old.seconds) * 1000000000 + old.nanoseconds;
}

SAFE_CALL long long now_ms()
{
    return monotonic_ns() / 1000000;
}

SAFE_CALL void sleep_ms(int ms)
{
    // An absolute end, so that signals that interrupt the sleep do not
    // lengthen it.
    long long end = monotonic_ns() + static_cast<long long>(ms) * 1000000;
    kernel_time64 until = {end / 1000000000, end % 1000000000};
#ifdef SYS_clock_nanosleep_time64
    long result;
    while ((result = safe_syscall(SYS_clock_nanosleep_time64, CLOCK_MONOTONIC, TIMER_ABSTIME, syscall_arg(&until),
                                  0)) == -EINTR) {
    }
    if (result != -ENOSYS)
        return;
#endif
    kernel_time32 old = {static_cast<long>(until.seconds), static_cast<long>(until.nanoseconds)};
    while (safe_syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, syscall_arg(&old), 0) == -EINTR) {
    }
}

// Closes first to last, with close_range when the kernel has it; -1 when it
// does not.
SAFE_CALL static int close_span(unsigned first, unsigned last)
{
    if (first > last)
        return 0;
    return safe_syscall(SYS_close_range, first, last, 0) == 0 ? 0 : -1;
}

// Closes each descriptor from 3 on that /proc/self/fd lists, except the
// kept ones, reading the list again until a pass closes none. -1 when the
// list cannot be read.
SAFE_CALL static int close_listed(int keep_a, int keep_b)
{
    int dir = safe_open(DMT_PROC_SELF_FD, O_RDONLY | O_DIRECTORY);
    if (dir < 0)
        return -1;
    alignas(kernel_dirent64) char entries[1024];
    for (bool closed_some = true; closed_some;) {
        closed_some = false;
        safe_syscall(SYS_lseek, dir, 0, SEEK_SET);
        long n;
        while ((n = safe_syscall(SYS_getdents64, dir, syscall_arg(entries), sizeof(entries))) > 0) {
            for (long at = 0; at < n;) {
                const kernel_dirent64 *entry = reinterpret_cast<const kernel_dirent64 *>(entries + at);
                at += entry->d_reclen;
                unsigned long long number;
                const char *p = entry->d_name;
                if (parse_decimal(&p, INT_MAX, &number) < 0 || *p != '\0')
                    continue;  // "." and ".."
                int fd = static_cast<int>(number);
                if (fd >= 3 && fd != dir && fd != keep_a && fd != keep_b && safe_close(fd) == 0)
                    closed_some = true;
            }
        }
        if (n < 0) {
            safe_close(dir);
            return -1;
        }
    }
    safe_close(dir);
    return 0;
}

SAFE_CALL void close_descriptors_except(int keep_a, int keep_b)
{
    if (keep_a > keep_b) {
        int swap = keep_a;
        keep_a = keep_b;
        keep_b = swap;
    }
    // The spans between the kept ones, which lie at 3 or above.
    unsigned first = 3;
    bool done = true;
    const int kept[] = {keep_a, keep_b};
    for (int keep : kept) {
        if (keep < static_cast<int>(first))
            continue;
        done = done && close_span(first, static_cast<unsigned>(keep) - 1) == 0;
        first = static_cast<unsigned>(keep) + 1;
    }
    done = done && close_span(first, ~0U) == 0;
    if (done || close_listed(keep_a, keep_b) == 0)
        return;
    // No /proc: every number below the descriptor limit (which the kernel
    // keeps below 2^20 unless told otherwise).
    struct {
        uint64_t current;
        uint64_t maximum;
    } limit = {1024, 1024};
    safe_syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, syscall_arg(&limit));
    unsigned last = limit.current > (1u << 20) ? (1u << 20) - 1 : static_cast<unsigned>(limit.current) - 1;
    for (unsigned fd = 3; fd <= last; ++fd) {
        if (static_cast<int>(fd) != keep_a && static_cast<int>(fd) != keep_b)
            safe_close(static_cast<int>(fd));
    }
}

SAFE_CALL size_t format_decimal(char *out, int value)
{
    char digits[DECIMAL_SIZE];
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t length = 0;
    if (value < 0)
        out[length++] = '-';
    while (count > 0)
        out[length++] = digits[--count];
    return length;
}

SAFE_CALL int format_pid_path(char *out, size_t size, const char *format, pid_t pid)
{
    const char *field = strstr(format, "%d");
    if (field == nullptr)
        return -1;
    size_t prefix = static_cast<size_t>(field - format);
    const char *rest = field + 2;
    size_t suffix = strlen(rest);
    if (prefix + DECIMAL_SIZE + suffix + 1 > size)
        return -1;
    memcpy(out, format, prefix);
    size_t length = prefix + format_decimal(out + prefix, pid);
    memcpy(out + length, rest, suffix + 1);
    return 0;
}

SAFE_CALL pid_t parse_pid_text(const char *text)
{
    const char *p = text;
    while (is_white_space(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    const unsigned long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    unsigned long long value = 0;
    // No digits give 0; too many, the limit.
    if (parse_decimal(&p, limit, &value) < 0 && is_decimal_digit(*p))
        value = limit;
    return static_cast<pid_t>(negative ? -static_cast<long long>(value) : static_cast<long long>(value));
}
