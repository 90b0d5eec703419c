// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Stale locks that a holder moved out of the lock path. The daemon removes
// one only when it is what a trusted updater (or its own holder) leaves
// behind: a directory of a trusted user holding nothing but its owner file,
// a regular file of the same user. Anything else was planted or left by
// someone the daemon cannot speak for: root's rights must not delete it, so
// it stays under its new name for the system's own clean-up of /tmp.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "common/unique_fd.h"
#include "journal/journal.h"
#include "update_lock/lock_internal.h"

namespace {

// The directory that holds the lock path, and the name of the moved lock in
// it (the lock path's last component with the suffix).
struct moved_name {
    char parent[MOVED_PATH_SIZE];
    char name[MOVED_PATH_SIZE];
};

void split_moved_path(const char *suffix, moved_name *out)
{
    char lock[sizeof(DMT_LOCK_DIR)];
    memcpy(lock, DMT_LOCK_DIR, sizeof(lock));
    const char *slash = strrchr(lock, '/');
    size_t parent_length = slash == lock ? 1 : static_cast<size_t>(slash - lock);
    memcpy(out->parent, lock, parent_length);
    out->parent[parent_length] = '\0';
    snprintf(out->name, sizeof(out->name), "%s%s", slash + 1, suffix);
}

struct dir_closer {
    void operator()(DIR *dir) const { closedir(dir); }
};

// True when the open directory dir_fd, owned by uid, holds nothing but, at
// most, the owner file as a regular file of uid with one link. Only names
// are read: nothing below the directory is entered.
bool holds_only_owner_file(int dir_fd, uid_t uid, bool *has_owner_file)
{
    int listed = dup(dir_fd);
    if (listed < 0)
        return false;
    DIR *opened = fdopendir(listed);
    if (opened == nullptr) {
        close(listed);
        return false;
    }
    std::unique_ptr<DIR, dir_closer> dir(opened);
    *has_owner_file = false;
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir.get());
        if (entry == nullptr)
            return errno == 0;
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        if (strcmp(name, owner_file_name) != 0 || entry->d_type != DT_REG)
            return false;
        struct stat st;
        if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) < 0 || !S_ISREG(st.st_mode) || st.st_uid != uid ||
            st.st_nlink != 1)
            return false;
        *has_owner_file = true;
    }
}

}  // namespace

int remove_abandoned_lock(const char *suffix)
{
    moved_name moved;
    split_moved_path(suffix, &moved);
    unique_fd parent(open(moved.parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid())
        return -1;
    unique_fd dir(openat(parent.get(), moved.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!dir.valid() || fstat(dir.get(), &st) < 0 || !is_trusted_uid(st.st_uid))
        return -1;
    bool has_owner_file = false;
    if (!holds_only_owner_file(dir.get(), st.st_uid, &has_owner_file))
        return -1;
    if (has_owner_file && unlinkat(dir.get(), owner_file_name, 0) < 0)
        return -1;
    // Only an empty directory goes: whatever appeared in it meanwhile stays.
    return unlinkat(parent.get(), moved.name, AT_REMOVEDIR);
}

namespace {

void dispose_of_moved_lock(const char *suffix)
{
    if (remove_abandoned_lock(suffix) == 0)
        return;
    report_line(stdout, LINE_WARNING, "stale install lock %s%s is left in place.", DMT_LOCK_DIR, suffix);
    fflush(stdout);
}

}  // namespace

void collect_moved_locks()
{
    int count = swupdate_lock_state.moved_count;
    for (int i = 0; i < count && i < LOCK_MOVED_MAX; ++i) {
        swupdate_lock_state.moved[i][LOCK_MOVED_SUFFIX_SIZE - 1] = '\0';
        dispose_of_moved_lock(swupdate_lock_state.moved[i]);
    }
    swupdate_lock_state.moved_count = 0;
}

void move_away_lock_of(pid_t pid)
{
    char owner[OWNER_ID_SIZE];
    safe_stat_info dir;
    char suffix[LOCK_MOVED_SUFFIX_SIZE];
    if (read_owner_of_lock(owner, sizeof(owner), &dir) > 0 && parse_pid_text(owner) == pid &&
        move_lock_away(dir, suffix) == 0)
        dispose_of_moved_lock(suffix);
}
