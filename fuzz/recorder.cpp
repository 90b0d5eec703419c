// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Stand-ins for starting programs and for the install lock (see
// recorder.h). The power actions are the real ones of src/power: they
// reach the stand-ins through run_shell_line, so what is recorded is the
// very command lines the daemon would run.
#include "recorder.h"

#include "process/process.h"
#include "update_lock/update_lock.h"

std::vector<std::string> recorded_actions;

static void record(std::string action)
{
    recorded_actions.push_back(std::move(action));
}

// Starting programs: nothing is started, every program "ends with status 0".

int run_shell_line(const char *line)
{
    record(std::string("run ") + line);
    return 0;
}

// The container start tool, run by the daemon through run_program.
int run_program(const char *, char *const argv[])
{
    record(std::string("start ") + (argv[1] != nullptr ? argv[1] : "(none)"));
    return 0;
}

bool exited_cleanly(int status)
{
    return status == 0;
}

// The install lock: always free, taken at once, no task started.

static bool lock_held;

bool recorder_lock_held()
{
    return lock_held;
}

stop_lock_result acquire_lock_for_stop()
{
    // A holder left by a shutdown sequence goes on holding the lock.
    if (!lock_held)
        record("acquire");
    lock_held = true;
    return STOP_LOCK_HELD;
}

void release_swupdate_lock()
{
    if (!lock_held)
        return;
    record("release");
    lock_held = false;
}

void end_predecessor_holder()
{
}
