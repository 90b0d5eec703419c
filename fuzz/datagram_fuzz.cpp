// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The daemon's handling of one received datagram of arbitrary bytes and
// length, with the programs it starts and the install lock replaced by the
// recorder. Only "container_stop" may act, and then it runs
// the whole sleep sequence of the fixed configuration; only "quit", an empty
// datagram or a failed receive end the service.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "dmt_settings.h"
#include "fuzz_file.h"
#include "recorder.h"
#include "service/service.h"

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

const char config_text[] =
    "[power]\n"
    "MODE='SLEEP'\n"
    "WAKEUP='RTC:600', 'SMS', 'UART'\n"
    "TARGET='app', other\n";

const std::vector<std::string> sleep_sequence = {
    "acquire",
    "run " DMT_WAKE_TRIGGER_TOOL " all disabled",
    "run " DMT_WAKE_TRIGGER_TOOL " sw1 disabled",
    "run " DMT_WAKE_TRIGGER_TOOL " rtc enabled +600",
    "run " DMT_WAKE_TRIGGER_TOOL " uart3 enabled",
    "run " DMT_WAKE_TRIGGER_TOOL " rs485 enabled",
    "run " DMT_SLEEP_TOOL " sms",
    "start app",
    "release",
};

// Creates every directory above path.
void make_parents(const std::string &path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silence_stdout();
    make_parents(DMT_CONFIG_PATH);
    FILE *file = fopen(DMT_CONFIG_PATH, "w");
    if (file == nullptr || fputs(config_text, file) < 0 || fclose(file) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exactly the received bytes and the terminator the loop adds.
    char *message = static_cast<char *>(malloc(size + 1));
    memcpy(message, data, size);
    message[size] = '\0';
    recorded_actions.clear();

    bool go_on = serve_datagram(message, static_cast<ssize_t>(size));

    bool is_stop = size > 0 && strcmp(message, "container_stop") == 0;
    bool is_quit = size > 0 && strcmp(message, "quit") == 0;
    check(go_on == (size > 0 && !is_quit));
    if (is_stop)
        check(recorded_actions == sleep_sequence);
    else
        check(recorded_actions.empty());
    check(!recorder_lock_held());
    if (size == 0)
        check(!serve_datagram(message, -1));
    free(message);
    return 0;
}
