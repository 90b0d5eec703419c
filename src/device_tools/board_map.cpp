// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The board map: which devices' wake switches each source word turns, the
// board's RTC, suspend state and power-off command.
#include "device_tools/device_tools.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

namespace {

// Indexed by wake_source: take_map_entry casts the index found here to that type and source_word
// goes the other way, so the order must follow the enum.
constexpr const char *SOURCE_WORDS[SOURCE_COUNT] = {"ain", "sw1", "gpio", "usb", "uart3", "rs485", "sms"};

// max is the size of the buffer that receives the name, terminator included, so an accepted name
// is never cut short by the copy. Neither '/' nor '.' passes, which keeps the name a single path
// component.
bool is_plain_name(const char *text, size_t max)
{
    size_t n = strlen(text);
    if (n == 0 || n >= max)
        return false;
    for (const char *p = text; *p != '\0'; ++p)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_' ||
              *p == '-'))
            return false;
    return true;
}

// A device path of the map: below /sys/, without "." or ".." components.
bool is_sysfs_path(const char *path)
{
    if (strncmp(path, "/sys/", 5) != 0 || path[5] == '\0')
        return false;
    // Starts at the slash that ends "/sys", so the first component is checked too: "/sys/../etc"
    // is refused at once, while "/sys/a..b" passes because its dots don't make up a whole
    // component.
    for (const char *p = path + 4; *p != '\0'; ++p) {
        if (*p != '/')
            continue;
        const char *c = p + 1;
        if ((c[0] == '.' && (c[1] == '/' || c[1] == '\0')) ||
            (c[0] == '.' && c[1] == '.' && (c[2] == '/' || c[2] == '\0')))
            return false;
    }
    return true;
}

// What the ini_walk callback needs through its one user pointer: the record to fill, the names for
// messages, and whether an entry was bad.
struct map_walk {
    board_map *map;
    const char *tool;
    const char *path;
    bool failed;
};

// Only the first problem is printed, but failed stays set for the rest of the walk, and
// load_board_map turns it into its result.
void map_error(map_walk *walk, const char *section, const char *key, const char *problem)
{
    if (!walk->failed)
        fprintf(stderr, "%s: board map %s: [%s] %s: %s\n", walk->tool, walk->path, section, key, problem);
    walk->failed = true;
}

// Returns 1 even after a bad entry, so the walk goes on and the failure travels in walk->failed
// alone. A repeated key of [board] replaces the earlier value, whereas each valid [wakeup] line
// adds a device, so one source can have several.
int take_map_entry(const char *section, const char *key, char *value, void *user)
{
    auto *walk = static_cast<map_walk *>(user);
    board_map *map = walk->map;
    if (strcmp(section, "board") == 0) {
        if (strcmp(key, "rtc") == 0) {
            if (!is_plain_name(value, sizeof(map->rtc)))
                map_error(walk, section, key, "not the name of an RTC (such as rtc0)");
            else
                snprintf(map->rtc, sizeof(map->rtc), "%s", value);
        } else if (strcmp(key, "suspend_state") == 0) {
            if (strcmp(value, "freeze") != 0 && strcmp(value, "standby") != 0 && strcmp(value, "mem") != 0)
                map_error(walk, section, key, "not freeze, standby or mem");
            else
                snprintf(map->suspend_state, sizeof(map->suspend_state), "%s", value);
        } else if (strcmp(key, "mem_sleep") == 0) {
            // Whether this fits suspend_state is left to load_board_map, as the two keys may come
            // in either order.
            if (strcmp(value, "s2idle") != 0 && strcmp(value, "shallow") != 0 && strcmp(value, "deep") != 0)
                map_error(walk, section, key, "not s2idle, shallow or deep");
            else
                snprintf(map->mem_sleep, sizeof(map->mem_sleep), "%s", value);
        } else if (strcmp(key, "poweroff") == 0) {
            if (value[0] == '\0')
                map_error(walk, section, key, "empty");
            else
                snprintf(map->poweroff, sizeof(map->poweroff), "%s", value);
        } else {
            map_error(walk, section, key, "unknown key");
        }
    } else if (strcmp(section, "wakeup") == 0) {
        int source = find_source(key);
        if (source < 0)
            map_error(walk, section, key, "not a wake source (ain, sw1, gpio, usb, uart3, rs485, sms)");
        else if (!is_sysfs_path(value))
            map_error(walk, section, key, "not a device path below /sys/");
        else if (map->device_count == BOARD_MAP_DEVICES)
            map_error(walk, section, key, "too many devices");
        else {
            // The slot is taken only after the source, path and room checks have passed, so
            // device_count never covers a refused entry.
            board_device &device = map->devices[map->device_count++];
            device.source = static_cast<wake_source>(source);
            // Without a trailing slash, so that "/power/wakeup" can follow.
            size_t n = strlen(value);
            // Shortens the reader's value in place: "/sys/devices/x//" becomes "/sys/devices/x".
            while (n > 1 && value[n - 1] == '/')
                value[--n] = '\0';
            snprintf(device.path, sizeof(device.path), "%s", value);
        }
    } else {
        map_error(walk, section, key, "unknown section");
    }
    return 1;
}

}  // namespace

// Index of word among the source words, or -1.
int find_source(const char *word)
{
    for (int i = 0; i < SOURCE_COUNT; ++i)
        if (strcmp(word, SOURCE_WORDS[i]) == 0)
            return i;
    return -1;
}

// The index is not checked: source must be below SOURCE_COUNT.
const char *source_word(wake_source source)
{
    return SOURCE_WORDS[source];
}

// Returns 0 with the defaults when there is no map file, and -1 after a message when the file
// can't be read or an entry is bad. After -1 the map may be partly filled and should not be used.
int load_board_map(const tool_paths &paths, const char *tool, board_map *map)
{
    // Zeroing gives an empty device list and empty strings; an empty suspend_state or mem_sleep
    // means that the file did not set it, which the check after the walk relies on.
    memset(map, 0, sizeof(*map));
    snprintf(map->rtc, sizeof(map->rtc), "rtc0");
    snprintf(map->poweroff, sizeof(map->poweroff), "%s", paths.poweroff);
    struct stat st;
    // Only a missing file means defaults. Other stat failures go on to ini_walk, so that an
    // unreadable map is reported instead of being taken for an absent one.
    if (stat(paths.map_path, &st) < 0 && errno == ENOENT)
        return 0;
    map_walk walk{map, tool, paths.map_path, false};
    if (ini_walk(take_map_entry, &walk, paths.map_path) == 0) {
        fprintf(stderr, "%s: cannot read the board map %s\n", tool, paths.map_path);
        return -1;
    }
    // The mode of mem_sleep is the mode of the state mem only.
    if (!walk.failed && map->mem_sleep[0] != '\0' && map->suspend_state[0] != '\0' &&
        strcmp(map->suspend_state, "mem") != 0)
        map_error(&walk, "board", "mem_sleep", "a mode of suspend_state = mem, not of freeze or standby");
    return walk.failed ? -1 : 0;
}
