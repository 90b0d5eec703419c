// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT
//
// The growable list: entries stay in order and alive across growth, reserved
// room takes appends without moving them, clearing and releasing destroy
// every entry exactly once, and a size beyond memory is refused.
#include <stdint.h>

#include <vector>

#include <gtest/gtest.h>

#include "common/dmt_list.h"
#include "tracked.h"

namespace {

// Every test counts the live entries from zero.
class DmtList : public testing::Test {
protected:
    void SetUp() override { tracked::live = 0; }
};

std::vector<int> values_of(const dmt_list<tracked> &list)
{
    std::vector<int> values;
    for (const tracked &entry : list)
        values.push_back(entry.value);
    return values;
}

std::vector<int> numbers(int count)
{
    std::vector<int> values;
    for (int i = 0; i < count; ++i)
        values.push_back(i);
    return values;
}

TEST_F(DmtList, GrowsKeepingEntriesInOrder)
{
    {
        dmt_list<tracked> list;
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(append_to_list(list, tracked(i)), 0);
        EXPECT_EQ(list.count, 100u);
        EXPECT_GE(list.capacity, 100u);
        EXPECT_EQ(values_of(list), numbers(100));
        EXPECT_EQ(tracked::live, 100);
    }
    EXPECT_EQ(tracked::live, 0);
}

TEST_F(DmtList, ReservedRoomTakesAppendsWithoutMoving)
{
    dmt_list<tracked> list;
    ASSERT_EQ(reserve_list(list, 5), 0);
    EXPECT_EQ(list.capacity, 5u);
    tracked *items = list.items;
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(append_to_list(list, tracked(i)), 0);
    EXPECT_EQ(list.items, items);
    // Less room than there is changes nothing.
    ASSERT_EQ(reserve_list(list, 2), 0);
    EXPECT_EQ(list.items, items);
    EXPECT_EQ(list.capacity, 5u);

    ASSERT_EQ(append_to_list(list, tracked(5)), 0);
    EXPECT_GT(list.capacity, 5u);
    EXPECT_EQ(values_of(list), numbers(6));
    EXPECT_EQ(tracked::live, 6);
}

TEST_F(DmtList, ClearDestroysEntriesAndKeepsRoom)
{
    dmt_list<tracked> list;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(append_to_list(list, tracked(i)), 0);
    size_t capacity = list.capacity;
    clear_list(list);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.capacity, capacity);
    EXPECT_EQ(tracked::live, 0);

    ASSERT_EQ(append_to_list(list, tracked(7)), 0);
    EXPECT_EQ(values_of(list), std::vector<int>{7});
}

TEST_F(DmtList, CreatedListIsReleasedWithItsEntries)
{
    dmt_list_ptr<tracked> list = create_list<tracked>();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0u);
    EXPECT_EQ(list->items, nullptr);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(append_to_list(*list, tracked(i)), 0);
    list.reset();
    EXPECT_EQ(tracked::live, 0);
}

TEST_F(DmtList, RoomBeyondMemoryIsRefused)
{
    dmt_list<tracked> list;
    ASSERT_EQ(append_to_list(list, tracked(1)), 0);
    tracked *items = list.items;
    size_t capacity = list.capacity;
    // Their sizes in bytes do not fit into a size_t.
    const size_t too_many[] = {SIZE_MAX / sizeof(tracked) + 1, SIZE_MAX};
    for (size_t count : too_many) {
        EXPECT_EQ(reserve_list(list, count), -1) << count;
        EXPECT_EQ(list.items, items);
        EXPECT_EQ(list.capacity, capacity);
        EXPECT_EQ(values_of(list), std::vector<int>{1});
    }
}

}  // namespace
