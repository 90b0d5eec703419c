// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// A holder that an earlier daemon of this executable left holding the lock.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/wait.h"
#include "common/safe_calls.h"
#include "common/unique_fd.h"
#include "update_lock/lock_internal.h"

// True while something is at the lock path.
static bool lock_path_taken()
{
    struct stat st;
    return lstat(DMT_LOCK_DIR, &st) == 0;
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
        wait_for_event(-1, dmt_waits.predecessor_poll_ms);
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
            wait_for_event(-1, dmt_waits.predecessor_poll_ms);
    } else if (is_live_updater(owner)) {
        return;
    }
    move_away_lock_of(pid);
}
