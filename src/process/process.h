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

// Result when no process could be started, the program could not be
// executed, or a time limit ran out.
constexpr int RUN_FAILED = -1;

// How a program is run; the defaults wait as long as it takes.
struct run_options {
    // < 0: wait as long as it takes. Otherwise the program runs in a process
    // group of its own, which is killed whole once that time has passed.
    int timeout_ms = -1;
};

// Runs the program at path with the argument vector argv (argv[0] first,
// ended by nullptr) and waits for it. A file without a "#!" line is run by
// the system shell, as execvp does. Returns the wait status, or RUN_FAILED.
int run_program(const char *path, char *const argv[], const run_options &options = {});

// Runs line through the system shell ("sh -c line") and waits for it, as
// run_program does. Returns the wait status, or RUN_FAILED.
int run_shell_line(const char *line, const run_options &options = {});

// True when a wait status says that the program ended with status 0.
bool exited_cleanly(int status);

// Closes every descriptor of the calling task from 3 on, except keep_a and
// keep_b (-1: none). Makes only system calls, on the stack, and leaves
// errno as it was: it runs in tasks that share the daemon's memory (the
// starter of a program, the lock holder).
void close_descriptors_except(int keep_a, int keep_b);
