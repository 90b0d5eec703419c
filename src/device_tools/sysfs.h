// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The device tools' access to sysfs: paths below the build's sysfs root,
// and attributes read and written whole.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "device_tools/device_tools.h"

// Room for a sysfs root, a path of the map and an attribute's name.
inline constexpr size_t TOOL_PATH_SIZE = 1024;
// Room for the text of one sysfs attribute that the tools read.
inline constexpr size_t ATTRIBUTE_SIZE = 128;

// Builds "<sysfs root><rest>" where the map or the tool writes a sysfs path
// as "/sys<rest>". 0, or -1 when it does not fit.
int make_sysfs_path(char *out, const tool_paths &paths, const char *rest, const char *attribute);

// Writes text to a sysfs attribute in one write. 0, or -1 with errno set.
int write_attribute(const char *path, const char *text);

// Reads a sysfs attribute into text (size bytes), without its trailing
// newline. 0, or -1 with errno set (EOVERFLOW when it does not fit).
int read_attribute(const char *path, char *text, size_t size);

// Parses a whole text of decimal digits; 0, or -1.
int parse_number(const char *text, uint64_t *value);
