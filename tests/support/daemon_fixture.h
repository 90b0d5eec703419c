// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// A fixture for tests of the real daemon in sleep mode whose power tools
// record, as they run, who holds the install lock.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dmt_settings.h"
#include "support/sandbox.h"

class daemon_with_recording_tools : public ::testing::Test {
protected:
    daemon_under_test daemon;

    void SetUp() override { fresh_device(); }

    // A clean sandbox, the tools installed and the sleep configuration in
    // place, as each test begins (and each case of a table that starts its
    // own daemon).
    void fresh_device()
    {
        reset_sandbox();
        install_fake_tools();
        write_file(DMT_CONFIG_PATH, SLEEP_CONFIG);
        // Every power tool records, as it runs, who holds the lock.
        record_lock_owners("tavo-*");
    }

    void TearDown() override
    {
        daemon.stop();
        end_leftover_holder();
    }

    // Every power tool that ran did so while the daemon's holder, a child
    // of the daemon named "swupdate", owned a lock directory of root's at
    // the lock path; count of them ran.
    void expect_every_tool_under_the_lock(size_t count)
    {
        std::vector<lock_record> records = lock_records();
        for (const lock_record &r : records) {
            EXPECT_EQ(r.name, "swupdate") << r.line;
            EXPECT_EQ(r.parent, daemon.pid) << r.line;
            EXPECT_EQ(r.dir_user, std::to_string(geteuid())) << r.line;
        }
        EXPECT_EQ(records.size(), count);
    }
};
