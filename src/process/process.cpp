// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

#include "process/process.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "dmt_settings.h"

extern char **environ;

namespace {

// Longest argument vector that a file without "#!" can be handed to the
// shell with: the shell, the file, and the arguments after argv[0].
constexpr int MAX_SCRIPT_ARGS = 16;

// Stack of the starting task: signal resets, execve, and a signal frame
// should a signal arrive before the exec.
constexpr size_t STARTER_STACK_SIZE = 16 * 1024;

// The starting task's frames lie inside the caller's stack, whose shadow
// memory AddressSanitizer must not mark from there: its functions are left
// uninstrumented.
#if defined(__SANITIZE_ADDRESS__)
#define NOT_INSTRUMENTED __attribute__((no_sanitize("address")))
#else
#define NOT_INSTRUMENTED
#endif

struct start_request {
    const char *path;
    char *const *argv;
    bool own_group;  // in a process group of its own, to be killed whole
    int exec_errno;  // set by the starter when the program could not be run
};

// Body of the starting task. It shares the caller's memory while the caller
// waits (CLONE_VFORK), so it only makes system calls and writes the one
// field of the request.
NOT_INSTRUMENTED int start_program(void *arg)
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
    if (request->own_group)
        setpgid(0, 0);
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

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for pid; once timeout_ms (>= 0) has passed, kills it with its
// process group (what a shell started for it goes too).
int wait_for(pid_t pid, int timeout_ms)
{
    int status = 0;
    if (timeout_ms < 0) {
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR)
                return RUN_FAILED;
        }
        return status;
    }
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done < 0 && errno != EINTR)
            return RUN_FAILED;
        if (now_ms() >= deadline)
            break;
        timespec step = {0, 5 * 1000000L};
        nanosleep(&step, nullptr);
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return RUN_FAILED;
}

}  // namespace

int run_program(const char *path, char *const argv[], const run_options &options)
{
    start_request request = {path, argv, options.timeout_ms >= 0, 0};
    alignas(16) char stack[STARTER_STACK_SIZE];
    // The caller stays suspended until the starter has become the program
    // or has ended, so the request and the stack stay valid for it.
    pid_t pid = clone(start_program, stack + sizeof(stack), CLONE_VM | CLONE_VFORK | SIGCHLD, &request);
    if (pid < 0)
        return RUN_FAILED;
    int status = wait_for(pid, options.timeout_ms);
    if (request.exec_errno != 0)
        return RUN_FAILED;
    return status;
}

int run_shell_line(const char *line, const run_options &options)
{
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(line),
                          nullptr};
    return run_program(DMT_SHELL_PATH, argv, options);
}

bool exited_cleanly(int status)
{
    return status != RUN_FAILED && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// One directory entry as getdents64 returns it.
struct kernel_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

NOT_INSTRUMENTED bool is_kept(int fd, int keep_a, int keep_b)
{
    return fd < 3 || fd == keep_a || fd == keep_b;
}

// Closes fds first..last (inclusive) through close_range; -1 when the
// kernel (before 5.9) or its headers lack it.
NOT_INSTRUMENTED int close_span(int first, int last)
{
    if (first > last)
        return 0;
#ifdef SYS_close_range
    return syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0U) == 0 ? 0 : -1;
#else
    return -1;
#endif
}

// Without close_range: the open descriptors are listed in /proc/self/fd
// and closed one by one until none is left; without /proc, every number
// below the descriptor limit is closed.
NOT_INSTRUMENTED void close_listed(int keep_a, int keep_b)
{
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        rlimit limit;
        rlim_t count = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 65536;
        if (count == RLIM_INFINITY || count > (1u << 20))
            count = 1u << 20;
        for (rlim_t fd = 3; fd < count; ++fd) {
            if (!is_kept(static_cast<int>(fd), keep_a, keep_b))
                close(static_cast<int>(fd));
        }
        return;
    }
    alignas(8) char buffer[1024];
    for (bool closed_some = true; closed_some;) {
        closed_some = false;
        lseek(dir, 0, SEEK_SET);
        for (;;) {
            long n = syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            for (long at = 0; at < n;) {
                const kernel_dirent64 *entry = reinterpret_cast<const kernel_dirent64 *>(buffer + at);
                at += entry->d_reclen;
                int fd = 0;
                const char *p = entry->d_name;
                if (*p < '0' || *p > '9')
                    continue;
                for (; *p >= '0' && *p <= '9' && fd < (1 << 24); ++p)
                    fd = fd * 10 + (*p - '0');
                if (fd != dir && !is_kept(fd, keep_a, keep_b) && close(fd) == 0)
                    closed_some = true;
            }
        }
    }
    close(dir);
}

}  // namespace

NOT_INSTRUMENTED void close_descriptors_except(int keep_a, int keep_b)
{
    int saved_errno = errno;
    int low = keep_a >= 3 ? keep_a : -1;
    int high = keep_b >= 3 ? keep_b : -1;
    if (low > high) {
        int swap = low;
        low = high;
        high = swap;
    }
    if (low == high)
        low = -1;
    // Closes the spans around the kept ones (no kept one: a single span).
    int from = 3;
    bool done = true;
    if (low >= 3) {
        done = close_span(from, low - 1) == 0;
        from = low + 1;
    }
    if (done && high >= 3) {
        done = close_span(from, high - 1) == 0;
        from = high + 1;
    }
    if (done)
        done = close_span(from, INT32_MAX) == 0;
    if (!done)
        close_listed(keep_a, keep_b);
    errno = saved_errno;
}
