// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

#include "recorder.h"

#include <stdlib.h>

#include "config/config.h"
#include "power/power.h"
#include "process/process.h"
#include "update_lock/update_lock.h"

std::vector<std::string> recorded_actions;

static void record(std::string action)
{
    recorded_actions.push_back(std::move(action));
}

// Power actions.

static bool sms_wakeup = false;

int set_wake_trigger(const char *source, bool enable)
{
    record(std::string("trigger ") + source + (enable ? " enabled" : " disabled"));
    return 0;
}

int enable_rtc_wakeup(uint32_t seconds)
{
    record("trigger rtc enabled +" + std::to_string(seconds));
    return 0;
}

int disable_wake_triggers()
{
    set_wake_trigger("all", false);
    set_wake_trigger("sw1", false);
    return 0;
}

int power_enable_wakeup_causes(const dmt_config *config)
{
    sms_wakeup = false;
    size_t count = dmt_config_wakeup_count(config);
    for (size_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        int kind = dmt_config_get_wakeup(config, i, &value);
        if (kind == WAKEUP_SMS)
            sms_wakeup = true;
        record("cause " + std::to_string(kind) + " " + std::to_string(value));
    }
    return 0;
}

int power_suspend()
{
    record(sms_wakeup ? "suspend sms" : "suspend");
    return 0;
}

int power_shutdown(uint32_t seconds)
{
    // The daemon raises the seconds to the tool's minimum itself.
    if (seconds < 180)
        abort();
    record("shutdown +" + std::to_string(seconds));
    return 0;
}

// The install lock: always free, taken at once, no task started.

static bool lock_held;

bool recorder_lock_held()
{
    return lock_held;
}

lock_result take_update_lock()
{
    // A holder left by a shutdown sequence goes on holding the lock.
    if (!lock_held)
        record("acquire");
    lock_held = true;
    return LOCK_TAKEN;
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

// The container start tool: the daemon runs it through run_program, which
// records instead of starting anything.
int run_program(const char *, char *const argv[])
{
    record(std::string("start ") + (argv[1] != nullptr ? argv[1] : "(none)"));
    return 0;
}
