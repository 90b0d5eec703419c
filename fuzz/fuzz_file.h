// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Hands fuzz input to code that reads a file by name: the bytes are put into
// an anonymous in-memory file, reachable through its /proc/self/fd path.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Replaces the contents of the in-memory file with data and returns its
// path. Aborts when the file cannot be made or written.
const char *fuzz_file_with(const uint8_t *data, size_t size);

// Sends standard output to /dev/null: the code under test prints a line for
// every bad value, and libFuzzer reports on standard error.
void silence_stdout();
