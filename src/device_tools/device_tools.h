// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT
//
// Device tools for generic Linux boards: the wake-trigger tool, the sleep
// tool and the alarm power-off tool that the daemon runs, working through
// the kernel's standard sysfs interfaces (the RTC's wakealarm, the devices'
// power/wakeup switches, /sys/power/state with the wakeup_count handshake).
// One program; the name it is invoked under chooses the tool.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ini_reader/ini_reader.h"

// The wake sources of the board map: the daemon's source words and the
// SMS modem, which only the sleep tool switches.
enum wake_source { SOURCE_AIN, SOURCE_SW1, SOURCE_GPIO, SOURCE_USB, SOURCE_UART3, SOURCE_RS485, SOURCE_SMS,
                   SOURCE_COUNT };

// Devices a board map may name in all.
inline constexpr size_t BOARD_MAP_DEVICES = 16;

struct board_device {
    wake_source source;
    char path[INI_BUFFERSIZE];  // as written in the map, below /sys/
};

// The board map: an INI file in the configuration directory. Every field
// has its default when the map does not set it (or does not exist).
struct board_map {
    char rtc[32];                // "rtc0": the RTC below /sys/class/rtc/
    char suspend_state[16];      // "": mem when mem_sleep offers deep, else freeze
    char mem_sleep[16];          // "": as chosen with the state; else s2idle, shallow or deep
    char poweroff[INI_BUFFERSIZE];  // the shell line that powers off
    board_device devices[BOARD_MAP_DEVICES];
    size_t device_count;
};

// Where the tools find the kernel and their map (the build's settings in
// the shipped program).
struct tool_paths {
    const char *sysfs_root;  // the mount point of sysfs
    const char *map_path;    // the board map
    const char *poweroff;    // the power-off command when the map names none
};

// Reads the map at paths.map_path into map (a missing file is an empty
// map). 0, or -1 with a line on stderr, prefixed with tool, for a map that
// cannot be read or holds a key, section or value the tools do not know.
int load_board_map(const tool_paths &paths, const char *tool, board_map *map);

// Index of word among the source words of the map and the wake-trigger
// tool, or -1.
int find_source(const char *word);

// Parses "+SECONDS" (1 to 4294967295). 0, or -1.
int parse_seconds(const char *text, uint32_t *seconds);

// The word of a source, as the map and the wake-trigger tool write it.
const char *source_word(wake_source source);

// How much later than asked an RTC that keeps its alarm at a coarser
// resolution (to the minute, say) may read it back.
inline constexpr uint32_t RTC_ALARM_LATE_BOUND = 60;

// Enables the wake switch of the map's RTC device where it has one, clears
// the RTC's alarm, sets it to the RTC's time plus seconds and reads it back:
// it must lie after the RTC's time and at most RTC_ALARM_LATE_BOUND seconds
// after the time asked for. 0, or -1 with a line on stderr.
int set_rtc_alarm(const tool_paths &paths, const char *tool, const board_map &map, uint32_t seconds);

// Clears the alarm of the map's RTC. 0, or -1 with a line on stderr.
int clear_rtc_alarm(const tool_paths &paths, const char *tool, const board_map &map);

// Turns the power/wakeup switch of every device that the map names for
// source. Enabling a source that the map does not name, or a device
// without the switch, fails; disabling them succeeds (they cannot wake the
// board). 0, or -1 with a line on stderr for each failing device (the
// others are still switched).
int switch_wake_source(const tool_paths &paths, const char *tool, const board_map &map, wake_source source,
                       bool enable);

// Suspends the board into the map's state (selecting its mode in
// mem_sleep first where the map or the choice of deep sleep names one)
// through the wakeup_count handshake and returns once it has resumed, with
// a line on stderr that names what woke the board. 0, or -1 with a line on
// stderr when the kernel refused or the suspend was interrupted.
int suspend_board(const tool_paths &paths, const char *tool, const board_map &map);

// The three tools; each returns the process exit status (0, 1 on failure,
// 2 on a usage error).
int run_wake_trigger_tool(const tool_paths &paths, const char *tool, int argc, char **argv);
int run_sleep_tool(const tool_paths &paths, const char *tool, int argc, char **argv);
int run_alarm_poweroff_tool(const tool_paths &paths, const char *tool, int argc, char **argv);

// Chooses the tool by the invocation name (after the last slash) and runs
// it; 2 for an unknown name.
int device_tools_main(const tool_paths &paths, int argc, char **argv);
