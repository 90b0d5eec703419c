// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT
//
// The calls that code in the daemon's memory may make: closing every
// descriptor but the standard streams and the ones asked to be kept, as a
// program's starter and the lock holder do, and looking at a file where
// the kernel lacks statx.
#include "common/safe_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/common.h"

// Its number is the same on every architecture; older headers lack it.
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace {

struct keep_case {
    int keep_a;
    int keep_b;
    unsigned open_after;  // bit n: descriptor 3 + n is still open
};

// In a child (the call closes the test's own descriptors): descriptors 3 to
// 9 open, the call, then which of them are left; bit 7 when errno changed.
// without_close_range: the kernel's close_range is hidden first.
unsigned run_case(const keep_case &c, bool without_close_range)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (without_close_range && !fail_system_calls({SYS_close_range}, ENOSYS))
            _exit(254);
        int null = open("/dev/null", O_RDONLY);
        for (int fd = 3; fd <= 9; ++fd) {
            if (fd != null && dup2(null, fd) != fd)
                _exit(255);
        }
        errno = 1234;
        close_descriptors_except(c.keep_a, c.keep_b);
        unsigned mask = errno == 1234 ? 0 : 0x80;
        for (int fd = 3; fd <= 9; ++fd) {
            if (fcntl(fd, F_GETFD) >= 0)
                mask |= 1u << (fd - 3);
        }
        _exit(static_cast<int>(mask));
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return 0xFFFF;
    return static_cast<unsigned>(WEXITSTATUS(status));
}

TEST(CloseDescriptorsExcept, KeepsTheStandardStreamsAndTheGivenOnesOnly)
{
    const keep_case cases[] = {
        {-1, -1, 0},
        {5, -1, 1u << 2},
        {-1, 5, 1u << 2},
        {3, 9, 1u << 0 | 1u << 6},
        {9, 3, 1u << 0 | 1u << 6},
        {6, 7, 1u << 3 | 1u << 4},
        {5, 5, 1u << 2},
        {1, 4, 1u << 1},
        {2, -1, 0},
    };
    for (bool without_close_range : {false, true}) {
        for (const keep_case &c : cases) {
            SCOPED_TRACE("keep " + std::to_string(c.keep_a) + " and " + std::to_string(c.keep_b) +
                         (without_close_range ? ", without close_range" : ""));
            EXPECT_EQ(run_case(c, without_close_range), c.open_after);
        }
    }
}

// A standard stream is never closed, whatever is kept.
TEST(CloseDescriptorsExcept, LeavesTheStandardStreamsOpen)
{
    pid_t pid = fork();
    if (pid == 0) {
        for (int fd = 0; fd <= 2; ++fd) {
            if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
                _exit(2);
        }
        close_descriptors_except(-1, -1);
        bool open_streams = fcntl(0, F_GETFD) >= 0 && fcntl(1, F_GETFD) >= 0 && fcntl(2, F_GETFD) >= 0;
        _exit(open_streams ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

namespace {

bool same_info(const safe_stat_info &a, const safe_stat_info &b)
{
    return a.mode == b.mode && a.uid == b.uid && a.nlink == b.nlink && a.device == b.device &&
           a.inode == b.inode;
}

}  // namespace

// Where the kernel lacks statx (before 4.11) or a filter refuses it, the
// answers are the same as with it: the lock's identity checks compare them.
TEST(SafeLstatat, AnswersTheSameWhereStatxIsMissing)
{
    temp_dir dir;
    const std::string file = dir.path() + "/file";
    const std::string link = dir.path() + "/link";
    write_file(file, "x");
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    for (int error : {ENOSYS, EPERM}) {
        SCOPED_TRACE(error);
        pid_t pid = fork();
        if (pid == 0) {
            int dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
            safe_stat_info with[3] = {}, without[3] = {};
            if (dir_fd < 0 || safe_lstat(file.c_str(), &with[0]) != 0 ||
                safe_lstatat(dir_fd, "link", &with[1]) != 0 || safe_fstat(dir_fd, &with[2]) != 0)
                _exit(2);
            if (!fail_system_calls({SYS_statx}, error))
                _exit(3);
            errno = 1234;
            if (safe_lstat(file.c_str(), &without[0]) != 0 || safe_lstatat(dir_fd, "link", &without[1]) != 0 ||
                safe_fstat(dir_fd, &without[2]) != 0)
                _exit(4);
            if (errno != 1234)
                _exit(5);
            if (safe_lstat((dir.path() + "/none").c_str(), &without[0]) != -ENOENT)
                _exit(6);
            for (int i = 0; i < 3; ++i) {
                if (!same_info(with[i], without[i]))
                    _exit(10 + i);
            }
            _exit(S_ISLNK(without[1].mode) && S_ISDIR(without[2].mode) ? 0 : 7);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}
