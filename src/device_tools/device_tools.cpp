// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The device tools' work on the board (see device_tools.h): the choice of
// the suspend state, the wake sources' switches, and the suspend with the
// wakeup_count handshake and a line on what woke the board. The sysfs
// attributes are in sysfs.cpp, the RTC's wake alarm in rtc.cpp.
#include "device_tools/device_tools.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "common/decimal.h"
#include "common/unique_fd.h"
#include "device_tools/sysfs.h"

namespace {

// What dmt-sleep writes: the state for /sys/power/state and, for mem, the
// mode to select in /sys/power/mem_sleep first ("" leaves the kernel's
// selection as it is).
struct suspend_choice {
    const char *state;
    const char *mode;
};

// The map's state and mode (a mode alone means mem), else mem with deep
// selected when the kernel offers deep sleep, else freeze
// (suspend-to-idle). The kernel enters the mode that mem_sleep has
// selected (the bracketed word), not merely one it offers, so deep is
// selected unless it is already.
int choose_suspend_state(const tool_paths &paths, const char *tool, const board_map &map, suspend_choice *choice)
{
    if (map.suspend_state[0] != '\0' || map.mem_sleep[0] != '\0') {
        choice->state = map.suspend_state[0] != '\0' ? map.suspend_state : "mem";
        choice->mode = map.mem_sleep;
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
    bool selected = false;
    for (char *word = strtok(offered, " "); word != nullptr; word = strtok(nullptr, " ")) {
        if (strcmp(word, "deep") == 0)
            deep = true;
        else if (strcmp(word, "[deep]") == 0)
            deep = selected = true;
    }
    choice->state = deep ? "mem" : "freeze";
    choice->mode = deep && !selected ? "deep" : "";
    return 0;
}

// Selects the mode of mem in mem_sleep. 0, or -1 with a line on stderr.
int select_mem_sleep(const tool_paths &paths, const char *tool, const char *mode)
{
    char path[TOOL_PATH_SIZE];
    make_sysfs_path(path, paths, "/power/mem_sleep", "");
    if (write_attribute(path, mode) < 0) {
        fprintf(stderr, "%s: the kernel refused to select %s sleep (%s to %s): %s\n", tool, mode, mode, path,
                strerror(errno));
        return -1;
    }
    return 0;
}

// The wake-up sources that the kernel lists below /sys/class/wakeup, with
// the count of the wake-up events each reported while a suspend was being
// checked for them (wakeup_count): the source whose count rose during a
// sleep is the one that woke the board, or kept it from sleeping.
constexpr size_t WAKEUP_SOURCES = 128;

struct wakeup_source_count {
    char entry[32];  // "wakeup12"
    uint64_t count;
};

struct wakeup_counts {
    wakeup_source_count sources[WAKEUP_SOURCES];
    size_t used;
};

struct dir_closer {
    void operator()(DIR *dir) const { closedir(dir); }
};

// Reads one attribute of a wake-up source (entry below class/wakeup).
int read_wakeup_attribute(const tool_paths &paths, const char *entry, const char *attribute, char *text,
                          size_t size)
{
    char rest[96];
    snprintf(rest, sizeof(rest), "/class/wakeup/%s/", entry);
    char path[TOOL_PATH_SIZE];
    if (make_sysfs_path(path, paths, rest, attribute) < 0)
        return -1;
    return read_attribute(path, text, size);
}

// Takes the counts of every wake-up source (none where the kernel has no
// class/wakeup; the first WAKEUP_SOURCES where it has more).
void read_wakeup_counts(const tool_paths &paths, wakeup_counts *counts)
{
    counts->used = 0;
    char path[TOOL_PATH_SIZE];
    if (make_sysfs_path(path, paths, "/class/wakeup", "") < 0)
        return;
    std::unique_ptr<DIR, dir_closer> dir(opendir(path));
    if (dir == nullptr)
        return;
    while (const dirent *d = readdir(dir.get())) {
        size_t length = strlen(d->d_name);
        if (d->d_name[0] == '.' || length >= sizeof(counts->sources[0].entry))
            continue;
        if (counts->used == WAKEUP_SOURCES)
            break;
        char text[ATTRIBUTE_SIZE];
        uint64_t count = 0;
        if (read_wakeup_attribute(paths, d->d_name, "wakeup_count", text, sizeof(text)) < 0 ||
            parse_number(text, &count) < 0)
            continue;
        wakeup_source_count &source = counts->sources[counts->used++];
        memcpy(source.entry, d->d_name, length + 1);
        source.count = count;
    }
}

// Appends text to the line (bounded; a line that does not fit is cut).
void append_text(char *line, size_t size, const char *text)
{
    size_t used = strlen(line);
    if (used + 1 < size)
        snprintf(line + used, size - used, "%s", text);
}

// Appends " (word, word)" for the map's sources whose device is the
// device (a canonical path) of a wake-up source: the RTC's "rtc" and the
// source words of the [wakeup] entries.
void append_source_words(const tool_paths &paths, const board_map &map, const char *device, char *line,
                         size_t size)
{
    char words[96] = "";
    char path[TOOL_PATH_SIZE];
    char real[PATH_MAX];
    char rest[64];
    snprintf(rest, sizeof(rest), "/class/rtc/%s/device", map.rtc);
    if (make_sysfs_path(path, paths, rest, "") == 0 && realpath(path, real) != nullptr && strcmp(real, device) == 0)
        append_text(words, sizeof(words), "rtc");
    for (size_t i = 0; i < map.device_count; ++i) {
        const char *word = source_word(map.devices[i].source);
        if (make_sysfs_path(path, paths, map.devices[i].path + 4, "") < 0 || realpath(path, real) == nullptr ||
            strcmp(real, device) != 0)
            continue;
        // A device named twice for one source counts once.
        bool listed = false;
        for (size_t j = 0; j < i; ++j)
            listed = listed || (map.devices[j].source == map.devices[i].source &&
                                make_sysfs_path(path, paths, map.devices[j].path + 4, "") == 0 &&
                                realpath(path, real) != nullptr && strcmp(real, device) == 0);
        if (listed)
            continue;
        if (words[0] != '\0')
            append_text(words, sizeof(words), ", ");
        append_text(words, sizeof(words), word);
    }
    if (words[0] == '\0')
        return;
    append_text(line, size, " (");
    append_text(line, size, words);
    append_text(line, size, ")");
}

// Prints one line on what woke the board: the wake-up IRQ that the kernel
// recorded (with the name of its handler) and the wake-up sources whose
// count rose since before, by name and by the map's source word where one
// matches; or that the kernel does not tell.
void report_wake_reason(const tool_paths &paths, const char *tool, const board_map &map,
                        const wakeup_counts &before)
{
    char line[512] = "";
    char path[TOOL_PATH_SIZE];
    char text[ATTRIBUTE_SIZE];
    uint64_t irq = 0;
    if (make_sysfs_path(path, paths, "/power/pm_wakeup_irq", "") == 0 &&
        read_attribute(path, text, sizeof(text)) == 0 && parse_number(text, &irq) == 0) {
        snprintf(line, sizeof(line), "IRQ %" PRIu64, irq);
        char rest[64];
        snprintf(rest, sizeof(rest), "/kernel/irq/%" PRIu64 "/actions", irq);
        if (make_sysfs_path(path, paths, rest, "") == 0 && read_attribute(path, text, sizeof(text)) == 0 &&
            text[0] != '\0') {
            append_text(line, sizeof(line), " (");
            append_text(line, sizeof(line), text);
            append_text(line, sizeof(line), ")");
        }
    }
    wakeup_counts after;
    read_wakeup_counts(paths, &after);
    bool first = true;
    for (size_t i = 0; i < after.used; ++i) {
        const wakeup_source_count &now = after.sources[i];
        bool rose = false;
        for (size_t j = 0; j < before.used; ++j)
            if (strcmp(before.sources[j].entry, now.entry) == 0)
                rose = now.count > before.sources[j].count;
        char name[ATTRIBUTE_SIZE];
        if (!rose || read_wakeup_attribute(paths, now.entry, "name", name, sizeof(name)) < 0)
            continue;
        append_text(line, sizeof(line), first ? (line[0] != '\0' ? ", wake-up source " : "wake-up source ") : ", ");
        append_text(line, sizeof(line), name);
        first = false;
        char rest[96];
        char real[PATH_MAX];
        snprintf(rest, sizeof(rest), "/class/wakeup/%s/device", now.entry);
        if (make_sysfs_path(path, paths, rest, "") == 0 && realpath(path, real) != nullptr)
            append_source_words(paths, map, real, line, sizeof(line));
    }
    if (line[0] == '\0')
        fprintf(stderr, "%s: woken; the kernel does not tell by what\n", tool);
    else
        fprintf(stderr, "%s: woken by %s\n", tool, line);
}

}  // namespace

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
    suspend_choice choice{};
    if (choose_suspend_state(paths, tool, map, &choice) < 0)
        return -1;
    if (choice.mode[0] != '\0' && select_mem_sleep(paths, tool, choice.mode) < 0)
        return -1;
    char count_path[TOOL_PATH_SIZE];
    char state_path[TOOL_PATH_SIZE];
    make_sysfs_path(count_path, paths, "/power/wakeup_count", "");
    make_sysfs_path(state_path, paths, "/power/state", "");
    // The wake-up sources' counts before the sleep, to tell afterwards which
    // one woke the board.
    wakeup_counts before;
    read_wakeup_counts(paths, &before);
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
    if (write_attribute(state_path, choice.state) < 0) {
        fprintf(stderr, "%s: the kernel refused to suspend (%s to %s): %s\n", tool, choice.state, state_path,
                strerror(errno));
        return -1;
    }
    report_wake_reason(paths, tool, map, before);
    return 0;
}
