// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT
//
// Closing every descriptor but the standard streams and the ones asked to
// be kept, as a program's starter and the lock holder do.
#include "process/process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

struct keep_case {
    int keep_a;
    int keep_b;
    unsigned open_after;  // bit n: descriptor 3 + n is still open
};

// Makes close_range fail with ENOSYS in the calling process, as on kernels
// before 5.9. False when it cannot.
bool hide_close_range()
{
#ifdef SYS_close_range
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    return true;
#endif
}

// In a child (the call closes the test's own descriptors): descriptors 3 to
// 9 open, the call, then which of them are left; bit 7 when errno changed.
// without_close_range: the kernel's close_range is hidden first.
unsigned run_case(const keep_case &c, bool without_close_range)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (without_close_range && !hide_close_range())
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
