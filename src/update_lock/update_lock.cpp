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
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "dmt_settings.h"
#include "journal/journal.h"
#include "process/process.h"

// The holder runs in the daemon's memory and may be stopped anywhere by the
// daemon (SIGKILL after a late report). So everything it runs is kept to
// plain system calls on fixed buffers: no heap, no stdio and nothing else
// that takes a lock the daemon might need afterwards. The helpers below that
// the holder calls follow the same rule. errno is the daemon thread's own
// (the holder runs on its thread pointer); the daemon does not look at it
// while the holder runs.

lock_state swupdate_lock_state;

static pid_t holder_pid;

static_assert(sizeof(pid_t) == sizeof(int), "process ids are formatted as int");

static const char updater_name[] = "swupdate";
static const char remove_lock_command[] = "rm -rf " DMT_LOCK_DIR;
static const char create_failed_line[] = "Could not create install lock.\n";

// Room for the owner id read from the lock's owner file, terminator included.
static constexpr size_t OWNER_ID_SIZE = 21;

// Stale locks one attempt of the holder removes at most before it reports
// that it did not get the lock; the daemon then tries again after a pause.
static constexpr int MAX_STALE_REMOVALS = 3;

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

static long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A failure line of the holder: one write, with the journal's prefix when
// standard output is the journal.
static void print_line(const char *line, size_t length)
{
    const char *prefix = journal_prefix(STDOUT_FILENO, LINE_FAILURE);
    iovec parts[2] = {{const_cast<char *>(prefix), strlen(prefix)}, {const_cast<char *>(line), length}};
    ssize_t written = writev(STDOUT_FILENO, parts, 2);
    (void)written;
}

// The users whose lock, processes and flags count: root, the daemon's own
// user and the updater's.
static bool is_trusted_uid(uid_t uid)
{
    return uid == 0 || uid == geteuid() || uid == static_cast<uid_t>(DMT_UPDATER_UID);
}

// The real and the effective user id of process pid, from its status file.
// -1 when they cannot be read.
static int read_process_uids(pid_t pid, uid_t *real, uid_t *effective)
{
    char path[32];
    if (format_pid_path(path, sizeof(path), DMT_PROC_STATUS_FORMAT, pid) < 0)
        return -1;
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    // The "Uid:" line comes within the first few hundred bytes.
    char text[1024];
    ssize_t n = read(fd.get(), text, sizeof(text) - 1);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    const char *line = strstr(text, "\nUid:");
    if (line == nullptr)
        return -1;
    const char *p = line + 5;
    unsigned long long ids[2];
    for (unsigned long long &id : ids) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p < '0' || *p > '9')
            return -1;
        id = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            id = id * 10 + static_cast<unsigned>(*p - '0');
            if (id > UINT_MAX)
                return -1;
        }
    }
    *real = static_cast<uid_t>(ids[0]);
    *effective = static_cast<uid_t>(ids[1]);
    return 0;
}

// True when the process named by pid_text is a live updater: named
// "swupdate" and running as a trusted user.
static bool is_live_updater(const char *pid_text)
{
    if (!is_swupdate_process(pid_text))
        return false;
    uid_t real, effective;
    return read_process_uids(parse_pid_text(pid_text), &real, &effective) == 0 && is_trusted_uid(real) &&
           is_trusted_uid(effective);
}

// True when the updater's flag file at path is set: something that is not a
// symbolic link, owned by a trusted user, and no second name of another
// file (where the kernel lets anyone link others' files, a stranger could
// link one of root's there).
static bool is_updater_flag_set(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && !S_ISLNK(st.st_mode) && is_trusted_uid(st.st_uid) &&
           (S_ISDIR(st.st_mode) || st.st_nlink == 1);
}

// True when the lock path holds a directory of a trusted user, which may be
// an updater's lock; anything else there is stale.
static bool is_trusted_lock_dir()
{
    struct stat st;
    return lstat(DMT_LOCK_DIR, &st) == 0 && S_ISDIR(st.st_mode) && is_trusted_uid(st.st_uid);
}

// The holder's stack. Its deepest use is the process starter's stack
// inside run_program, and a signal frame on top of a system call, whose size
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
    if (!is_trusted_lock_dir())
        return 0;
    // A link is not followed and a FIFO is opened without waiting for a
    // writer.
    unique_fd fd(open(DMT_LOCK_PID_PATH, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return 0;
    struct stat st;
    if (fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode) || !is_trusted_uid(st.st_uid))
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
    // The kernel ends the name with a newline; a holder that wrote its name
    // with a newline of its own shows two.
    if (name[length - 1] == '\n') {
        --length;
        if (length > 0 && name[length - 1] == '\n')
            --length;
    }
    return length == sizeof(updater_name) - 1 && memcmp(name, updater_name, length) == 0;
}

int write_lock_pid(const char *text)
{
    // The directory was just made by the holder, so nothing can be planted
    // in it; a link is still refused rather than followed.
    int fd = open(DMT_LOCK_PID_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (fd < 0)
        return -1;
    size_t length = strlen(text) + 1;
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, text + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // A full file system may only show at close.
    bool closed = close(fd) == 0;
    return done == length && closed ? 0 : -1;
}

// Renames the calling task "swupdate": the kernel keeps the name as
// written, so it is written without a newline, and updaters that compare
// names exactly (pidof, pgrep -x) see an updater. -1 when the name file
// cannot be opened.
static int name_holder()
{
    unique_fd fd(open(DMT_PROC_SELF_COMM, O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    ssize_t written = write(fd.get(), updater_name, sizeof(updater_name) - 1);
    (void)written;
    return 0;
}

// The lock directory was just made: write the owner file. A lock without a
// full owner file would look stale to an updater, so it is not kept.
static bool claim_lock(const char *pid_text)
{
    if (write_lock_pid(pid_text) < 0) {
        unlink(DMT_LOCK_PID_PATH);
        rmdir(DMT_LOCK_DIR);
        print_line(create_failed_line, sizeof(create_failed_line) - 1);
        return false;
    }
    if (DMT_LOCK_HOLDER_PAUSE_MS > 0)
        sleep_ms(DMT_LOCK_HOLDER_PAUSE_MS);
    return true;
}

// Removes a stale lock within left_ms. Anything but a directory is
// unlinked: a link goes, never what it points to. A directory is removed
// with "rm -rf", as its owner when that is no trusted user: a stranger may
// change the tree while it is removed, and must not make the removal reach
// anything that the stranger could not remove.
static void remove_stale_lock(long long left_ms)
{
    struct stat st;
    if (lstat(DMT_LOCK_DIR, &st) < 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(DMT_LOCK_DIR);
        return;
    }
    run_options options;
    options.timeout_ms = static_cast<int>(left_ms);
    if (!is_trusted_uid(st.st_uid)) {
        options.uid = st.st_uid;
        options.gid = st.st_gid;
    }
    run_shell_line(remove_lock_command, options);
}

// Takes the lock for the owner text pid_text, clearing stale ones within a
// bound, so that the holder always reports well within the daemon's wait.
// True when taken; false when a live updater holds it, it cannot be created,
// or stale locks could not be cleared in time.
static bool take_lock(const char *pid_text)
{
    const long long deadline = now_ms() + DMT_STALE_LOCK_BUDGET_MS;
    int removals = 0;
    for (;;) {
        if (mkdir(DMT_LOCK_DIR, 0755) == 0)
            return claim_lock(pid_text);
        if (path_exists(DMT_LOCK_DIR)) {
            if (is_trusted_lock_dir()) {
                // An updater writes the owner file just after the directory.
                if (!path_exists(DMT_LOCK_PID_PATH))
                    sleep_ms(DMT_OWNER_FILE_WAIT_MS);
                char owner[OWNER_ID_SIZE + 1];
                if (read_lock_owner(owner, sizeof(owner)) > 0 && is_live_updater(owner))
                    return false;
            }
            // Stale: no live updater owns it, or it is no updater's lock at
            // all (a link, a file, a stranger's directory). Removing a link
            // leaves what it points to alone.
            long long left = deadline - now_ms();
            if (removals == MAX_STALE_REMOVALS || left <= 0)
                return false;
            ++removals;
            remove_stale_lock(left);
            continue;
        }
        if (mkdir(DMT_LOCK_DIR, 0755) == 0)
            return claim_lock(pid_text);
        if (!path_exists(DMT_LOCK_DIR))
            print_line(create_failed_line, sizeof(create_failed_line) - 1);
        return false;
    }
}

static void ignore_signal(int)
{
}

// Closes every descriptor from first on, through the system call where the
// kernel has it (C libraries declare close_range only from glibc 2.34 on,
// musl not at all), else one by one.
static void close_descriptors_from(int first)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0)
        return;
#endif
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536)
        limit = 65536;
    for (int fd = first; fd < limit; ++fd)
        close(fd);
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
    close_descriptors_from(3);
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
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        run_shell_line(remove_lock_command);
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

// True while a holder task runs. A holder that has ended (ended from
// outside, since it only ends on its own when told to) is collected, so
// that the next attempt starts a new one.
static bool is_lock_holder_running()
{
    if (holder_pid == 0)
        return false;
    if (waitpid(holder_pid, nullptr, __WALL | WNOHANG) != holder_pid)
        return true;
    forget_lock_holder();
    return false;
}

// The process id that the owner file names, 0 when none counts.
static pid_t read_lock_owner_pid()
{
    char owner[OWNER_ID_SIZE];
    return read_lock_owner(owner, sizeof(owner)) > 0 ? parse_pid_text(owner) : 0;
}

// A holder that did not report in time cannot be trusted to end: it may be
// stuck, or take the lock later and then hold it for good. Kill it, collect
// it, and remove the lock if it is the one it took.
static void end_late_holder()
{
    pid_t late = holder_pid;
    kill(late, SIGKILL);
    reap_lock_holder();
    if (read_lock_owner_pid() == late)
        run_shell_line(remove_lock_command);
}

int acquire_swupdate_lock(bool *acquired)
{
    if (holder_pid != 0)
        return 0;
    // Close-on-exec, so that commands run by the daemon do not inherit it.
    int event_fd = eventfd(0, EFD_CLOEXEC);
    if (event_fd < 0) {
        report_line(stdout, LINE_FAILURE, "failed to eventfd().");
        return 0;
    }
    swupdate_lock_state.event_fd = event_fd;
    void *stack = reserve_holder_stack();
    // No signal in the flags: the holder's end sends none to the daemon.
    pid_t pid = stack != nullptr
                    ? clone(lock_holder, stack, CLONE_VM | CLONE_FILES, &swupdate_lock_state)
                    : -1;
    if (pid < 0) {
        report_line(stdout, LINE_FAILURE, "failed to clone.");
        close(event_fd);
        swupdate_lock_state.event_fd = 0;
        return 0;
    }
    holder_pid = pid;

    pollfd ready = {event_fd, POLLIN, 0};
    if (poll(&ready, 1, DMT_LOCK_REPORT_WAIT_MS) > 0 && (ready.revents & POLLIN)) {
        uint64_t count;
        ssize_t n = read(event_fd, &count, sizeof(count));
        (void)n;
        if (!swupdate_lock_state.acquired)
            reap_lock_holder();
    } else {
        report_line(stdout, LINE_FAILURE, "waiting child is timed out or failed.");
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

gate_result swupdate_gate()
{
    char owner[OWNER_ID_SIZE];
    if (read_lock_owner(owner, sizeof(owner)) == 0)
        return GATE_PASS;
    // The daemon's own holder, left from a shutdown sequence, carries the
    // updater's name but is no updater: there is nothing to wait for.
    bool own_holder = is_lock_holder_running() && parse_pid_text(owner) == holder_pid;
    while (!own_holder && is_live_updater(owner)) {
        if (is_updater_flag_set(DMT_SWUPDATE_WAITING_PATH))
            return GATE_PASS;
        sleep_ms(DMT_GATE_POLL_MS);
    }
    if (is_updater_flag_set(DMT_SWUPDATE_REBOOTING_PATH)) {
        puts("rebooting after swupdate in progress, ignore stop notification.");
        return GATE_DROP;
    }
    return GATE_PASS;
}

lock_result take_install_lock()
{
    bool failure_reported = false;
    for (;;) {
        if (swupdate_gate() == GATE_DROP)
            return LOCK_DROPPED;
        // A holder left from a shutdown sequence still holds the lock: go on
        // under it rather than start a second one.
        if (is_lock_holder_running())
            return LOCK_TAKEN;
        bool acquired = false;
        int result = acquire_swupdate_lock(&acquired);
        if (result == 1 && acquired)
            return LOCK_TAKEN;
        // No action without the lock: a failed attempt is reported once per
        // notification and tried again, like a lock that an updater holds or
        // that cannot be created.
        if (result == 0 && !failure_reported) {
            report_line(stdout, LINE_FAILURE, "fatal error; failed to acquire_swupdate_lock().");
            failure_reported = true;
        }
        sleep_ms(DMT_LOCK_RETRY_PAUSE_MS);
    }
}

// Reads the target of the link at path into out, without a " (deleted)"
// that the kernel adds once the file was replaced. -1 when unreadable.
static int read_executable_path(const char *path, char *out, size_t size)
{
    ssize_t n = readlink(path, out, size - 1);
    if (n <= 0 || static_cast<size_t>(n) >= size - 1)
        return -1;
    out[n] = '\0';
    static const char deleted[] = " (deleted)";
    size_t length = static_cast<size_t>(n);
    if (length >= sizeof(deleted) - 1 && strcmp(out + length - (sizeof(deleted) - 1), deleted) == 0)
        out[length - (sizeof(deleted) - 1)] = '\0';
    return 0;
}

// True when process pid runs this very executable (also when the file was
// replaced since, by an upgrade) as the daemon's user.
static bool runs_this_program(pid_t pid)
{
    char path[32];
    char theirs[PATH_MAX];
    char ours[PATH_MAX];
    if (format_pid_path(path, sizeof(path), DMT_PROC_EXE_FORMAT, pid) < 0 ||
        read_executable_path(path, theirs, sizeof(theirs)) < 0 ||
        read_executable_path(DMT_PROC_SELF_EXE, ours, sizeof(ours)) < 0 || strcmp(theirs, ours) != 0)
        return false;
    uid_t real, effective;
    return read_process_uids(pid, &real, &effective) == 0 && effective == geteuid();
}

// The parent of process pid, from its status file; -1 when unreadable.
static pid_t read_parent_pid(pid_t pid)
{
    char path[32];
    if (format_pid_path(path, sizeof(path), DMT_PROC_STATUS_FORMAT, pid) < 0)
        return -1;
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    char text[1024];
    ssize_t n = read(fd.get(), text, sizeof(text) - 1);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    const char *line = strstr(text, "\nPPid:");
    return line != nullptr ? parse_pid_text(line + 6) : -1;
}

// A holder is the child of the daemon that started it. Once that daemon has
// ended, the kernel hands the holder on to init, the service manager or
// another reaper (which may be this very daemon), and it never becomes a
// daemon's child again; so a holder whose parent is another process that
// runs this program still belongs to a live daemon.
static bool is_orphaned_holder(pid_t pid)
{
    pid_t parent = read_parent_pid(pid);
    return parent == getpid() || (parent >= 0 && !(parent > 0 && runs_this_program(parent)));
}

void end_predecessor_holder()
{
    char owner[OWNER_ID_SIZE];
    if (read_lock_owner(owner, sizeof(owner)) == 0)
        return;
    pid_t pid = parse_pid_text(owner);
    if (pid <= 0 || pid == getpid() || pid == holder_pid || !is_swupdate_process(owner) ||
        !runs_this_program(pid) || !is_orphaned_holder(pid))
        return;
    // It removes its lock and ends on SIGINT, as on a release. Its removal
    // takes the owner file first, then the directory: wait for both.
    kill(pid, SIGINT);
    const long long deadline = now_ms() + DMT_PREDECESSOR_WAIT_MS;
    while (path_exists(DMT_LOCK_DIR) && now_ms() < deadline) {
        pid_t owner_now = read_lock_owner_pid();
        if (owner_now != pid && owner_now != 0)
            break;  // another process owns the lock now
        sleep_ms(10);
    }
    if (read_lock_owner_pid() != pid)
        return;
    // Still its lock. Kill the holder if it is still there (its id may have
    // been handed on to another process meanwhile: that one is not
    // touched), then remove the lock, unless an updater now owns that id.
    if (is_swupdate_process(owner) && runs_this_program(pid))
        kill(pid, SIGKILL);
    else if (is_live_updater(owner))
        return;
    run_shell_line(remove_lock_command);
}
