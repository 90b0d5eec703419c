// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The updater's side of the install lock (see updater_side.h): the keeper
// that holds the lock for an installation, its release, and the updater's
// flags.
#include "update_lock/updater_side.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/safe_calls.h"
#include "common/unique_fd.h"
#include "update_lock/lock_internal.h"

namespace {

// Between two looks at a lock that a live updater holds.
constexpr int busy_lock_poll_ms = 100;
// Between two looks at the anchor while the keeper holds the lock.
constexpr int anchor_poll_ms = 500;
// How long the release waits for the keeper to remove the lock and end.
constexpr int release_wait_ms = 10000;
// The deepest chain of ancestors looked through.
constexpr int max_ancestors = 64;

int open_process_fd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

bool is_running(const process_mark &mark)
{
    unsigned long long start;
    return read_process_start(mark.pid, &start) == 0 && start == mark.start;
}

// The signals that end a keeper: the release, and the ends of a service.
sigset_t keeper_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// Removes the locks that an attempt moved aside when they are abandoned
// locks of trusted users; anything else stays where it was moved.
void dispose_of_moved_locks(lock_state *state)
{
    for (int i = 0; i < state->moved_count && i < LOCK_MOVED_MAX; ++i) {
        state->moved[i][LOCK_MOVED_SUFFIX_SIZE - 1] = '\0';
        remove_abandoned_lock(state->moved[i]);
    }
    state->moved_count = 0;
}

// True when a live updater owns what is at the lock path.
bool is_held_by_live_updater()
{
    char owner[OWNER_ID_SIZE];
    return read_lock_owner(owner, sizeof(owner)) > 0 && is_live_updater(owner);
}

// The keeper's attempts at the lock until deadline.
updater_acquire_result take_lock(const process_mark &anchor, long long deadline, own_lock *lock)
{
    char pid_text[DECIMAL_SIZE + 2];
    size_t length = format_decimal(pid_text, getpid());
    pid_text[length] = '\n';
    pid_text[length + 1] = '\0';
    for (;;) {
        lock_state state{};
        state.failure_prefix = "";
        bool held = acquire_lock_dir(pid_text, &state, lock);
        dispose_of_moved_locks(&state);
        if (held)
            return UPDATER_LOCK_HELD;
        if (!is_running(anchor))
            return UPDATER_ANCHOR_GONE;
        struct stat st;
        if (lstat(DMT_LOCK_DIR, &st) < 0 && errno == ENOENT)
            return UPDATER_LOCK_ABSENT;  // could not be made, and nothing is in the way
        if (now_ms() >= deadline)
            return is_held_by_live_updater() ? UPDATER_LOCK_BUSY : UPDATER_LOCK_STUCK;
        sleep_ms(busy_lock_poll_ms);
    }
}

// Ends the keeper. A release removes the lock; any other end removes it
// too, unless the updater's rebooting flag is set: then the lock stays with
// its owner dead, and the daemon drops stop notifications until the device
// has rebooted.
[[noreturn]] void end_keeper(own_lock *lock, bool released)
{
    if (released || !is_updater_flag_set(DMT_SWUPDATE_REBOOTING_PATH)) {
        lock_state state{};
        state.failure_prefix = "";
        release_own_lock(lock, &state);
        dispose_of_moved_locks(&state);
    }
    _exit(0);
}

// Waits for the release, the end of the anchor or an ending signal (all of
// which are blocked), then ends the keeper. The anchor is looked at twice a
// second: it is not the keeper's child, and a wait that covers both a
// signal and another process's end needs kernels that not every device has.
[[noreturn]] void keep_lock(const process_mark &anchor, own_lock *lock)
{
    const sigset_t set = keeper_signals();
    const timespec poll_time = {anchor_poll_ms / 1000, (anchor_poll_ms % 1000) * 1000000L};
    for (;;) {
        int signal_number = sigtimedwait(&set, nullptr, &poll_time);
        if (signal_number > 0)
            end_keeper(lock, signal_number == SIGUSR1);
        if (!is_running(anchor))
            end_keeper(lock, false);
    }
}

// The keeper's process, from its fork to its end: reports one outcome byte
// on report_fd, and holds the lock when it got it.
[[noreturn]] void run_keeper(const process_mark &anchor, long long deadline, int report_fd)
{
    // A session of its own, so that the hook's terminal or process group
    // does not end it, no working directory that it keeps busy, no descriptor
    // of the hook's (an updater that reads the hook's output until its end
    // would wait for the keeper otherwise), and the updater's name.
    setsid();
    if (chdir("/") < 0) {
        // Nothing in the keeper uses relative paths.
    }
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3 && null_fd >= 0; ++fd)
        dup2(null_fd, fd);
    close_descriptors_except(report_fd, -1);
    prctl(PR_SET_NAME, UPDATER_NAME, 0, 0, 0);

    own_lock lock;
    updater_acquire_result outcome = take_lock(anchor, deadline, &lock);
    if (outcome == UPDATER_LOCK_HELD && !is_running(anchor)) {
        lock_state state{};
        state.failure_prefix = "";
        release_own_lock(&lock, &state);
        dispose_of_moved_locks(&state);
        outcome = UPDATER_ANCHOR_GONE;
    }
    char byte = static_cast<char>(outcome);
    ssize_t written = write(report_fd, &byte, 1);
    (void)written;
    close(report_fd);
    if (outcome != UPDATER_LOCK_HELD)
        _exit(0);
    keep_lock(anchor, &lock);
}

// Reads the name of process pid as the kernel keeps it, without its
// newline. -1 when it cannot be read.
int read_process_name(pid_t pid, char (&name)[17])
{
    char path[32];
    if (format_pid_path(path, sizeof(path), DMT_PROC_COMM_FORMAT, pid) < 0)
        return -1;
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    ssize_t n = read(fd.get(), name, sizeof(name) - 1);
    if (n <= 0)
        return -1;
    if (name[n - 1] == '\n')
        --n;
    name[n] = '\0';
    return 0;
}

}  // namespace

int mark_trusted_process(pid_t pid, process_mark *mark)
{
    process_ids ids;
    unsigned long long start;
    if (pid <= 0 || read_process_start(pid, &start) < 0 || read_process_ids(pid, &ids) < 0 ||
        !is_trusted_uid(ids.real) || !is_trusted_uid(ids.effective))
        return -1;
    mark->pid = pid;
    mark->start = start;
    return 0;
}

int find_ancestor_named(const char *name, process_mark *mark)
{
    // The kernel keeps the first 15 characters of a process's name.
    const size_t compared = strnlen(name, 15);
    pid_t pid = getppid();
    for (int depth = 0; depth < max_ancestors && pid > 0; ++depth) {
        char seen[17];
        if (read_process_name(pid, seen) == 0 && strlen(seen) == compared && memcmp(seen, name, compared) == 0 &&
            mark_trusted_process(pid, mark) == 0)
            return 0;
        process_ids ids;
        if (read_process_ids(pid, &ids) < 0)
            return -1;
        pid = ids.parent;
    }
    return -1;
}

updater_acquire_result acquire_updater_lock(const process_mark &anchor, unsigned wait_seconds, pid_t *keeper)
{
    const long long deadline = now_ms() + static_cast<long long>(wait_seconds) * 1000;
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0)
        return UPDATER_LOCK_FAILED;
    unique_fd report_read(report[0]);
    unique_fd report_write(report[1]);
    // The keeper's ending signals are blocked from its first instruction: a
    // release that comes early is kept pending, not fatal.
    sigset_t set = keeper_signals();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &set, &old);
    pid_t pid = fork();
    if (pid == 0)
        run_keeper(anchor, deadline, report_write.get());
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0)
        return UPDATER_LOCK_FAILED;
    report_write.reset();
    char byte = 0;
    ssize_t n;
    while ((n = read(report_read.get(), &byte, 1)) < 0 && errno == EINTR) {
    }
    updater_acquire_result outcome = UPDATER_LOCK_FAILED;
    if (n == 1 && byte >= UPDATER_LOCK_HELD && byte <= UPDATER_LOCK_FAILED)
        outcome = static_cast<updater_acquire_result>(byte);
    if (outcome == UPDATER_LOCK_HELD) {
        *keeper = pid;
    } else {
        // It has ended or ends at once; a keeper that reported nothing is
        // not left running.
        if (n != 1)
            kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return outcome;
}

updater_release_result release_updater_lock(pid_t *keeper)
{
    char owner[OWNER_ID_SIZE];
    if (read_lock_owner(owner, sizeof(owner)) == 0)
        return UPDATER_NOT_HELD;
    pid_t pid = parse_pid_text(owner);
    process_ids ids;
    if (pid <= 0 || pid == getpid() || !is_swupdate_process(owner) || !runs_this_program(pid, &ids))
        return UPDATER_NOT_HELD;
    *keeper = pid;
    // With a process descriptor, the signal reaches the process that was
    // checked, even if its id were handed on meanwhile.
    unique_fd pid_fd(open_process_fd(pid));
    if (pid_fd.valid()) {
        if (!is_swupdate_process(owner) || !runs_this_program(pid, &ids))
            return UPDATER_NOT_HELD;
#ifdef SYS_pidfd_send_signal
        syscall(SYS_pidfd_send_signal, pid_fd.get(), SIGUSR1, nullptr, 0);
#endif
    } else {
        kill(pid, SIGUSR1);
    }
    const long long deadline = now_ms() + release_wait_ms;
    while (!has_ended(pid)) {
        if (now_ms() >= deadline)
            return UPDATER_KEEPER_STUCK;
        sleep_ms(10);
    }
    return UPDATER_RELEASED;
}

updater_flag_result set_updater_flag(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0)
        return close(fd) == 0 ? UPDATER_FLAG_DONE : UPDATER_FLAG_FAILED;
    if (errno != EEXIST)
        return UPDATER_FLAG_FAILED;
    // Only a flag that the daemon counts as this user's is kept as set.
    struct stat st;
    if (lstat(path, &st) < 0)
        return UPDATER_FLAG_FAILED;
    if (st.st_uid == geteuid() && (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1)))
        return UPDATER_FLAG_DONE;
    return UPDATER_FLAG_FOREIGN;
}

updater_flag_result clear_updater_flag(const char *path)
{
    struct stat st;
    if (lstat(path, &st) < 0)
        return errno == ENOENT ? UPDATER_FLAG_DONE : UPDATER_FLAG_FAILED;
    // In a directory with the sticky bit, as /tmp is, nobody else can
    // replace a file of this user's between the look and the removal.
    if (st.st_uid != geteuid())
        return UPDATER_FLAG_FOREIGN;
    int result = S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path);
    return result == 0 || errno == ENOENT ? UPDATER_FLAG_DONE : UPDATER_FLAG_FAILED;
}
