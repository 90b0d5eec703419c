#include "update_lock/update_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "dmt_settings.h"

// The holder runs in the daemon's memory and may be stopped anywhere by the
// daemon (SIGKILL after a late report). So everything it runs is kept to
// plain system calls on fixed buffers: no heap, no stdio and nothing else
// that takes a lock the daemon might need afterwards. The helpers below that
// the holder calls follow the same rule. errno is the daemon thread's own
// (the holder runs on its thread pointer); the daemon does not look at it
// while the holder runs.

lock_state swupdate_lock_state;
lock_timing swupdate_lock_timing = {5000, 0};

static pid_t holder_pid;

static_assert(sizeof(pid_t) == sizeof(int), "process ids are formatted as int");

static const char updater_name[] = "swupdate";
static const char remove_lock_command[] = "rm -rf " DMT_LOCK_DIR;
static const char create_failed_line[] = "Could not create install lock.\n";

// Room for an int in decimal with its sign.
static constexpr size_t decimal_size = 11;

// Writes value in decimal at out (no terminator); returns the length.
static size_t format_decimal(char *out, int value)
{
    char digits[decimal_size];
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t length = 0;
    if (value < 0)
        out[length++] = '-';
    while (count > 0)
        out[length++] = digits[--count];
    return length;
}

// Fills the "%d" of format with pid into out. -1 when it does not fit.
static int format_pid_path(char *out, size_t size, const char *format, pid_t pid)
{
    const char *field = strstr(format, "%d");
    if (field == nullptr)
        return -1;
    size_t prefix = static_cast<size_t>(field - format);
    const char *rest = field + 2;
    size_t suffix = strlen(rest);
    if (prefix + decimal_size + suffix + 1 > size)
        return -1;
    memcpy(out, format, prefix);
    size_t length = prefix + format_decimal(out + prefix, pid);
    memcpy(out + length, rest, suffix + 1);
    return 0;
}

// True when something, of any type, is at path; a symbolic link is not
// followed.
static bool path_exists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

static void sleep_ms(int ms)
{
    timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}

extern char **environ;

static int exec_shell(void *argv)
{
    execve(DMT_SHELL_PATH, static_cast<char *const *>(argv), environ);
    _exit(127);
}

// Stack of the task that starts the shell: the call to execve, and a signal
// frame should a signal arrive before it.
static constexpr size_t shell_starter_stack_size = 16 * 1024;

// Runs command through the system shell and waits for it; the result is not
// examined. The shell is started as vfork would, but on a stack of its own
// inside this frame: the starter shares our memory and we stay suspended
// until it has become the shell. No atfork handlers and no allocation, so
// the holder can use it; the starter does nothing but execve or _exit.
static void run_shell_command(const char *command)
{
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                          const_cast<char *>(command), nullptr};
    alignas(16) char starter_stack[shell_starter_stack_size];
    pid_t pid = clone(exec_shell, starter_stack + sizeof(starter_stack),
                      CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<char **>(argv));
    if (pid > 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// The holder's stack. Its deepest use is the shell starter's stack inside
// run_shell_command, and a signal frame on top of a system call, whose size
// depends on the CPU's register state and can exceed 11 KiB. The stack is
// well above both, with an inaccessible page below it so that an overflow
// faults instead of writing over other memory.
static constexpr size_t holder_stack_size = 64 * 1024;

// Reserves the holder's stack once for the process; returns its top end, or
// nullptr when it cannot be mapped.
static void *reserve_holder_stack()
{
    static char *top;
    if (top != nullptr)
        return top;
    long page = sysconf(_SC_PAGESIZE);
    size_t guard = page > 0 ? static_cast<size_t>(page) : 4096;
    void *base = mmap(nullptr, guard + holder_stack_size, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    char *bottom = static_cast<char *>(base) + guard;
    if (mprotect(bottom, holder_stack_size, PROT_READ | PROT_WRITE) < 0) {
        munmap(base, guard + holder_stack_size);
        return nullptr;
    }
    top = bottom + holder_stack_size;
    return top;
}

pid_t lock_holder_pid()
{
    return holder_pid;
}

pid_t parse_pid_text(const char *text)
{
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > limit)
            value = limit;
    }
    return static_cast<pid_t>(negative ? -value : value);
}

size_t read_lock_owner(char *buffer, size_t size)
{
    if (size == 0)
        return 0;
    buffer[0] = '\0';
    // Anyone may plant files in the lock's directory tree: a link is not
    // followed and a FIFO is opened without waiting for a writer.
    unique_fd fd(open(DMT_LOCK_PID_PATH, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return 0;
    struct stat st;
    if (fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode))
        return 0;
    ssize_t n = read(fd.get(), buffer, size - 1);
    if (n <= 0)
        return 0;
    buffer[n] = '\0';
    return static_cast<size_t>(n);
}

bool is_swupdate_process(const char *pid_text)
{
    char path[32];
    if (format_pid_path(path, sizeof(path), DMT_PROC_COMM_FORMAT, parse_pid_text(pid_text)) < 0)
        return false;
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    char name[16];
    ssize_t n = read(fd.get(), name, sizeof(name));
    if (n <= 0)
        return false;
    size_t length = static_cast<size_t>(n);
    // The kernel ends the name with a newline; a holder's own name carries
    // one more, since it writes "swupdate\n" into its name file.
    if (name[length - 1] == '\n') {
        --length;
        if (length > 0 && name[length - 1] == '\n')
            --length;
    }
    return length == sizeof(updater_name) - 1 && memcmp(name, updater_name, length) == 0;
}

void write_lock_pid(const char *text)
{
    // The directory was just made by the holder, so nothing can be planted
    // in it; a link is still refused rather than followed.
    unique_fd fd(open(DMT_LOCK_PID_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664));
    if (!fd.valid())
        return;
    ssize_t written = write(fd.get(), text, strlen(text) + 1);
    (void)written;
}

// Renames the calling task "swupdate". -1 when its name file cannot be opened.
static int name_holder()
{
    unique_fd fd(open(DMT_PROC_SELF_COMM, O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    static const char name_line[] = "swupdate\n";
    ssize_t written = write(fd.get(), name_line, sizeof(name_line) - 1);
    (void)written;
    return 0;
}

// The lock directory was made: write the owner file. It counts as taken
// whether or not the owner file could be written.
static bool claim_lock(const char *pid_text)
{
    write_lock_pid(pid_text);
    if (swupdate_lock_timing.holder_pause_ms > 0)
        sleep_ms(swupdate_lock_timing.holder_pause_ms);
    return true;
}

// Takes the lock, clearing stale ones, for the owner text pid_text. True when
// taken; false when a live updater holds it or it cannot be created.
static bool take_lock(const char *pid_text)
{
    for (;;) {
        if (mkdir(DMT_LOCK_DIR, 0755) == 0)
            return claim_lock(pid_text);
        if (path_exists(DMT_LOCK_DIR)) {
            // An updater writes the owner file just after the directory.
            if (!path_exists(DMT_LOCK_PID_PATH))
                sleep_ms(1000);
            char owner[22];
            if (read_lock_owner(owner, sizeof(owner)) > 0 && is_swupdate_process(owner))
                return false;
            run_shell_command(remove_lock_command);
            continue;
        }
        if (mkdir(DMT_LOCK_DIR, 0755) == 0)
            return claim_lock(pid_text);
        if (!path_exists(DMT_LOCK_DIR)) {
            ssize_t written = write(STDOUT_FILENO, create_failed_line, sizeof(create_failed_line) - 1);
            (void)written;
        }
        return false;
    }
}

static void ignore_signal(int)
{
}

// A holder that keeps the lock may outlive the daemon: after a shutdown
// sequence, or when the daemon is killed. Sharing the daemon's descriptor
// table would then keep the daemon's socket bound, and no new daemon could
// start while the holder lives. Once it has reported, the holder needs no
// descriptor of the daemon's, so it takes a table of its own and keeps only
// the standard streams in it.
static void keep_own_descriptors()
{
    if (unshare(CLONE_FILES) < 0)
        return;
    // close_range through the system call, which older C libraries and
    // musl do not declare; the loop where the kernel or headers lack it.
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return;
#endif
    for (int fd = 3; fd < 1024; ++fd)
        close(fd);
}

int lock_holder(void *arg)
{
    lock_state *state = static_cast<lock_state *>(arg);
    state->error = false;
    if (name_holder() < 0) {
        state->error = true;
        state->acquired = false;
    } else {
        char pid_text[22];
        size_t length = format_decimal(pid_text, getpid());
        pid_text[length] = '\n';
        pid_text[length + 1] = '\0';
        state->acquired = take_lock(pid_text);
    }

    // SIGINT is blocked before the report, so that a release that follows
    // the report at once is kept pending, not lost nor fatal; it is taken
    // only inside sigsuspend, once the handler is in place.
    sigset_t interrupt, previous;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, &previous);

    uint64_t one = 1;
    ssize_t written = write(state->event_fd, &one, sizeof(one));
    (void)written;

    if (state->acquired) {
        keep_own_descriptors();
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = ignore_signal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigset_t waiting = previous;
        sigdelset(&waiting, SIGINT);
        sigsuspend(&waiting);
        // The shell must not inherit a blocked SIGINT.
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        run_shell_command(remove_lock_command);
    }
    return 0;
}

// Forgets a holder that has been collected.
static void forget_lock_holder()
{
    close(swupdate_lock_state.event_fd);
    swupdate_lock_state.event_fd = 0;
    holder_pid = 0;
}

void reap_lock_holder()
{
    if (holder_pid == 0)
        return;
    while (waitpid(holder_pid, nullptr, __WALL) < 0 && errno == EINTR) {
    }
    forget_lock_holder();
}

bool is_lock_holder_running()
{
    if (holder_pid == 0)
        return false;
    if (waitpid(holder_pid, nullptr, __WALL | WNOHANG) != holder_pid)
        return true;
    forget_lock_holder();
    return false;
}

// A holder that did not report in time cannot be trusted to end: it may be
// retrying on a lock it cannot clear, or take the lock later and then hold
// it for good. Kill it, collect it, and remove the lock if it is the one it
// took.
static void end_late_holder()
{
    pid_t late = holder_pid;
    kill(late, SIGKILL);
    reap_lock_holder();
    char owner[22];
    if (read_lock_owner(owner, sizeof(owner)) > 0 && parse_pid_text(owner) == late)
        run_shell_command(remove_lock_command);
}

int acquire_swupdate_lock(bool *acquired)
{
    if (holder_pid != 0)
        return 0;
    // Close-on-exec, so that commands run by the daemon do not inherit it.
    int event_fd = eventfd(0, EFD_CLOEXEC);
    if (event_fd < 0) {
        puts("failed to eventfd().");
        return 0;
    }
    swupdate_lock_state.event_fd = event_fd;
    void *stack = reserve_holder_stack();
    // No signal in the flags: the holder's end sends none to the daemon.
    pid_t pid = stack != nullptr
                    ? clone(lock_holder, stack, CLONE_VM | CLONE_FILES, &swupdate_lock_state)
                    : -1;
    if (pid < 0) {
        puts("failed to clone.");
        close(event_fd);
        swupdate_lock_state.event_fd = 0;
        return 0;
    }
    holder_pid = pid;

    pollfd ready = {event_fd, POLLIN, 0};
    if (poll(&ready, 1, swupdate_lock_timing.report_wait_ms) > 0 && (ready.revents & POLLIN)) {
        uint64_t count;
        ssize_t n = read(event_fd, &count, sizeof(count));
        (void)n;
        if (!swupdate_lock_state.acquired)
            reap_lock_holder();
    } else {
        puts("waiting child is timed out or failed.");
        end_late_holder();
        // Stored once the holder has ended, so it cannot overwrite them.
        swupdate_lock_state.error = true;
        swupdate_lock_state.acquired = false;
    }
    *acquired = swupdate_lock_state.acquired;
    return swupdate_lock_state.error ? 0 : 1;
}

void release_swupdate_lock()
{
    if (holder_pid == 0)
        return;
    kill(holder_pid, SIGINT);
    reap_lock_holder();
}
