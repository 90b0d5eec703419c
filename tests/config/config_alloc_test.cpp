// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Memory of the configuration: loading many times leaks nothing, and when
// any one allocation fails the load either succeeds regardless or fails
// with -1, its out parameter untouched, and nothing leaks either way.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "../ini_reader/alloc_counter.h"
#include "config/config.h"
#include "support/sandbox.h"

namespace {

const char CONFIG_TEXT[] =
    "[power]\n"
    "TARGET = first, a-container-with-a-long-name, third, another-long-container-name\n"
    "MODE = 'bad'\n"
    "MODE = 'SLEEP'\n"
    "WAKEUP = 'RTC:30', 'SW1', 'NOPE'\n"
    "WAKEUP = 'RTC:600', 'SW1', 'AIN', 'GPIO', 'USB', 'UART', 'SMS'\n"
    "TARGET = ignored\n";

class ConfigMemory : public testing::Test {
protected:
    temp_dir dir_;
    std::string path_ = dir_.file("dormi-tools.conf", CONFIG_TEXT);
};

TEST_F(ConfigMemory, LoadingManyTimesLeaksNothing)
{
    alloc_counts counts;
    capture_stdout([&] {
        // The first line printed gives standard output its buffer; keep
        // that out of the count.
        dmt_config *warm = nullptr;
        ASSERT_EQ(dmt_config_load(path_.c_str(), &warm), 0);
        dmt_config_free(warm);

        alloc_counter_start();
        for (int round = 0; round < 1000; ++round) {
            dmt_config *config = nullptr;
            ASSERT_EQ(dmt_config_load(path_.c_str(), &config), 0);
            ASSERT_EQ(dmt_config_wakeup_count(config), 7u);
            dmt_config_free(config);
        }
        counts = alloc_counter_stop();
    });
    EXPECT_GE(counts.allocations, 1000 * 4);  // record, lists and copies were counted
    EXPECT_EQ(counts.live(), 0);
}

TEST_F(ConfigMemory, AnyFailedAllocationFailsCleanly)
{
    int failed_loads = 0;
    capture_stdout([&] {
        dmt_config *warm = nullptr;
        ASSERT_EQ(dmt_config_load(path_.c_str(), &warm), 0);
        dmt_config_free(warm);

        for (long fail_at = 0;; ++fail_at) {
            dmt_config *const untouched = reinterpret_cast<dmt_config *>(0x1);
            dmt_config *config = untouched;
            alloc_counter_start(fail_at);
            int status = dmt_config_load(path_.c_str(), &config);
            if (status == 0)
                dmt_config_free(config);
            alloc_counts counts = alloc_counter_stop();
            bool failed = alloc_counter_failed();

            EXPECT_EQ(counts.live(), 0) << "allocation " << fail_at << " failed";
            if (status != 0) {
                EXPECT_EQ(status, -1);
                EXPECT_TRUE(failed);
                EXPECT_EQ(config, untouched) << "allocation " << fail_at << " failed";
                ++failed_loads;
            }
            if (fail_at == 0) {
                EXPECT_EQ(status, -1) << "the record itself could not be allocated";
            }
            if (!failed)
                break;  // every allocation of a load has been made to fail once
        }
    });
    // Beyond the record, failures in the lists and copies fail the load too
    // (a failure inside the file stream only ends the walk early).
    EXPECT_GT(failed_loads, 5);
}

// The key handler on its own: a failed allocation in a list stops the walk,
// marks the record and leaves the key's field absent.
TEST(DmtConfigHandleKey, FailedAllocationLeavesFieldAbsent)
{
    const char *const keys[] = {"TARGET", "WAKEUP"};
    for (const char *key : keys) {
        for (long fail_at = 0;; ++fail_at) {
            // Names long enough for their copies to allocate.
            char value[] = "'SW1', 'USB', 'RTC:600' and-a-long-container-name";
            dmt_config config;
            bool target = strcmp(key, "TARGET") == 0;
            alloc_counter_start(fail_at);
            int result = dmt_config_handle_key("", key, value, &config);
            bool failed = alloc_counter_failed();
            bool absent = target ? config.targets == nullptr : config.wakeups == nullptr;
            size_t count = target ? dmt_config_target_count(&config) : dmt_config_wakeup_count(&config);
            config.targets.reset();
            dmt_config_clear_wakeups(&config);
            alloc_counts counts = alloc_counter_stop();

            EXPECT_EQ(counts.live(), 0) << key << ", allocation " << fail_at;
            if (!failed) {
                EXPECT_EQ(result, 1);
                EXPECT_EQ(count, 3u);
                EXPECT_FALSE(config.out_of_memory);
                break;
            }
            EXPECT_EQ(result, 0) << key << ", allocation " << fail_at;
            EXPECT_TRUE(config.out_of_memory) << key << ", allocation " << fail_at;
            EXPECT_TRUE(absent) << key << ", allocation " << fail_at;
        }
    }
}

TEST(DmtConfigClearWakeups, ReleasesOwnedTextsAndList)
{
    alloc_counter_start();
    dmt_config *config = new dmt_config();
    config->wakeups = create_list<dmt_wakeup>();
    ASSERT_NE(config->wakeups, nullptr);
    dmt_wakeup owning{};
    owning.kind = WAKEUP_SMS;
    owning.owns_text = true;
    owning.text = std::make_unique<char[]>(32);
    ASSERT_EQ(append_to_list(*config->wakeups, std::move(owning)), 0);
    ASSERT_EQ(append_to_list(*config->wakeups, dmt_wakeup{WAKEUP_SW1, 0, false, nullptr}), 0);
    dmt_config_clear_wakeups(config);
    alloc_counts counts = alloc_counter_stop();

    EXPECT_EQ(config->wakeups, nullptr);
    EXPECT_EQ(counts.live(), 1);  // only the record is left
    delete config;
}

}  // namespace
