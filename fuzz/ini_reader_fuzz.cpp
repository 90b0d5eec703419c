// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The INI reader over arbitrary file contents. Every section, key and value
// handed to the callback must be zero-terminated inside the walk's one
// buffer, laid out as section, key, value, and trimmed as the syntax says;
// the callback may rewrite the value in place and may stop the walk.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz_file.h"
#include "ini_reader/ini_reader.h"

namespace {

bool is_blank(char c)
{
    unsigned char byte = static_cast<unsigned char>(c);
    return byte >= 1 && byte <= ' ';
}

void check(bool condition)
{
    if (!condition)
        abort();
}

// Neither end of text is a blank.
void check_trimmed(const char *text)
{
    size_t length = strlen(text);
    if (length > 0)
        check(!is_blank(text[0]) && !is_blank(text[length - 1]));
}

struct walk_record {
    size_t calls = 0;
    size_t stop_at = 0;  // 0: never stop
};

int record_key(const char *section, const char *key, char *value, void *user)
{
    walk_record *record = static_cast<walk_record *>(user);
    ++record->calls;
    // The buffer holds section, key and value back to back, each with its
    // terminator, and all three fit its INI_BUFFERSIZE bytes.
    size_t section_length = strlen(section);
    check(key == section + section_length + 1);
    size_t key_length = strlen(key);
    check(value == key + key_length + 1);
    size_t value_length = strlen(value);
    check(section_length + key_length + value_length + 3 <= INI_BUFFERSIZE);

    check_trimmed(section);
    check_trimmed(key);
    check(strchr(key, '=') == nullptr);
    // The value may be rewritten within its terminator, as the
    // configuration's list splitting does.
    memset(value, ',', value_length);
    return record->calls == record->stop_at ? 0 : 1;
}

// The copy helper on its own: whatever the room, it writes at most maxlen
// bytes, terminator included, and never more than the source holds.
void check_copy(const uint8_t *data, size_t size)
{
    if (size < 2)
        return;
    size_t maxlen = data[0] % 64 + 1;
    std::vector<char> source(data + 1, data + size);
    source.push_back('\0');
    ini_copy_option option;
    char *clean = cleanstring(source.data(), &option);
    check(clean == source.data() || clean == source.data() + 1);
    std::vector<char> destination(maxlen);
    ini_strncpy(destination.data(), clean, maxlen, option);
    size_t clean_length = strlen(clean);
    size_t copied = strlen(destination.data());
    check(copied < maxlen && copied <= clean_length);
    // In place, towards the start of the text, as the walk does.
    ini_strncpy(source.data(), clean, source.size(), option);
    check(strlen(source.data()) <= clean_length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *path = fuzz_file_with(data, size);
    walk_record record;
    // Stop the walk early on some inputs, derived from the input itself.
    record.stop_at = size > 0 ? data[size - 1] % 8 : 0;
    check(ini_walk(record_key, &record, path) == 1);
    check(ini_walk(nullptr, &record, path) == 0);
    check_copy(data, size);
    return 0;
}
