// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The updater's side of the install lock, which the updater's hooks run
// through the dmt-update-lock command: the same lock, owner file, trust
// rules and flags as the daemon's side, from the other end.
//
// An updater's hook returns before the installation runs, but the lock must
// be owned by a live process named "swupdate" for exactly as long as the
// installation runs. So the lock is taken and held by a keeper: a process
// of its own (its own session, descriptors 0-2 on /dev/null) that names
// itself "swupdate", acquires the lock as the daemon's holder does (moving
// stale locks aside, removing only abandoned ones of trusted users) and
// keeps it until one of these ends it:
//   - the release (SIGUSR1, sent by release_updater_lock): it removes the
//     lock;
//   - the end of its anchor, the installation's process (the updater, or
//     the process given), or SIGTERM, SIGINT or SIGHUP: it removes the lock,
//     unless the updater's rebooting flag is set: then it leaves the lock
//     with its owner dead, so that the daemon drops stop notifications
//     while the device reboots;
//   - SIGKILL: the lock stays with a dead owner, which the daemon treats as
//     stale.
#pragma once

#include <sys/types.h>

// A process, told from a later one of the same id by its start time.
struct process_mark {
    pid_t pid = 0;
    unsigned long long start = 0;
};

// Marks process pid. -1 when it does not run or does not run as a trusted
// user (root, this process's user or the updater's).
int mark_trusted_process(pid_t pid, process_mark *mark);

// Marks the nearest ancestor of this process whose name is name (as the
// kernel keeps it: at most 15 characters) and that runs as a trusted user.
// -1 when there is none.
int find_ancestor_named(const char *name, process_mark *mark);

// What acquire_updater_lock came to.
enum updater_acquire_result {
    UPDATER_LOCK_HELD,    // the keeper holds the lock
    UPDATER_LOCK_BUSY,    // a live updater still held it when the wait ended
    UPDATER_LOCK_STUCK,   // something else stayed at the lock path
    UPDATER_LOCK_ABSENT,  // the lock directory cannot be created
    UPDATER_ANCHOR_GONE,  // the anchor ended before the lock was taken
    UPDATER_LOCK_FAILED,  // no keeper could be started
};

// Starts a keeper for the installation of anchor and waits for its report:
// it tries to take the lock for up to wait_seconds while a live updater (the
// daemon's holder included) or a lock being made holds it. On
// UPDATER_LOCK_HELD, *keeper is the keeper's id, the lock's owner.
updater_acquire_result acquire_updater_lock(const process_mark &anchor, unsigned wait_seconds, pid_t *keeper);

// What release_updater_lock came to.
enum updater_release_result {
    UPDATER_RELEASED,     // the keeper removed the lock and ended
    UPDATER_NOT_HELD,     // no keeper of this executable and user owns the lock
    UPDATER_KEEPER_STUCK, // the keeper did not end in time
};

// Ends the keeper that owns the lock, if it runs this executable as this
// user, and waits for it to end; *keeper is its id. Nobody else's lock or
// process is touched.
updater_release_result release_updater_lock(pid_t *keeper);

// What set_updater_flag and clear_updater_flag came to.
enum updater_flag_result {
    UPDATER_FLAG_DONE,
    UPDATER_FLAG_FOREIGN,  // something of another user's is at the path
    UPDATER_FLAG_FAILED,   // the file could not be made or removed
};

// Sets the flag at path: a regular file of this process's user. A flag of
// this user already there is kept.
updater_flag_result set_updater_flag(const char *path);

// Clears the flag at path: removes it when it is this user's (a file or a
// directory); anything of another user's is left where it is.
updater_flag_result clear_updater_flag(const char *path);
