// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The side of the install lock that runs inside the lock holder task: the
// trust rules, the owner file, taking the lock and letting it go. The
// daemon uses the trust rules and the owner file too.
//
// The holder is a task with its own process id that shares the daemon's
// memory (and, until it has taken the lock, its descriptor table). It runs
// on a stack of its own and may be killed anywhere. So the code of
// lock_holder.cpp and lock_checks.cpp calls nothing but the errno-free
// system calls and helpers of common/safe_calls.h: no heap, no stdio, no
// errno, nothing that takes a lock the daemon might need afterwards. Each
// of those files includes this header, the settings header, safe_calls.h
// and system headers, and nothing else.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "common/safe_calls.h"
#include "dmt_settings.h"

// Stale locks one holder moves away at most: those of one attempt, or its
// own lock when it held something else at the release.
inline constexpr int LOCK_MOVED_MAX = 4;
// Room for the suffix of a moved lock's name, terminator included.
inline constexpr size_t LOCK_MOVED_SUFFIX_SIZE = 40;
// Room for the path of a moved lock: the lock path and its suffix.
inline constexpr size_t MOVED_PATH_SIZE = sizeof(DMT_LOCK_DIR) + LOCK_MOVED_SUFFIX_SIZE;
// The process name of the updater, and of the holder.
inline constexpr char UPDATER_NAME[] = "swupdate";

// The owner file's name inside the lock directory.
extern const char *const owner_file_name;

// Room for the owner id read from the lock's owner file, terminator
// included.
inline constexpr size_t OWNER_ID_SIZE = 21;

// Shared between the daemon and the holder task. The daemon fills in the
// event counter and the holder's waits before it starts the holder. The
// holder writes error, acquired and the moved locks before it signals the
// event counter (or, at the release, before it ends); the daemon reads them
// only after that, or after the holder has ended.
struct lock_state {
    bool error;
    bool acquired;
    int event_fd;  // event counter of the latest attempt; 0 once collected
    // How long the holder gives an updater to write its owner file, and how
    // long one attempt may spend moving stale locks away.
    int owner_file_wait_ms;
    int stale_lock_budget_ms;
    // Locks the holder moved out of the lock path, each named by the
    // suffix added to the lock path; the daemon removes them.
    int moved_count;
    char moved[LOCK_MOVED_MAX][LOCK_MOVED_SUFFIX_SIZE];
    // The lock directory's descriptor, which a holder that took the lock
    // opened while it still shared the daemon's descriptor table and then
    // kept in a table of its own: the daemon closes its copy after the
    // report. -1 when there is none to close.
    int daemon_copy_fd;
    // What the holder's failure lines start with: the journal's priority
    // prefix when standard output is the journal, else "".
    const char *failure_prefix;
};

// Body of the holder task; arg points to the lock_state of the attempt.
// Names the task "swupdate", takes the lock, reports through the event
// counter and, holding the lock, waits for SIGINT, then lets the lock go.
int lock_holder(void *arg);

// The users whose lock, processes and flags count: root, the daemon's own
// user and the updater's (DMT_UPDATER_UID).
bool is_trusted_uid(uid_t uid);

// What the status file of a process says of its parent and its user.
struct process_ids {
    pid_t parent;  // -1 when the file names none
    uid_t real;
    uid_t effective;
};

// The ids of process pid, from its status file. -1 when its user ids
// cannot be read.
int read_process_ids(pid_t pid, process_ids *ids);

// True when the process named by pid_text exists and is named "swupdate"
// (a name file that ends in two newlines counts too).
bool is_swupdate_process(const char *pid_text);

// True when the process named by pid_text is a live updater: named
// "swupdate" and running as a trusted user.
bool is_live_updater(const char *pid_text);

// True when the updater's flag file at path is set: something that is not a
// symbolic link, owned by a trusted user, and a directory or a file of a
// single name (where the kernel lets anyone link others' files, a stranger
// could give one of root's the flag's name).
bool is_updater_flag_set(const char *path);

// Reads at most size - 1 bytes of the owner file into buffer and terminates
// them. Only a regular file with a trusted owner in a trusted lock
// directory counts: a symbolic link is not followed and a FIFO is not
// waited on. Returns the byte count, 0 when nothing counts.
size_t read_lock_owner(char *buffer, size_t size);

// As read_lock_owner, and gives the identity of the directory the owner
// file was read from in *dir (inode 0 when nothing is at the lock path;
// else what is there).
size_t read_owner_of_lock(char *buffer, size_t size, safe_stat_info *dir);

// Writes text and its terminating zero byte as the owner file of the lock
// directory dir_fd. 0, or -1 when it could not be written in full.
int write_lock_pid(int dir_fd, const char *text);

// Removes the owner file of the lock directory dir_fd. 0, or -errno.
int remove_owner_file(int dir_fd);

// Moves what is at the lock path out of the way, to the lock path with a
// new suffix (written into suffix), if it still is judged (same device and
// inode): a lock that took its place since it was judged stays. One rename,
// which follows no link and replaces nothing, so the lock path is free at
// once. 0 when moved; -1 when nothing was moved or it could not be told
// what was.
int move_lock_away(const safe_stat_info &judged, char (&suffix)[LOCK_MOVED_SUFFIX_SIZE]);
