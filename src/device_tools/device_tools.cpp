// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT
#include "device_tools/device_tools.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace {

// Room for a sysfs root, a path of the map and an attribute's name.
constexpr size_t TOOL_PATH_SIZE = 1024;
// Room for the text of one sysfs attribute that the tools read.
constexpr size_t ATTRIBUTE_SIZE = 128;

// Builds "<sysfs root><rest>" where the map or the tool writes a sysfs path
// as "/sys<rest>". 0, or -1 when it does not fit.
int make_sysfs_path(char *out, const tool_paths &paths, const char *rest, const char *attribute)
{
    int n = snprintf(out, TOOL_PATH_SIZE, "%s%s%s", paths.sysfs_root, rest, attribute);
    return n < 0 || static_cast<size_t>(n) >= TOOL_PATH_SIZE ? -1 : 0;
}

// Writes text to a sysfs attribute in one write. 0, or -1 with errno set.
int write_attribute(const char *path, const char *text)
{
    unique_fd fd(open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid())
        return -1;
    size_t length = strlen(text);
    ssize_t n = write(fd.get(), text, length);
    if (n < 0)
        return -1;
    if (static_cast<size_t>(n) != length) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// Reads a sysfs attribute into text (size bytes), without its trailing
// newline. 0, or -1 with errno set (EOVERFLOW when it does not fit).
int read_attribute(const char *path, char *text, size_t size)
{
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid())
        return -1;
    size_t used = 0;
    for (;;) {
        ssize_t n = read(fd.get(), text + used, size - 1 - used);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
        if (used == size - 1) {
            char extra;
            if (read(fd.get(), &extra, 1) > 0) {
                errno = EOVERFLOW;
                return -1;
            }
            break;
        }
    }
    text[used] = '\0';
    while (used > 0 && (text[used - 1] == '\n' || text[used - 1] == ' '))
        text[--used] = '\0';
    return 0;
}

// Parses a whole text of decimal digits; 0, or -1.
int parse_number(const char *text, uint64_t *value)
{
    if (*text < '0' || *text > '9')
        return -1;
    uint64_t v = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || v > (UINT64_MAX - 9) / 10)
            return -1;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    *value = v;
    return 0;
}

// The state to write to /sys/power/state: the map's, else mem when the
// kernel offers deep sleep for it, else freeze (suspend-to-idle).
int choose_suspend_state(const tool_paths &paths, const char *tool, const board_map &map, const char **state)
{
    if (map.suspend_state[0] != '\0') {
        *state = map.suspend_state;
        return 0;
    }
    char path[TOOL_PATH_SIZE];
    char offered[ATTRIBUTE_SIZE];
    if (make_sysfs_path(path, paths, "/power/mem_sleep", "") < 0 ||
        read_attribute(path, offered, sizeof(offered)) < 0) {
        // Without mem_sleep the kernel has no deep sleep to choose.
        if (errno != ENOENT) {
            fprintf(stderr, "%s: cannot read %s: %s\n", tool, path, strerror(errno));
            return -1;
        }
        offered[0] = '\0';
    }
    bool deep = false;
    for (char *word = strtok(offered, " "); word != nullptr; word = strtok(nullptr, " "))
        if (strcmp(word, "deep") == 0 || strcmp(word, "[deep]") == 0)
            deep = true;
    *state = deep ? "mem" : "freeze";
    return 0;
}

}  // namespace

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

int set_rtc_alarm(const tool_paths &paths, const char *tool, const board_map &map, uint32_t seconds)
{
    // An alarm that is set makes the kernel refuse another: clear it first.
    if (clear_rtc_alarm(paths, tool, map) < 0)
        return -1;
    char alarm_path[TOOL_PATH_SIZE];
    char time_path[TOOL_PATH_SIZE];
    if (make_rtc_path(alarm_path, paths, tool, map, "/wakealarm") < 0 ||
        make_rtc_path(time_path, paths, tool, map, "/since_epoch") < 0)
        return -1;
    // The alarm is the RTC's own time plus seconds, written as an absolute
    // time, so that reading it back must give exactly that time.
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
    if (strcmp(text, wanted) != 0) {
        fprintf(stderr, "%s: the alarm of %s reads '%s', not %s\n", tool, map.rtc, text, wanted);
        return -1;
    }
    return 0;
}

int switch_wake_source(const tool_paths &paths, const char *tool, const board_map &map, wake_source source,
                       bool enable)
{
    const char *word = source_word(source);
    const char *setting = enable ? "enabled" : "disabled";
    bool named = false;
    int result = 0;
    for (size_t i = 0; i < map.device_count; ++i) {
        const board_device &device = map.devices[i];
        if (device.source != source)
            continue;
        named = true;
        char path[TOOL_PATH_SIZE];
        if (make_sysfs_path(path, paths, device.path + 4, "/power/wakeup") < 0) {
            fprintf(stderr, "%s: sysfs path too long for %s\n", tool, device.path);
            result = -1;
        } else if (write_attribute(path, setting) < 0) {
            int error = errno;
            char device_dir[TOOL_PATH_SIZE];
            make_sysfs_path(device_dir, paths, device.path + 4, "");
            struct stat st;
            bool present = stat(device_dir, &st) == 0;
            // A device without the switch cannot wake the board: it is
            // disabled as it is.
            if (error == ENOENT && present && !enable)
                continue;
            const char *why = strerror(error);
            if (error == ENOENT)
                why = present ? "the device cannot wake the board (no power/wakeup)" : "no such device";
            fprintf(stderr, "%s: cannot set %s of %s to %s: %s\n", tool, word, device.path, setting, why);
            result = -1;
        }
    }
    if (!named && enable) {
        fprintf(stderr, "%s: the board map %s names no device for %s\n", tool, paths.map_path, word);
        return -1;
    }
    return result;
}

int suspend_board(const tool_paths &paths, const char *tool, const board_map &map)
{
    const char *state = nullptr;
    if (choose_suspend_state(paths, tool, map, &state) < 0)
        return -1;
    char count_path[TOOL_PATH_SIZE];
    char state_path[TOOL_PATH_SIZE];
    make_sysfs_path(count_path, paths, "/power/wakeup_count", "");
    make_sysfs_path(state_path, paths, "/power/state", "");
    // The handshake: the count of wake-up events read (the read waits while
    // one is being handled) and written back makes the kernel refuse the
    // suspend if another event arrives before the state is written.
    char count[ATTRIBUTE_SIZE];
    uint64_t value = 0;
    if (read_attribute(count_path, count, sizeof(count)) < 0) {
        fprintf(stderr, "%s: cannot read %s: %s\n", tool, count_path,
                errno == EINTR ? "interrupted by a wake-up event" : strerror(errno));
        return -1;
    }
    if (parse_number(count, &value) < 0) {
        fprintf(stderr, "%s: %s reads '%s'\n", tool, count_path, count);
        return -1;
    }
    if (write_attribute(count_path, count) < 0) {
        fprintf(stderr, "%s: not suspended: a wake-up event arrived while going to sleep (%s: %s)\n", tool,
                count_path, strerror(errno));
        return -1;
    }
    // Returns once the board has resumed.
    if (write_attribute(state_path, state) < 0) {
        fprintf(stderr, "%s: the kernel refused to suspend (%s to %s): %s\n", tool, state, state_path,
                strerror(errno));
        return -1;
    }
    return 0;
}
