// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The simulated device's init process for scripts/demo.sh.
//
//   demo-init PIDFILE COMMAND [ARGUMENT...]
//
// Runs COMMAND (the daemon) in a process group of its own, writes its
// process id to PIDFILE and, as the init process of a device does, adopts
// and collects every process that is left behind by its descendants: after
// a shutdown sequence the daemon's install-lock holder outlives the daemon.
// SIGINT, SIGTERM or SIGHUP to this process are passed on as SIGINT to that
// process group, which the daemon's lock holder answers by removing the
// lock and ending. Ends once no descendant is left, with COMMAND's exit
// status (128 + signal number when a signal ended it).
//
// Without it, an orphan would go to the machine's init, and not every init
// (a container's, for one) collects the processes it adopts.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile sig_atomic_t interrupted = 0;

// A handler, unlike an ignored signal, is reset to the default by exec, so
// the command still sees these signals.
static void note_signal(int)
{
    interrupted = 1;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fputs("usage: demo-init PIDFILE COMMAND [ARGUMENT...]\n", stderr);
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) < 0) {
        perror("demo-init: prctl");
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = note_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    pid_t command = fork();
    if (command < 0) {
        perror("demo-init: fork");
        return 1;
    }
    if (command == 0) {
        setpgid(0, 0);
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    setpgid(command, command);
    FILE *pidfile = fopen(argv[1], "w");
    if (pidfile != nullptr) {
        fprintf(pidfile, "%d\n", static_cast<int>(command));
        fclose(pidfile);
    }

    int result = 1;
    for (;;) {
        int status = 0;
        // __WALL: also tasks that were started without an end-of-task signal.
        pid_t ended = waitpid(-1, &status, __WALL);
        if (ended < 0) {
            if (errno != EINTR)
                break;  // ECHILD: nothing left
            if (interrupted) {
                interrupted = 0;
                kill(-command, SIGINT);
            }
            continue;
        }
        if (ended == command)
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return result;
}
