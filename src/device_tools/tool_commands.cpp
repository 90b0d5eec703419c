// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The three tools' command lines: the arguments the daemon passes, checked
// and turned into the board's actions.
#include "device_tools/device_tools.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "process/process.h"

// Checks the whole command line before the map is loaded, so a usage error returns 2 with no
// switch or alarm touched; a failure after that returns 1.
int run_wake_trigger_tool(const tool_paths &paths, const char *tool, int argc, char **argv)
{
    // Stays true unless a branch below accepts the arguments, so a wrong argument count needs no
    // test of its own.
    bool usage = true;
    bool enable = false;
    uint32_t seconds = 0;
    int source = -1;
    bool rtc = false;
    bool all = false;
    if (argc == 3 || argc == 4) {
        enable = strcmp(argv[2], "enabled") == 0;
        bool known_setting = enable || strcmp(argv[2], "disabled") == 0;
        rtc = strcmp(argv[1], "rtc") == 0;
        all = strcmp(argv[1], "all") == 0;
        source = find_source(argv[1]);
        // "rtc enabled +300" has argc 4 and leaves 300 in seconds; argc is tested before argv[3]
        // is parsed, so a missing time is a usage error. source matters only in the last branch,
        // which refuses -1 and the modem, as only the sleep tool switches that.
        if (rtc)
            usage = !known_setting || (enable ? argc != 4 || parse_seconds(argv[3], &seconds) < 0 : argc != 3);
        else if (all)
            usage = argc != 3 || enable || !known_setting;
        else
            usage = argc != 3 || !known_setting || source < 0 || source == SOURCE_SMS;
    }
    if (usage) {
        fprintf(stderr,
                "usage: %s ain|sw1|gpio|usb|uart3|rs485 enabled|disabled\n"
                "       %s rtc enabled +SECONDS | rtc disabled | all disabled\n",
                tool, tool);
        return 2;
    }
    board_map map;
    if (load_board_map(paths, tool, &map) < 0)
        return 1;
    if (rtc)
        return (enable ? set_rtc_alarm(paths, tool, map, seconds) : clear_rtc_alarm(paths, tool, map)) < 0 ? 1 : 0;
    if (!all)
        return switch_wake_source(paths, tool, map, static_cast<wake_source>(source), enable) < 0 ? 1 : 0;
    // All: the alarm and every source the map names, each tried.
    int result = clear_rtc_alarm(paths, tool, map);
    // Covers SOURCE_SMS too, though the command line cannot name it. A source that the map does
    // not name counts as success when disabling, so a sparse map does not fail here.
    for (int s = 0; s < SOURCE_COUNT; ++s)
        if (switch_wake_source(paths, tool, map, static_cast<wake_source>(s), false) < 0)
            result = -1;
    return result < 0 ? 1 : 0;
}

int run_sleep_tool(const tool_paths &paths, const char *tool, int argc, char **argv)
{
    bool sms = argc == 2 && strcmp(argv[1], "sms") == 0;
    if (argc > 2 || (argc == 2 && !sms)) {
        fprintf(stderr, "usage: %s [sms]\n", tool);
        return 2;
    }
    board_map map;
    if (load_board_map(paths, tool, &map) < 0)
        return 1;
    // The modem may wake the board during this sleep only.
    if (sms && switch_wake_source(paths, tool, map, SOURCE_SMS, true) < 0)
        return 1;
    // The result is kept rather than returned at once, so that the modem's switch is turned off
    // again after a refused suspend as well.
    int result = suspend_board(paths, tool, map);
    if (sms && switch_wake_source(paths, tool, map, SOURCE_SMS, false) < 0)
        result = -1;
    return result < 0 ? 1 : 0;
}

int run_alarm_poweroff_tool(const tool_paths &paths, const char *tool, int argc, char **argv)
{
    uint32_t seconds = 0;
    // The count is tested first, so argv[1] exists when it is parsed; "+0" and "60" without the
    // plus are both refused.
    if (argc != 2 || parse_seconds(argv[1], &seconds) < 0) {
        fprintf(stderr, "usage: %s +SECONDS\n", tool);
        return 2;
    }
    board_map map;
    if (load_board_map(paths, tool, &map) < 0)
        return 1;
    // Without its alarm the board would not come back: stay on.
    if (set_rtc_alarm(paths, tool, map, seconds) < 0)
        return 1;
    // Cached file writes go to disk before the command that may cut the power.
    sync();
    int status = run_shell_line(map.poweroff);
    if (!exited_cleanly(status)) {
        fprintf(stderr, "%s: the power-off command '%s' failed\n", tool, map.poweroff);
        return 1;
    }
    return 0;
}

int device_tools_main(const tool_paths &paths, int argc, char **argv)
{
    const char *name = argc > 0 ? argv[0] : "";
    const char *slash = strrchr(name, '/');
    // "/usr/sbin/dmt-sleep" gives "dmt-sleep"; a name without a slash is used whole.
    const char *tool = slash != nullptr ? slash + 1 : name;
    if (strcmp(tool, "dmt-set-wake-trigger") == 0)
        return run_wake_trigger_tool(paths, tool, argc, argv);
    if (strcmp(tool, "dmt-sleep") == 0)
        return run_sleep_tool(paths, tool, argc, argv);
    if (strcmp(tool, "dmt-alarm-poweroff") == 0)
        return run_alarm_poweroff_tool(paths, tool, argc, argv);
    // The name is empty when argc is 0 or argv[0] ends in a slash; the message then still gets a
    // prefix.
    fprintf(stderr, "%s: run this program as dmt-set-wake-trigger, dmt-sleep or dmt-alarm-poweroff\n",
            tool[0] != '\0' ? tool : "dmt-set-wake-trigger");
    return 2;
}
