// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The device tools' access to sysfs (see sysfs.h).
#include "device_tools/sysfs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/decimal.h"
#include "common/unique_fd.h"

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
    unsigned long long number;
    if (parse_decimal(&text, UINT64_MAX, &number) < 0 || *text != '\0')
        return -1;
    *value = number;
    return 0;
}
