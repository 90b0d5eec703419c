// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The power actions (see power.h): each formats one command line of a
// power tool and runs it through the system shell.
#include "power/power.h"

#include <inttypes.h>
#include <stdio.h>

#include "config/config.h"
#include "dmt_settings.h"
#include "journal/journal.h"
#include "process/process.h"

// Set by power_enable_wakeup_causes when SMS is a wake-up cause; makes
// power_suspend pass "sms" to the sleep tool.
static bool sms_wakeup = false;

// Every command line is formatted into a buffer of this size; the longest
// line is a tool path plus " rtc enabled +" and ten digits.
static constexpr size_t POWER_COMMAND_SIZE = 256;
static_assert(sizeof(DMT_WAKE_TRIGGER_TOOL) + sizeof(" rtc enabled +4294967295") <= POWER_COMMAND_SIZE,
              "wake-trigger tool path too long for its command lines");
static_assert(sizeof(DMT_ALARM_POWEROFF_TOOL) + sizeof(" +4294967295") <= POWER_COMMAND_SIZE,
              "alarm power-off tool path too long for its command line");
static_assert(sizeof(DMT_SLEEP_TOOL) + sizeof(" sms") <= POWER_COMMAND_SIZE,
              "sleep tool path too long for its command line");

// Runs line through the system shell and waits for it. 0 when it ended
// with status 0, else -1.
static int run_command(const char *line)
{
    return exited_cleanly(run_shell_line(line)) ? 0 : -1;
}

int set_wake_trigger(const char *source, bool enable)
{
    char line[POWER_COMMAND_SIZE];
    snprintf(line, sizeof(line), "%s %s %s", DMT_WAKE_TRIGGER_TOOL, source,
             enable ? "enabled" : "disabled");
    if (run_command(line) < 0) {
        report_line(stderr, LINE_FAILURE, "%s failed for %s.", DMT_WAKE_TRIGGER_TOOL, source);
        return -1;
    }
    return 0;
}

int enable_rtc_wakeup(uint32_t seconds)
{
    char line[POWER_COMMAND_SIZE];
    snprintf(line, sizeof(line), "%s rtc enabled +%" PRIu32, DMT_WAKE_TRIGGER_TOOL, seconds);
    if (run_command(line) < 0) {
        report_line(stderr, LINE_FAILURE, "%s failed for rtc.", DMT_WAKE_TRIGGER_TOOL);
        return -1;
    }
    return 0;
}

int disable_wake_triggers()
{
    set_wake_trigger("all", false);
    set_wake_trigger("sw1", false);
    return 0;
}

// Applies one configured cause; -1 when its command failed.
static int enable_wakeup_cause(int kind, uint32_t value)
{
    switch (kind) {
    case WAKEUP_AIN:
        return set_wake_trigger("ain", true);
    case WAKEUP_RTC:
        return enable_rtc_wakeup(value);
    case WAKEUP_SW1:
        return set_wake_trigger("sw1", true);
    case WAKEUP_GPIO:
        return set_wake_trigger("gpio", true);
    case WAKEUP_USB:
        return set_wake_trigger("usb", true);
    case WAKEUP_UART:
        if (set_wake_trigger("uart3", true) < 0)
            return -1;
        return set_wake_trigger("rs485", true);
    case WAKEUP_SMS:
        sms_wakeup = true;
        return 0;
    default:
        return 0;
    }
}

int power_enable_wakeup_causes(const dmt_config *config)
{
    sms_wakeup = false;
    size_t count = dmt_config_wakeup_count(config);
    for (size_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        int kind = dmt_config_get_wakeup(config, i, &value);
        if (enable_wakeup_cause(kind, value) < 0)
            return -1;
    }
    return 0;
}

int power_suspend()
{
    char line[POWER_COMMAND_SIZE];
    snprintf(line, sizeof(line), "%s%s", DMT_SLEEP_TOOL, sms_wakeup ? " sms" : "");
    // A sleep tool that fails did not suspend: say so rather than report
    // a resume that never happened.
    return run_command(line);
}

int power_shutdown(uint32_t seconds)
{
    if (seconds < SHUTDOWN_MIN_SECONDS) {
        report_line(stderr, LINE_FAILURE, "invalid argument for %s", "power_shutdown");
        return -1;
    }
    char line[POWER_COMMAND_SIZE];
    snprintf(line, sizeof(line), "%s +%" PRIu32, DMT_ALARM_POWEROFF_TOOL, seconds);
    // A tool that fails leaves the device running, which the caller must
    // know: it still holds the install lock.
    return run_command(line);
}
