// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The trust rules and the owner file (see lock_checks.h). Runs inside the
// holder task as well as in the daemon, and so keeps the holder's rule (see
// lock_holder.h).
#include "update_lock/lock_checks.h"

#include <limits.h>
#include <string.h>
#include <sys/stat.h>

#include "common/decimal.h"
#include "common/safe_calls.h"
#include "common/unique_fd.h"
#include "dmt_settings.h"

// The owner file's name inside the lock directory (the settings check that
// the owner file lies directly in it).
const char *const owner_file_name = DMT_LOCK_PID_NAME;

bool is_trusted_uid(uid_t uid)
{
    return uid == 0 || uid == safe_geteuid() || uid == static_cast<uid_t>(DMT_UPDATER_UID);
}

int read_process_ids(pid_t pid, process_ids *ids)
{
    char path[32];
    if (format_pid_path(path, sizeof(path), DMT_PROC_STATUS_FORMAT, pid) < 0)
        return -1;
    unique_fd fd(safe_open(path, O_RDONLY));
    if (!fd.valid())
        return -1;
    // The "PPid:" and "Uid:" lines come within the first few hundred bytes.
    char text[1024];
    long n = safe_read(fd.get(), text, sizeof(text) - 1);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    const char *state = strstr(text, "\nState:");
    if (state != nullptr) {
        state += 7;
        while (*state == ' ' || *state == '\t')
            ++state;
    }
    ids->ended = state != nullptr && (*state == 'Z' || *state == 'X');
    const char *parent = strstr(text, "\nPPid:");
    ids->parent = parent != nullptr ? parse_pid_text(parent + 6) : -1;
    const char *line = strstr(text, "\nUid:");
    if (line == nullptr)
        return -1;
    const char *p = line + 5;
    unsigned long long numbers[2];
    for (unsigned long long &id : numbers) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (parse_decimal(&p, UINT_MAX, &id) < 0)
            return -1;
    }
    ids->real = static_cast<uid_t>(numbers[0]);
    ids->effective = static_cast<uid_t>(numbers[1]);
    return 0;
}

bool is_swupdate_process(const char *pid_text)
{
    char path[32];
    if (format_pid_path(path, sizeof(path), DMT_PROC_COMM_FORMAT, parse_pid_text(pid_text)) < 0)
        return false;
    unique_fd fd(safe_open(path, O_RDONLY));
    if (!fd.valid())
        return false;
    char name[16];
    long n = safe_read(fd.get(), name, sizeof(name));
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
    return length == sizeof(UPDATER_NAME) - 1 && memcmp(name, UPDATER_NAME, length) == 0;
}

bool is_live_updater(const char *pid_text)
{
    if (!is_swupdate_process(pid_text))
        return false;
    process_ids ids;
    return read_process_ids(parse_pid_text(pid_text), &ids) == 0 && !ids.ended && is_trusted_uid(ids.real) &&
           is_trusted_uid(ids.effective);
}

bool is_updater_flag_set(const char *path)
{
    safe_stat_info st;
    return safe_lstat(path, &st) == 0 && !S_ISLNK(st.mode) && is_trusted_uid(st.uid) &&
           (S_ISDIR(st.mode) || st.nlink == 1);
}

size_t read_owner_of_lock(char *buffer, size_t size, safe_stat_info *dir)
{
    buffer[0] = '\0';
    *dir = {};
    if (safe_lstat(DMT_LOCK_DIR, dir) < 0) {
        *dir = {};
        return 0;
    }
    if (!S_ISDIR(dir->mode) || !is_trusted_uid(dir->uid))
        return 0;
    // The directory is opened without following a link; its owner file is
    // read relative to it, so both belong to the same directory.
    unique_fd dir_fd(safe_open(DMT_LOCK_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!dir_fd.valid() || safe_fstat(dir_fd.get(), dir) < 0 || !is_trusted_uid(dir->uid))
        return 0;
    // A link is not followed and a FIFO is opened without waiting for a
    // writer.
    unique_fd fd(safe_openat(dir_fd.get(), owner_file_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid())
        return 0;
    safe_stat_info st;
    if (safe_fstat(fd.get(), &st) < 0 || !S_ISREG(st.mode) || !is_trusted_uid(st.uid))
        return 0;
    long n = safe_read(fd.get(), buffer, size - 1);
    if (n <= 0)
        return 0;
    buffer[n] = '\0';
    return static_cast<size_t>(n);
}

size_t read_lock_owner(char *buffer, size_t size)
{
    if (size == 0)
        return 0;
    safe_stat_info dir;
    return read_owner_of_lock(buffer, size, &dir);
}

int write_lock_pid(int dir_fd, const char *text)
{
    // The directory was just made by the holder, so nothing can be planted
    // in it; a link is still refused rather than followed.
    int fd = safe_openat(dir_fd, owner_file_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0664);
    if (fd < 0)
        return -1;
    size_t length = strlen(text) + 1;
    size_t done = 0;
    while (done < length) {
        long n = safe_write(fd, text + done, length - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // A full file system may only show at close.
    bool closed = safe_close(fd) == 0;
    return done == length && closed ? 0 : -1;
}

int remove_owner_file(int dir_fd)
{
    return safe_unlinkat(dir_fd, owner_file_name, 0);
}
