// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// What the daemon and the updater's command tell of another process from
// /proc: whether it runs the same executable, whether it still runs, and
// when it started (which tells one process from a later one of the same
// id).
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "common/decimal.h"
#include "common/safe_calls.h"
#include "common/unique_fd.h"
#include "update_lock/lock_internal.h"

// Reads the target of the link at path into out, without a " (deleted)"
// that the kernel adds once the file was replaced. -1 when unreadable.
static int read_executable_path(const char *path, char *out, size_t size)
{
    ssize_t n = readlink(path, out, size - 1);
    if (n <= 0 || static_cast<size_t>(n) >= size - 1)
        return -1;
    out[n] = '\0';
    static const char deleted[] = " (deleted)";
    size_t length = static_cast<size_t>(n);
    if (length >= sizeof(deleted) - 1 && strcmp(out + length - (sizeof(deleted) - 1), deleted) == 0)
        out[length - (sizeof(deleted) - 1)] = '\0';
    return 0;
}

bool runs_this_program(pid_t pid, process_ids *ids)
{
    char path[32];
    char theirs[PATH_MAX];
    char ours[PATH_MAX];
    if (format_pid_path(path, sizeof(path), DMT_PROC_EXE_FORMAT, pid) < 0 ||
        read_executable_path(path, theirs, sizeof(theirs)) < 0 ||
        read_executable_path(DMT_PROC_SELF_EXE, ours, sizeof(ours)) < 0 || strcmp(theirs, ours) != 0)
        return false;
    return read_process_ids(pid, ids) == 0 && ids->effective == geteuid();
}

int read_process_start(pid_t pid, unsigned long long *start)
{
    char path[32];
    if (pid <= 0 || format_pid_path(path, sizeof(path), DMT_PROC_STAT_FORMAT, pid) < 0)
        return -1;
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    char text[1024];
    ssize_t n = read(fd.get(), text, sizeof(text) - 1);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, the state
    // follows its last ')'; the start time is the 22nd field, the 20th after
    // the name.
    const char *p = strrchr(text, ')');
    if (p == nullptr || p[1] != ' ' || p[2] == '\0' || p[2] == 'Z' || p[2] == 'X')
        return -1;
    p += 2;
    for (int field = 0; field < 19; ++field) {
        p = strchr(p, ' ');
        if (p == nullptr)
            return -1;
        ++p;
    }
    return parse_decimal(&p, ~0ull, start) < 0 || (*p != ' ' && *p != '\n' && *p != '\0') ? -1 : 0;
}

bool has_ended(pid_t pid)
{
    unsigned long long start;
    return read_process_start(pid, &start) < 0;
}
