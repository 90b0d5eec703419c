// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Stale locks moved out of the lock path, removed by the daemon a bounded
// piece at a time.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/safe_calls.h"
#include "update_lock/lock_internal.h"
#include "journal/journal.h"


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

void collect_moved_locks()
{
    int count = swupdate_lock_state.moved_count;
    for (int i = 0; i < count && i < LOCK_MOVED_MAX; ++i)
        add_pending_moved(swupdate_lock_state.moved[i]);
    swupdate_lock_state.moved_count = 0;
}

void move_away_lock_of(pid_t pid)
{
    char owner[OWNER_ID_SIZE];
    safe_stat_info dir;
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
    // The stack and the entry buffer (17 KiB) live on the call's stack, not
    // among the daemon's variables: memory that an idle daemon never
    // touches, whichever way the linker lays out its variables.
    tree_level tree_levels[MAX_TREE_DEPTH];
    int depth = 0;
    tree_levels[0].fd = top;
    bool progress = false;
    bool progress_this_pass = false;
    alignas(8) char buffer[8192];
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
