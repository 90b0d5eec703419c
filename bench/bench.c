/* Benchmark driver: measures the program and its C floors side by side in
 * one run and prints one table.
 *
 *   bench PROGRAM FLOOR_NOTIFY FLOOR_DAEMON FAKE_TOOL SIZE FLOOR_SIZE NEEDED FLOOR_NEEDED
 *
 * PROGRAM is the sandbox variant of the executable: every path it touches
 * lies under the build tree's sandbox directory and its socket name is the
 * build tree's own, so nothing of a real system (nor a real daemon) is
 * touched. The floors are built with the same settings header and so use
 * the same socket name and paths. SIZE and FLOOR_SIZE are the stripped
 * sizes in bytes of the production executable and of the two floors
 * together, NEEDED and FLOOR_NEEDED the libraries that the production
 * executable and the floor daemon need (from scripts/bench.sh).
 *
 * Environment: BENCH_QUICK=1 shortens every figure (for a smoke run). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static const char *program_path;
static const char *floor_notify_path;
static const char *floor_daemon_path;
static const char *fake_tool_path;
static int quick;

/* ---- small helpers ---------------------------------------------------- */

static void die(const char *what)
{
    fprintf(stderr, "bench: %s: %s\n", what, strerror(errno));
    exit(1);
}

static long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

static int compare_ll(const void *a, const void *b)
{
    long long x = *(const long long *)a, y = *(const long long *)b;
    return (x > y) - (x < y);
}

static long long median(long long *values, int count)
{
    qsort(values, (size_t)count, sizeof(values[0]), compare_ll);
    if (count % 2)
        return values[count / 2];
    return (values[count / 2 - 1] + values[count / 2]) / 2;
}

/* Where started programs write; /dev/null unless a check reads it. */
static const char *output_path = "/dev/null";

/* Starts path with argv; standard output and error go to output_path. */
static pid_t start(const char *path, char *const argv[])
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    int rc = posix_spawn(&pid, path, &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        die(path);
    }
    return pid;
}

static int wait_exit(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            die("waitpid");
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static socklen_t fill_address(struct sockaddr_un *addr)
{
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    memcpy(addr->sun_path + 1, DMT_SOCKET_NAME, strlen(DMT_SOCKET_NAME));
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(DMT_SOCKET_NAME));
}

/* 0 when a datagram socket could connect to the daemon's name. */
static int try_connect(void)
{
    struct sockaddr_un addr;
    socklen_t length = fill_address(&addr);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket");
    int rc = connect(fd, (struct sockaddr *)&addr, length);
    close(fd);
    return rc;
}

static void send_message(const char *text)
{
    struct sockaddr_un addr;
    socklen_t length = fill_address(&addr);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket");
    if (sendto(fd, text, strlen(text), 0, (struct sockaddr *)&addr, length) < 0)
        die("sendto");
    close(fd);
}

/* Waits until the daemon's name accepts a connect, trying every 50 us (a
 * busy loop would take a processor from the daemon it waits for). Returns
 * the time at which it did, or -1 when the daemon ended first. */
static long long wait_bound(pid_t pid)
{
    for (;;) {
        if (try_connect() == 0)
            return now_ns();
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return -1;
        struct timespec pause = {0, 50000};
        nanosleep(&pause, NULL);
    }
}

/* Starts a daemon (the program or the floor) and waits until it is bound. */
static pid_t start_daemon(int floor, long long *bound_ns)
{
    static char daemon_name[] = "dormi-tools";
    static char floor_name[] = "floor_daemon";
    char *argv[] = {floor ? floor_name : daemon_name, NULL};
    if (try_connect() == 0) {
        fprintf(stderr, "bench: something is already bound to the sandbox socket name\n");
        exit(1);
    }
    long long t0 = now_ns();
    pid_t pid = start(floor ? floor_daemon_path : program_path, argv);
    long long t1 = wait_bound(pid);
    if (t1 < 0) {
        fprintf(stderr, "bench: %s did not come up\n", floor ? "floor daemon" : "daemon");
        exit(1);
    }
    if (bound_ns)
        *bound_ns = t1 - t0;
    return pid;
}

static void stop_daemon(pid_t pid)
{
    send_message("quit");
    if (wait_exit(pid) != 0)
        fprintf(stderr, "bench: daemon %d did not end with 0\n", (int)pid);
}

/* The number after "key" in a "key: value" file such as /proc/PID/status. */
static long long read_field(pid_t pid, const char *file, const char *key)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/%s", (int)pid, file);
    FILE *f = fopen(path, "r");
    if (f == NULL)
        die(path);
    char line[256];
    size_t key_length = strlen(key);
    long long value = -1;
    while (fgets(line, sizeof(line), f) != NULL) {
        if (strncmp(line, key, key_length) == 0 && line[key_length] == ':') {
            value = atoll(line + key_length + 1);
            break;
        }
    }
    fclose(f);
    if (value < 0) {
        fprintf(stderr, "bench: no %s in %s\n", key, path);
        exit(1);
    }
    return value;
}

static void write_text(const char *path, const char *text, mode_t mode)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        die(path);
    size_t length = strlen(text);
    if (write(fd, text, length) != (ssize_t)length)
        die(path);
    close(fd);
    chmod(path, mode);
}

/* Creates the directories of path's parent, like mkdir -p. */
static void make_parent_dirs(const char *path)
{
    char buffer[4096];
    snprintf(buffer, sizeof(buffer), "%s", path);
    for (char *p = buffer + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        if (mkdir(buffer, 0755) < 0 && errno != EEXIST)
            die(buffer);
        *p = '/';
    }
}

static void copy_file(const char *from, const char *to, mode_t mode)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        die(from);
    make_parent_dirs(to);
    unlink(to);
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out < 0)
        die(to);
    char buffer[65536];
    ssize_t n;
    while ((n = read(in, buffer, sizeof(buffer))) > 0) {
        if (write(out, buffer, (size_t)n) != n)
            die(to);
    }
    close(in);
    close(out);
}

/* The whole of a small file, or "" (static buffer). */
static const char *read_text(const char *path)
{
    static char text[65536];
    text[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    text[n > 0 ? n : 0] = '\0';
    return text;
}

static int count_lines(const char *text, const char *line)
{
    int count = 0;
    size_t length = strlen(line);
    for (const char *p = text; (p = strstr(p, line)) != NULL; p += length)
        ++count;
    return count;
}

/* A path below the sandbox root for the driver's own scratch files. */
static const char *scratch(const char *name)
{
    static char paths[4][4096];
    static int next;
    char *path = paths[next++ % 4];
    char copy[2048];
    snprintf(copy, sizeof(copy), "%s", DMT_CONFIG_PATH);
    /* The configuration lives in <root>/etc/...; scratch files go to <root>. */
    char *etc = strstr(copy, "/etc/");
    if (etc)
        *etc = '\0';
    snprintf(path, 4096, "%s/bench-%s", copy, name);
    return path;
}

/* The configuration of the idle and sleep-sequence figures. */
static const char sleep_config[] =
    "; power settings of the device\n"
    "[power]\n"
    "MODE='SLEEP'\n"
    "WAKEUP='RTC:600', 'SW1'\n"
    "TARGET='app'\n";

/* ---- the table -------------------------------------------------------- */

struct row {
    char figure[64];
    char program[32];
    char floor[32];
    char ratio[16];
    char goal[24];
    const char *met;
};

static struct row rows[16];
static int row_count;
static int missed;

static struct row *add_row(const char *figure, const char *goal)
{
    struct row *r = &rows[row_count++];
    snprintf(r->figure, sizeof(r->figure), "%s", figure);
    snprintf(r->goal, sizeof(r->goal), "%s", goal);
    snprintf(r->ratio, sizeof(r->ratio), "-");
    r->met = "yes";
    return r;
}

static void set_met(struct row *r, int met)
{
    r->met = met ? "yes" : "NO";
    if (!met)
        ++missed;
}

/* A row with a ratio program/floor and a goal "at most limit times". */
static struct row *add_ratio_row(const char *figure, double program, double floor, double limit,
                                 const char *unit, double scale)
{
    char goal[24];
    snprintf(goal, sizeof(goal), "<= %.2fx", limit);
    struct row *r = add_row(figure, goal);
    snprintf(r->program, sizeof(r->program), "%.*f %s", scale == 1 ? 0 : 1, program / scale, unit);
    snprintf(r->floor, sizeof(r->floor), "%.*f %s", scale == 1 ? 0 : 1, floor / scale, unit);
    double ratio = program / floor;
    snprintf(r->ratio, sizeof(r->ratio), "%.3fx", ratio);
    set_met(r, ratio <= limit);
    return r;
}

static void print_table(void)
{
    const char *head[] = {"figure", "program", "floor", "ratio", "goal", "met"};
    size_t width[6];
    for (int c = 0; c < 6; ++c)
        width[c] = strlen(head[c]);
    for (int i = 0; i < row_count; ++i) {
        const char *cells[] = {rows[i].figure, rows[i].program, rows[i].floor,
                               rows[i].ratio,  rows[i].goal,    rows[i].met};
        for (int c = 0; c < 6; ++c)
            if (strlen(cells[c]) > width[c])
                width[c] = strlen(cells[c]);
    }
    for (int i = -1; i < row_count; ++i) {
        const char *cells[6];
        if (i < 0) {
            memcpy(cells, head, sizeof(cells));
        } else {
            const char *c[] = {rows[i].figure, rows[i].program, rows[i].floor,
                               rows[i].ratio,  rows[i].goal,    rows[i].met};
            memcpy(cells, c, sizeof(cells));
        }
        printf("|");
        for (int c = 0; c < 6; ++c)
            printf(" %-*s |", (int)width[c], cells[c]);
        printf("\n");
        if (i < 0) {
            printf("|");
            for (int c = 0; c < 6; ++c) {
                printf("-");
                for (size_t k = 0; k < width[c]; ++k)
                    printf("-");
                printf("-|");
            }
            printf("\n");
        }
    }
}

/* ---- figures ---------------------------------------------------------- */

/* Notifier start-up to exit with no daemon: fork/exec/wait, alternating. */
static void bench_notifier(void)
{
    int runs = quick ? 50 : 1000;
    long long *program = calloc((size_t)runs, sizeof(long long));
    long long *floor = calloc((size_t)runs, sizeof(long long));
    static char name[] = "dmt_notify";
    static char message[] = "container_stop";
    char *argv[] = {name, message, NULL};
    if (try_connect() == 0) {
        fprintf(stderr, "bench: a daemon is bound to the sandbox socket name\n");
        exit(1);
    }
    /* Both print the same lines and nothing else. */
    const char *expected = "failed to connect().\nfailed to create_client_socket().\n";
    for (int side = 0; side < 2; ++side) {
        const char *path = scratch("notify.out");
        unlink(path);
        output_path = path;
        wait_exit(start(side ? floor_notify_path : program_path, argv));
        output_path = "/dev/null";
        if (strcmp(read_text(path), expected) != 0) {
            fprintf(stderr, "bench: the %s printed:\n%s", side ? "floor notifier" : "notifier",
                    read_text(path));
            exit(1);
        }
        unlink(path);
    }
    /* Warm the page cache and the loader's caches for both. */
    for (int i = 0; i < 20; ++i) {
        wait_exit(start(program_path, argv));
        wait_exit(start(floor_notify_path, argv));
    }
    for (int i = 0; i < runs; ++i) {
        for (int side = 0; side < 2; ++side) {
            /* Alternate which side goes first, so neither always follows the other. */
            int floor_side = (i + side) % 2;
            long long t0 = now_ns();
            pid_t pid = start(floor_side ? floor_notify_path : program_path, argv);
            if (wait_exit(pid) != 0) {
                fprintf(stderr, "bench: notifier did not exit with 0\n");
                exit(1);
            }
            long long t = now_ns() - t0;
            if (floor_side)
                floor[i] = t;
            else
                program[i] = t;
        }
    }
    char figure[64];
    snprintf(figure, sizeof(figure), "notifier, no daemon, median of %d", runs);
    add_ratio_row(figure, (double)median(program, runs), (double)median(floor, runs), 1.10, "us",
                  1000.0);
    free(program);
    free(floor);
}

struct memory_figures {
    long long private_dirty;  /* kB */
    long long pss;            /* kB */
    long long own;            /* Private_Clean + Private_Dirty, kB */
};

/* Memory of an idle daemon, once it has reached its receive. */
static struct memory_figures measure_memory(int floor)
{
    struct memory_figures f;
    pid_t pid = start_daemon(floor, NULL);
    sleep_ms(200);
    f.private_dirty = read_field(pid, "smaps_rollup", "Private_Dirty");
    f.pss = read_field(pid, "smaps_rollup", "Pss");
    f.own = f.private_dirty + read_field(pid, "smaps_rollup", "Private_Clean");
    stop_daemon(pid);
    return f;
}

static long long context_switches(pid_t pid)
{
    return read_field(pid, "status", "voluntary_ctxt_switches") +
           read_field(pid, "status", "nonvoluntary_ctxt_switches");
}

/* Context switches of a daemon left idle for the given time. */
static long long measure_wakeups(int floor, int idle_seconds)
{
    pid_t pid = start_daemon(floor, NULL);
    sleep_ms(200);  /* let it reach its receive */
    long long before = context_switches(pid);
    sleep_ms(idle_seconds * 1000);
    long long after = context_switches(pid);
    stop_daemon(pid);
    return after - before;
}

static void bench_idle(void)
{
    int rounds = quick ? 1 : 5;
    int idle_seconds = quick ? 1 : 10;
    write_text(DMT_CONFIG_PATH, sleep_config, 0644);
    /* Pss shares the C library's pages among all processes that map them,
     * so it moves with whatever else runs: rounds close together,
     * alternating, and the median of each. */
    long long dirty[2][5], pss[2][5], own[2][5];
    for (int i = 0; i < rounds; ++i) {
        for (int k = 0; k < 2; ++k) {
            int side = (i + k) % 2;
            struct memory_figures f = measure_memory(side);
            dirty[side][i] = f.private_dirty;
            pss[side][i] = f.pss;
            own[side][i] = f.own;
        }
    }
    add_ratio_row("idle daemon, Private_Dirty", (double)median(dirty[0], rounds),
                  (double)median(dirty[1], rounds), 1.15, "KiB", 1);
    add_ratio_row("idle daemon, Pss", (double)median(pss[0], rounds), (double)median(pss[1], rounds),
                  1.30, "KiB", 1);
    /* Not a goal of its own: the pages no other process shares, which is
     * what Pss tends to where many processes share the C library. */
    struct row *r = add_row("idle daemon, own pages (Private_*; no goal)", "-");
    snprintf(r->program, sizeof(r->program), "%lld KiB", median(own[0], rounds));
    snprintf(r->floor, sizeof(r->floor), "%lld KiB", median(own[1], rounds));
    snprintf(r->ratio, sizeof(r->ratio), "%.3fx",
             (double)median(own[0], rounds) / (double)median(own[1], rounds));
    r->met = "-";

    long long wakeups[2];
    for (int side = 0; side < 2; ++side)
        wakeups[side] = measure_wakeups(side, idle_seconds);
    char figure[64];
    snprintf(figure, sizeof(figure), "idle daemon, wake-ups over %d s", idle_seconds);
    r = add_row(figure, "0");
    snprintf(r->program, sizeof(r->program), "%lld", wakeups[0]);
    snprintf(r->floor, sizeof(r->floor), "%lld", wakeups[1]);
    set_met(r, wakeups[0] == 0);
}

static const char *const tool_paths[] = {DMT_WAKE_TRIGGER_TOOL, DMT_ALARM_POWEROFF_TOOL,
                                         DMT_SLEEP_TOOL, DMT_CONTAINER_START_TOOL};

/* Installs the instant stand-in at every tool path of the sandbox. */
static void install_fake_tools(void)
{
    for (size_t i = 0; i < sizeof(tool_paths) / sizeof(tool_paths[0]); ++i)
        copy_file(fake_tool_path, tool_paths[i], 0755);
}

/* Installs stand-ins that append their command line to log. */
static void install_recording_tools(const char *log)
{
    char script[8192];
    snprintf(script, sizeof(script), "#!/bin/sh\necho \"$0 $*\" >> '%s'\n", log);
    for (size_t i = 0; i < sizeof(tool_paths) / sizeof(tool_paths[0]); ++i) {
        make_parent_dirs(tool_paths[i]);
        unlink(tool_paths[i]);
        write_text(tool_paths[i], script, 0755);
    }
}

/* One stop notification: from the send until the lock directory is gone,
 * seen through an inotify watch on its parent directory. */
static long long time_sequence(int watch_fd, const char *lock_name)
{
    char events[4096] __attribute__((aligned(8)));
    long long t0 = now_ns();
    send_message("container_stop");
    for (;;) {
        struct pollfd ready = {watch_fd, POLLIN, 0};
        if (poll(&ready, 1, 10000) <= 0) {
            fprintf(stderr, "bench: the lock was not released within 10 s\n");
            exit(1);
        }
        ssize_t n = read(watch_fd, events, sizeof(events));
        if (n <= 0)
            die("read inotify");
        long long t1 = now_ns();
        for (char *p = events; p < events + n;) {
            struct inotify_event *e = (struct inotify_event *)p;
            if ((e->mask & IN_DELETE) && (e->mask & IN_ISDIR) && e->len > 0 &&
                strcmp(e->name, lock_name) == 0)
                return t1 - t0;
            p += sizeof(*e) + e->len;
        }
    }
}

/* Waits until the daemon has no child left (the lock holder collected). */
static void wait_settled(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/task/%d/children", (int)pid, (int)pid);
    for (int i = 0; i < 1000; ++i) {
        FILE *f = fopen(path, "r");
        if (f == NULL)
            die(path);
        int c = fgetc(f);
        fclose(f);
        if (c == EOF)
            break;
        sleep_ms(1);
    }
    sleep_ms(5);
}

static void bench_sequence(void)
{
    /* The two daemons cannot be bound at once: short blocks of each,
     * alternating, so that a change in the machine's load falls on both. */
    int blocks = quick ? 1 : 20;
    int per_block = quick ? 5 : 6;
    int total = blocks * per_block;
    long long *program = calloc((size_t)total, sizeof(long long));
    long long *floor = calloc((size_t)total, sizeof(long long));
    write_text(DMT_CONFIG_PATH, sleep_config, 0644);
    make_parent_dirs(DMT_LOCK_PID_PATH);
    rmdir(DMT_LOCK_DIR);

    char lock_copy[4096];
    snprintf(lock_copy, sizeof(lock_copy), "%s", DMT_LOCK_DIR);
    char parent_copy[4096];
    snprintf(parent_copy, sizeof(parent_copy), "%s", DMT_LOCK_DIR);
    const char *lock_name = basename(lock_copy);
    const char *parent = dirname(parent_copy);
    int watch_fd = inotify_init1(IN_CLOEXEC);
    if (watch_fd < 0 || inotify_add_watch(watch_fd, parent, IN_DELETE) < 0)
        die("inotify");

    /* Both sides run the same command lines, in the same order. */
    char recorded[2][4096];
    for (int side = 0; side < 2; ++side) {
        const char *log = scratch("tools.log");
        unlink(log);
        install_recording_tools(log);
        pid_t pid = start_daemon(side, NULL);
        time_sequence(watch_fd, lock_name);
        wait_settled(pid);
        stop_daemon(pid);
        snprintf(recorded[side], sizeof(recorded[side]), "%s", read_text(log));
        unlink(log);
    }
    if (strcmp(recorded[0], recorded[1]) != 0 || count_lines(recorded[0], "\n") != 6) {
        fprintf(stderr, "bench: the command lines differ:\n%s--- floor:\n%s", recorded[0],
                recorded[1]);
        exit(1);
    }
    install_fake_tools();

    int done[2] = {0, 0};
    const char *out = scratch("sequence.out");
    unlink(out);
    output_path = out;
    for (int b = 0; b < blocks; ++b) {
        for (int side = 0; side < 2; ++side) {
            int floor_side = (b + side) % 2;
            pid_t pid = start_daemon(floor_side, NULL);
            /* One sequence first, not counted: warms the caches. */
            time_sequence(watch_fd, lock_name);
            wait_settled(pid);
            for (int i = 0; i < per_block; ++i) {
                long long t = time_sequence(watch_fd, lock_name);
                wait_settled(pid);
                if (floor_side)
                    floor[done[1]++] = t;
                else
                    program[done[0]++] = t;
            }
            stop_daemon(pid);
        }
    }
    close(watch_fd);
    output_path = "/dev/null";
    /* Every sequence went through the suspend on both sides. */
    int sequences = count_lines(read_text(out), "back from suspend.\n");
    if (sequences != 2 * (total + blocks)) {
        fprintf(stderr, "bench: %d sleep sequences instead of %d\n", sequences, 2 * (total + blocks));
        exit(1);
    }
    unlink(out);
    char figure[64];
    snprintf(figure, sizeof(figure), "sleep sequence, stop to lock released, median of %d", total);
    add_ratio_row(figure, (double)median(program, total), (double)median(floor, total), 1.25, "ms",
                  1e6);
    free(program);
    free(floor);
}

/* Writes a configuration of at least size bytes: comments, sections and
 * unknown keys, with one MODE line near the start. */
static void write_big_config(const char *path, long long size)
{
    FILE *f = fopen(path, "w");
    if (f == NULL)
        die(path);
    long long written = fprintf(f, "[power]\nMODE='NONE'\n");
    for (long long i = 0; written < size; ++i) {
        switch (i % 5) {
        case 0:
            written += fprintf(f, "; comment line %lld, kept for the record of the device\n", i);
            break;
        case 1:
            written += fprintf(f, "UNKNOWN_KEY_%lld = some value %lld ; and a comment\n", i, i);
            break;
        case 2:
            written += fprintf(f, "# another comment %lld\n", i);
            break;
        case 3:
            written += fprintf(f, "  other.key%lld: \"quoted ; value\"  \n", i);
            break;
        default:
            written += fprintf(f, "[section %lld]\n", i);
            break;
        }
    }
    if (fclose(f) != 0)
        die(path);
}

struct load_figures {
    long long bound_ns;  /* median start to socket bound */
    long long peak_anon; /* median peak of the memory that is the process's own, kB */
};

/* The peak resident set less the pages of mapped files (the executable and
 * the C library, shared with the page cache, whose count varies with what
 * the kernel maps around each fault): what the process took for itself. */
static long long peak_own_memory(pid_t pid)
{
    return read_field(pid, "status", "VmHWM") - read_field(pid, "status", "RssFile") -
           read_field(pid, "status", "RssShmem");
}

static void measure_load(long long size, int runs, struct load_figures out[2])
{
    write_big_config(DMT_CONFIG_PATH, size);
    long long *times[2], *peaks[2];
    for (int side = 0; side < 2; ++side) {
        times[side] = calloc((size_t)runs, sizeof(long long));
        peaks[side] = calloc((size_t)runs, sizeof(long long));
    }
    /* One start each first, not counted: the file is then in the page cache. */
    for (int side = 0; side < 2; ++side)
        stop_daemon(start_daemon(side, NULL));
    for (int i = 0; i < runs; ++i) {
        for (int k = 0; k < 2; ++k) {
            int side = (i + k) % 2;
            long long t;
            pid_t pid = start_daemon(side, &t);
            times[side][i] = t;
            peaks[side][i] = peak_own_memory(pid);
            stop_daemon(pid);
        }
    }
    for (int side = 0; side < 2; ++side) {
        out[side].bound_ns = median(times[side], runs);
        out[side].peak_anon = median(peaks[side], runs);
        free(times[side]);
        free(peaks[side]);
    }
}

static void bench_load(void)
{
    int runs = quick ? 3 : 15;
    const long long mib = 1024 * 1024;
    struct load_figures small[2], ten[2], twenty[2];
    measure_load(1024, runs, small);
    measure_load(10 * mib, runs, ten);
    measure_load(20 * mib, runs, twenty);
    write_text(DMT_CONFIG_PATH, sleep_config, 0644);

    char figure[64];
    snprintf(figure, sizeof(figure), "config 10 MiB, start to bound, median of %d", runs);
    add_ratio_row(figure, (double)ten[0].bound_ns, (double)ten[1].bound_ns, 2.0, "ms", 1e6);
    snprintf(figure, sizeof(figure), "config 20 MiB, start to bound, median of %d", runs);
    add_ratio_row(figure, (double)twenty[0].bound_ns, (double)twenty[1].bound_ns, 2.0, "ms", 1e6);

    /* Flat: with 10 or 20 MiB to read the process takes no more memory of
     * its own than with a file of 1 KiB, give or take one page. */
    const char *names[] = {"peak own memory, 10 MiB vs 1 KiB config",
                           "peak own memory, 20 MiB vs 1 KiB config"};
    struct load_figures *sizes[] = {ten, twenty};
    for (int s = 0; s < 2; ++s) {
        long long grow_program = sizes[s][0].peak_anon - small[0].peak_anon;
        long long grow_floor = sizes[s][1].peak_anon - small[1].peak_anon;
        struct row *r = add_row(names[s], "flat (<= +4 KiB)");
        snprintf(r->program, sizeof(r->program), "%lld KiB (%+lld)", sizes[s][0].peak_anon,
                 grow_program);
        snprintf(r->floor, sizeof(r->floor), "%lld KiB (%+lld)", sizes[s][1].peak_anon, grow_floor);
        set_met(r, grow_program <= 4);
    }
}

static void add_size_rows(const char *size, const char *floor_size, const char *needed,
                          const char *floor_needed)
{
    long long bytes = atoll(size);
    long long floor_bytes = atoll(floor_size);
    struct row *r = add_row("stripped size (x86-64, static libstdc++)", "<= 131072 B");
    /* The floor: both floor programs together, the work of the two roles. */
    snprintf(r->program, sizeof(r->program), "%lld B", bytes);
    snprintf(r->floor, sizeof(r->floor), "%lld B", floor_bytes);
    snprintf(r->ratio, sizeof(r->ratio), "%.1fx", (double)bytes / (double)floor_bytes);
    set_met(r, bytes > 0 && bytes <= 131072);

    /* Only glibc's own objects: the C library and its dynamic loader. */
    int only_c = 1;
    char copy[256];
    snprintf(copy, sizeof(copy), "%s", needed);
    for (char *name = strtok(copy, " "); name; name = strtok(NULL, " ")) {
        if (strcmp(name, "libc.so.6") != 0 && strncmp(name, "ld-linux", 8) != 0)
            only_c = 0;
    }
    r = add_row("needed libraries", "C library only");
    snprintf(r->program, sizeof(r->program), "%s", needed);
    snprintf(r->floor, sizeof(r->floor), "%s", floor_needed);
    set_met(r, only_c && needed[0] != '\0');
}

int main(int argc, char **argv)
{
    if (argc != 9) {
        fprintf(stderr, "usage: bench PROGRAM FLOOR_NOTIFY FLOOR_DAEMON FAKE_TOOL SIZE FLOOR_SIZE "
                        "NEEDED FLOOR_NEEDED\n");
        return 2;
    }
    program_path = argv[1];
    floor_notify_path = argv[2];
    floor_daemon_path = argv[3];
    fake_tool_path = argv[4];
    quick = getenv("BENCH_QUICK") != NULL && strcmp(getenv("BENCH_QUICK"), "1") == 0;
    signal(SIGPIPE, SIG_IGN);
    make_parent_dirs(DMT_CONFIG_PATH);
    /* Pages of a file just written are dirty in the page cache until they
     * reach the disk, and count as Private_Dirty in every process that maps
     * them: write the freshly built executables out first. */
    const char *executables[] = {program_path, floor_notify_path, floor_daemon_path};
    for (size_t i = 0; i < sizeof(executables) / sizeof(executables[0]); ++i) {
        int fd = open(executables[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fsync(fd) < 0)
            die(executables[i]);
        close(fd);
    }
    /* Both sides run at the same raised priority where that is allowed, so
     * that other work on the machine disturbs the figures less. */
    int raised = setpriority(PRIO_PROCESS, 0, -10) == 0;
    printf("program: %s\nfloors:  %s, %s\npriority: %s\n", program_path, floor_notify_path,
           floor_daemon_path, raised ? "nice -10 for both sides" : "unchanged");

    long long t0 = now_ns();
    bench_notifier();
    bench_idle();
    bench_sequence();
    bench_load();
    add_size_rows(argv[5], argv[6], argv[7], argv[8]);
    print_table();
    int goals = 0;
    for (int i = 0; i < row_count; ++i)
        goals += strcmp(rows[i].met, "-") != 0;
    printf("%d of %d goals met; %.0f s.\n", goals - missed, goals,
           (double)(now_ns() - t0) / 1e9);
    return missed ? 1 : 0;
}
