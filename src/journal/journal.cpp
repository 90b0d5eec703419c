// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Printed lines with the journal's priority prefix (see journal.h).
#include "journal/journal.h"

#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/decimal.h"

// Whether standard output (index 0) and standard error (index 1) are the
// journal; written once at start and read by the daemon, which hands the
// lock holder task the prefix of its failure lines.
static bool stream_is_journal[2];

// True when fd is open on the file that "device:inode" in text names.
static bool is_named_stream(int fd, const char *text)
{
    unsigned long long device, inode;
    if (parse_decimal(&text, ULLONG_MAX, &device) < 0 || *text++ != ':' ||
        parse_decimal(&text, ULLONG_MAX, &inode) < 0 || *text != '\0')
        return false;
    struct stat st;
    return fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

void detect_journal_streams()
{
    const char *named = getenv("JOURNAL_STREAM");
    stream_is_journal[0] = named != nullptr && is_named_stream(STDOUT_FILENO, named);
    stream_is_journal[1] = named != nullptr && is_named_stream(STDERR_FILENO, named);
}

const char *journal_prefix(int fd, line_priority priority)
{
    if ((fd != STDOUT_FILENO && fd != STDERR_FILENO) || !stream_is_journal[fd - STDOUT_FILENO])
        return "";
    switch (priority) {
    case LINE_FAILURE:
        return "<3>";
    case LINE_WARNING:
        return "<4>";
    case LINE_PLAIN:
        break;
    }
    return "";
}

void report_line(FILE *stream, line_priority priority, const char *format, ...)
{
    // One lock for the whole line, so that with line buffering it leaves
    // in one write.
    flockfile(stream);
    fputs(journal_prefix(fileno(stream), priority), stream);
    va_list args;
    va_start(args, format);
    vfprintf(stream, format, args);
    va_end(args);
    putc_unlocked('\n', stream);
    funlockfile(stream);
}
