// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Stand-ins for the power actions, the install lock and the container
// start, linked into the datagram fuzz target in place of src/power,
// src/update_lock and src/process: they record what the daemon asked for
// and run nothing.
#pragma once

#include <string>
#include <vector>

// What the daemon asked for since the last clear, one entry per call.
extern std::vector<std::string> recorded_actions;

// True while the stand-in lock is held.
bool recorder_lock_held();
