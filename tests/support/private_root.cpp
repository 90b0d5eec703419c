// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// A root of its own for each test process of the sandbox variant, made
// before anything else of the process runs (so also before the constants of
// the tests that are computed from the sandbox's paths): a fresh directory
// beside the compiled-in root, put into DMT_SANDBOX_ROOT (which the daemons
// and tools the test starts inherit) and loaded into the sandbox's paths.
// With a root and a socket name of its own, a test runs beside the others.
// The directory is removed when the process ends, unless a test failed:
// then it stays for a look, and its path is printed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dmt_settings.h"
#include "support/common.h"

namespace {
// Notes whether a test failed, at the end of the run (GoogleTest's records
// are gone when the process's static objects end).
struct failure_listener : testing::EmptyTestEventListener {
    bool *failed;
    explicit failure_listener(bool *failed) : failed(failed) {}
    void OnTestProgramEnd(const testing::UnitTest &unit_test) override { *failed = unit_test.Failed(); }
};

struct private_root {
    std::string path;
    pid_t owner = 0;
    bool failed = false;

    private_root()
    {
        std::string parent = std::string(DMT_DEFAULT_ROOT) + "-tests";
        make_dirs(parent);
        std::string pattern = parent + "/XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) {
            perror(pattern.c_str());
            _exit(1);
        }
        path = name.data();
        // The daemon's children and the tests' strangers look into it.
        chmod(path.c_str(), 0755);
        if (setenv("DMT_SANDBOX_ROOT", path.c_str(), 1) < 0 || load_sandbox_root() < 0) {
            fprintf(stderr, "failed to use %s as the sandbox's root.\n", path.c_str());
            _exit(1);
        }
        owner = getpid();
        testing::UnitTest::GetInstance()->listeners().Append(new failure_listener(&failed));
    }

    ~private_root()
    {
        // Children of the test that end by exit() keep it.
        if (getpid() != owner)
            return;
        if (failed) {
            fprintf(stderr, "the sandbox of the failed test stays in %s\n", path.c_str());
            return;
        }
        remove_tree(path);
    }
};

__attribute__((init_priority(101))) private_root the_root;
}
