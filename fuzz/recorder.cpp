#include "recorder.h"

#include <limits.h>
#include <spawn.h>
#include <stdlib.h>

#include "config/config.h"
#include "power/power.h"
#include "update_lock/update_lock.h"

std::vector<std::string> recorded_actions;

static void record(std::string action)
{
    recorded_actions.push_back(std::move(action));
}

// Power actions.

bool sms_wakeup = false;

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

lock_state swupdate_lock_state;
lock_timing swupdate_lock_timing = {5000, 0};
static bool lock_held;

bool recorder_lock_held()
{
    return lock_held;
}

pid_t lock_holder_pid()
{
    // Any nonzero id: the daemon only compares it with the owner file's.
    return lock_held ? INT_MAX : 0;
}

bool is_lock_holder_running()
{
    return lock_held;
}

int acquire_swupdate_lock(bool *acquired)
{
    if (lock_held)
        return 0;
    record("acquire");
    lock_held = true;
    *acquired = true;
    return 1;
}

void release_swupdate_lock()
{
    if (!lock_held)
        return;
    record("release");
    lock_held = false;
}

void reap_lock_holder()
{
    lock_held = false;
}

bool is_swupdate_process(const char *)
{
    return false;
}

void write_lock_pid(const char *)
{
}

int lock_holder(void *)
{
    return 0;
}

size_t read_lock_owner(char *buffer, size_t size)
{
    if (size > 0)
        buffer[0] = '\0';
    return 0;
}

pid_t parse_pid_text(const char *text)
{
    return static_cast<pid_t>(strtol(text, nullptr, 10));
}

// The container start tool: the daemon starts it with posix_spawn; this
// definition takes the C library's place in the fuzz target.
extern "C" int posix_spawn(pid_t *pid, const char *, const posix_spawn_file_actions_t *,
                           const posix_spawnattr_t *, char *const argv[], char *const[])
{
    record(std::string("start ") + (argv[1] != nullptr ? argv[1] : "(none)"));
    // An id that is no child of this process: the daemon's wait ends at once.
    *pid = INT_MAX;
    return 0;
}
