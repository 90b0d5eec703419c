// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

#include "update_lock/update_lock.h"

#include <dirent.h>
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

#include "channel/channel.h"
#include "common/unique_fd.h"
#include "dmt_settings.h"
#include "journal/journal.h"
#include "process/process.h"

// The holder runs in the daemon's memory and may be stopped anywhere by the
// daemon (SIGKILL after a late report). So everything it runs is kept to
// plain system calls on fixed buffers: no heap, no stdio and nothing else
// that takes a lock the daemon might need afterwards, and it starts no
// process. The helpers below that the holder calls follow the same rule.
// errno is the daemon thread's own (the holder runs on its thread pointer):
// the holder makes its failing calls while the daemon waits for its report
// or for its end, never while the daemon goes on with its work, and its
// wait for SIGINT (sigwaitinfo) does not write errno.

lock_state swupdate_lock_state;

static pid_t holder_pid;

static_assert(sizeof(pid_t) == sizeof(int), "process ids are formatted as int");

static const char updater_name[] = "swupdate";
static const char create_failed_line[] = "Could not create install lock.\n";
static const char stale_suffix_prefix[] = ".stale-";

// The owner file's name inside the lock directory.
static constexpr bool is_owner_file_in_lock_dir()
{
    const char dir[] = DMT_LOCK_DIR;
    const char file[] = DMT_LOCK_PID_PATH;
    if (sizeof(file) <= sizeof(dir) + 1)
        return false;
    for (size_t i = 0; i + 1 < sizeof(dir); ++i) {
        if (dir[i] != file[i])
            return false;
    }
    for (size_t i = sizeof(dir); i + 1 < sizeof(file); ++i) {
        if (file[i] == '/')
            return false;
    }
    return file[sizeof(dir) - 1] == '/';
}
static_assert(is_owner_file_in_lock_dir(), "the owner file lies directly in the lock directory");
static const char *const owner_file_name = DMT_LOCK_PID_PATH + sizeof(DMT_LOCK_DIR);

// Room for the path of a moved lock: the lock path and its suffix.
static constexpr size_t MOVED_PATH_SIZE = sizeof(DMT_LOCK_DIR) + LOCK_MOVED_SUFFIX_SIZE;

// Lowest value of renameat2's flag that refuses to replace the target
// (C libraries declare it from glibc 2.28 on; the kernel's value).
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

// Room for the owner id read from the lock's owner file, terminator included.
static constexpr size_t OWNER_ID_SIZE = 21;

// Stale locks one attempt of the holder moves away at most before it
// reports that it did not get the lock; the daemon then tries again after a
// pause.
static constexpr int MAX_STALE_REMOVALS = LOCK_MOVED_MAX - 1;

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

static bool is_same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

// Reads the owner file of the lock directory into buffer, as
// read_lock_owner does, and gives the identity of the directory it was read
// from in *dir (st_ino 0 when nothing is at the lock path; else what lstat
// sees there). Returns the byte count, 0 when nothing counts.
static size_t read_owner_of_lock(char *buffer, size_t size, struct stat *dir)
{
    buffer[0] = '\0';
    memset(dir, 0, sizeof(*dir));
    if (lstat(DMT_LOCK_DIR, dir) < 0) {
        memset(dir, 0, sizeof(*dir));
        return 0;
    }
    if (!S_ISDIR(dir->st_mode) || !is_trusted_uid(dir->st_uid))
        return 0;
    // The directory is opened without following a link; its owner file is
    // read relative to it, so both belong to the same directory.
    unique_fd dir_fd(open(DMT_LOCK_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd.valid() || fstat(dir_fd.get(), dir) < 0 || !is_trusted_uid(dir->st_uid))
        return 0;
    // A link is not followed and a FIFO is opened without waiting for a
    // writer.
    unique_fd fd(openat(dir_fd.get(), owner_file_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

size_t read_lock_owner(char *buffer, size_t size)
{
    if (size == 0)
        return 0;
    struct stat dir;
    return read_owner_of_lock(buffer, size, &dir);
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

// Writes text and its terminating zero byte as the owner file of the lock
// directory dir_fd. 0, or -1 when it could not be written in full.
static int write_owner_file(int dir_fd, const char *text)
{
    // The directory was just made by the holder, so nothing can be planted
    // in it; a link is still refused rather than followed.
    int fd = openat(dir_fd, owner_file_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664);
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

int write_lock_pid(const char *text)
{
    unique_fd dir(open(DMT_LOCK_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return dir.valid() ? write_owner_file(dir.get(), text) : -1;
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

// Renames from to to, never replacing anything at to; a link at from is
// moved itself. 0, or -1 with errno set.
static int rename_without_replacing(const char *from, const char *to)
{
#ifdef SYS_renameat2
    if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != ENOSYS && errno != EINVAL)
        return -1;
#endif
    // A kernel or file system without it: the target is a fresh name that
    // was just seen free. What anyone plants there in between can at most
    // be an empty directory or a name of their own that the move replaces;
    // a directory with anything in it makes the move fail.
    struct stat st;
    if (lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(from, to);
}

static_assert(sizeof(".stale-") - 1 + decimal_size + 1 + 16 + 1 <= LOCK_MOVED_SUFFIX_SIZE,
              "a moved lock's suffix fits its room");

// A number that nobody can tell in advance: from the kernel's random source
// without waiting, else mixed from the clock. Async-signal-safe.
static uint64_t unpredictable_number()
{
    uint64_t value = 0;
#ifdef SYS_getrandom
    // 1: GRND_NONBLOCK (not declared by every C library).
    if (syscall(SYS_getrandom, &value, sizeof(value), 1) == static_cast<long>(sizeof(value)))
        return value;
#endif
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    value = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    return value * 0x9E3779B97F4A7C15ull;
}

// Writes value as 16 hexadecimal digits at out (no terminator).
static size_t format_hex64(char *out, uint64_t value)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 15; i >= 0; --i) {
        out[i] = digits[value & 0xf];
        value >>= 4;
    }
    return 16;
}

// Moves what is at the lock path out of the way, to the lock path with a
// new suffix (written into suffix), if it still is judged (same device and
// inode): a lock that took its place since it was judged stays. One rename,
// so the lock path is free at once. 0 when moved; -1 when nothing was moved
// or it could not be told what was (then it is not recorded).
static int move_lock_away(const struct stat &judged, char (&suffix)[LOCK_MOVED_SUFFIX_SIZE])
{
    struct stat now;
    if (lstat(DMT_LOCK_DIR, &now) < 0 || !is_same_file(now, judged))
        return -1;
    char target[MOVED_PATH_SIZE];
    const size_t base = sizeof(DMT_LOCK_DIR) - 1;
    memcpy(target, DMT_LOCK_DIR, base);
    for (int attempt = 0; attempt < 32; ++attempt) {
        // ".stale-<process id>-<16 hex digits>": a name that nobody can
        // plant in advance; one that is taken all the same is passed over.
        size_t length = sizeof(stale_suffix_prefix) - 1;
        memcpy(suffix, stale_suffix_prefix, length);
        length += format_decimal(suffix + length, getpid());
        suffix[length++] = '-';
        length += format_hex64(suffix + length, unpredictable_number());
        suffix[length] = '\0';
        memcpy(target + base, suffix, length + 1);
        if (rename_without_replacing(DMT_LOCK_DIR, target) == 0) {
            struct stat moved;
            if (lstat(target, &moved) == 0 && is_same_file(moved, judged))
                return 0;
            // Something else took the lock path between the look and the
            // move, possibly an updater's new lock: it goes back.
            rename_without_replacing(target, DMT_LOCK_DIR);
            return -1;
        }
        if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR && errno != EISDIR)
            return -1;
    }
    return -1;
}

// Notes a lock that the holder moved away, for the daemon to remove.
static void note_moved_lock(lock_state *state, const char (&suffix)[LOCK_MOVED_SUFFIX_SIZE])
{
    if (state->moved_count < LOCK_MOVED_MAX)
        memcpy(state->moved[state->moved_count++], suffix, LOCK_MOVED_SUFFIX_SIZE);
}

// What the holder knows of the lock it made.
struct own_lock {
    int dir_fd = -1;       // its directory, opened when it was made
    struct stat identity;  // device and inode of that directory
};

// The lock directory was just made: open it and write the owner file. A
// lock without a full owner file would look stale to an updater, so it is
// not kept.
static bool claim_lock(const char *pid_text, own_lock *lock)
{
    int dir_fd = open(DMT_LOCK_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd >= 0 && fstat(dir_fd, &lock->identity) == 0 && write_owner_file(dir_fd, pid_text) == 0) {
        lock->dir_fd = dir_fd;
        if (DMT_LOCK_HOLDER_PAUSE_MS > 0)
            sleep_ms(DMT_LOCK_HOLDER_PAUSE_MS);
        return true;
    }
    if (dir_fd >= 0) {
        unlinkat(dir_fd, owner_file_name, 0);
        close(dir_fd);
    }
    rmdir(DMT_LOCK_DIR);
    print_line(create_failed_line, sizeof(create_failed_line) - 1);
    return false;
}

// Takes the lock for the owner text pid_text, moving stale ones out of the
// way within a bound, so that the holder always reports well within the
// daemon's wait. True when taken; false when a live updater holds it, it
// cannot be created, or stale locks could not be moved in time.
static bool take_lock(const char *pid_text, lock_state *state, own_lock *lock)
{
    const long long deadline = now_ms() + DMT_STALE_LOCK_BUDGET_MS;
    int moves = 0;
    for (;;) {
        if (mkdir(DMT_LOCK_DIR, 0755) == 0)
            return claim_lock(pid_text, lock);
        struct stat judged;
        if (lstat(DMT_LOCK_DIR, &judged) == 0) {
            if (S_ISDIR(judged.st_mode) && is_trusted_uid(judged.st_uid)) {
                // An updater writes the owner file just after the directory.
                if (!path_exists(DMT_LOCK_PID_PATH))
                    sleep_ms(DMT_OWNER_FILE_WAIT_MS);
                char owner[OWNER_ID_SIZE + 1];
                size_t read = read_owner_of_lock(owner, sizeof(owner), &judged);
                if (read > 0 && is_live_updater(owner))
                    return false;
                if (judged.st_ino == 0)
                    continue;  // gone meanwhile
            }
            // Stale: no live updater owns the directory whose owner file was
            // read, or it is no updater's lock at all (a link, a file, a
            // stranger's directory). Moving a link leaves what it points to
            // alone.
            if (moves == MAX_STALE_REMOVALS || deadline - now_ms() <= 0)
                return false;
            ++moves;
            char suffix[LOCK_MOVED_SUFFIX_SIZE];
            if (move_lock_away(judged, suffix) == 0)
                note_moved_lock(state, suffix);
            continue;
        }
        if (mkdir(DMT_LOCK_DIR, 0755) == 0)
            return claim_lock(pid_text, lock);
        if (!path_exists(DMT_LOCK_DIR))
            print_line(create_failed_line, sizeof(create_failed_line) - 1);
        return false;
    }
}

// Removes the lock that the holder made, with direct calls and no process
// started: its owner file relative to the directory's descriptor, then the
// directory, if the lock path still is that directory. A directory that
// holds anything else is moved away like a stale lock.
static void remove_own_lock(own_lock *lock, lock_state *state)
{
    unlinkat(lock->dir_fd, owner_file_name, 0);
    struct stat now;
    if (lstat(DMT_LOCK_DIR, &now) == 0 && is_same_file(now, lock->identity) &&
        unlinkat(AT_FDCWD, DMT_LOCK_DIR, AT_REMOVEDIR) != 0) {
        char suffix[LOCK_MOVED_SUFFIX_SIZE];
        if (move_lock_away(lock->identity, suffix) == 0)
            note_moved_lock(state, suffix);
    }
    close(lock->dir_fd);
    lock->dir_fd = -1;
}

// A holder that keeps the lock may outlive the daemon: after a shutdown
// sequence, or when the daemon is killed. Sharing the daemon's descriptor
// table would then keep the daemon's socket bound, and no new daemon could
// start while the holder lives. So before it reports, the holder takes a
// table of its own and keeps only the standard streams, the event counter
// and its lock directory in it.
// The table is taken before the lock directory is opened: a descriptor
// opened in the shared table would stay in the daemon's after the holder
// took its own copy, one more on every stop. True when the holder has a
// table of its own (if not, it closes the directory in the shared one).
static bool take_own_descriptor_table()
{
    return unshare(CLONE_FILES) == 0;
}

int lock_holder(void *arg)
{
    lock_state *state = static_cast<lock_state *>(arg);
    // SIGINT, the release, is blocked from the start and taken only by the
    // wait below: one that comes early (a service stop reaches the whole
    // process group at once) is kept pending, not lost nor fatal.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, nullptr);

    state->error = false;
    own_lock lock;
    bool own_table = take_own_descriptor_table();
    if (name_holder() < 0) {
        state->error = true;
        state->acquired = false;
    } else {
        char pid_text[22];
        size_t length = format_decimal(pid_text, getpid());
        pid_text[length] = '\n';
        pid_text[length + 1] = '\0';
        state->acquired = take_lock(pid_text, state, &lock);
    }
    if (state->acquired && own_table)
        close_descriptors_except(state->event_fd, lock.dir_fd);

    uint64_t one = 1;
    ssize_t written = write(state->event_fd, &one, sizeof(one));
    (void)written;
    if (!state->acquired)
        return 0;

    // The counter in the holder's own table; the daemon's stays open.
    if (own_table)
        close(state->event_fd);
    // sigwaitinfo returns the signal's number without writing errno.
    while (sigwaitinfo(&interrupt, nullptr) != SIGINT) {
    }
    remove_own_lock(&lock, state);
    return 0;
}

// Moved stale locks that the daemon still has to remove, each with whether
// it was already reported as left for later.
struct moved_lock {
    char suffix[LOCK_MOVED_SUFFIX_SIZE];
    bool reported;
};
static constexpr int MAX_PENDING_MOVED = 8;
static moved_lock pending_moved[MAX_PENDING_MOVED];
static int pending_moved_count;

static void print_moved_path_line(line_priority priority, const char *format, const char *suffix)
{
    report_line(stdout, priority, format, DMT_LOCK_DIR, suffix);
    fflush(stdout);
}

static void add_pending_moved(const char *suffix)
{
    if (pending_moved_count == MAX_PENDING_MOVED) {
        print_moved_path_line(LINE_WARNING, "stale install lock %s%s is left in place.", suffix);
        return;
    }
    moved_lock &m = pending_moved[pending_moved_count++];
    memcpy(m.suffix, suffix, LOCK_MOVED_SUFFIX_SIZE);
    m.suffix[LOCK_MOVED_SUFFIX_SIZE - 1] = '\0';
    m.reported = false;
}

// Takes over the locks that the holder moved away.
static void collect_moved_locks()
{
    int count = swupdate_lock_state.moved_count;
    for (int i = 0; i < count && i < LOCK_MOVED_MAX; ++i)
        add_pending_moved(swupdate_lock_state.moved[i]);
    swupdate_lock_state.moved_count = 0;
}

// Moves the lock away if its owner file still names pid, for the daemon to
// remove: the lock of a holder that was killed.
static void move_away_lock_of(pid_t pid)
{
    char owner[OWNER_ID_SIZE];
    struct stat dir;
    char suffix[LOCK_MOVED_SUFFIX_SIZE];
    if (read_owner_of_lock(owner, sizeof(owner), &dir) > 0 && parse_pid_text(owner) == pid &&
        move_lock_away(dir, suffix) == 0)
        add_pending_moved(suffix);
}

// Bounded removal of one moved tree, iterative on a stack of directory
// descriptors: no recursion, no link followed (every open is O_NOFOLLOW
// relative to the directory above), nothing removed outside the tree.
// Directories deeper than the stack are moved up to the tree's top first.
static constexpr int MAX_TREE_DEPTH = 32;
// Entries one call looks at at most.
static constexpr long MAX_ENTRIES_PER_CALL = 1L << 20;

struct tree_level {
    int fd;
    char name[256];   // this directory's name in the one above
    off_t resume_at;  // where the one above goes on after it
};
static tree_level tree_levels[MAX_TREE_DEPTH];

struct kernel_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

enum tree_result { TREE_GONE, TREE_PROGRESS, TREE_STUCK };

static bool is_dot_entry(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

static tree_result remove_tree_within(const char *path, long long deadline, long *entries)
{
    struct stat st;
    if (lstat(path, &st) < 0)
        return errno == ENOENT ? TREE_GONE : TREE_STUCK;
    if (!S_ISDIR(st.st_mode))
        return unlink(path) == 0 || errno == ENOENT ? TREE_GONE : TREE_STUCK;
    int top = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0)
        return rmdir(path) == 0 ? TREE_GONE : TREE_STUCK;
    static unsigned hoisted;
    int depth = 0;
    tree_levels[0].fd = top;
    bool progress = false;
    bool progress_this_pass = false;
    alignas(8) static char buffer[8192];
    tree_result result = TREE_PROGRESS;
    for (;;) {
        if (*entries >= MAX_ENTRIES_PER_CALL || now_ms() >= deadline) {
            result = progress ? TREE_PROGRESS : TREE_STUCK;
            break;
        }
        int fd = tree_levels[depth].fd;
        long n = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
        if (n < 0) {
            result = progress ? TREE_PROGRESS : TREE_STUCK;
            break;
        }
        if (n == 0) {
            // The end of this directory: it should be empty now.
            if (depth == 0) {
                if (rmdir(path) == 0 || errno == ENOENT) {
                    result = TREE_GONE;
                    break;
                }
                if (!progress_this_pass) {
                    result = progress ? TREE_PROGRESS : TREE_STUCK;
                    break;
                }
                progress_this_pass = false;
                lseek(fd, 0, SEEK_SET);
                continue;
            }
            tree_level &done = tree_levels[depth];
            close(done.fd);
            --depth;
            if (unlinkat(tree_levels[depth].fd, done.name, AT_REMOVEDIR) == 0) {
                progress = progress_this_pass = true;
            }
            lseek(tree_levels[depth].fd, done.resume_at, SEEK_SET);
            continue;
        }
        bool descended = false;
        for (long at = 0; at < n && !descended;) {
            const kernel_dirent64 *entry = reinterpret_cast<const kernel_dirent64 *>(buffer + at);
            at += entry->d_reclen;
            const char *name = entry->d_name;
            if (is_dot_entry(name))
                continue;
            ++*entries;
            if (entry->d_type != DT_DIR && unlinkat(fd, name, 0) == 0) {
                progress = progress_this_pass = true;
                continue;
            }
            if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN && errno != EISDIR)
                continue;
            if (unlinkat(fd, name, AT_REMOVEDIR) == 0) {
                progress = progress_this_pass = true;
                continue;
            }
            if (errno != ENOTEMPTY && errno != EEXIST)
                continue;
            if (strlen(name) >= sizeof(tree_levels[0].name))
                continue;
            if (depth + 1 == MAX_TREE_DEPTH) {
                // Too deep for the stack: moved up to the top of the tree,
                // where it is reached again later.
                char up[24] = "deep-";
                size_t length = 5 + format_decimal(up + 5, static_cast<int>(hoisted++ & INT_MAX));
                up[length] = '\0';
                if (renameat(fd, name, tree_levels[0].fd, up) == 0)
                    progress = progress_this_pass = true;
                continue;
            }
            int child = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0)
                continue;
            tree_level &next = tree_levels[depth + 1];
            next.fd = child;
            memcpy(next.name, name, strlen(name) + 1);
            next.resume_at = static_cast<off_t>(entry->d_off);
            ++depth;
            descended = true;
        }
    }
    while (depth >= 0)
        close(tree_levels[depth--].fd);
    return result;
}

int remove_moved_locks(int budget_ms)
{
    const long long deadline = now_ms() + budget_ms;
    long entries = 0;
    bool stuck = false;
    int i = 0;
    while (i < pending_moved_count) {
        if (now_ms() >= deadline && !stuck)
            return 1;
        char path[MOVED_PATH_SIZE];
        memcpy(path, DMT_LOCK_DIR, sizeof(DMT_LOCK_DIR) - 1);
        memcpy(path + sizeof(DMT_LOCK_DIR) - 1, pending_moved[i].suffix, LOCK_MOVED_SUFFIX_SIZE);
        tree_result result = remove_tree_within(path, deadline, &entries);
        if (result == TREE_GONE) {
            pending_moved[i] = pending_moved[--pending_moved_count];
            continue;
        }
        if (result == TREE_STUCK) {
            stuck = true;
            if (!pending_moved[i].reported) {
                print_moved_path_line(LINE_FAILURE, "failed to remove stale install lock %s%s, left for later.",
                                      pending_moved[i].suffix);
                pending_moved[i].reported = true;
            }
        } else {
            return 1;
        }
        ++i;
    }
    if (pending_moved_count == 0)
        return 0;
    return stuck ? -1 : 1;
}

bool has_moved_locks()
{
    return pending_moved_count > 0;
}

// The socket the daemon watches while it waits.
static int watched_fd = -1;

void watch_datagrams_while_waiting(int fd)
{
    watched_fd = fd;
}

// Waits up to timeout_ms for extra_fd (-1: none) to become readable,
// dropping untrusted datagrams meanwhile. Once a trusted datagram waits
// first in the queue the socket is no longer watched (that datagram is the
// loop's), for the rest of this wait. True when extra_fd became readable.
static bool wait_watching_datagrams(int extra_fd, int timeout_ms)
{
    if (watched_fd < 0 && extra_fd < 0) {
        sleep_ms(timeout_ms);
        return false;
    }
    const long long deadline = now_ms() + timeout_ms;
    int socket_fd = watched_fd;
    if (socket_fd >= 0 && sock_drain_untrusted(socket_fd) != 0)
        socket_fd = -1;
    for (;;) {
        long long left = deadline - now_ms();
        if (left < 0)
            left = 0;
        // Slot 0 is the socket, so that a pause waits on it alone and a
        // wait for the holder's report on two descriptors.
        pollfd fds[2] = {{socket_fd, POLLIN, 0}, {extra_fd, POLLIN, 0}};
        int ready = poll(fds, extra_fd >= 0 ? 2 : 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0 && extra_fd >= 0 && (fds[1].revents & POLLIN))
            return true;
        if (ready > 0 && socket_fd >= 0 && fds[0].revents != 0 && sock_drain_untrusted(socket_fd) != 0)
            socket_fd = -1;
        if (left == 0)
            return false;
    }
}

// A pause of the daemon (gate, between attempts).
static void pause_ms(int ms)
{
    wait_watching_datagrams(-1, ms);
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
    move_away_lock_of(late);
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
    swupdate_lock_state.moved_count = 0;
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

    if (wait_watching_datagrams(event_fd, DMT_LOCK_REPORT_WAIT_MS)) {
        uint64_t count;
        ssize_t n = read(event_fd, &count, sizeof(count));
        (void)n;
        if (!swupdate_lock_state.acquired)
            reap_lock_holder();
        collect_moved_locks();
    } else {
        report_line(stdout, LINE_FAILURE, "waiting child is timed out or failed.");
        end_late_holder();
        collect_moved_locks();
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
    collect_moved_locks();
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
        pause_ms(DMT_GATE_POLL_MS);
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
        pause_ms(DMT_LOCK_RETRY_PAUSE_MS);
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

// True when process pid no longer runs: gone, or a zombie.
static bool has_ended(pid_t pid)
{
    char path[32];
    if (format_pid_path(path, sizeof(path), DMT_PROC_STAT_FORMAT, pid) < 0)
        return true;
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return true;
    char text[512];
    ssize_t n = read(fd.get(), text, sizeof(text) - 1);
    if (n <= 0)
        return true;
    text[n] = '\0';
    // "pid (name) state ...": the name may hold anything, the state follows
    // its last ')'.
    const char *close = strrchr(text, ')');
    return close == nullptr || close[1] == '\0' || close[2] == 'Z' || close[2] == 'X';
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
    if (is_swupdate_process(owner) && runs_this_program(pid)) {
        kill(pid, SIGKILL);
        // Not a child of this daemon: it is gone once its status says so.
        const long long killed_by = now_ms() + DMT_PREDECESSOR_WAIT_MS;
        while (!has_ended(pid) && now_ms() < killed_by)
            sleep_ms(10);
    } else if (is_live_updater(owner)) {
        return;
    }
    move_away_lock_of(pid);
}
