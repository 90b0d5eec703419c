// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Power configuration: the record loaded from the configuration file, its
// key handler and accessors.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "common/dmt_list.h"

enum power_mode : uint32_t {
    MODE_UNSET = 0,
    MODE_NONE = 1,
    MODE_SHUTDOWN = 2,
    MODE_SLEEP = 3,
};

enum wakeup_kind : int32_t {
    WAKEUP_AIN = 1,
    WAKEUP_RTC = 2,
    WAKEUP_SW1 = 3,
    WAKEUP_GPIO = 4,
    WAKEUP_USB = 5,
    WAKEUP_UART = 6,
    WAKEUP_SMS = 7,
};

// One wake-up cause. value holds the seconds of WAKEUP_RTC and 0 for every
// other kind. An entry may instead own a text (owns_text set); it is kept in
// its own member and released with the entry.
struct dmt_wakeup {
    wakeup_kind kind;
    uint32_t value;
    bool owns_text;
    std::unique_ptr<char[]> text;
};

// A text of the C allocator, owned.
using dmt_text = std::unique_ptr<char, free_deleter>;

// The configuration record. A present list is never empty; targets are
// private copies in file order; mode stays MODE_UNSET until a valid MODE.
struct dmt_config {
    dmt_list_ptr<dmt_text> targets;
    power_mode mode = MODE_UNSET;
    dmt_list_ptr<dmt_wakeup> wakeups;
    // Set by dmt_config_handle_key when memory ran out while it built a
    // list or copied a target; the key's field is then left absent and the
    // walk is stopped. dmt_config_load fails on such a record.
    bool out_of_memory = false;
};

// Loads path into a new record stored in *out. A missing file gives an
// empty record. Returns -1, leaving *out untouched, when the file exists but
// cannot be opened (for example with too many open files) or memory runs
// out.
int dmt_config_load(const char *path, dmt_config **out);

// Releases the record and everything it owns; accepts nullptr.
void dmt_config_free(dmt_config *config);

// Releases the wake-up list (and any owned texts) and marks it absent.
void dmt_config_clear_wakeups(dmt_config *config);

// ini_walk callback: gives TARGET, MODE and WAKEUP their meaning; user is
// the record. Returns 1, or 0 to stop the walk when memory ran out (the
// record's out_of_memory is then set).
int dmt_config_handle_key(const char *section, const char *key, char *value, void *user);

// Empties list, then splits text in place at commas into tokens: runs of
// commas count as one separator, empty pieces are skipped, leading white
// space of a piece is skipped and trailing white space kept. Returns 1 when
// at least one token was appended, 0 when there was none, and -1 (list
// empty) when memory ran out.
int split_list(char *text, dmt_list<char *> &list);

power_mode dmt_config_get_mode(const dmt_config *config);
size_t dmt_config_target_count(const dmt_config *config);
// nullptr when index >= count.
const char *dmt_config_get_target(const dmt_config *config, size_t index);
const char *dmt_config_first_target(const dmt_config *config);
size_t dmt_config_wakeup_count(const dmt_config *config);
// The kind of entry index, its value through value when given; 0 (value
// untouched) when index >= count.
int dmt_config_get_wakeup(const dmt_config *config, size_t index, uint32_t *value);
// 0 with the value of the first entry of kind, or -1 when there is none.
int dmt_config_find_wakeup(const dmt_config *config, wakeup_kind kind, uint32_t *value);

// Configuration tokens of modes and wake-up causes, single quotes included;
// for WAKEUP_RTC the token's prefix "'RTC:". nullptr for MODE_UNSET and
// numbers that name no kind.
const char *power_mode_to_string(power_mode mode);
const char *wakeup_kind_to_string(wakeup_kind kind);

// Releases a record owned through a unique_ptr.
struct dmt_config_deleter {
    void operator()(dmt_config *config) const { dmt_config_free(config); }
};
using dmt_config_ptr = std::unique_ptr<dmt_config, dmt_config_deleter>;
