// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Starting programs (see process.h): the child starts as vfork would, on a
// stack in the caller's frame, resets what it must not inherit and
// executes the program; the caller waits for it in the program's one wait.
#include "process/process.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/wait.h"
#include "common/safe_calls.h"
#include "common/unique_fd.h"
#include "dmt_settings.h"

extern char **environ;

namespace {

// Longest argument vector that a file without "#!" can be handed to the
// shell with: the shell, the file, and the arguments after argv[0].
constexpr int MAX_SCRIPT_ARGS = 16;

// Stack of the starting task: signal resets, execve, and a signal frame
// should a signal arrive before the exec.
constexpr size_t STARTER_STACK_SIZE = 16 * 1024;

struct start_request {
    const char *path;
    char *const *argv;
    int exec_errno;  // set by the starter when the program could not be run
};

// Body of the starting task. It shares the caller's memory while the caller
// waits (CLONE_VFORK), so it only makes system calls and writes the one
// field of the request.
SAFE_CALL int start_program(void *arg)
{
    start_request *request = static_cast<start_request *>(arg);

    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old;
        if (sig != SIGKILL && sig != SIGSTOP && sigaction(sig, nullptr, &old) == 0 &&
            old.sa_handler != SIG_DFL)
            sigaction(sig, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The starter has a descriptor table of its own (a copy): the program
    // gets the standard streams and nothing else of the daemon's.
    close_descriptors_except(-1, -1);

    execve(request->path, request->argv, environ);
    if (errno == ENOEXEC) {
        // No "#!" line: the shell runs the file, as execvp does.
        char *shell_argv[MAX_SCRIPT_ARGS + 1];
        int count = 0;
        shell_argv[count++] = const_cast<char *>("sh");
        shell_argv[count++] = const_cast<char *>(request->path);
        for (int i = 1; request->argv[i] != nullptr; ++i) {
            if (count == MAX_SCRIPT_ARGS) {
                request->exec_errno = E2BIG;
                _exit(127);
            }
            shell_argv[count++] = request->argv[i];
        }
        shell_argv[count] = nullptr;
        execve(DMT_SHELL_PATH, shell_argv, environ);
    }
    request->exec_errno = errno != 0 ? errno : ENOEXEC;
    _exit(127);
}

// Waits for pid to end; its wait status, or RUN_FAILED. child_ended is a
// signal descriptor that becomes readable when a child ends (-1: none),
// handed to the program's one wait (wait_for_event), which serves the
// daemon's socket meanwhile, so that no notifier waits while a tool runs.
int wait_for(pid_t pid, int child_ended)
{
    for (;;) {
        int status = 0;
        pid_t result = waitpid(pid, &status, child_ended >= 0 ? WNOHANG : 0);
        if (result == pid)
            return status;
        if (result < 0 && errno != EINTR)
            return RUN_FAILED;
        if (result == 0) {
            wait_for_event(child_ended, -1);
            // The signals are only a wake-up; each wait looks at pid again.
            signalfd_siginfo info;
            while (read(child_ended, &info, sizeof(info)) > 0) {
            }
        }
    }
}

}  // namespace

int run_program(const char *path, char *const argv[])
{
    // SIGCHLD is held back while the program runs and read through a
    // descriptor, which the wait watches beside the socket; the starter
    // clears the mask for the program.
    sigset_t child_signal;
    sigset_t old_mask;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child_signal, &old_mask);
    unique_fd child_ended(signalfd(-1, &child_signal, SFD_NONBLOCK | SFD_CLOEXEC));
    start_request request = {path, argv, 0};
    alignas(16) char stack[STARTER_STACK_SIZE];
    // The caller stays suspended until the starter has become the program
    // or has ended, so the request and the stack stay valid for it.
    pid_t pid = clone(start_program, stack + sizeof(stack), CLONE_VM | CLONE_VFORK | SIGCHLD, &request);
    int status = pid < 0 ? RUN_FAILED : wait_for(pid, child_ended.get());
    child_ended.reset();
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    if (pid < 0 || request.exec_errno != 0)
        return RUN_FAILED;
    return status;
}

int run_shell_line(const char *line)
{
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(line),
                          nullptr};
    return run_program(DMT_SHELL_PATH, argv);
}

bool exited_cleanly(int status)
{
    return status != RUN_FAILED && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
