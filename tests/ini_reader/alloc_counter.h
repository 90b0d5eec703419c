// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Counts the heap allocations of the code between alloc_counter_start() and
// alloc_counter_stop(), and makes one of them fail on demand. It replaces
// malloc, calloc, realloc and free of the whole test executable (operator
// new and the stdio streams allocate through them) and forwards to the C
// library's allocator. Single-threaded use only.
#pragma once

struct alloc_counts {
    long allocations = 0;  // malloc, calloc and realloc of no block
    long releases = 0;     // free and realloc to size 0 of a block
    long live() const { return allocations - releases; }
};

// Starts counting from zero. fail_at >= 0 makes the allocation with that
// number (0 = the first one counted) return no memory.
void alloc_counter_start(long fail_at = -1);
// Stops counting and returns what was counted.
alloc_counts alloc_counter_stop();
// Whether the requested failure has happened since the last start.
bool alloc_counter_failed();
