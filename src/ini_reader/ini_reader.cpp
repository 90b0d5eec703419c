// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The INI reader (see ini_reader.h): the line syntax, the cleaning of
// values, and the walk over a file in one fixed buffer.
#include "ini_reader/ini_reader.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

// A blank is any byte from 1 to 32: the space and the control characters.
// The zero byte, 127 and bytes of 128 and above are never blanks, so the
// bytes of a UTF-8 byte-order mark stay part of the text.
static bool is_blank(char c)
{
    unsigned char byte = static_cast<unsigned char>(c);
    return byte >= 1 && byte <= ' ';
}

static char *skipleading(char *text)
{
    while (is_blank(*text))
        ++text;
    return text;
}

char *skiptrailing(char *end, char *start)
{
    while (end > start && is_blank(end[-1]))
        --end;
    return end;
}

char *striptrailing(char *text)
{
    char *end = skiptrailing(text + strlen(text), text);
    *end = '\0';
    return text;
}

char *cleanstring(char *text, ini_copy_option *option)
{
    // Find where the value ends: at the first ';' or '#' outside double
    // quotes. "" and \" are passed over as pairs, so neither opens nor
    // closes a quoted part. strcspn jumps over the plain bytes between the
    // ones that matter, which is most of a long value.
    bool quoted = false;
    char *end = text;
    for (;;) {
        end += strcspn(end, quoted ? "\"\\" : ";#\"\\");
        if (*end == '\0' || (!quoted && (*end == ';' || *end == '#')))
            break;
        if (*end == '"') {
            if (end[1] == '"')
                ++end;
            else
                quoted = !quoted;
        } else if (end[1] == '"') {  // a backslash before a double quote
            ++end;
        }
        ++end;
    }
    *end = '\0';
    char *stop = skiptrailing(end, text);
    *stop = '\0';

    // One pair of enclosing double quotes is removed; the inner "" and \"
    // pairs are then reduced by the de-quoting copy. A lone double quote is
    // both the first and the last character and leaves an empty value: the
    // byte after it is the old terminator.
    size_t length = static_cast<size_t>(stop - text);
    if (length > 0 && text[0] == '"' && text[length - 1] == '"') {
        text[length - 1] = '\0';
        *option = INI_COPY_DEQUOTE;
        return text + 1;
    }
    *option = INI_COPY_PLAIN;
    return text;
}

void ini_strncpy(char *destination, const char *source, size_t maxlen, ini_copy_option option)
{
    // The bytes are those of a forward copy, one byte at a time, reading
    // ahead of what has been written: safe when the destination lies before
    // the source, at it, or past its end. memmove gives the same bytes in
    // each of those cases, a run at a time.
    size_t written = 0;
    if (maxlen > 0 && option == INI_COPY_DEQUOTE) {
        while (written + 1 < maxlen && *source != '\0') {
            // Copy the run up to the next byte that may start a pair.
            size_t run = strcspn(source, "\"\\");
            if (run > maxlen - 1 - written)
                run = maxlen - 1 - written;
            memmove(destination + written, source, run);
            written += run;
            source += run;
            if (written + 1 >= maxlen || *source == '\0')
                break;
            // A double quote or a backslash followed by a double quote
            // stands for the double quote alone.
            if (source[1] == '"')
                ++source;
            destination[written++] = *source++;
        }
    } else if (maxlen > 0) {
        written = strnlen(source, maxlen - 1);
        memmove(destination, source, written);
    }
    destination[written] = '\0';
}

namespace {

// Closes the walked file on every path out of ini_walk.
struct file_closer {
    FILE *file;
    ~file_closer() { fclose(file); }
};

// Opens filename for reading when it is a regular file. Anything else (a
// FIFO, a device, a directory) reads as a file that cannot be opened, and is
// never waited on: the open does not block and the type is checked on the
// opened file itself.
FILE *open_regular_file(const char *filename)
{
    unique_fd fd(open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode) || fcntl(fd.get(), F_SETFL, 0) < 0)
        return nullptr;
    FILE *file = fdopen(fd.get(), "rb");
    if (file != nullptr)
        fd.release();  // the stream owns it now
    return file;
}

}  // namespace

int ini_walk(ini_callback callback, void *user, const char *filename)
{
    if (callback == nullptr)
        return 0;
    FILE *file = open_regular_file(filename);
    if (file == nullptr)
        return 0;
    file_closer closer{file};

    // The current section sits at the start of the buffer; the line area
    // follows it. A key line leaves the key at the start of the line area
    // and the value right after the key's terminator. Every copy moves text
    // towards the start of where it came from, so it always fits.
    char buffer[INI_BUFFERSIZE];
    buffer[0] = '\0';
    size_t section_size = 1;  // the section name and its terminator
    for (;;) {
        char *area = buffer + section_size;
        size_t area_size = INI_BUFFERSIZE - section_size;
        // A line longer than the area is read, and handled, in pieces.
        if (fgets(area, static_cast<int>(area_size), file) == nullptr)
            return 1;

        char *start = skipleading(area);
        if (*start == '\0' || *start == ';' || *start == '#')
            continue;

        if (*start == '[' && strchr(start, ']') != nullptr) {
            // Header: the name runs to the last ']' of the line; whatever
            // follows it is ignored. Blank-only names return to the empty
            // section of the lines before the first header.
            char *close = strrchr(start, ']');
            char *name = skipleading(start + 1);
            *skiptrailing(close, name) = '\0';
            ini_strncpy(buffer, name, INI_BUFFERSIZE, INI_COPY_PLAIN);
            section_size = strlen(buffer) + 1;
            continue;
        }

        // The first '=' separates key and value; only a line without any
        // '=' is split at its first ':'.
        char *separator = strchr(start, '=');
        if (separator == nullptr)
            separator = strchr(start, ':');
        if (separator == nullptr)
            continue;

        char *key_end = skiptrailing(separator, start);
        *key_end = '\0';
        ini_copy_option option;
        char *value = cleanstring(skipleading(separator + 1), &option);

        // The key holds no zero byte (the separator was found after it) and
        // is shorter than the area it came from, so it is copied whole. A
        // key or plain value that already stands where it belongs (no blanks
        // to close up, the usual case) is left as it is.
        size_t key_length = static_cast<size_t>(key_end - start);
        if (start != area)
            ini_strncpy(area, start, area_size, INI_COPY_PLAIN);
        char *value_area = area + key_length + 1;
        if (value != value_area || option != INI_COPY_PLAIN)
            ini_strncpy(value_area, value, area_size - key_length - 1, option);

        if (callback(buffer, area, value_area, user) == 0)
            return 1;
    }
}
