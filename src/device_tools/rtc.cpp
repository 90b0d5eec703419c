// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The RTC's wake alarm (see device_tools.h): clearing it, setting it with
// the RTC's wake switch on, and reading it back.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "device_tools/device_tools.h"
#include "device_tools/sysfs.h"

// Parses "+SECONDS" (1 to 4294967295). 0, or -1.
int parse_seconds(const char *text, uint32_t *seconds)
{
    uint64_t v = 0;
    if (text[0] != '+' || parse_number(text + 1, &v) < 0 || v == 0 || v > UINT32_MAX)
        return -1;
    *seconds = static_cast<uint32_t>(v);
    return 0;
}

// Builds the path of an attribute ("/wakealarm", "/since_epoch") of the
// map's RTC. 0, or -1 with a line on stderr when it does not fit.
static int make_rtc_path(char *out, const tool_paths &paths, const char *tool, const board_map &map,
                         const char *attribute)
{
    char rest[64];
    snprintf(rest, sizeof(rest), "/class/rtc/%s", map.rtc);
    if (make_sysfs_path(out, paths, rest, attribute) < 0) {
        fprintf(stderr, "%s: sysfs path too long\n", tool);
        return -1;
    }
    return 0;
}

int clear_rtc_alarm(const tool_paths &paths, const char *tool, const board_map &map)
{
    char alarm_path[TOOL_PATH_SIZE];
    if (make_rtc_path(alarm_path, paths, tool, map, "/wakealarm") < 0)
        return -1;
    if (write_attribute(alarm_path, "0") < 0) {
        fprintf(stderr, "%s: cannot clear the alarm of %s (%s): %s\n", tool, map.rtc, alarm_path, strerror(errno));
        return -1;
    }
    return 0;
}

// Enables the RTC device's own wake switch where it has one: without it an
// alarm that is set does not wake a sleeping board. 0, or -1 with a line on
// stderr.
static int enable_rtc_wakeup_switch(const tool_paths &paths, const char *tool, const board_map &map)
{
    char path[TOOL_PATH_SIZE];
    if (make_rtc_path(path, paths, tool, map, "/device/power/wakeup") < 0)
        return -1;
    if (write_attribute(path, "enabled") < 0) {
        // An RTC without the switch wakes the board as its driver does.
        if (errno == ENOENT)
            return 0;
        fprintf(stderr, "%s: cannot enable the wake switch of %s (%s): %s\n", tool, map.rtc, path,
                strerror(errno));
        return -1;
    }
    return 0;
}

int set_rtc_alarm(const tool_paths &paths, const char *tool, const board_map &map, uint32_t seconds)
{
    if (enable_rtc_wakeup_switch(paths, tool, map) < 0)
        return -1;
    // An alarm that is set makes the kernel refuse another: clear it first.
    if (clear_rtc_alarm(paths, tool, map) < 0)
        return -1;
    char alarm_path[TOOL_PATH_SIZE];
    char time_path[TOOL_PATH_SIZE];
    if (make_rtc_path(alarm_path, paths, tool, map, "/wakealarm") < 0 ||
        make_rtc_path(time_path, paths, tool, map, "/since_epoch") < 0)
        return -1;
    // The alarm is the RTC's own time plus seconds, written as an absolute
    // time.
    char text[ATTRIBUTE_SIZE];
    uint64_t now = 0;
    if (read_attribute(time_path, text, sizeof(text)) < 0) {
        fprintf(stderr, "%s: cannot read the time of %s (%s): %s\n", tool, map.rtc, time_path, strerror(errno));
        return -1;
    }
    if (parse_number(text, &now) < 0 || now > UINT64_MAX / 2) {
        fprintf(stderr, "%s: the time of %s reads '%s'\n", tool, map.rtc, text);
        return -1;
    }
    uint64_t alarm = now + seconds;
    char wanted[32];
    snprintf(wanted, sizeof(wanted), "%" PRIu64, alarm);
    if (write_attribute(alarm_path, wanted) < 0) {
        fprintf(stderr, "%s: cannot set the alarm of %s to %s (%s): %s\n", tool, map.rtc, wanted, alarm_path,
                strerror(errno));
        return -1;
    }
    if (read_attribute(alarm_path, text, sizeof(text)) < 0) {
        fprintf(stderr, "%s: cannot read back the alarm of %s (%s): %s\n", tool, map.rtc, alarm_path,
                strerror(errno));
        return -1;
    }
    // An RTC that keeps its alarm to the minute (or two seconds) reads back
    // the time it keeps: rounded up, the board wakes at most the bound
    // later; rounded down, earlier, which is harmless as long as the alarm
    // still lies ahead of the RTC's time. An alarm at or before that time
    // would never wake the board.
    uint64_t kept = 0;
    if (parse_number(text, &kept) < 0 || kept <= now || kept > alarm + RTC_ALARM_LATE_BOUND) {
        fprintf(stderr, "%s: the alarm of %s reads '%s', not %s (nor after the RTC's time %" PRIu64
                        " and at most %" PRIu32 " s later)\n",
                tool, map.rtc, text, wanted, now, RTC_ALARM_LATE_BOUND);
        return -1;
    }
    return 0;
}
