// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT
//
// The growable list when memory runs out: the failed call reports -1 (or no
// list), the list keeps its entries and its room, and nothing leaks.
#include <gtest/gtest.h>

#include "../ini_reader/alloc_counter.h"
#include "common/dmt_list.h"
#include "tracked.h"

namespace {

TEST(DmtListMemory, FailedAllocationLeavesListAsItWas)
{
    tracked::live = 0;
    {
        dmt_list<tracked> list;
        ASSERT_EQ(reserve_list(list, 2), 0);
        ASSERT_EQ(append_to_list(list, tracked(0)), 0);
        ASSERT_EQ(append_to_list(list, tracked(1)), 0);
        tracked *items = list.items;

        alloc_counter_start(0);
        int appended = append_to_list(list, tracked(2));  // the list is full: it must grow
        bool failed = alloc_counter_failed();
        alloc_counter_start(0);
        int reserved = reserve_list(list, 10);
        failed = failed && alloc_counter_failed();
        alloc_counts counts = alloc_counter_stop();

        ASSERT_TRUE(failed);
        EXPECT_EQ(appended, -1);
        EXPECT_EQ(reserved, -1);
        EXPECT_EQ(list.items, items);
        EXPECT_EQ(list.capacity, 2u);
        ASSERT_EQ(list.count, 2u);
        EXPECT_EQ(list.items[0].value, 0);
        EXPECT_EQ(list.items[1].value, 1);
        EXPECT_EQ(tracked::live, 2);  // the entry that found no room is gone
        EXPECT_EQ(counts.live(), 0);
    }
    EXPECT_EQ(tracked::live, 0);
}

TEST(DmtListMemory, FailedCreationGivesNoList)
{
    alloc_counter_start(0);
    dmt_list_ptr<tracked> list = create_list<tracked>();
    bool failed = alloc_counter_failed();
    alloc_counts counts = alloc_counter_stop();
    ASSERT_TRUE(failed);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(counts.live(), 0);
}

}  // namespace
