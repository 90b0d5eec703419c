// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Printed lines and the journal: when standard output or standard error is
// a stream of systemd's journal, each failure or warning line starts with
// the priority prefix that the journal reads ("<3>", "<4>"), so that
// `journalctl -p err` and `-p warning` find them. On any other stream the
// lines are printed as they are.
#pragma once

#include <stdio.h>

enum line_priority {
    LINE_PLAIN,    // progress: no prefix, the journal's default priority
    LINE_WARNING,  // "<4>"
    LINE_FAILURE,  // "<3>"
};

// Looks once whether standard output and standard error are the journal:
// JOURNAL_STREAM, set by the service manager, names the device and inode
// ("device:inode", decimal) of the stream it connected. A variable that was
// inherited by a process whose output goes elsewhere names another file,
// so it does not count. Called at start, before any line is printed.
void detect_journal_streams();

// The prefix for a line of that priority on descriptor fd: "" unless fd is
// standard output or standard error and that is the journal.
const char *journal_prefix(int fd, line_priority priority);

// Prints one line, formatted as printf does, and a newline on stream
// (stdout or stderr), with the prefix for its priority.
void report_line(FILE *stream, line_priority priority, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
