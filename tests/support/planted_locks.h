// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// What others leave at the install lock's path and beside it: stale trees
// and planted locks and flags of a stranger's (anyone may write /tmp), and
// root's lock directories whose owner file is no regular file. One table,
// run in full against the lock module and once per kind against the daemon:
// after each, the lock is taken (whatever the kind, nobody's planted lock or
// flag holds the daemon up), a stranger's tree or a lock that is no plain
// abandoned lock of root's is moved aside and left whole, an abandoned lock
// of root's is cleared, and nothing beyond the planted links is touched.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/common.h"

// What the fixture gives each kind to plant with.
struct planting {
    pid_t live_updater = 0;        // a live "swupdate" of the stranger's
    pid_t live_roots_updater = 0;  // a live "swupdate" of root's
    pid_t dead = 0;                // a process that has ended
    std::string roots_dir;         // a directory of root's beside the lock
    std::string roots_file;        // a file in it, naming root's updater
};

struct planted_lock {
    const char *name;  // the case's name (letters and digits)
    // Plants, as the stranger unless as_root; true when it worked.
    std::function<bool(const planting &)> plant;
    bool as_root = false;
    // What root left there before, when given.
    std::function<void(const planting &)> left_by_root = nullptr;
    // Locks moved aside and left there (0 when the only lock was an
    // abandoned one of root's, which goes).
    size_t moved_left = 1;
    // A path inside the moved lock that must still be there.
    std::string kept = ".";
    // Planted while the stranger cannot start one more process.
    bool at_process_limit = false;
};

// The table.
const std::vector<planted_lock> &planted_locks();

// The name of a row, for value-parameterized tests.
std::string name_of_planted_lock(const planted_lock &kind);

// True when planting the kind acts as the stranger.
bool needs_stranger(const planted_lock &kind);

// Plants the kind as described, on a fresh sandbox (the caller's fixture
// gives one): writes root's file, runs left_by_root and plant. crowd is
// started when the kind wants the stranger at its process limit. Fails the
// test (fatally) when something could not be planted.
struct stranger_at_process_limit;
void plant_lock(const planted_lock &kind, const planting &with, stranger_at_process_limit *crowd);

// After the lock was taken: the moved locks and what stayed in them, root's
// file untouched. moved_names receives the names of the moved locks.
void expect_planted_lock_dealt_with(const planted_lock &kind, const planting &with,
                                    std::vector<std::string> *moved_names = nullptr);

// A process of the stranger's that makes as many processes as its
// RLIMIT_NPROC allows and keeps them until it is ended: while it lives the
// stranger cannot start one more.
struct stranger_at_process_limit {
    pid_t pid = 0;
    bool start();
    ~stranger_at_process_limit();
};

// What a kind is planted with, in the sandbox: a live updater of root's,
// one of the stranger's (with_stranger), root's directory and file; the
// updaters live as long as the object.
struct planting_fixture {
    std::unique_ptr<fake_updater> strangers_updater;
    fake_updater roots_updater{"swupdate"};
    planting with;
    explicit planting_fixture(bool with_stranger);
};
