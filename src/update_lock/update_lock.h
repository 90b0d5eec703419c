// The updater's install lock, taken by a holder task named "swupdate".
//
// The holder is a task with its own process id that shares the daemon's
// memory and descriptor table. It sends no signal when it ends, reports
// through an event counter, is woken with SIGINT and is collected with a
// wait that accepts such tasks. It runs on a stack of its own, reserved once
// for the whole process with a guard page below it.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Shared between the daemon and the holder task. The holder writes error
// and acquired before it signals the event counter; the daemon reads them
// only after that, or after the holder has ended.
struct lock_state {
    bool error;
    bool acquired;
    int event_fd;  // event counter of the latest attempt; 0 once collected
};

extern lock_state swupdate_lock_state;

// Waits of an attempt, process-wide. The program keeps the defaults (5000
// and 0). Tests shorten the report wait and make the holder pause after it
// has written the owner file, so that a late holder can be reproduced.
struct lock_timing {
    int report_wait_ms;   // how long acquire_swupdate_lock waits for the report
    int holder_pause_ms;  // pause of the holder between owner file and report
};

extern lock_timing swupdate_lock_timing;

// Process id of the running holder task, 0 when there is none.
pid_t lock_holder_pid();

// True while a holder task runs. A holder that has ended (ended from
// outside, since it only ends on its own when told to) is collected, so
// that the next acquire starts a new one.
bool is_lock_holder_running();

// Starts a holder that takes the lock. 1 when the holder finished its attempt
// without error, *acquired telling whether the lock is held; 0 when a holder
// already exists or no attempt could be made (see the lines printed).
// A holder that has not reported in time is killed and collected, and the
// lock is removed if its owner file names that holder.
int acquire_swupdate_lock(bool *acquired);

// Lets a running holder remove the lock and end, and collects it.
void release_swupdate_lock();

// Waits for the holder task to end and forgets it.
void reap_lock_holder();

// True when the process named by pid_text exists and is named "swupdate".
bool is_swupdate_process(const char *pid_text);

// Writes text and its terminating zero byte as the lock's owner file.
void write_lock_pid(const char *text);

// Body of the holder task; arg points to swupdate_lock_state.
int lock_holder(void *arg);

// Reads at most size - 1 bytes of the owner file into buffer and terminates
// them. Only a regular file counts: a symbolic link is not followed and a
// FIFO is not waited on. Returns the byte count, 0 when nothing was read.
size_t read_lock_owner(char *buffer, size_t size);

// The process id in text, read like atoi but saturating instead of
// overflowing on a long digit string.
pid_t parse_pid_text(const char *text);
