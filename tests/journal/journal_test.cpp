// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Priority prefixes for the journal: only on a stream that JOURNAL_STREAM
// names, and only on failure and warning lines.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "journal/journal.h"
#include "support/sandbox.h"

namespace {

// "device:inode" of descriptor fd.
std::string stream_id(int fd, long long inode_offset = 0)
{
    // inode_offset turns the id into that of a different file on the same device, which is how the
    // tests get a value that is well formed but doesn't match. When fstat fails the result is
    // empty.
    struct stat st;
    if (fstat(fd, &st) < 0)
        return "";
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino + inode_offset));
}

// What JOURNAL_STREAM is set to in a case. It is kept as a kind rather than a string because the
// device and inode of the captured streams are known only once the capture exists, inside the
// loop.
enum named_stream {
    NAMES_NOTHING,
    NAMES_OUT,
    NAMES_ERR,
    NAMES_OTHER_FILE,
    NAMES_OUT_WITH_TAIL,
    NAMES_OUT_NO_DEVICE,
};

// One row: the kind of value in the variable and the exact bytes expected on each stream. A row
// that uses plain_out and plain_err expects no prefix at all.
struct prefix_case {
    const char *what;
    named_stream names;
    const char *out;
    const char *err;
};

TEST(JournalPrefix, OnlyOnTheStreamThatIsTheJournalAndOnlyForFailuresAndWarnings)
{
    const char *plain_out = "failed to bind().\nunkown mode: X\nthe container is stopped.\n";
    const char *plain_err = "failed to create_server_socket().\n";
    const prefix_case cases[] = {
        {"standard output is the journal", NAMES_OUT,
         "<3>failed to bind().\n<4>unkown mode: X\nthe container is stopped.\n", plain_err},
        {"standard error is the journal", NAMES_ERR, plain_out, "<3>failed to create_server_socket().\n"},
        {"no journal", NAMES_NOTHING, plain_out, plain_err},
        {"the variable names another file", NAMES_OTHER_FILE, plain_out, plain_err},
        {"text after the inode", NAMES_OUT_WITH_TAIL, plain_out, plain_err},
        {"no device", NAMES_OUT_NO_DEVICE, plain_out, plain_err},
    };
    for (const prefix_case &c : cases) {
        // The capture has to exist before the switch, so that stream_id() describes the
        // descriptors that the lines below are written to.
        output_capture capture;
        switch (c.names) {
        case NAMES_NOTHING:
            unsetenv("JOURNAL_STREAM");
            break;
        case NAMES_OUT:
            setenv("JOURNAL_STREAM", stream_id(STDOUT_FILENO).c_str(), 1);
            break;
        case NAMES_ERR:
            setenv("JOURNAL_STREAM", stream_id(STDERR_FILENO).c_str(), 1);
            break;
        case NAMES_OTHER_FILE:
            // Same device, but an inode 1000000 higher: a match on the device alone must not
            // switch the prefixes on.
            setenv("JOURNAL_STREAM", stream_id(STDOUT_FILENO, 1000000).c_str(), 1);
            break;
        case NAMES_OUT_WITH_TAIL:
            // Both numbers are right and only a trailing space is added, so this fails if the
            // value is parsed without checking that it ends after the inode.
            setenv("JOURNAL_STREAM", (stream_id(STDOUT_FILENO) + " ").c_str(), 1);
            break;
        case NAMES_OUT_NO_DEVICE: {
            std::string id = stream_id(STDOUT_FILENO);
            // Keeps the colon and what follows: "5:1234" becomes ":1234".
            setenv("JOURNAL_STREAM", id.substr(id.find(':')).c_str(), 1);
            break;
        }
        }
        // report_line() is not told which stream is the journal; it relies on what this call
        // found. It therefore has to run after the variable is set and before the first line.
        detect_journal_streams();
        report_line(stdout, LINE_FAILURE, "failed to %s().", "bind");
        report_line(stdout, LINE_WARNING, "unkown mode: %s", "X");
        report_line(stdout, LINE_PLAIN, "the container is stopped.");
        report_line(stderr, LINE_FAILURE, "failed to create_server_socket().");
        // Ends the capture before the expectations, so that their failure messages don't land in
        // the captured text.
        run_result r = capture.finish();
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
    unsetenv("JOURNAL_STREAM");
    // Detecting again with the variable unset also clears the remembered result, which would
    // otherwise carry over into later tests of this process.
    detect_journal_streams();
}

// The daemon's own lines, those of the power module on standard error and
// those of the configuration: the same bytes with the variable naming
// another file as without it, and prefixed where the output is the journal.
TEST(JournalPrefix, DaemonMarksFailuresAndWarningsInTheJournalOnly)
{
    // The configuration is read at start and again for the notification.
    const std::string sequence_template =
        "W>unknown wakeup: 'FOO'\n"
        "the container is stopped.\n"
        "W>unknown wakeup: 'FOO'\n"
        "+ tavo-set-wake-trigger all disabled\n"
        "+ tavo-set-wake-trigger sw1 disabled\n"
        "E>" + WAKE_TOOL + " failed for sw1.\n"
        "+ tavo-sleep\n"
        "E>failed to power_suspend().\n"
        "+ crateup app\n"
        "quit the service...\n";
    for (bool journal : {false, true}) {
        reset_sandbox();
        install_fake_tools();
        write_file(DMT_CONFIG_PATH, "MODE='SLEEP'\nWAKEUP='SW1','FOO'\nTARGET=app\n");
        // Makes disabling sw1 fail, and the next line makes the sleep tool fail; these give the
        // two E> lines of the template.
        set_tool_status("tavo-set-wake-trigger sw1 disabled", 1);
        set_tool_status("tavo-sleep", 1);
        daemon_under_test daemon;
        ASSERT_TRUE(daemon.start([journal] {
            // Offset 0 names standard output itself, offset 1 another inode on the same device.
            setenv("JOURNAL_STREAM", stream_id(STDOUT_FILENO, journal ? 0 : 1).c_str(), 1);
        }));
        ASSERT_TRUE(daemon.stop_and_wait());
        EXPECT_EQ(daemon.stop(), 0);
        std::string expected = sequence_template;
        for (const char *marker : {"W>", "E>"}) {
            const char *prefix = !journal ? "" : marker[0] == 'W' ? "<4>" : "<3>";
            // Replaces each marker in turn. With the journal, "W>unknown" becomes "<4>unknown";
            // without it the marker just disappears. The loop ends because no replacement contains
            // a marker.
            for (size_t at = expected.find(marker); at != std::string::npos; at = expected.find(marker))
                expected.replace(at, 2, prefix);
        }
        EXPECT_EQ(daemon.output(), expected) << (journal ? "journal" : "another file");
    }
}

}  // namespace
