// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Stand-ins for starting programs and for the install lock, linked into
// the datagram fuzz target in place of src/process and src/update_lock:
// they record what the daemon asked for and run nothing. The target links
// the real power actions (src/power), whose command lines are recorded.
#pragma once

#include <string>
#include <vector>

// What the daemon asked for since the last clear, one entry per call.
extern std::vector<std::string> recorded_actions;

// True while the stand-in lock is held.
bool recorder_lock_held();
