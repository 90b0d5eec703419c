// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The updater's install lock: the one owner of everything this program
// knows of the software updater. The lock is a directory whose owner file
// names the owning process; an owner counts while a process of that id is
// named "swupdate". The daemon never takes the lock in its own name: a
// holder task, renamed "swupdate", takes it, reports back and sleeps
// holding it until it is told to let go.
//
// The holder is a task with its own process id that shares the daemon's
// memory (and, until it has reported, its descriptor table). It sends no
// signal when it ends, reports through an event counter, is woken with
// SIGINT and is collected with a wait that accepts such tasks. It runs on a
// stack of its own, reserved once for the whole process with a guard page
// below it.
//
// Anyone may write /tmp. A lock directory, an owner file, an updater
// process or a flag file counts only when it belongs to root, to the
// daemon's own user or to the updater's user (DMT_UPDATER_UID).
//
// A stale lock is never removed in place: one rename, which follows no link
// and replaces nothing, moves it to a new name beside the lock path (the
// lock path with ".stale-<id>-<n>" added), so the path is free at once
// whatever the stale tree holds. The daemon itself then removes the moved
// tree, a bounded piece at a time, with calls relative to directory
// descriptors that never follow a link. Nothing is ever run to remove a
// lock, and nothing runs with another user's rights.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Stale locks one holder moves away at most: those of one attempt, or its
// own lock when it held something else at the release.
inline constexpr int LOCK_MOVED_MAX = 4;
// Room for the suffix of a moved lock's name, terminator included.
inline constexpr size_t LOCK_MOVED_SUFFIX_SIZE = 40;

// Shared between the daemon and the holder task. The holder writes error,
// acquired and the moved locks before it signals the event counter (or, at
// the release, before it ends); the daemon reads them only after that, or
// after the holder has ended.
struct lock_state {
    bool error;
    bool acquired;
    int event_fd;  // event counter of the latest attempt; 0 once collected
    // Locks the holder moved out of the lock path, each named by the
    // suffix added to the lock path; the daemon removes them.
    int moved_count;
    char moved[LOCK_MOVED_MAX][LOCK_MOVED_SUFFIX_SIZE];
};

extern lock_state swupdate_lock_state;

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
lock_result take_install_lock();

// Lets a running holder remove the lock and end, and collects it; does
// nothing when there is no holder.
void release_swupdate_lock();

// While the daemon waits (at the gate, between attempts, for the holder's
// report) it watches its socket fd and drops untrusted senders' datagrams
// as they arrive (sock_drain_untrusted), so that they cannot fill its queue;
// the first trusted datagram is left queued for the loop. fd < 0: plain
// pauses.
void watch_datagrams_while_waiting(int fd);

// Removes moved stale locks for at most budget_ms (and a bounded number of
// entries). 0 when none is left; 1 when some are left and this call got on
// with them; -1 when some are left and none could be got on with (the
// first time for a lock, a line says that it is left for later).
int remove_moved_locks(int budget_ms);

// True while moved stale locks wait for removal.
bool has_moved_locks();

// At start-up, once the daemon owns its socket (so no other daemon runs):
// when the lock is owned by a holder that an earlier daemon of this same
// executable left behind, ends it (SIGINT, then SIGKILL after a while) and
// sees that its lock goes. A real updater is never touched.
void end_predecessor_holder();

enum gate_result { GATE_PASS, GATE_DROP };

// The updater gate: waits while the owner file names a live updater that
// has not made the waiting flag; then GATE_DROP (with its line) when the
// rebooting flag is set, else GATE_PASS. An owner file that cannot be read
// passes at once.
gate_result swupdate_gate();

// Starts a holder that takes the lock. 1 when the holder finished its
// attempt without error, *acquired telling whether the lock is held; 0 when
// a holder already exists or no attempt could be made (see the lines
// printed). A holder that has not reported in time is killed and collected,
// and the lock is moved away (and later removed) if its owner file names
// that holder. Stale locks that the holder moved away are taken over for
// remove_moved_locks.
int acquire_swupdate_lock(bool *acquired);

// Waits for the holder task to end and forgets it.
void reap_lock_holder();

// Process id of the running holder task, 0 when there is none.
pid_t lock_holder_pid();

// True when the process named by pid_text exists and is named "swupdate"
// (a name file that ends in two newlines counts too).
bool is_swupdate_process(const char *pid_text);

// Writes text and its terminating zero byte as the lock's owner file.
// 0, or -1 when it could not be written in full.
int write_lock_pid(const char *text);

// Body of the holder task; arg points to swupdate_lock_state.
int lock_holder(void *arg);

// Reads at most size - 1 bytes of the owner file into buffer and terminates
// them. Only a regular file with a trusted owner in a trusted lock
// directory counts: a symbolic link is not followed and a FIFO is not
// waited on. Returns the byte count, 0 when nothing counts.
size_t read_lock_owner(char *buffer, size_t size);

// The process id in text, read like atoi but saturating instead of
// overflowing on a long digit string.
pid_t parse_pid_text(const char *text);
