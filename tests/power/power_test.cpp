// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The power tools' command lines, run against recording stand-ins.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "power/power.h"
#include "support/sandbox.h"

namespace {

class Power : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_sandbox();
        install_fake_tools();
    }
};

// Builds a configuration whose wakeups are in the order given. The kind is a plain int so that a
// test can also pass values that are no known kind, such as 0 or 99. With no causes, wakeups stays
// as dmt_config creates it, which covers a configuration without a list.
dmt_config config_with(const std::vector<std::pair<int, uint32_t>> &causes)
{
    dmt_config config;
    if (!causes.empty()) {
        config.wakeups = create_list<dmt_wakeup>();
        for (auto [kind, value] : causes) {
            dmt_wakeup entry{static_cast<wakeup_kind>(kind), value, false, nullptr};
            EXPECT_EQ(append_to_list(*config.wakeups, std::move(entry)), 0);
        }
    }
    return config;
}

// One walk over the causes: which tool lines fail, then the expected result, calls and error text.
// A failing line is still listed in calls, since the tool did run; what comes after it is not.
struct causes_case {
    const char *name;
    std::vector<std::pair<int, uint32_t>> causes;
    std::vector<std::string> failing;  // tool lines that exit with status 1
    int result;
    lines calls;
    std::string err;
    // Whether the suspend after the walk must pass sms. In the rs485 row it is false although SMS
    // is configured, because the walk stops before reaching that entry.
    bool sms;
};

TEST_F(Power, EnablesCausesInEntryOrderAndStopsAtTheFirstFailure)
{
    const causes_case cases[] = {
        {"every trigger source",
         {{WAKEUP_AIN, 0}, {WAKEUP_RTC, 600}, {WAKEUP_SW1, 0}, {WAKEUP_GPIO, 0}, {WAKEUP_USB, 0}},
         {},
         0,
         {"tavo-set-wake-trigger ain enabled", "tavo-set-wake-trigger rtc enabled +600",
          "tavo-set-wake-trigger sw1 enabled", "tavo-set-wake-trigger gpio enabled",
          "tavo-set-wake-trigger usb enabled"},
         "",
         false},
        {"uart enables rs485 after uart3",
         {{WAKEUP_UART, 0}, {WAKEUP_SW1, 0}},
         {},
         0,
         {"tavo-set-wake-trigger uart3 enabled", "tavo-set-wake-trigger rs485 enabled",
          "tavo-set-wake-trigger sw1 enabled"},
         "",
         false},
        {"failing uart3 stops the walk",
         {{WAKEUP_UART, 0}, {WAKEUP_SW1, 0}},
         {"tavo-set-wake-trigger uart3 enabled"},
         -1,
         {"tavo-set-wake-trigger uart3 enabled"},
         WAKE_TOOL + " failed for uart3.\n",
         false},
        {"failing rs485 stops the walk",
         {{WAKEUP_UART, 0}, {WAKEUP_SMS, 0}},
         {"tavo-set-wake-trigger rs485 enabled"},
         -1,
         {"tavo-set-wake-trigger uart3 enabled", "tavo-set-wake-trigger rs485 enabled"},
         WAKE_TOOL + " failed for rs485.\n",
         false},
        {"failing rtc",
         {{WAKEUP_RTC, 60}, {WAKEUP_AIN, 0}},
         {"tavo-set-wake-trigger rtc enabled +60"},
         -1,
         {"tavo-set-wake-trigger rtc enabled +60"},
         WAKE_TOOL + " failed for rtc.\n",
         false},
        {"largest rtc seconds print unsigned",
         {{WAKEUP_RTC, 4294967295u}},
         {},
         0,
         {"tavo-set-wake-trigger rtc enabled +4294967295"},
         "",
         false},
        {"sms runs nothing", {{WAKEUP_SMS, 0}}, {}, 0, {}, "", true},
        {"unknown kinds are ignored", {{0, 0}, {99, 5}, {WAKEUP_SMS, 0}}, {}, 0, {}, "", true},
        {"no causes", {}, {}, 0, {}, "", false},
    };
    for (const causes_case &c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier run left the opposite SMS setting behind; the walk
        // overwrites it.
        dmt_config earlier = c.sms ? config_with({}) : config_with({{WAKEUP_SMS, 0}});
        ASSERT_EQ(power_enable_wakeup_causes(&earlier), 0);
        // Drops the calls and tool statuses left by the previous case, whose last recorded call is
        // the suspend at the end of this loop.
        reset_sandbox();
        install_fake_tools();
        for (const std::string &line : c.failing)
            set_tool_status(line, 1);
        dmt_config config = config_with(c.causes);
        output_capture capture;
        int result = power_enable_wakeup_causes(&config);
        // Finished before the suspend, so that err holds only what the walk itself printed.
        run_result output = capture.finish();
        EXPECT_EQ(result, c.result);
        // Has to be compared before power_suspend() adds its own line to the record; after that,
        // only the last call is looked at.
        EXPECT_EQ(recorded_calls(), c.calls);
        EXPECT_EQ(output.err, c.err);
        // What the walk remembered shows in the suspend's command line.
        power_suspend();
        EXPECT_EQ(recorded_calls().back(), c.sms ? "tavo-sleep sms" : "tavo-sleep");
    }
}

TEST_F(Power, SuspendPassesSmsOnlyWhenConfigured)
{
    dmt_config with_sms = config_with({{WAKEUP_SMS, 0}});
    dmt_config without = config_with({{WAKEUP_SW1, 0}});
    ASSERT_EQ(power_enable_wakeup_causes(&with_sms), 0);
    EXPECT_EQ(power_suspend(), 0);
    // Walking a configuration without SMS must clear what the first walk remembered, or the second
    // suspend would still pass sms. The SMS walk itself leaves no call in the list below.
    ASSERT_EQ(power_enable_wakeup_causes(&without), 0);
    EXPECT_EQ(power_suspend(), 0);
    EXPECT_EQ(recorded_calls(), (lines{"tavo-sleep sms", "tavo-set-wake-trigger sw1 enabled", "tavo-sleep"}));
}

TEST_F(Power, FailingSleepToolIsReported)
{
    dmt_config without = config_with({});
    // Clears any SMS setting left by an earlier test in this process, so that the suspend runs
    // exactly the line "tavo-sleep" that is given a status next.
    ASSERT_EQ(power_enable_wakeup_causes(&without), 0);
    set_tool_status("tavo-sleep", 3);
    // The tool's own status is not passed on: 3 comes back as -1.
    EXPECT_EQ(power_suspend(), -1);
}

TEST_F(Power, DisableWakeTriggersRunsBothAndIgnoresFailures)
{
    // The first of the two calls fails. The second must still run and the result stays 0, yet the
    // failure is reported on standard error.
    set_tool_status("tavo-set-wake-trigger all disabled", 1);
    output_capture capture;
    int result = disable_wake_triggers();
    run_result output = capture.finish();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(recorded_calls(),
              (lines{"tavo-set-wake-trigger all disabled", "tavo-set-wake-trigger sw1 disabled"}));
    EXPECT_EQ(output.err, WAKE_TOOL + " failed for all.\n");
}

TEST_F(Power, ShutdownRefusesLessThan180SecondsAndReportsAFailingTool)
{
    // Only the line for the largest 32-bit value fails, so the call with 180 still succeeds.
    set_tool_status("tavo-alarm-poweroff +4294967295", 1);
    output_capture capture;
    // One second below the floor: refused before any tool runs, so the record has no line with
    // +179.
    int refused = power_shutdown(179);
    int at_floor = power_shutdown(180);
    int largest = power_shutdown(4294967295u);  // the tool fails
    run_result output = capture.finish();
    EXPECT_EQ(refused, -1);
    EXPECT_EQ(at_floor, 0);
    EXPECT_EQ(largest, -1);
    // Only the refusal prints a message. The failing tool shows up in the return value alone,
    // unlike a failing wake trigger, which also gets a line.
    EXPECT_EQ(output.err, "invalid argument for power_shutdown\n");
    EXPECT_EQ(recorded_calls(), (lines{"tavo-alarm-poweroff +180", "tavo-alarm-poweroff +4294967295"}));
}

TEST_F(Power, MissingToolCountsAsFailure)
{
    remove_tree(DMT_WAKE_TRIGGER_TOOL);
    output_capture capture;
    int result = set_wake_trigger("gpio", true);
    run_result output = capture.finish();
    EXPECT_EQ(result, -1);
    // Searched for rather than compared whole, so that further text about the program that can't
    // be started doesn't fail the test.
    EXPECT_NE(output.err.find(WAKE_TOOL + " failed for gpio.\n"), std::string::npos);
}

}  // namespace
