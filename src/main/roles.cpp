// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The choice of role by invocation name, and the notifier role: check its
// one argument and send it to the daemon.
#include "main/roles.h"

#include <stdio.h>
#include <string.h>

#include "channel/channel.h"
#include "journal/journal.h"
#include "service/service.h"

dmt_role select_role(char *argv0)
{
    if (argv0 == nullptr)
        return ROLE_DAEMON;
    char *name = strrchr(argv0, '/');
    name = name ? name + 1 : argv0;
    char *dot = strchr(name, '.');
    if (dot)
        *dot = '\0';
    return strcmp(name, "dmt_notify") == 0 ? ROLE_NOTIFIER : ROLE_DAEMON;
}

int run_notifier(int argc, char **argv)
{
    if (argc != 2) {
        report_line(stdout, LINE_FAILURE, "Usage: dmt_notify <message>");
        return -1;
    }
    const char *message = argv[1];
    if (strcmp(message, "container_stop") != 0 && strcmp(message, "quit") != 0) {
        report_line(stdout, LINE_FAILURE, "unknown message: '%s'", message);
        return -1;
    }
    // A delivery failure shows only in the lines notify_daemon prints.
    notify_daemon(message);
    return 0;
}

int dmt_main(int argc, char **argv)
{
    // Lines must reach a pipe or a file as they happen, in order with the
    // lines of the tools the daemon runs, and survive a power-off; each
    // whole, in one write, also on standard error (unbuffered, it would
    // write a prefixed line in pieces).
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setvbuf(stderr, nullptr, _IOLBF, 0);
    detect_journal_streams();
    if (argc > 0 && select_role(argv[0]) == ROLE_NOTIFIER)
        return run_notifier(argc, argv);
    return service_main();
}
