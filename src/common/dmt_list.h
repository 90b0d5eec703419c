// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT
//
// Growable list: a plain record of entries in memory of the C allocator,
// with functions that report running out of memory as -1 instead of
// throwing. Entries may own resources (texts, for example): they are moved
// when the list grows and destroyed with it. The program is built without
// exceptions, so nothing here may allocate through the throwing operator new.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

// Releases memory of the C allocator; for std::unique_ptr.
struct free_deleter {
    void operator()(void *memory) const { free(memory); }
};

template <typename T>
struct dmt_list {
    T *items = nullptr;
    size_t count = 0;
    size_t capacity = 0;  // entries that fit into items

    dmt_list() = default;
    dmt_list(const dmt_list &) = delete;
    dmt_list &operator=(const dmt_list &) = delete;
    ~dmt_list()
    {
        for (size_t i = 0; i < count; ++i)
            items[i].~T();
        free(items);
    }

    T *begin() { return items; }
    T *end() { return items + count; }
    const T *begin() const { return items; }
    const T *end() const { return items + count; }
};

// Makes room for capacity entries in all, so that appending up to that many
// allocates nothing. Returns 0, or -1 with the list unchanged when memory
// runs out or the size does not fit into memory at all.
template <typename T>
int reserve_list(dmt_list<T> &list, size_t capacity)
{
    static_assert(alignof(T) <= alignof(max_align_t), "malloc's alignment is not enough");
    if (capacity <= list.capacity)
        return 0;
    if (capacity > SIZE_MAX / sizeof(T))
        return -1;
    T *items = static_cast<T *>(malloc(capacity * sizeof(T)));
    if (items == nullptr)
        return -1;
    for (size_t i = 0; i < list.count; ++i) {
        ::new (static_cast<void *>(&items[i])) T(std::move(list.items[i]));
        list.items[i].~T();
    }
    free(list.items);
    list.items = items;
    list.capacity = capacity;
    return 0;
}

// Appends item at the end, doubling the room when it is full. Returns 0, or
// -1 with the list unchanged when memory runs out (item is then dropped
// with whatever it owns).
template <typename T>
int append_to_list(dmt_list<T> &list, std::type_identity_t<T> item)
{
    if (list.count == list.capacity) {
        size_t grown = list.capacity == 0 ? 4 : list.capacity * 2;
        if (grown < list.capacity || reserve_list(list, grown) != 0)
            return -1;
    }
    ::new (static_cast<void *>(&list.items[list.count])) T(std::move(item));
    ++list.count;
    return 0;
}

// Destroys every entry; the room is kept.
template <typename T>
void clear_list(dmt_list<T> &list)
{
    for (size_t i = 0; i < list.count; ++i)
        list.items[i].~T();
    list.count = 0;
}

// Destroys a list made by create_list and releases its memory.
template <typename T>
struct dmt_list_deleter {
    void operator()(dmt_list<T> *list) const
    {
        list->~dmt_list<T>();
        free(list);
    }
};

// An owning pointer to a list; nullptr stands for an absent list.
template <typename T>
using dmt_list_ptr = std::unique_ptr<dmt_list<T>, dmt_list_deleter<T>>;

// A new empty list, or nullptr when memory runs out.
template <typename T>
dmt_list_ptr<T> create_list()
{
    void *memory = malloc(sizeof(dmt_list<T>));
    if (memory == nullptr)
        return nullptr;
    return dmt_list_ptr<T>(::new (memory) dmt_list<T>());
}
