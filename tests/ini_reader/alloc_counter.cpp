// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

#include "alloc_counter.h"

#include <stdlib.h>

extern "C" {
// glibc's own entry points to its allocator. The replacements below forward to these, because
// calling malloc or free by name would lead straight back into themselves.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
}

namespace {
bool counting = false;
long fail_at = -1;
bool failed = false;
alloc_counts counts;

// Counts one allocation; false when it is the one that must fail.
bool admit_allocation()
{
    if (!counting)
        return true;
    if (counts.allocations == fail_at) {
        failed = true;
        // Disarmed after one hit: the refused request is not counted, so the count would still
        // equal fail_at and the next allocation would fail as well. With fail_at 2, requests 0 and
        // 1 succeed, the third fails and the fourth is counted as number 2.
        fail_at = -1;
        return false;
    }
    ++counts.allocations;
    return true;
}

void count_release(void *block)
{
    if (counting && block != nullptr)
        ++counts.releases;
}
}  // namespace

void alloc_counter_start(long fail)
{
    counts = alloc_counts{};
    fail_at = fail;
    failed = false;
    counting = true;
}

alloc_counts alloc_counter_stop()
{
    counting = false;
    fail_at = -1;
    return counts;
}

bool alloc_counter_failed()
{
    return failed;
}

extern "C" void *malloc(size_t size) noexcept
{
    return admit_allocation() ? __libc_malloc(size) : nullptr;
}

extern "C" void *calloc(size_t count, size_t size) noexcept
{
    return admit_allocation() ? __libc_calloc(count, size) : nullptr;
}

extern "C" void *realloc(void *block, size_t size) noexcept
{
    if (block == nullptr)
        return admit_allocation() ? __libc_realloc(nullptr, size) : nullptr;
    // Resizing a block to a nonzero size leaves both counts alone and is never refused, since one
    // block is live before and after.
    if (size == 0)
        count_release(block);
    return __libc_realloc(block, size);
}

extern "C" void free(void *block) noexcept
{
    count_release(block);
    __libc_free(block);
}
