// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Power actions: the command lines of the device's power tools.
#pragma once

#include <stdint.h>

struct dmt_config;

// "<tool> <source> enabled|disabled". 0, or -1 with a line on stderr.
int set_wake_trigger(const char *source, bool enable);
// "<tool> rtc enabled +<seconds>". 0, or -1 with a line on stderr.
int enable_rtc_wakeup(uint32_t seconds);
// Disables "all" then "sw1"; results not examined. Always 0.
int disable_wake_triggers();
// Enables the configured causes in entry order; stops at the first failure.
// Remembers whether SMS is among them, for power_suspend.
int power_enable_wakeup_causes(const dmt_config *config);
// Runs the sleep tool, with "sms" when the last power_enable_wakeup_causes
// found that cause; the tool returns once the device has resumed.
// -1 when the tool did not end with status 0.
int power_suspend();
// Powers off with an alarm after seconds (at least 180, else -1 with a line
// on stderr). -1 too when the tool did not end with status 0.
int power_shutdown(uint32_t seconds);
