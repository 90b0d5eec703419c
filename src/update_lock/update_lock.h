// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The updater's install lock, as the service uses it: the one owner of
// everything this program knows of the software updater. The lock is a
// directory whose owner file names the owning process; an owner counts while
// a process of that id is named "swupdate". The daemon never acquires the lock
// in its own name: a holder task, renamed "swupdate", acquires it, reports
// back and sleeps holding it until it is told to release it.
//
// The life of one lock, and the function for each step:
//
// 1. Acquire. For a stop notification the service calls
//    acquire_lock_for_stop: it passes the updater gate (swupdate_gate,
//    which waits while a live updater works) and makes attempts with
//    acquire_swupdate_lock until one holds the lock. Each attempt starts a
//    holder task running lock_holder, which makes the lock directory and
//    writes its id into the owner file (write_lock_pid), and returns one
//    lock_attempt.
// 2. Judge a lock in the way. When the directory exists, the holder reads
//    its owner (read_owner_of_lock) and asks whether a live updater owns it
//    (is_live_updater): if so the attempt ends without the lock; if not the
//    lock is stale. The trust rules (lock_checks.h) decide whose lock,
//    process and flag count.
// 3. Move a stale lock aside. The holder never removes a stale lock in
//    place: move_lock_away renames it, with one rename that follows no link
//    and replaces nothing, to the lock path with ".stale-<id>-<n>" added, so
//    the path is free at once whatever the stale tree holds. The daemon then
//    disposes of each moved lock (collect_moved_locks): it removes one only
//    when it is what a trusted updater leaves behind (a directory of root,
//    of the daemon's own user or of the updater's user holding nothing but
//    its owner file of the same user); anything else stays where it was
//    moved and is reported once. Nothing is ever run to remove a lock, and
//    nothing runs with another user's rights.
// 4. Release. release_swupdate_lock wakes the holder with SIGINT; the holder
//    removes the lock it made and ends, and the daemon collects it
//    (reap_lock_holder). A holder that an earlier daemon left holding the
//    lock is ended at start-up (end_predecessor_holder).
//
// The code is split by who runs it: lock_holder.cpp and lock_checks.cpp run
// in the holder task (and lock_checks.cpp in the daemon too), under the
// holder's rule (lock_holder.h); update_lock.cpp, moved_locks.cpp and
// predecessor.cpp run in the daemon only (lock_internal.h).
//
// Every wait of the lock (at the gate, between attempts, for the holder's
// report, for a predecessor's holder) is the program's one wait
// (common/wait.h), which the service makes serve the notification socket,
// so that no notifier waits behind it.
#pragma once

// What the stop sequence may do after the gate and the lock.
enum stop_lock_result {
    STOP_LOCK_HELD,  // the daemon's holder holds the lock: act
    STOP_DROPPED,    // the updater is about to reboot the device: do nothing
};

// The gate and the lock of one stop notification. Waits while a live
// updater owns the lock (unless it has said that it waits), drops the
// notification when the updater is about to reboot, and acquires the lock,
// trying again after a pause for as long as it cannot be acquired. Never
// returns STOP_LOCK_HELD without the lock: a holder left by an earlier
// shutdown sequence still holds it, any other way it is the holder just
// started. Prints "fatal error; failed to acquire_swupdate_lock()." once
// when an attempt fails.
stop_lock_result acquire_lock_for_stop();

// Lets a running holder remove the lock and end, and collects it; does
// nothing when there is no holder.
void release_swupdate_lock();

// At start-up, once the daemon owns its socket (so no other daemon runs):
// when the lock is owned by a holder that an earlier daemon of this same
// executable left behind, ends it (SIGINT, then SIGKILL after a while) and
// sees that its lock goes. A real updater is never touched.
void end_predecessor_holder();
