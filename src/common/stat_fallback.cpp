// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The C library's fstatat, for kernels without statx (before 4.11) and
// system-call filters that refuse it. Kept apart from safe_calls.cpp, whose
// statx record comes from the kernel's headers, which the C library's
// <sys/stat.h> may clash with.
#include <errno.h>
#include <sys/stat.h>

#include "common/safe_calls.h"

// The major and minor numbers of a device number as the C libraries encode
// it (glibc's and musl's alike), written out: glibc's macros call a
// function that musl does not have.
static uint64_t device_numbers(uint64_t dev)
{
    uint64_t major = ((dev >> 8) & 0xfffu) | ((dev >> 32) & 0xfffff000u);
    uint64_t minor = (dev & 0xffu) | ((dev >> 12) & 0xffffff00u);
    return (major << 32) | minor;
}

SAFE_CALL int libc_lstatat(int dir_fd, const char *path, int flags, safe_stat_info *info)
{
    // The errno that the C library writes is put back at once: the same
    // small window as its system-call entry on other architectures.
    struct stat st;
    int saved_errno = errno;
    int result = fstatat(dir_fd, path, &st, flags) == 0 ? 0 : -errno;
    errno = saved_errno;
    if (result < 0)
        return result;
    info->mode = st.st_mode;
    info->uid = st.st_uid;
    info->nlink = static_cast<uint32_t>(st.st_nlink);
    info->device = device_numbers(st.st_dev);
    info->inode = st.st_ino;
    return 0;
}
