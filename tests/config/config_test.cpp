// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The power configuration: the record each configuration file gives, the
// lines printed while loading it, the key handler, split_list and the
// accessors.
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/sandbox.h"

namespace {

using wakeup_list = std::vector<std::pair<int, uint32_t>>;  // kind, value

// What a record holds, read through its accessors; an absent list is
// nullopt, a present one is never empty.
struct record_view {
    // Holding nullopt apart from an empty vector lets a comparison tell "no list" from "a list
    // without entries"; the loader must leave the field absent rather than empty.
    std::optional<std::vector<std::string>> targets;
    power_mode mode = MODE_UNSET;
    std::optional<wakeup_list> wakeups;

    // Compares member by member. An engaged but empty optional differs from nullopt, so a record
    // left with an empty list fails a case that expects none.
    bool operator==(const record_view &) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when an EXPECT_EQ on two
// views fails; without it the record would be shown as raw bytes.
void PrintTo(const record_view &r, std::ostream *os)
{
    *os << "{targets: ";
    if (!r.targets) {
        *os << "absent";
    } else {
        for (const std::string &t : *r.targets)
            *os << '"' << t << "\" ";
    }
    *os << ", mode: " << r.mode << ", wakeups: ";
    if (!r.wakeups) {
        *os << "absent";
    } else {
        // Each entry shows as kind:value, so 'RTC:600' appears as 2:600, the kinds being numbered
        // from 1 in the order AIN, RTC, SW1 and on to SMS.
        for (const auto &[kind, value] : *r.wakeups)
            *os << kind << ':' << value << ' ';
    }
    *os << '}';
}

// Presence is read from the two list fields themselves, since the count accessors answer 0 for an
// absent list and could not tell it from an empty one. The contents come through the accessors,
// which the load cases thereby exercise too. The config must not be null.
record_view view_of(const dmt_config *config)
{
    record_view view;
    view.mode = dmt_config_get_mode(config);
    if (config->targets) {
        // Engaged before the loop, so that a present list with no entries would show up as an
        // empty vector and not as nullopt.
        view.targets.emplace();
        // Each text is copied into a std::string, so the view does not depend on the record
        // staying alive.
        for (size_t i = 0; i < dmt_config_target_count(config); ++i)
            view.targets->push_back(dmt_config_get_target(config, i));
    }
    if (config->wakeups) {
        view.wakeups.emplace();
        for (size_t i = 0; i < dmt_config_wakeup_count(config); ++i) {
            // A marker that no case expects: an accessor that failed to store the value of an
            // entry would show it, where a start value of 0 would pass for the value of 'SW1' or
            // 'USB'.
            uint32_t value = 0xdeadbeef;
            int kind = dmt_config_get_wakeup(config, i, &value);
            view.wakeups->emplace_back(kind, value);
        }
    }
    return view;
}

// Loads content from a fixture file; the record and the printed lines.
struct load_result {
    // Starts as a failure, so a load that never ran cannot pass for a successful one.
    int status = -1;
    dmt_config_ptr config;
    std::string printed;
};

// The load runs inside the capture and fills a raw pointer; ownership moves to the result
// afterwards. The status is handed on unchecked, so a caller must test it, or the pointer, before
// reading the record.
load_result load_text(const std::string &content)
{
    temp_dir dir;
    std::string path = dir.file("dormi-tools.conf", content);
    load_result result;
    dmt_config *loaded = nullptr;
    result.printed = capture_stdout([&] { result.status = dmt_config_load(path.c_str(), &loaded); });
    result.config.reset(loaded);
    return result;
}

// Must match the loader's line byte for byte, wording included. It is expected once for each
// number below 60: 'RTC:59' prints it and is raised to 60, while 'RTC:60' is taken silently.
const char WARNING[] = "Warning; rtc wakeup time must greater than 60[sec].\n";

// One configuration file with all it should lead to. The name becomes part of the test's name, so
// it must be unique and made of letters, digits and underscores only.
struct load_case {
    const char *name;
    std::string content;
    record_view expected;
    std::string printed;
};

// Shows a case by its name alone; otherwise the parameter's bytes would fill the test listing and
// the failure messages.
void PrintTo(const load_case &c, std::ostream *os)
{
    *os << c.name;
}

class LoadTest : public testing::TestWithParam<load_case> {};

// The two assertions stop the test before view_of would dereference a missing record. Comparing
// the whole output also catches lines that should not have been printed, so a case with an empty
// printed text demands silence.
TEST_P(LoadTest, GivesRecordAndPrintedLines)
{
    load_result result = load_text(GetParam().content);
    ASSERT_EQ(result.status, 0);
    ASSERT_NE(result.config, nullptr);
    EXPECT_EQ(view_of(result.config.get()), GetParam().expected);
    EXPECT_EQ(result.printed, GetParam().printed);
}

using strings = std::vector<std::string>;

// Numbers are expected to clamp, not wrap: 4294967296 gives 4294967295 rather than 0, and
// 18446744073709551716, which is 2^64 + 100, gives 4294967295 rather than 100. Negative and
// missing numbers count as below 60, so the atol case warns three times, for 59, -600 and the
// empty one. A rejected MODE or WAKEUP line does not count as given, so a later valid line still
// sets the field; after a valid one, further valid lines only print that they are ignored.
INSTANTIATE_TEST_SUITE_P(
    ConfigFiles, LoadTest,
    testing::Values(
        load_case{"all_keys",
                  "; device settings\n[power]\nTARGET = app, web , db\nMODE = 'SLEEP' ; sleep\n"
                  "WAKEUP = 'RTC:600', 'SW1'\n",
                  {strings{"app", "web ", "db"}, MODE_SLEEP, wakeup_list{{WAKEUP_RTC, 600}, {WAKEUP_SW1, 0}}},
                  ""},
        load_case{"mode_none", "MODE='NONE'\n", {std::nullopt, MODE_NONE, std::nullopt}, ""},
        load_case{"mode_shutdown", "MODE : 'SHUTDOWN'\n", {std::nullopt, MODE_SHUTDOWN, std::nullopt}, ""},
        load_case{"first_mode_wins", "MODE='SLEEP'\nMODE='NONE'\n",
                  {std::nullopt, MODE_SLEEP, std::nullopt},
                  "MODE is already specified, ignore secondaries.\n"},
        load_case{"invalid_modes_then_valid",
                  "MODE='sleep'\nMODE=SLEEP\nMODE=\nMODE='SLEEP'\nMODE='SHUTDOWN'\n",
                  {std::nullopt, MODE_SLEEP, std::nullopt},
                  "unkown mode: 'sleep'\nunkown mode: SLEEP\nunkown mode: \n"
                  "MODE is already specified, ignore secondaries.\n"},
        load_case{"rtc_below_60_raised", "WAKEUP='RTC:30', 'SW1'\n",
                  {std::nullopt, MODE_UNSET, wakeup_list{{WAKEUP_RTC, 60}, {WAKEUP_SW1, 0}}},
                  WARNING},
        load_case{"rtc_numbers_read_like_atol",
                  "WAKEUP='RTC:59','RTC:60','RTC:-600','RTC:','RTC: +75','RTC:600,'RTC:601 ,'RTC:602x'\n",
                  {std::nullopt, MODE_UNSET,
                   wakeup_list{{WAKEUP_RTC, 60}, {WAKEUP_RTC, 60}, {WAKEUP_RTC, 60}, {WAKEUP_RTC, 60},
                               {WAKEUP_RTC, 75}, {WAKEUP_RTC, 600}, {WAKEUP_RTC, 601}, {WAKEUP_RTC, 602}}},
                  std::string(WARNING) + WARNING + WARNING},
        load_case{"rtc_outside_signed_32_bits",
                  "WAKEUP='RTC:2147483648','RTC:4294967295','RTC:4294967296',"
                  "'RTC:99999999999999999999999999','RTC:18446744073709551716',"
                  "'RTC:-99999999999999999999999999','RTC:-0'\n",
                  {std::nullopt, MODE_UNSET,
                   wakeup_list{{WAKEUP_RTC, 2147483648u}, {WAKEUP_RTC, 4294967295u}, {WAKEUP_RTC, 4294967295u},
                               {WAKEUP_RTC, 4294967295u}, {WAKEUP_RTC, 4294967295u}, {WAKEUP_RTC, 60},
                               {WAKEUP_RTC, 60}}},
                  std::string(WARNING) + WARNING},
        load_case{"every_kind",
                  "WAKEUP='AIN','RTC:600','SW1',\t'GPIO','USB','UART','SMS'\n",
                  {std::nullopt, MODE_UNSET,
                   wakeup_list{{WAKEUP_AIN, 0}, {WAKEUP_RTC, 600}, {WAKEUP_SW1, 0}, {WAKEUP_GPIO, 0},
                               {WAKEUP_USB, 0}, {WAKEUP_UART, 0}, {WAKEUP_SMS, 0}}},
                  ""},
        load_case{"duplicate_tokens_kept", "WAKEUP='SW1','RTC:100','RTC:200','SW1'\n",
                  {std::nullopt, MODE_UNSET,
                   wakeup_list{{WAKEUP_SW1, 0}, {WAKEUP_RTC, 100}, {WAKEUP_RTC, 200}, {WAKEUP_SW1, 0}}},
                  ""},
        load_case{"token_with_trailing_blank_unknown", "WAKEUP='AIN' ,'SW1'\n",
                  {std::nullopt, MODE_UNSET, std::nullopt}, "unknown wakeup: 'AIN' \n"},
        load_case{"token_in_other_case_unknown", "WAKEUP='sw1'\n",
                  {std::nullopt, MODE_UNSET, std::nullopt}, "unknown wakeup: 'sw1'\n"},
        // The first bad token discards the entries before it and ends the
        // line: the RTC token after it prints no warning.
        load_case{"unknown_after_valid_then_later_line",
                  "WAKEUP='SW1','RTC:10','USB','BOGUS','RTC:5'\nWAKEUP='GPIO'\n",
                  {std::nullopt, MODE_UNSET, wakeup_list{{WAKEUP_GPIO, 0}}},
                  std::string(WARNING) + "unknown wakeup: 'BOGUS'\n"},
        load_case{"first_wakeup_wins", "WAKEUP='SW1'\nWAKEUP='USB'\n",
                  {std::nullopt, MODE_UNSET, wakeup_list{{WAKEUP_SW1, 0}}},
                  "WAKEUP is already specified, ignore secondaries.\n"},
        load_case{"first_target_wins", "TARGET=a\nTARGET=b,c\n", {strings{"a"}, MODE_UNSET, std::nullopt},
                  "TARGET is already specified, ignore secondaries.\n"},
        load_case{"empty_and_comma_only_values_then_later_lines",
                  "TARGET=\nTARGET = ; none\nTARGET=,,,\nWAKEUP=\nWAKEUP=,\nTARGET=x\nWAKEUP='USB'\n",
                  {strings{"x"}, MODE_UNSET, wakeup_list{{WAKEUP_USB, 0}}}, ""},
        load_case{"commas_and_blanks_give_empty_tokens", "TARGET=, ,\t,,x\nWAKEUP=, ,\n",
                  {strings{"", "", "x"}, MODE_UNSET, std::nullopt}, "unknown wakeup: \n"},
        load_case{"keys_in_sections_and_other_case",
                  "MODE='NONE'\n[a]\nTARGET=x\n[b]\nWAKEUP='SMS'\nmode='SLEEP'\nTarget=y\n"
                  "wakeup='AIN'\nTARGETS=z\nMODE ='SLEEP'\n",
                  {strings{"x"}, MODE_NONE, wakeup_list{{WAKEUP_SMS, 0}}},
                  "MODE is already specified, ignore secondaries.\n"},
        load_case{"lines_printed_in_file_order",
                  "WAKEUP='RTC:1','X'\nMODE='BAD'\nTARGET=t\nTARGET=u\nWAKEUP='RTC:2'\nWAKEUP='USB'\n",
                  {strings{"t"}, MODE_UNSET, wakeup_list{{WAKEUP_RTC, 60}}},
                  std::string(WARNING) + "unknown wakeup: 'X'\nunkown mode: 'BAD'\n"
                      "TARGET is already specified, ignore secondaries.\n" + WARNING +
                      "WAKEUP is already specified, ignore secondaries.\n"}),
    [](const testing::TestParamInfo<load_case> &info) { return info.param.name; });

// A file that is not there is no error: the load answers 0 and still hands out a record, with both
// lists absent and the mode unset, and prints nothing.
TEST(DmtConfigLoad, MissingFileGivesEmptyRecord)
{
    temp_dir dir;
    dmt_config *loaded = nullptr;
    std::string printed = capture_stdout(
        [&] { EXPECT_EQ(dmt_config_load((dir.path() + "/absent.conf").c_str(), &loaded), 0); });
    // Takes ownership before the first assertion that can leave the test, so the record is
    // released on every way out.
    dmt_config_ptr config(loaded);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(view_of(config.get()), (record_view{std::nullopt, MODE_UNSET, std::nullopt}));
}

// The two lookups report a miss differently: get_wakeup answers a kind, so 0, which is no kind,
// means none, while find_wakeup answers a status, where 0 is success and -1 a miss. Either way the
// 7 in value must survive, since a miss may not write the out parameter.
TEST(DmtConfigAccessors, TolerateAbsentLists)
{
    dmt_config config;
    EXPECT_EQ(dmt_config_get_mode(&config), MODE_UNSET);
    EXPECT_EQ(dmt_config_target_count(&config), 0u);
    EXPECT_EQ(dmt_config_get_target(&config, 0), nullptr);
    EXPECT_EQ(dmt_config_first_target(&config), nullptr);
    EXPECT_EQ(dmt_config_wakeup_count(&config), 0u);
    uint32_t value = 7;
    EXPECT_EQ(dmt_config_get_wakeup(&config, 0, &value), 0);
    EXPECT_EQ(dmt_config_find_wakeup(&config, WAKEUP_RTC, &value), -1);
    EXPECT_EQ(value, 7u);
    // Clearing a record that has no list must be harmless and leave the field null.
    dmt_config_clear_wakeups(&config);
    EXPECT_EQ(config.wakeups, nullptr);
}

TEST(DmtConfigAccessors, AnswerByIndexAndByFirstOfKind)
{
    load_result result = load_text("TARGET=one,two,three\nWAKEUP='SW1','RTC:100','RTC:200'\n");
    const dmt_config *config = result.config.get();
    ASSERT_NE(config, nullptr);

    EXPECT_EQ(dmt_config_target_count(config), 3u);
    EXPECT_STREQ(dmt_config_first_target(config), "one");
    EXPECT_STREQ(dmt_config_get_target(config, 2), "three");
    // Index 3 equals the count and is the first one out of range; the answer is null, not a read
    // past the list.
    EXPECT_EQ(dmt_config_get_target(config, 3), nullptr);

    uint32_t value = 7;
    // The value pointer is optional: a caller that wants only the kind may pass null.
    EXPECT_EQ(dmt_config_get_wakeup(config, 1, nullptr), WAKEUP_RTC);
    EXPECT_EQ(dmt_config_get_wakeup(config, 3, &value), 0);
    EXPECT_EQ(value, 7u);
    // Two RTC entries are present and the first in file order wins, so 100 is stored and not 200.
    EXPECT_EQ(dmt_config_find_wakeup(config, WAKEUP_RTC, &value), 0);
    EXPECT_EQ(value, 100u);
    EXPECT_EQ(dmt_config_find_wakeup(config, WAKEUP_SW1, &value), 0);
    // The 100 from the lookup before is overwritten with 0: a found entry without a number still
    // stores its value.
    EXPECT_EQ(value, 0u);
    // Set back to the marker, because the 0 stored just before could not show whether the failing
    // lookup wrote anything.
    value = 7;
    EXPECT_EQ(dmt_config_find_wakeup(config, WAKEUP_USB, &value), -1);
    EXPECT_EQ(value, 7u);
}

// The unknown last token throws away the two valid entries before it, so neither can be found
// afterwards.
TEST(DmtConfigAccessors, FindAnswersMinus1AfterListDiscarded)
{
    load_result result = load_text("WAKEUP='RTC:600','SW1','NOPE'\n");
    ASSERT_NE(result.config, nullptr);
    uint32_t value = 7;
    EXPECT_EQ(dmt_config_find_wakeup(result.config.get(), WAKEUP_RTC, &value), -1);
    EXPECT_EQ(dmt_config_find_wakeup(result.config.get(), WAKEUP_SW1, &value), -1);
    EXPECT_EQ(value, 7u);
}

// The handler's result tells the file walk whether to go on, so a bad value, a repeated key and an
// unknown key must each answer 1; otherwise the rest of the file would be lost.
TEST(DmtConfigHandleKey, AlwaysGoesOnAndIgnoresSection)
{
    const char *const lines[][2] = {
        {"TARGET", "a, b"}, {"TARGET", "c"}, {"MODE", "'bad'"}, {"MODE", "'SHUTDOWN'"}, {"MODE", "'NONE'"},
        {"WAKEUP", "'X'"},  {"WAKEUP", ""},  {"WAKEUP", "'USB'"}, {"WAKEUP", "'AIN'"}, {"OTHER", "1"},
    };
    dmt_config config;
    std::string printed = capture_stdout([&] {
        for (const auto &line : lines) {
            // The handler takes writable text, as a list is split in place, so each literal is
            // copied first. The buffer must hold the longest value in the table with its
            // terminator.
            char value[32];
            strcpy(value, line[1]);
            EXPECT_EQ(dmt_config_handle_key("any section", line[0], value, &config), 1) << line[0];
        }
    });
    // The table traced: "c" comes second and is ignored; 'bad' leaves the mode open for
    // 'SHUTDOWN', which then blocks 'NONE'; 'X' and the empty value leave no wakeup list, so 'USB'
    // is taken and 'AIN' ignored. OTHER changes nothing and prints nothing.
    EXPECT_EQ(view_of(&config), (record_view{strings{"a", "b"}, MODE_SHUTDOWN, wakeup_list{{WAKEUP_USB, 0}}}));
    EXPECT_EQ(printed,
              "TARGET is already specified, ignore secondaries.\n"
              "unkown mode: 'bad'\n"
              "MODE is already specified, ignore secondaries.\n"
              "unknown wakeup: 'X'\n"
              "WAKEUP is already specified, ignore secondaries.\n");
}

TEST(DmtConfigHandleKey, TargetsArePrivateCopies)
{
    dmt_config config;
    char value[] = "first,second";
    dmt_config_handle_key("", "TARGET", value, &config);
    // Overwrites all 12 characters and keeps the terminator. Targets that still pointed into this
    // buffer would now read as runs of x.
    memset(value, 'x', sizeof(value) - 1);
    EXPECT_STREQ(dmt_config_get_target(&config, 0), "first");
    EXPECT_STREQ(dmt_config_get_target(&config, 1), "second");
}

// The result is 1 when at least one token was found and 0 when there was none.
struct split_case {
    const char *text;
    int result;
    strings tokens;
};

// A run of commas separates only once, and blanks are dropped before a token but kept after it. A
// stretch of blanks alone still counts as a token, an empty one: " , " gives two, while ",,,"
// gives none.
TEST(SplitList, SplitsAtCommasInPlace)
{
    const split_case cases[] = {
        {"a,b", 1, {"a", "b"}},
        {",,a,,,b,,", 1, {"a", "b"}},
        {" a , \t\n\v\f\rb ", 1, {"a ", "b "}},
        {" , ", 1, {"", ""}},
        {"single", 1, {"single"}},
        {"", 0, {}},
        {",,,", 0, {}},
    };
    for (const split_case &c : cases) {
        char text[32];
        // Splitting writes into the text, so it needs a copy and not the literal; each text must
        // fit into the 32 bytes.
        strcpy(text, c.text);
        char stale[] = "stale";
        dmt_list<char *> list;
        // An entry from an earlier use: split_list must empty the list first, also when it finds
        // no token and answers 0.
        ASSERT_EQ(append_to_list(list, stale), 0);
        EXPECT_EQ(split_list(text, list), c.result) << '"' << c.text << '"';
        strings tokens;
        for (char *token : list) {
            // Tokens are pointers into the text and not copies, so they are valid only as long as
            // the text is, and the caller frees none of them.
            EXPECT_TRUE(token >= text && token < text + sizeof(text)) << "token outside the text";
            tokens.push_back(token);
        }
        EXPECT_EQ(tokens, c.tokens) << '"' << c.text << '"';
    }
}

// The names carry the single quotes that the configuration file uses. The RTC's is only a prefix,
// "'RTC:" without a closing quote, because the number follows it.
TEST(ConfigTokens, NameModesAndKinds)
{
    EXPECT_STREQ(power_mode_to_string(MODE_NONE), "'NONE'");
    EXPECT_STREQ(power_mode_to_string(MODE_SHUTDOWN), "'SHUTDOWN'");
    EXPECT_STREQ(power_mode_to_string(MODE_SLEEP), "'SLEEP'");
    EXPECT_EQ(power_mode_to_string(MODE_UNSET), nullptr);
    const char *const kinds[] = {"'AIN'", "'RTC:", "'SW1'", "'GPIO'", "'USB'", "'UART'", "'SMS'"};
    // Relies on the kinds being consecutive and starting at 1, so that kind - 1 indexes the table;
    // a new kind needs its row at the matching place.
    for (int kind = WAKEUP_AIN; kind <= WAKEUP_SMS; ++kind)
        EXPECT_STREQ(wakeup_kind_to_string(static_cast<wakeup_kind>(kind)), kinds[kind - 1]);
    EXPECT_EQ(wakeup_kind_to_string(static_cast<wakeup_kind>(0)), nullptr);
}

}  // namespace
