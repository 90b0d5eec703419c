// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The daemon's side of the install lock, below what the service uses:
// starting and collecting the holder, the gate, the moved locks and the
// predecessor's holder. Shared by the module's daemon-side files and
// reached by its tests.
//
// The holder (lock_holder.h) sends no signal when it ends, reports through
// an event counter, is woken with SIGINT and is collected with a wait that
// accepts such tasks. It runs on a stack of its own, reserved once for the
// whole process with a guard page below it.
#pragma once

#include <sys/types.h>

#include "dmt_settings.h"
#include "update_lock/update_lock.h"
#include "update_lock/lock_holder.h"

// The state of the latest attempt, shared with its holder.
extern lock_state swupdate_lock_state;

enum gate_result { GATE_PASS, GATE_DROP };

// The updater gate: waits while the owner file names a live updater that
// has not made the waiting flag; then GATE_DROP (with its line) when the
// rebooting flag is set, else GATE_PASS. An owner file that cannot be read
// passes at once.
gate_result swupdate_gate();

// One attempt at the lock: starts a holder that acquires it and waits for
// its report. LOCK_HELD: the holder holds the lock and keeps running;
// LOCK_NOT_ACQUIRED: it ended without the lock and was collected;
// LOCK_FAILED: a holder already exists (nothing is done), no attempt could
// be made (see the lines printed), the holder could not name itself, or it
// did not report in time. A holder that has not reported in time is killed and
// collected, and its lock moved away if its owner file names that holder.
lock_attempt acquire_swupdate_lock();

// Waits for the holder task to end and forgets it.
void reap_lock_holder();

// Process id of the running holder task, 0 when there is none.
pid_t lock_holder_pid();

// The process id that the owner file names, 0 when none counts.
pid_t read_lock_owner_pid();

// Disposes of the locks that the holder of the latest attempt moved away:
// each is removed when it is an abandoned lock of a trusted user, else left
// where it was moved with the line "stale install lock <path> is left in
// place.".
void collect_moved_locks();

// Moves the lock away if its owner file still names pid, and disposes of it
// as collect_moved_locks does: the lock of a holder that was killed.
void move_away_lock_of(pid_t pid);

// Removes the lock moved away under the lock path with suffix when it is an
// abandoned lock of a trusted user. 0 when removed, -1 when it stays.
int remove_abandoned_lock(const char *suffix);

// True when process pid runs this very executable (also when the file was
// replaced since, by an upgrade) with this process's effective user; *ids
// gets what its status file says.
bool runs_this_program(pid_t pid, process_ids *ids);

// True when process pid no longer runs: gone, or a zombie.
bool has_ended(pid_t pid);

// The start time of process pid (clock ticks after boot), which tells it
// from a later process of the same id. -1 when it no longer runs.
int read_process_start(pid_t pid, unsigned long long *start);
