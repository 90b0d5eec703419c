// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Entry point and the notifier role.
#pragma once

enum dmt_role { ROLE_DAEMON, ROLE_NOTIFIER };

// Chooses the role from the invocation path argv0: the text after the last
// slash, cut in place at its first dot, must equal "dmt_notify" for the
// notifier. A missing argv0 (empty argument vector) selects the daemon.
dmt_role select_role(char *argv0);

// The notifier role: checks its one argument and sends it to the daemon.
// Returns 0, or -1 on a usage or vocabulary error.
int run_notifier(int argc, char **argv);

// Makes standard output line-buffered, selects the role and runs it.
// Returns the process exit status (0 or -1).
int dmt_main(int argc, char **argv);
