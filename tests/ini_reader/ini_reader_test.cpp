// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The INI reader: what section, key and value it hands over for each kind
// of line, and its helpers on their own.
#include <dirent.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ini_reader/ini_reader.h"
#include "support/sandbox.h"

namespace {

using entry = std::tuple<std::string, std::string, std::string>;  // section, key, value

// Copies all three strings while the callback runs, so the recorded entries do not depend on the
// reader's buffers afterwards. user must point to a std::vector<entry>. Returning 1 lets the walk
// go on to the next line.
int record_entry(const char *section, const char *key, char *value, void *user)
{
    static_cast<std::vector<entry> *>(user)->emplace_back(section, key, value);
    return 1;
}

// Gives the entries in the order of the callbacks. The walk has to return 1 even for content that
// yields no entry, and the file only needs to exist until the walk ends, so the directory may go
// with this function.
std::vector<entry> walk_text(const std::string &content)
{
    temp_dir dir;
    std::vector<entry> seen;
    EXPECT_EQ(ini_walk(record_entry, &seen, dir.file("test.conf", content).c_str()), 1);
    return seen;
}

// One file content and the entries it must produce, in file order. The name becomes part of the
// test's name, so googletest needs it to be unique and made of letters, digits and underscores.
struct walk_case {
    const char *name;
    std::string content;
    std::vector<entry> expected;
};

// googletest picks this overload up by argument lookup and prints the case's name in failure
// messages instead of the bytes of the struct.
void PrintTo(const walk_case &c, std::ostream *os)
{
    *os << c.name;
}

class WalkTest : public testing::TestWithParam<walk_case> {};

TEST_P(WalkTest, HandsOverSectionKeyAndValue)
{
    EXPECT_EQ(walk_text(GetParam().content), GetParam().expected);
}

// The longest section name the cases below use: with its brackets it makes 510 characters, exactly
// one full piece of the line area. Stored with its terminator it takes 509 bytes, which leaves 3
// of the 512 that section and line share.
const std::string s508(508, 's');

// The cases on long lines follow from the piece size of 510 characters. 600 'A's lose a first
// piece that has no separator and is ignored, so 90 remain as the key. A comment of 521 characters
// leaves 11 that no longer start with a semicolon and are read as a key. After a section of 100
// characters the pieces are 410 long, so 500 'B's leave 90. With 3 bytes left, "k=v" arrives as
// "k=" and "v", which gives an empty value.
INSTANTIATE_TEST_SUITE_P(
    IniLines, WalkTest,
    testing::Values(
        walk_case{"comments_and_blanks",
                  "; comment\n# comment\n   \n\t; indented comment\n\n\x1f\nKEY=v\n  # KEY=x\n",
                  {{"", "KEY", "v"}}},
        walk_case{"blanks_are_bytes_1_to_32", "\t\x01K\v =\f v \x01\r\nk=\x7f\n",
                  {{"", "K", "v"}, {"", "k", "\x7f"}}},
        walk_case{"trimmed_key_and_value_with_comment",
                  "   MODE   =   'SLEEP'   ; the mode\n",
                  {{"", "MODE", "'SLEEP'"}}},
        walk_case{"colon_separates", "a : b\n", {{"", "a", "b"}}},
        walk_case{"equals_wins_over_earlier_colon", "a:b = c\n", {{"", "a:b", "c"}}},
        walk_case{"colon_after_equals_belongs_to_value", "a = b:c\n", {{"", "a", "b:c"}}},
        walk_case{"second_equals_belongs_to_value", "a = b = c\n", {{"", "a", "b = c"}}},
        walk_case{"line_without_separator_ignored", "just words\nk=v\n", {{"", "k", "v"}}},
        walk_case{"empty_key_and_empty_values", "= v\nk =\nc = ; only a comment\n",
                  {{"", "", "v"}, {"", "k", ""}, {"", "c", ""}}},
        walk_case{"comment_characters_in_key_and_value", "k;x = v#c\nk#y = w ;c\n",
                  {{"", "k;x", "v"}, {"", "k#y", "w"}}},
        walk_case{"sections_apply_to_following_lines",
                  "a=1\n[ one ] ; comment\nb=2\n[two]\nc=3\n",
                  {{"", "a", "1"}, {"one", "b", "2"}, {"two", "c", "3"}}},
        walk_case{"header_with_inner_blanks", "[\t my section \t]\nk=v\n",
                  {{"my section", "k", "v"}}},
        walk_case{"header_up_to_last_bracket", "[a]b] tail\nk=v\n", {{"a]b", "k", "v"}}},
        walk_case{"last_bracket_in_trailing_comment", "[a] ; see [x]\nk=v\n",
                  {{"a] ; see [x", "k", "v"}}},
        walk_case{"header_text_after_bracket_ignored", "[s] k = v\nx=y\n", {{"s", "x", "y"}}},
        walk_case{"unclosed_header_is_no_header", "[s]\n[open\n[open = 1\nk=v\n",
                  {{"s", "[open", "1"}, {"s", "k", "v"}}},
        walk_case{"blank_header_returns_to_empty_section", "[s]\n[  ]\nk=v\n[x]\n[]\nj=w\n",
                  {{"", "k", "v"}, {"", "j", "w"}}},
        walk_case{"double_quotes_keep_comment_characters", "k = \"a;b #c\" ; real comment\n",
                  {{"", "k", "a;b #c"}}},
        walk_case{"doubled_quotes_reduced", "k = \"say \"\"hi\"\" twice\"\n",
                  {{"", "k", "say \"hi\" twice"}}},
        walk_case{"escaped_quotes_reduced", "k = \"a\\\"b;c\\\"\"\n", {{"", "k", "a\"b;c\""}}},
        walk_case{"other_backslashes_stay", "k = \"a\\b\\\\c\"\nj = a\\\"b\n",
                  {{"", "k", "a\\b\\\\c"}, {"", "j", "a\\\"b"}}},
        walk_case{"quotes_only_at_both_ends_removed", "k = a\"b\"c ; x\nj = \"a\" \"b\"\n",
                  {{"", "k", "a\"b\"c"}, {"", "j", "a\" \"b"}}},
        walk_case{"lone_and_empty_quotes", "k = \"\nj = \"\"\n", {{"", "k", ""}, {"", "j", ""}}},
        walk_case{"unclosed_quote_keeps_rest_of_line", "k = \"open; not # a comment  \n",
                  {{"", "k", "\"open; not # a comment"}}},
        walk_case{"single_quotes_are_plain", "k = 'a;b'\n", {{"", "k", "'a"}}},
        walk_case{"crlf_same_as_lf", "[s]\r\nk = v ; c\r\nj = \"q\"\r\n",
                  {{"s", "k", "v"}, {"s", "j", "q"}}},
        walk_case{"last_line_without_newline", "k=v", {{"", "k", "v"}}},
        // The line area holds 511 bytes without a section: 510 characters
        // and the terminator. "=w" starts exactly one piece later.
        walk_case{"key_line_of_area_size_split", "k=" + std::string(508, 'v') + "=w\n",
                  {{"", "k", std::string(508, 'v')}, {"", "", "w"}}},
        walk_case{"line_filling_area_then_newline", "k=" + std::string(508, 'v') + "\nj=1\n",
                  {{"", "k", std::string(508, 'v')}, {"", "j", "1"}}},
        walk_case{"longest_key_fills_line_area", std::string(509, 'K') + "=\n",
                  {{"", std::string(509, 'K'), ""}}},
        walk_case{"over_long_key_continues_as_line", std::string(600, 'A') + "=v\n",
                  {{"", std::string(90, 'A'), "v"}}},
        walk_case{"over_long_comment_continues_as_line",
                  ";" + std::string(520, 'c') + "=tail\n",
                  {{"", std::string(11, 'c'), "tail"}}},
        // A section of 100 characters leaves 411 bytes: pieces of 410.
        walk_case{"section_shrinks_line_area",
                  "[" + std::string(100, 's') + "]\n" + std::string(500, 'B') + "=1\n",
                  {{std::string(100, 's'), std::string(90, 'B'), "1"}}},
        // The longest section leaves 3 bytes: pieces of two characters.
        walk_case{"longest_section_leaves_three_bytes",
                  "[" + s508 + "]\nk=v\n[]\nk=v\n",
                  {{s508, "k", ""}, {"", "k", "v"}}},
        walk_case{"byte_order_mark_part_of_key", "\xEF\xBB\xBFKEY=v\n",
                  {{"", "\xEF\xBB\xBFKEY", "v"}}},
        walk_case{"byte_order_mark_hides_header", "\xEF\xBB\xBF[s]\nk=v\n", {{"", "k", "v"}}}),
    [](const testing::TestParamInfo<walk_case> &info) { return info.param.name; });

// The result also includes the entries "." and ".." and the descriptor that opendir itself holds.
// These add the same amount to each call, so compare two results with each other and do not read
// one as the exact number of open files.
int count_open_fds()
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            ++count;
        closedir(dir);
    }
    return count;
}

// Returning 0 asks the reader to end the walk. The keys are collected in a list, so a callback
// made after that would show up as a second element.
int stop_after_first(const char *, const char *key, char *, void *user)
{
    static_cast<std::vector<std::string> *>(user)->push_back(key);
    return 0;
}

TEST(IniWalk, MissingFileReturns0WithoutCallback)
{
    temp_dir dir;
    std::vector<entry> seen;
    EXPECT_EQ(ini_walk(record_entry, &seen, (dir.path() + "/absent.conf").c_str()), 0);
    EXPECT_TRUE(seen.empty());
}

// The file exists and holds a valid line, so the 0 can only come from the null callback and not
// from a failed open.
TEST(IniWalk, AbsentCallbackReturns0)
{
    temp_dir dir;
    EXPECT_EQ(ini_walk(nullptr, nullptr, dir.file("a.conf", "k=v\n").c_str()), 0);
}

// Stopping early is not an error: the walk still returns 1, as it does after reading to the end.
TEST(IniWalk, CallbackReturning0StopsWalkAndClosesFile)
{
    temp_dir dir;
    std::string path = dir.file("a.conf", "a=1\nb=2\n");
    int fds = count_open_fds();
    std::vector<std::string> keys;
    EXPECT_EQ(ini_walk(stop_after_first, &keys, path.c_str()), 1);
    EXPECT_EQ(keys, std::vector<std::string>{"a"});
    EXPECT_EQ(count_open_fds(), fds);

    // This walk takes both lines and runs to the end of the file, so the other way out of the
    // reader is checked for a left-over descriptor too.
    std::vector<entry> seen;
    EXPECT_EQ(ini_walk(record_entry, &seen, path.c_str()), 1);
    EXPECT_EQ(count_open_fds(), fds);
}

// The callback may rewrite the value within its terminator; the next line
// is parsed from the file as written.
int overwrite_value(const char *section, const char *key, char *value, void *user)
{
    // Must come before the memset, because the entry has to hold the value as the reader delivered
    // it and not the commas.
    record_entry(section, key, value, user);
    memset(value, ',', strlen(value));
    return 1;
}

// The first value is longer than the whole second line, so commas left behind in the reader's
// memory would have room to show up after "b=x" if that line were not ended properly.
TEST(IniWalk, ValueRewrittenByCallbackDoesNotLeakIntoNextLine)
{
    temp_dir dir;
    std::vector<entry> seen;
    ini_walk(overwrite_value, &seen, dir.file("a.conf", "[s]\na=long value\nb=x\n").c_str());
    EXPECT_EQ(seen, (std::vector<entry>{{"s", "a", "long value"}, {"s", "b", "x"}}));
}

// The first argument points just past the text and the second is the lower limit. The result is
// the place where a terminator would go: index 2 for "ab" followed by four blanks. In the second
// call the byte before the limit is blank as well, yet the scan must not pass the limit.
TEST(Skiptrailing, StopsAfterLastNonBlankAndNeverBeforeStart)
{
    char text[] = "ab \t\r\n";
    EXPECT_EQ(skiptrailing(text + strlen(text), text), text + 2);
    char blanks[] = " \t ";
    EXPECT_EQ(skiptrailing(blanks + 3, blanks + 1), blanks + 1);
    char plain[] = "ab";
    EXPECT_EQ(skiptrailing(plain + 2, plain), plain + 2);
}

// Only the end is cut: the leading blank stays, and the control byte \x01 counts as a blank. The
// texts are arrays and not pointers to literals because the function writes into them.
TEST(Striptrailing, CutsBlanksInPlace)
{
    char text[] = " a b \x01\r\n";
    EXPECT_STREQ(striptrailing(text), " a b");
    char blanks[] = "  ";
    EXPECT_STREQ(striptrailing(blanks), "");
}

// One input with what cleanstring must return and report for it. Input and terminator have to fit
// the 64-byte buffer of the test.
struct clean_case {
    const char *input;
    const char *cleaned;
    ini_copy_option option;
    size_t offset;  // of the cleaned value from the start of the text
};

// The enclosing quotes go, but pairs inside stay as they are: "a\"\"b" keeps both quotes, and
// INI_COPY_DEQUOTE tells the later copy to reduce them. A quote that is never closed keeps its
// comment characters, loses only trailing blanks and is reported as plain.
TEST(Cleanstring, CutsCommentAndEnclosingQuotes)
{
    const clean_case cases[] = {
        {"value  ; comment", "value", INI_COPY_PLAIN, 0},
        {"value#comment", "value", INI_COPY_PLAIN, 0},
        {"\"a;b\" # c", "a;b", INI_COPY_DEQUOTE, 1},
        {"\"a\"\"b\"", "a\"\"b", INI_COPY_DEQUOTE, 1},
        {"\"a\\\";b\"", "a\\\";b", INI_COPY_DEQUOTE, 1},
        {"\"\"\";x\"", "\"\";x", INI_COPY_DEQUOTE, 1},
        {"\"\" ; x", "", INI_COPY_DEQUOTE, 1},
        {"\"", "", INI_COPY_DEQUOTE, 1},
        {"\"open ; # \t", "\"open ; #", INI_COPY_PLAIN, 0},
        {"a\"b;\"c;d", "a\"b;\"c", INI_COPY_PLAIN, 0},
        {"", "", INI_COPY_PLAIN, 0},
    };
    for (const clean_case &c : cases) {
        char text[64];
        strcpy(text, c.input);
        // Starts from the opposite of the expected option, so the check passes only if cleanstring
        // sets it in both outcomes.
        ini_copy_option option = c.option == INI_COPY_PLAIN ? INI_COPY_DEQUOTE : INI_COPY_PLAIN;
        char *cleaned = cleanstring(text, &option);
        EXPECT_STREQ(cleaned, c.cleaned) << "input: " << c.input;
        EXPECT_EQ(option, c.option) << "input: " << c.input;
        // The result points into text itself: offset 1 means that the opening quote was skipped
        // and not that the characters were moved.
        EXPECT_EQ(cleaned - text, static_cast<ptrdiff_t>(c.offset)) << "input: " << c.input;
    }
}

// The size includes the terminator, so 4 gives three characters and 1 gives an empty string. The
// buffer is filled with 'x' beforehand to make a write beyond the given size visible.
TEST(IniStrncpy, PlainCopyTruncatesToRoom)
{
    char out[8];
    memset(out, 'x', sizeof(out));
    ini_strncpy(out, "abcdef", 4, INI_COPY_PLAIN);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(out[4], 'x');  // nothing written past the terminator
    ini_strncpy(out, "abcdef", 1, INI_COPY_PLAIN);
    EXPECT_STREQ(out, "");
    ini_strncpy(out, "a\"\"b", 8, INI_COPY_PLAIN);
    EXPECT_STREQ(out, "a\"\"b");
}

// Both a doubled quote and a backslash with a quote become one quote, while a backslash before
// another character and a single quote at the end stay. The size limits what is written and not
// what is read: with 3, the output a" and its terminator fit, although they use up three source
// characters.
TEST(IniStrncpy, DequotingCopyReducesPairsAndCountsWrittenBytes)
{
    char out[16];
    ini_strncpy(out, "a\"\"b\\\"c\\d\"", sizeof(out), INI_COPY_DEQUOTE);
    EXPECT_STREQ(out, "a\"b\"c\\d\"");
    ini_strncpy(out, "a\"\"bc", 3, INI_COPY_DEQUOTE);
    EXPECT_STREQ(out, "a\"");
    ini_strncpy(out, "\"\"\"\"", sizeof(out), INI_COPY_DEQUOTE);
    EXPECT_STREQ(out, "\"\"");
}

// Source and destination may overlap as long as the destination does not lie after the source.
// Dequoting only shortens the text, so a copy from front to back never overwrites characters it
// has yet to read. The last case moves the text by a single byte, where nearly everything
// overlaps.
TEST(IniStrncpy, CopiesInPlaceTowardsTheStart)
{
    char same[] = "a\"\"b\\\"c";
    ini_strncpy(same, same, sizeof(same), INI_COPY_DEQUOTE);
    EXPECT_STREQ(same, "a\"b\"c");

    char shifted[] = "..ab\"\"cd";
    ini_strncpy(shifted, shifted + 2, sizeof(shifted), INI_COPY_DEQUOTE);
    EXPECT_STREQ(shifted, "ab\"cd");

    char plain[] = "...abcdef";
    ini_strncpy(plain, plain + 1, sizeof(plain), INI_COPY_PLAIN);
    EXPECT_STREQ(plain, "..abcdef");
}

}  // namespace
