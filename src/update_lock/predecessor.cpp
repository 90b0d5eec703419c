// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// A holder that an earlier daemon of this executable left holding the lock.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channel/channel.h"
#include "common/safe_calls.h"
#include "common/unique_fd.h"
#include "update_lock/lock_internal.h"

// True while something is at the lock path.
static bool lock_path_taken()
{
    struct stat st;
    return lstat(DMT_LOCK_DIR, &st) == 0;
}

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

// True when process pid runs this very executable (also when the file was
// replaced since, by an upgrade) as the daemon's user; *ids gets what its
// status file says.
static bool runs_this_program(pid_t pid, process_ids *ids)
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

// A holder is the child of the daemon that started it. Once that daemon has
// ended, the kernel hands the holder on to init, the service manager or
// another reaper (which may be this very daemon), and it never becomes a
// daemon's child again; so a holder whose parent is another process that
// runs this program still belongs to a live daemon. parent is the holder's.
static bool is_orphaned_holder(pid_t parent)
{
    process_ids parent_ids;
    return parent == getpid() || (parent >= 0 && !(parent > 0 && runs_this_program(parent, &parent_ids)));
}

// True when process pid no longer runs: gone, or a zombie.
static bool has_ended(pid_t pid)
{
    char path[32];
    if (format_pid_path(path, sizeof(path), DMT_PROC_STAT_FORMAT, pid) < 0)
        return true;
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return true;
    char text[512];
    ssize_t n = read(fd.get(), text, sizeof(text) - 1);
    if (n <= 0)
        return true;
    text[n] = '\0';
    // "pid (name) state ...": the name may hold anything, the state follows
    // its last ')'.
    const char *close = strrchr(text, ')');
    return close == nullptr || close[1] == '\0' || close[2] == 'Z' || close[2] == 'X';
}

void end_predecessor_holder()
{
    char owner[OWNER_ID_SIZE];
    if (read_lock_owner(owner, sizeof(owner)) == 0)
        return;
    pid_t pid = parse_pid_text(owner);
    process_ids ids;
    if (pid <= 0 || pid == getpid() || pid == lock_holder_pid() || !is_swupdate_process(owner) ||
        !runs_this_program(pid, &ids) || !is_orphaned_holder(ids.parent))
        return;
    // It removes its lock and ends on SIGINT, as on a release. Its removal
    // takes the owner file first, then the directory: wait for both.
    kill(pid, SIGINT);
    const long long deadline = now_ms() + dmt_waits.predecessor_wait_ms;
    while (lock_path_taken() && now_ms() < deadline) {
        pid_t owner_now = read_lock_owner_pid();
        if (owner_now != pid && owner_now != 0)
            break;  // another process owns the lock now
        wait_watching_datagrams(-1, 10);
    }
    if (read_lock_owner_pid() != pid)
        return;
    // Still its lock. Kill the holder if it is still there (its id may have
    // been handed on to another process meanwhile: that one is not
    // touched), then remove the lock, unless an updater now owns that id.
    if (is_swupdate_process(owner) && runs_this_program(pid, &ids)) {
        kill(pid, SIGKILL);
        // Not a child of this daemon: it is gone once its status says so.
        const long long killed_by = now_ms() + dmt_waits.predecessor_wait_ms;
        while (!has_ended(pid) && now_ms() < killed_by)
            wait_watching_datagrams(-1, 10);
    } else if (is_live_updater(owner)) {
        return;
    }
    move_away_lock_of(pid);
}
