// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The trust rules of the install lock and its owner file: whose lock,
// process and flag count, which process is a live updater, and reading and
// writing the owner file. They judge a lock found at the lock path, in the
// daemon (the gate, the moved locks, a predecessor's holder) and in the
// holder task (whether a lock in the way is stale).
//
// Anyone may write /tmp. A lock directory, an owner file, an updater
// process or a flag file counts only when it belongs to root, to the
// daemon's own user or to the updater's user (DMT_UPDATER_UID).
//
// lock_checks.cpp runs inside the holder task too, so it keeps the
// holder's rule (see lock_holder.h).
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "common/safe_calls.h"

// The process name of the updater, and of the holder.
inline constexpr char UPDATER_NAME[] = "swupdate";

// The owner file's name inside the lock directory.
extern const char *const owner_file_name;

// Room for the owner id read from the lock's owner file, terminator
// included.
inline constexpr size_t OWNER_ID_SIZE = 21;

// The users whose lock, processes and flags count: root, the daemon's own
// user and the updater's (DMT_UPDATER_UID).
bool is_trusted_uid(uid_t uid);

// What the status file of a process says of its parent, its user and
// whether it has ended.
struct process_ids {
    pid_t parent;  // -1 when the file names none
    uid_t real;
    uid_t effective;
    // A zombie: the process has ended and waits to be collected by its
    // parent (or by init, which may take its time).
    bool ended;
};

// The ids of process pid, from its status file. -1 when its user ids
// cannot be read.
int read_process_ids(pid_t pid, process_ids *ids);

// True when the process named by pid_text exists and is named "swupdate"
// (a name file that ends in two newlines counts too).
bool is_swupdate_process(const char *pid_text);

// True when the process named by pid_text is a live updater: named
// "swupdate", running as a trusted user, and not ended.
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
