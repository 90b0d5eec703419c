// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The configuration loader and its accessors over arbitrary files. Whatever
// the file holds, the record loads, every accessor answers within the
// record's invariants, and releasing it leaves nothing behind (the leak
// checker of the sanitizer build sees to that).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "config/config.h"
#include "fuzz_file.h"

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

void check_record(const dmt_config *config)
{
    power_mode mode = dmt_config_get_mode(config);
    check(mode <= MODE_SLEEP);
    check((power_mode_to_string(mode) == nullptr) == (mode == MODE_UNSET));

    size_t targets = dmt_config_target_count(config);
    // A present list is never empty.
    check((config->targets == nullptr) == (targets == 0));
    for (size_t i = 0; i < targets; ++i) {
        const char *target = dmt_config_get_target(config, i);
        check(target != nullptr);
        check(strlen(target) < INT32_MAX);
    }
    check(dmt_config_get_target(config, targets) == nullptr);
    check(dmt_config_first_target(config) == dmt_config_get_target(config, 0));

    size_t wakeups = dmt_config_wakeup_count(config);
    check((config->wakeups == nullptr) == (wakeups == 0));
    bool seen[WAKEUP_SMS + 1] = {};
    uint32_t first_value[WAKEUP_SMS + 1] = {};
    for (size_t i = 0; i < wakeups; ++i) {
        uint32_t value = 12345;
        int kind = dmt_config_get_wakeup(config, i, &value);
        check(kind >= WAKEUP_AIN && kind <= WAKEUP_SMS);
        check(dmt_config_get_wakeup(config, i, nullptr) == kind);
        check(wakeup_kind_to_string(static_cast<wakeup_kind>(kind)) != nullptr);
        if (kind == WAKEUP_RTC)
            check(value >= 60);
        else
            check(value == 0);
        if (!seen[kind]) {
            seen[kind] = true;
            first_value[kind] = value;
        }
    }
    uint32_t untouched = 777;
    check(dmt_config_get_wakeup(config, wakeups, &untouched) == 0 && untouched == 777);
    // The lookup answers with the first entry of each kind.
    for (int kind = WAKEUP_AIN; kind <= WAKEUP_SMS; ++kind) {
        uint32_t value = 0;
        int found = dmt_config_find_wakeup(config, static_cast<wakeup_kind>(kind), &value);
        check(found == (seen[kind] ? 0 : -1));
        if (seen[kind])
            check(value == first_value[kind]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *path = fuzz_file_with(data, size);
    dmt_config *config = nullptr;
    check(dmt_config_load(path, &config) == 0);
    check(config != nullptr);
    check_record(config);
    // Clearing the causes leaves the rest as it was.
    size_t targets = dmt_config_target_count(config);
    dmt_config_clear_wakeups(config);
    check(dmt_config_wakeup_count(config) == 0 && dmt_config_target_count(config) == targets);
    dmt_config_free(config);
    return 0;
}
