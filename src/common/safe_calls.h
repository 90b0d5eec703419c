// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// System calls and small helpers for code that runs in the daemon's memory
// without being the daemon: the lock holder task, and a started program's
// process before it executes the program. Such code may be stopped at any
// point and shares the daemon's errno, heap and stdio, so everything here
// takes no lock, allocates nothing, uses only the caller's stack and
// returns a failure as the negated error number.
//
// On x86-64, AArch64, 32-bit ARM (EABI) and 64-bit RISC-V the system calls
// go straight through the kernel's entry and errno is never written. On any
// other architecture they go through the C library's syscall(), which
// writes errno on a failure; safe_syscall puts the old value back at once,
// but in between a task that shares this memory (the daemon, while the
// holder runs) can see the changed errno.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

// A started program's process runs on a stack inside its starter's frame,
// whose shadow memory AddressSanitizer must not mark from there: what it
// calls here is left uninstrumented.
#if defined(__SANITIZE_ADDRESS__)
#define SAFE_CALL __attribute__((no_sanitize("address")))
#else
#define SAFE_CALL
#endif

// One system call with up to six arguments. Returns what the kernel
// returns: a value, or -errno (from -4095 to -1).
SAFE_CALL inline long safe_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
#if defined(__x86_64__)
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
#elif defined(__aarch64__)
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    register long x5 __asm__("x5") = f;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory", "cc");
    return x0;
#elif defined(__arm__) && defined(__ARM_EABI__)
    // r7 carries the number. Thumb code keeps its frame pointer in r7, so
    // the number goes through another register and r7 is put back after.
    register long r0 __asm__("r0") = a;
    register long r1 __asm__("r1") = b;
    register long r2 __asm__("r2") = c;
    register long r3 __asm__("r3") = d;
    register long r4 __asm__("r4") = e;
    register long r5 __asm__("r5") = f;
    long saved;
    __asm__ volatile("mov %1, r7\n\tmov r7, %2\n\tsvc 0\n\tmov r7, %1"
                     : "+r"(r0), "=&r"(saved)
                     : "r"(number), "r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r5)
                     : "memory", "cc");
    return r0;
#elif defined(__riscv) && __riscv_xlen == 64
    register long a7 __asm__("a7") = number;
    register long a0 __asm__("a0") = a;
    register long a1 __asm__("a1") = b;
    register long a2 __asm__("a2") = c;
    register long a3 __asm__("a3") = d;
    register long a4 __asm__("a4") = e;
    register long a5 __asm__("a5") = f;
    __asm__ volatile("ecall" : "+r"(a0) : "r"(a7), "r"(a1), "r"(a2), "r"(a3), "r"(a4), "r"(a5) : "memory");
    return a0;
#else
    // No entry of our own for this architecture: the C library's, with the
    // errno it writes put back at once. Between the two a task that shares
    // this memory could see the changed errno, which the entries above
    // avoid; it keeps the program building for every Linux target.
    int saved_errno = errno;
    long result = syscall(number, a, b, c, d, e, f);
    if (result == -1)
        result = -errno;
    errno = saved_errno;
    return result;
#endif
}

// A pointer as a system call argument.
template <typename T>
inline long syscall_arg(T *pointer)
{
    return reinterpret_cast<long>(pointer);
}

// What the holder needs to know of a file, from statx.
struct safe_stat_info {
    mode_t mode;
    uid_t uid;
    uint32_t nlink;
    uint64_t device;  // major and minor number together
    uint64_t inode;
    uint64_t birth_ns;  // creation time where the file system keeps it, else 0
};

// Opens path relative to dir_fd (AT_FDCWD: the current directory).
int safe_openat(int dir_fd, const char *path, int flags, mode_t mode = 0);
inline int safe_open(const char *path, int flags, mode_t mode = 0)
{
    return safe_openat(AT_FDCWD, path, flags, mode);
}
long safe_read(int fd, void *buffer, size_t size);
long safe_write(int fd, const void *data, size_t size);
SAFE_CALL inline int safe_close(int fd)
{
    return static_cast<int>(safe_syscall(SYS_close, fd));
}
// What is at path relative to dir_fd; a link is not followed. With path ""
// the file of dir_fd itself.
int safe_lstatat(int dir_fd, const char *path, safe_stat_info *info);
// What safe_lstatat falls back on where the kernel lacks statx or a filter
// refuses it: the kernel's fstatat with flags. Same results as
// safe_lstatat.
int stat_without_statx(int dir_fd, const char *path, int flags, safe_stat_info *info);
int safe_lstat(const char *path, safe_stat_info *info);
int safe_fstat(int fd, safe_stat_info *info);
int safe_mkdir(const char *path, mode_t mode);
int safe_unlinkat(int dir_fd, const char *path, int flags);
// Renames from to to, relative to the current directory; a link at from
// is moved itself. flags as renameat2 takes them; 0 works also where the
// kernel lacks renameat2.
int safe_rename(const char *from, const char *to, unsigned flags);
pid_t safe_getpid();
uid_t safe_geteuid();
int safe_unshare(int flags);
int safe_sigprocmask(int how, const sigset_t *set, sigset_t *old);
// Waits until one of set is pending and takes it; returns its number.
int safe_sigwait(const sigset_t *set);

// Milliseconds on the monotonic clock.
long long now_ms();
// Sleeps ms milliseconds, also when a signal interrupts the sleep.
void sleep_ms(int ms);

// One entry as the kernel's getdents64 returns them, d_reclen bytes long.
struct kernel_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Closes every descriptor of the calling task from 3 on, except keep_a and
// keep_b (-1: none): with close_range where the kernel has it, else each
// one that /proc/self/fd lists, else each one below the descriptor limit.
void close_descriptors_except(int keep_a, int keep_b);

// Room for an int in decimal with its sign.
inline constexpr size_t DECIMAL_SIZE = 11;
// Writes value in decimal at out (no terminator); returns the length.
size_t format_decimal(char *out, int value);
// Fills the "%d" of format with pid into out. -1 when it does not fit.
int format_pid_path(char *out, size_t size, const char *format, pid_t pid);
// The process id in text, read like atoi but saturating instead of
// overflowing on a long digit string.
pid_t parse_pid_text(const char *text);
