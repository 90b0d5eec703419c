// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The side of the install lock that runs inside the lock holder task:
// acquiring the lock (moving stale ones aside) and releasing it, and the
// record that the holder shares with the daemon.
//
// The holder is a task with its own process id that shares the daemon's
// memory (and, until it has acquired the lock, its descriptor table). It runs
// on a stack of its own and may be killed anywhere. So the code of
// lock_holder.cpp and lock_checks.cpp calls nothing but the errno-free
// system calls and helpers of common/safe_calls.h and the pure string and
// signal-set functions of the C library that holder_calls.txt lists: no
// heap, no stdio, no errno, nothing that takes a lock the daemon might need
// afterwards. check_holder_calls.cmake checks this on their object files
// (the test holder_calls).
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "common/safe_calls.h"
#include "update_lock/lock_checks.h"
#include "dmt_settings.h"

// Stale locks one holder moves away at most: those of one attempt, or its
// own lock when it held something else at the release.
inline constexpr int LOCK_MOVED_MAX = 4;
// Room for the suffix of a moved lock's name, terminator included.
inline constexpr size_t LOCK_MOVED_SUFFIX_SIZE = 40;
// Room for the path of a moved lock: the lock path and its suffix.
inline constexpr size_t MOVED_PATH_SIZE = sizeof(DMT_LOCK_DIR) + LOCK_MOVED_SUFFIX_SIZE;

// What one attempt at the lock came to.
enum lock_attempt {
    // The holder acquired the lock and holds it.
    LOCK_HELD,
    // The holder ended without it: a live updater holds it, it could not be
    // made, or stale locks could not be moved away in time.
    LOCK_NOT_ACQUIRED,
    // The attempt failed: a holder already exists or could not be started,
    // or the holder could not name itself or did not report in time.
    LOCK_FAILED,
};

// Shared between the daemon and the holder task. The daemon fills in the
// event counter before it starts the holder. The holder writes the outcome
// and the moved locks before it signals the event counter (or, at the
// release, before it ends); the daemon reads them only after that, or after
// the holder has ended.
struct lock_state {
    // What the attempt came to: written by the holder, and by the daemon
    // after a time-out.
    lock_attempt outcome;
    int event_fd;  // event counter of the latest attempt; 0 once collected
    // Locks the holder moved out of the lock path, each named by the
    // suffix added to the lock path; the daemon removes them.
    int moved_count;
    char moved[LOCK_MOVED_MAX][LOCK_MOVED_SUFFIX_SIZE];
    // The lock directory's descriptor, which a holder that acquired the lock
    // opened while it still shared the daemon's descriptor table and then
    // kept in a table of its own: the daemon closes its copy after the
    // report. -1 when there is none to close.
    int daemon_copy_fd;
    // What the holder's failure lines start with: the journal's priority
    // prefix when standard output is the journal, else "".
    const char *failure_prefix;
};

// What a process that made the lock knows of it.
struct own_lock {
    int dir_fd = -1;          // its directory, opened when it was made
    safe_stat_info identity;  // device and inode of that directory
};

// Acquires the lock for the owner text pid_text (the caller's id, a newline),
// moving stale ones out of the way within a bound, so that the holder
// always reports well within the daemon's wait; the moved ones are noted in
// state, and a lock that cannot be made is reported on standard output
// ("Could not create install lock.", after state's failure prefix). True
// when acquired, with *lock filled in; false when a live updater holds it,
// it cannot be created, or stale locks could not be moved in time.
bool acquire_lock_dir(const char *pid_text, lock_state *state, own_lock *lock);

// Releases the lock that the caller made, starting no process: removes its
// owner file relative to the directory's descriptor, then the directory, if
// the lock path still is that directory. A directory that holds anything
// else is moved away like a stale lock (noted in state). Closes the
// directory's descriptor.
void release_own_lock(own_lock *lock, lock_state *state);

// Body of the holder task; arg points to the lock_state of the attempt.
// Names the task "swupdate", acquires the lock, reports through the event
// counter and, holding the lock, waits for SIGINT, then releases the lock.
int lock_holder(void *arg);

// Moves what is at the lock path out of the way, to the lock path with a
// new suffix (written into suffix), if it still is judged (same device and
// inode): a lock that took its place since it was judged stays. One rename,
// which follows no link and replaces nothing, so the lock path is free at
// once. 0 when moved; -1 when nothing was moved or it could not be told
// what was.
int move_lock_away(const safe_stat_info &judged, char (&suffix)[LOCK_MOVED_SUFFIX_SIZE]);
