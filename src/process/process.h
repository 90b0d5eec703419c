// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The one way the program starts another program: run it, wait for it, and
// hand back its wait status.
//
// A child starts with every signal at its default disposition and an empty
// signal mask, whatever the daemon ignores or blocks, with the daemon's user
// and rights, and with descriptors 0 to 2 only: every other descriptor,
// close-on-exec or not, inherited by the daemon or opened by it, is closed
// in the child before the program starts. It is started as vfork would, on
// a stack inside the caller's frame, with no allocation, no stdio and no
// lock taken on the way.
#pragma once

#include <sys/types.h>

// Result when no process could be started or the program could not be
// executed.
constexpr int RUN_FAILED = -1;

// Runs the program at path with the argument vector argv (argv[0] first,
// ended by nullptr) and waits for it in the program's one wait
// (common/wait.h), which serves the daemon's socket meanwhile. A file
// without a "#!" line is run by the system shell, as execvp does. Returns the wait status, or RUN_FAILED.
int run_program(const char *path, char *const argv[]);

// Runs line through the system shell ("sh -c line") and waits for it, as
// run_program does. Returns the wait status, or RUN_FAILED.
int run_shell_line(const char *line);

// True when a wait status says that the program ended with status 0.
bool exited_cleanly(int status);

