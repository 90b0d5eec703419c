// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The power configuration (see config.h): the tokens of MODE and WAKEUP,
// the handlers of the keys that the INI reader hands over, loading a
// configuration file into a fresh record, and the accessors.
#include "config/config.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <new>

#include "common/decimal.h"
#include "common/white_space.h"
#include "ini_reader/ini_reader.h"
#include "journal/journal.h"

namespace {

struct mode_token {
    power_mode mode;
    const char *token;
};

const mode_token mode_tokens[] = {
    {MODE_NONE, "'NONE'"},
    {MODE_SHUTDOWN, "'SHUTDOWN'"},
    {MODE_SLEEP, "'SLEEP'"},
};

struct wakeup_token {
    wakeup_kind kind;
    const char *token;
};

// Causes given by a fixed token. RTC carries its seconds after this prefix.
const char RTC_PREFIX[] = "'RTC:";
const wakeup_token wakeup_tokens[] = {
    {WAKEUP_AIN, "'AIN'"},   {WAKEUP_SW1, "'SW1'"}, {WAKEUP_GPIO, "'GPIO'"},
    {WAKEUP_USB, "'USB'"},   {WAKEUP_UART, "'UART'"}, {WAKEUP_SMS, "'SMS'"},
};

// The shortest RTC wake-up time in seconds; shorter ones are raised to it.
constexpr uint32_t RTC_MIN_SECONDS = 60;

// Reads the seconds of an RTC token the way atol reads a number: leading
// white space, an optional sign, then digits up to the first non-digit; no
// digits give 0. Anything of 59 or less, negative numbers of any length
// included, is raised to 60 with a warning. Numbers above the largest
// unsigned 32-bit value are taken as that value; the digits are counted
// without ever overflowing.
uint32_t read_rtc_seconds(const char *text)
{
    while (is_white_space(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    unsigned long long number = 0;
    // Too many digits: above the range, whatever follows.
    if (parse_decimal(&text, UINT32_MAX, &number) < 0 && is_decimal_digit(*text))
        number = uint64_t{UINT32_MAX} + 1;
    if (negative || number < RTC_MIN_SECONDS) {
        report_line(stdout, LINE_WARNING, "Warning; rtc wakeup time must greater than 60[sec].");
        return RTC_MIN_SECONDS;
    }
    return number > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(number);
}

void print_already_specified(const char *key)
{
    report_line(stdout, LINE_WARNING, "%s is already specified, ignore secondaries.", key);
}

// Each handler leaves its field absent (or unchanged) when memory runs out
// and returns -1; 0 otherwise.

// The start that TARGET and WAKEUP share: the first line of the key that
// yields tokens wins. 1 when the tokens of value are to be taken; else the
// handler's result (0, or -1 when memory ran out).
int split_list_key(bool present, const char *key, char *value, dmt_list<char *> &tokens)
{
    if (present) {
        print_already_specified(key);
        return 0;
    }
    return split_list(value, tokens);
}

int handle_target(dmt_config *config, const char *key, char *value)
{
    dmt_list<char *> tokens;
    int split = split_list_key(config->targets != nullptr, key, value, tokens);
    if (split <= 0)
        return split;
    // Built aside and attached whole, so that running out of memory leaves
    // the field absent.
    dmt_list_ptr<dmt_text> targets = create_list<dmt_text>();
    if (targets == nullptr || reserve_list(*targets, tokens.count) != 0)
        return -1;
    for (const char *token : tokens) {
        dmt_text copy(strdup(token));
        if (copy == nullptr || append_to_list(*targets, std::move(copy)) != 0)
            return -1;
    }
    config->targets = std::move(targets);
    return 0;
}

int handle_mode(dmt_config *config, const char *key, const char *value)
{
    if (config->mode != MODE_UNSET) {
        print_already_specified(key);
        return 0;
    }
    for (const mode_token &entry : mode_tokens) {
        if (strcmp(value, entry.token) == 0) {
            config->mode = entry.mode;
            return 0;
        }
    }
    // Left unset, so that a later MODE line of the file is still taken.
    report_line(stdout, LINE_WARNING, "unkown mode: %s", value);
    return 0;
}

// The kind of a fixed token, or 0 when the token is none of them.
int find_wakeup_token(const char *token)
{
    for (const wakeup_token &entry : wakeup_tokens) {
        if (strcmp(token, entry.token) == 0)
            return entry.kind;
    }
    return 0;
}

int handle_wakeup(dmt_config *config, const char *key, char *value)
{
    dmt_list<char *> tokens;
    int split = split_list_key(config->wakeups != nullptr, key, value, tokens);
    if (split <= 0)
        return split;
    config->wakeups = create_list<dmt_wakeup>();
    if (config->wakeups == nullptr || reserve_list(*config->wakeups, tokens.count) != 0) {
        dmt_config_clear_wakeups(config);
        return -1;
    }
    // Room for every token is reserved: appending below allocates nothing.
    for (const char *token : tokens) {
        dmt_wakeup entry{};
        if (strncmp(token, RTC_PREFIX, sizeof(RTC_PREFIX) - 1) == 0) {
            entry.kind = WAKEUP_RTC;
            entry.value = read_rtc_seconds(token + sizeof(RTC_PREFIX) - 1);
        } else if (int kind = find_wakeup_token(token); kind != 0) {
            entry.kind = static_cast<wakeup_kind>(kind);
            entry.value = 0;
        } else {
            // One bad token discards the whole list, so that a later
            // WAKEUP line of the file is taken instead.
            report_line(stdout, LINE_WARNING, "unknown wakeup: %s", token);
            dmt_config_clear_wakeups(config);
            return 0;
        }
        entry.owns_text = false;
        if (append_to_list(*config->wakeups, std::move(entry)) != 0) {
            dmt_config_clear_wakeups(config);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int split_list(char *text, dmt_list<char *> &list)
{
    clear_list(list);
    char *next = text;
    while (*next != '\0') {
        if (*next == ',') {
            ++next;
            continue;
        }
        char *piece = next;
        while (*next != '\0' && *next != ',')
            ++next;
        if (*next == ',')
            *next++ = '\0';
        while (is_white_space(*piece))
            ++piece;
        if (append_to_list(list, piece) != 0) {
            clear_list(list);
            return -1;
        }
    }
    return list.count == 0 ? 0 : 1;
}

int dmt_config_handle_key(const char *, const char *key, char *value, void *user)
{
    dmt_config *config = static_cast<dmt_config *>(user);
    int result = 0;
    // Most keys of a long file are none of the three: the first letter
    // turns them away without a call.
    if (key[0] == 'T' && strcmp(key, "TARGET") == 0)
        result = handle_target(config, key, value);
    else if (key[0] == 'M' && strcmp(key, "MODE") == 0)
        result = handle_mode(config, key, value);
    else if (key[0] == 'W' && strcmp(key, "WAKEUP") == 0)
        result = handle_wakeup(config, key, value);
    if (result < 0) {
        // The load is going to fail: reading on would only print lines for
        // a record that is thrown away.
        config->out_of_memory = true;
        return 0;
    }
    return 1;
}

// True when nothing is at path, or something other than a regular file.
static bool is_absent_or_irregular(const char *path)
{
    struct stat st;
    if (stat(path, &st) < 0)
        return errno == ENOENT || errno == ENOTDIR;
    return !S_ISREG(st.st_mode);
}

int dmt_config_load(const char *path, dmt_config **out)
{
    // The C allocator: the throwing operator new is not part of this program.
    void *memory = malloc(sizeof(dmt_config));
    if (memory == nullptr)
        return -1;
    dmt_config *config = ::new (memory) dmt_config();
    // A missing file, or something that is no regular file (a directory, a
    // FIFO), leaves the record empty; that is no failure. A regular file
    // that cannot be opened (too many open files, no memory, no permission)
    // is: the caller keeps what it has.
    if (ini_walk(dmt_config_handle_key, config, path) == 0 && !is_absent_or_irregular(path)) {
        dmt_config_free(config);
        return -1;
    }
    if (config->out_of_memory) {
        dmt_config_free(config);
        return -1;
    }
    *out = config;
    return 0;
}

void dmt_config_clear_wakeups(dmt_config *config)
{
    // Each entry releases the text it owns (owns_text) with itself.
    config->wakeups.reset();
}

void dmt_config_free(dmt_config *config)
{
    if (config == nullptr)
        return;
    config->targets.reset();
    dmt_config_clear_wakeups(config);
    config->~dmt_config();
    free(config);
}

power_mode dmt_config_get_mode(const dmt_config *config)
{
    return config->mode;
}

size_t dmt_config_target_count(const dmt_config *config)
{
    return config->targets ? config->targets->count : 0;
}

const char *dmt_config_get_target(const dmt_config *config, size_t index)
{
    if (index >= dmt_config_target_count(config))
        return nullptr;
    return config->targets->items[index].get();
}

const char *dmt_config_first_target(const dmt_config *config)
{
    return dmt_config_get_target(config, 0);
}

size_t dmt_config_wakeup_count(const dmt_config *config)
{
    return config->wakeups ? config->wakeups->count : 0;
}

int dmt_config_get_wakeup(const dmt_config *config, size_t index, uint32_t *value)
{
    if (index >= dmt_config_wakeup_count(config))
        return 0;
    const dmt_wakeup &entry = config->wakeups->items[index];
    if (value != nullptr)
        *value = entry.value;
    return entry.kind;
}

int dmt_config_find_wakeup(const dmt_config *config, wakeup_kind kind, uint32_t *value)
{
    size_t count = dmt_config_wakeup_count(config);
    for (size_t index = 0; index < count; ++index) {
        const dmt_wakeup &entry = config->wakeups->items[index];
        if (entry.kind == kind) {
            *value = entry.value;
            return 0;
        }
    }
    return -1;
}
