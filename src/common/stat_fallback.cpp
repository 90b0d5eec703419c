// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// What safe_lstatat falls back on where the kernel lacks statx (before
// 4.11) or a system-call filter refuses it: the kernel's older fstatat
// call, made through safe_syscall like every other call here. The C
// library's fstatat would not do: on 32-bit targets glibc and musl build it
// on statx themselves, so a filter's refusal would reach us unchanged, and
// it writes errno. The kernel's record differs by architecture and its
// header clashes with the C library's <sys/stat.h>, so the fields that we
// read are laid out here, and the size of the whole record is checked.
#include <errno.h>
#include <stddef.h>

#include "common/safe_calls.h"

// The fields are named as in the C library's record, so that one reader
// serves both.
#if (defined(__x86_64__) || defined(__aarch64__) || (defined(__riscv) && __riscv_xlen == 64)) && \
    defined(SYS_newfstatat)
// newfstatat's record: x86-64 has its own order of the middle fields, the
// other architectures the generic one.
struct kernel_stat {
    uint64_t st_dev;
    uint64_t st_ino;
#if defined(__x86_64__)
    uint64_t st_nlink;
    uint32_t st_mode;
    uint32_t st_uid;
    uint32_t st_gid;
    uint32_t pad0;
    uint64_t rest[13];  // rdev, size, blocks, times, reserved
#else
    uint32_t st_mode;
    uint32_t st_nlink;
    uint32_t st_uid;
    uint32_t st_gid;
    uint64_t rest[12];  // rdev, size, blocks, times, reserved
#endif
};
#if defined(__x86_64__)
static_assert(sizeof(kernel_stat) == 144);
#else
static_assert(sizeof(kernel_stat) == 128);
#endif
#define DMT_KERNEL_FSTATAT SYS_newfstatat
#elif defined(__arm__) && defined(__ARM_EABI__) && defined(SYS_fstatat64)
// fstatat64's record on 32-bit Arm (EABI): the full inode number is the
// last field; the one near the start is cut to 32 bits.
struct kernel_stat {
    uint64_t st_dev;
    uint32_t pad0;
    uint32_t short_ino;
    uint32_t st_mode;
    uint32_t st_nlink;
    uint32_t st_uid;
    uint32_t st_gid;
    uint32_t rest[16];  // rdev, size, blocks, times
    uint64_t st_ino;
};
static_assert(sizeof(kernel_stat) == 104 && offsetof(kernel_stat, st_ino) == 96);
#define DMT_KERNEL_FSTATAT SYS_fstatat64
#else
// Another architecture: the C library's fstatat and its record;
// safe_syscall goes through the C library's system-call entry there too.
#include <sys/stat.h>
typedef struct stat kernel_stat;
#endif

// The major and minor numbers of a device number as the kernel encodes it
// for fstatat (and the C libraries after it), taken apart by hand: glibc's
// macros call a function that musl lacks.
static uint64_t device_numbers(uint64_t dev)
{
    uint64_t major = ((dev >> 8) & 0xfffu) | ((dev >> 32) & 0xfffff000u);
    uint64_t minor = (dev & 0xffu) | ((dev >> 12) & 0xffffff00u);
    return (major << 32) | minor;
}

SAFE_CALL int stat_without_statx(int dir_fd, const char *path, int flags, safe_stat_info *info)
{
    kernel_stat st = {};
#if defined(DMT_KERNEL_FSTATAT)
    long result = safe_syscall(DMT_KERNEL_FSTATAT, dir_fd, syscall_arg(path), syscall_arg(&st), flags);
#else
    // The errno that the C library writes is put back at once.
    int saved_errno = errno;
    long result = fstatat(dir_fd, path, &st, flags) == 0 ? 0 : -errno;
    errno = saved_errno;
#endif
    if (result < 0)
        return static_cast<int>(result);
    info->mode = st.st_mode;
    info->uid = st.st_uid;
    info->nlink = static_cast<uint32_t>(st.st_nlink);
    info->device = device_numbers(st.st_dev);
    info->inode = st.st_ino;
    info->birth_ns = 0;
    return 0;
}
