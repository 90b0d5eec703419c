// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Fuzz input as a file (see fuzz_file.h).
#include "fuzz_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

// One anonymous memory file serves the whole process: the first call creates it, and each later
// call refills it under the same path, so a caller must finish with one input before asking for
// the next.
const char *fuzz_file_with(const uint8_t *data, size_t size)
{
    static int fd = -1;
    static char path[64];
    if (fd < 0) {
        fd = memfd_create("dmt-fuzz", MFD_CLOEXEC);
        if (fd < 0)
            abort();
        snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    }
    // Without this, 3 bytes written after a 10-byte input would keep its last 7.
    if (ftruncate(fd, 0) < 0)
        abort();
    size_t done = 0;
    while (done < size) {
        // The explicit offset matters because truncating does not rewind the descriptor; a short
        // write resumes at done.
        ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0)
            abort();
        done += static_cast<size_t>(n);
    }
    return path;
}

void silence_stdout()
{
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0)
        abort();
    close(null);
}
