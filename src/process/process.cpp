// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

#include "process/process.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/safe_calls.h"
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

// Waits for pid to end; its wait status, or RUN_FAILED.
int wait_for(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return RUN_FAILED;
    }
    return status;
}

}  // namespace

int run_program(const char *path, char *const argv[])
{
    start_request request = {path, argv, 0};
    alignas(16) char stack[STARTER_STACK_SIZE];
    // The caller stays suspended until the starter has become the program
    // or has ended, so the request and the stack stay valid for it.
    pid_t pid = clone(start_program, stack + sizeof(stack), CLONE_VM | CLONE_VFORK | SIGCHLD, &request);
    if (pid < 0)
        return RUN_FAILED;
    int status = wait_for(pid);
    if (request.exec_errno != 0)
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
