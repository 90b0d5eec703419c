// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The updater's install lock, as the service uses it: the one owner of
// everything this program knows of the software updater. The lock is a
// directory whose owner file names the owning process; an owner counts while
// a process of that id is named "swupdate". The daemon never takes the lock
// in its own name: a holder task, renamed "swupdate", takes it, reports back
// and sleeps holding it until it is told to let go.
//
// Anyone may write /tmp. A lock directory, an owner file, an updater
// process or a flag file counts only when it belongs to root, to the
// daemon's own user or to the updater's user (DMT_UPDATER_UID).
//
// A stale lock is never removed in place: one rename, which follows no link
// and replaces nothing, moves it to a new name beside the lock path (the
// lock path with ".stale-<id>-<n>" added), so the path is free at once
// whatever the stale tree holds. The daemon then removes the moved lock only
// when it is what a trusted updater leaves behind (a directory of root, of
// the daemon's own user or of the updater's user holding nothing but its
// owner file of the same user); anything else stays where it was moved and
// is reported once. Nothing is ever run to remove a lock, and nothing runs
// with another user's rights.
//
// Every wait of the lock (at the gate, between attempts, for the holder's
// report) watches the notification socket (wait_watching_datagrams), so
// that no notifier waits behind it.
#pragma once

// What the stop sequence may do after the gate and the lock.
enum lock_result {
    LOCK_TAKEN,    // the daemon's holder holds the lock: act
    LOCK_DROPPED,  // the updater is about to reboot the device: do nothing
};

// The gate and the lock of one stop notification. Waits while a live
// updater owns the lock (unless it has said that it waits), drops the
// notification when the updater is about to reboot, and takes the lock,
// trying again after a pause for as long as it cannot be taken. Never
// returns LOCK_TAKEN without the lock: a holder left by an earlier shutdown
// sequence still holds it, any other way it is the holder just started.
// Prints "fatal error; failed to acquire_swupdate_lock()." once when an
// attempt fails.
lock_result take_update_lock();

// Lets a running holder remove the lock and end, and collects it; does
// nothing when there is no holder.
void release_swupdate_lock();

// At start-up, once the daemon owns its socket (so no other daemon runs):
// when the lock is owned by a holder that an earlier daemon of this same
// executable left behind, ends it (SIGINT, then SIGKILL after a while) and
// sees that its lock goes. A real updater is never touched.
void end_predecessor_holder();
