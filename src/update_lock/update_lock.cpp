// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The daemon's side of the lock: one attempt (starting a holder and
// waiting for its report, ending a holder that reports late), the release,
// the updater gate and the retry policy of a stop notification.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/wait.h"
#include "common/safe_calls.h"
#include "update_lock/lock_internal.h"
#include "journal/journal.h"

lock_state swupdate_lock_state;

static pid_t holder_pid;

// The holder's stack. Its deepest use is a signal frame on top of a system
// call, whose size depends on the CPU's register state and can exceed
// 11 KiB. The stack is well above that, with an inaccessible page below it
// so that an overflow faults instead of writing over other memory.
static constexpr size_t holder_stack_size = 64 * 1024;

// Reserves the holder's stack once for the process; returns its top end, or
// nullptr when it cannot be mapped.
static void *reserve_holder_stack()
{
    static char *top;
    if (top != nullptr)
        return top;
    long page = sysconf(_SC_PAGESIZE);
    size_t guard = page > 0 ? static_cast<size_t>(page) : 4096;
    void *base = mmap(nullptr, guard + holder_stack_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    char *bottom = static_cast<char *>(base) + guard;
    if (mprotect(bottom, holder_stack_size, PROT_READ | PROT_WRITE) < 0) {
        munmap(base, guard + holder_stack_size);
        return nullptr;
    }
    top = bottom + holder_stack_size;
    return top;
}

pid_t lock_holder_pid()
{
    return holder_pid;
}

pid_t read_lock_owner_pid()
{
    char owner[OWNER_ID_SIZE];
    return read_lock_owner(owner, sizeof(owner)) > 0 ? parse_pid_text(owner) : 0;
}

// Forgets a holder that has been collected.
static void forget_lock_holder()
{
    close(swupdate_lock_state.event_fd);
    swupdate_lock_state.event_fd = 0;
    holder_pid = 0;
}

void reap_lock_holder()
{
    if (holder_pid == 0)
        return;
    while (waitpid(holder_pid, nullptr, __WALL) < 0 && errno == EINTR) {
    }
    forget_lock_holder();
}

// True while a holder task runs. A holder that has ended (ended from
// outside, since it only ends on its own when told to) is collected, so
// that the next attempt starts a new one.
static bool is_lock_holder_running()
{
    if (holder_pid == 0)
        return false;
    if (waitpid(holder_pid, nullptr, __WALL | WNOHANG) != holder_pid)
        return true;
    forget_lock_holder();
    return false;
}

// A holder that did not report in time cannot be trusted to end: it may be
// stuck, or acquire the lock later and then hold it for good. Kill it, collect
// it, and move its lock away if it is the one it took.
static void end_late_holder()
{
    pid_t late = holder_pid;
    kill(late, SIGKILL);
    reap_lock_holder();
    move_away_lock_of(late);
}

lock_attempt acquire_swupdate_lock()
{
    if (holder_pid != 0)
        return LOCK_FAILED;
    // Close-on-exec, so that commands run by the daemon do not inherit it.
    int event_fd = eventfd(0, EFD_CLOEXEC);
    if (event_fd < 0) {
        report_line(stdout, LINE_FAILURE, "failed to eventfd().");
        return LOCK_FAILED;
    }
    lock_state &state = swupdate_lock_state;
    state.event_fd = event_fd;
    state.moved_count = 0;
    state.daemon_copy_fd = -1;
    state.failure_prefix = journal_prefix(STDOUT_FILENO, LINE_FAILURE);
    void *stack = reserve_holder_stack();
    // No signal in the flags: the holder's end sends none to the daemon.
    pid_t pid = stack != nullptr ? clone(lock_holder, stack, CLONE_VM | CLONE_FILES, &state) : -1;
    if (pid < 0) {
        report_line(stdout, LINE_FAILURE, "failed to clone.");
        close(event_fd);
        state.event_fd = 0;
        return LOCK_FAILED;
    }
    holder_pid = pid;

    if (wait_for_event(event_fd, dmt_waits.report_wait_ms)) {
        uint64_t count;
        ssize_t n = read(event_fd, &count, sizeof(count));
        (void)n;
        if (state.outcome != LOCK_HELD)
            reap_lock_holder();
        else if (state.daemon_copy_fd >= 0)
            close(state.daemon_copy_fd);
        collect_moved_locks();
    } else {
        report_line(stdout, LINE_FAILURE, "waiting child is timed out or failed.");
        end_late_holder();
        collect_moved_locks();
        // Stored once the holder has ended, so that it cannot overwrite it.
        state.outcome = LOCK_FAILED;
    }
    return state.outcome;
}

void release_swupdate_lock()
{
    if (holder_pid == 0)
        return;
    kill(holder_pid, SIGINT);
    reap_lock_holder();
    collect_moved_locks();
}

gate_result swupdate_gate()
{
    char owner[OWNER_ID_SIZE];
    if (read_lock_owner(owner, sizeof(owner)) == 0)
        return GATE_PASS;
    // The daemon's own holder, left from a shutdown sequence, carries the
    // updater's name but is no updater: there is nothing to wait for.
    bool own_holder = is_lock_holder_running() && parse_pid_text(owner) == holder_pid;
    while (!own_holder && is_live_updater(owner)) {
        if (is_updater_flag_set(DMT_SWUPDATE_WAITING_PATH))
            return GATE_PASS;
        wait_for_event(-1, dmt_waits.gate_poll_ms);
    }
    if (is_updater_flag_set(DMT_SWUPDATE_REBOOTING_PATH)) {
        puts("rebooting after swupdate in progress, ignore stop notification.");
        return GATE_DROP;
    }
    return GATE_PASS;
}

stop_lock_result acquire_lock_for_stop()
{
    bool failure_reported = false;
    for (;;) {
        if (swupdate_gate() == GATE_DROP)
            return STOP_DROPPED;
        // A holder left from a shutdown sequence still holds the lock: go on
        // under it rather than start a second one.
        if (is_lock_holder_running())
            return STOP_LOCK_HELD;
        lock_attempt attempt = acquire_swupdate_lock();
        if (attempt == LOCK_HELD)
            return STOP_LOCK_HELD;
        // No action without the lock: a failed attempt is reported once per
        // notification and tried again, like a lock that an updater holds or
        // that cannot be created.
        if (attempt == LOCK_FAILED && !failure_reported) {
            report_line(stdout, LINE_FAILURE, "fatal error; failed to acquire_swupdate_lock().");
            failure_reported = true;
        }
        wait_for_event(-1, dmt_waits.retry_pause_ms);
    }
}
