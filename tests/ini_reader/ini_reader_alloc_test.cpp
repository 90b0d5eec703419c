// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// The INI reader allocates nothing of its own: a walk takes exactly the
// allocations of the buffered file stream it reads through, however long
// the file and whatever its lines hold.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "ini_reader/ini_reader.h"
#include "support/sandbox.h"

namespace {

int count_keys(const char *, const char *, char *, void *user)
{
    ++*static_cast<long *>(user);
    return 1;
}

// Allocations of opening the file, reading it to its end with fgets and
// closing it: what the stream itself takes.
alloc_counts count_plain_read(const std::string &path)
{
    char line[INI_BUFFERSIZE];
    alloc_counter_start();
    FILE *file = fopen(path.c_str(), "rb");
    if (file != nullptr) {
        while (fgets(line, sizeof(line), file) != nullptr) {
        }
        fclose(file);
    }
    return alloc_counter_stop();
}

alloc_counts count_walk(const std::string &path, long *keys)
{
    alloc_counter_start();
    ini_walk(count_keys, keys, path.c_str());
    return alloc_counter_stop();
}

std::string many_lines(int sections)
{
    std::string text = "\xEF\xBB\xBF; a configuration of every kind of line\n";
    for (int s = 0; s < sections; ++s) {
        text += "[ section " + std::to_string(s) + " ] ; comment\n";
        text += "KEY = 'VALUE' ; comment\r\n";
        text += "quoted = \"a;b \"\"c\"\" \\\"d\\\"\"\n";
        text += "open = \"never closed ; #\n";
        text += "colon: value\n";
        text += std::string(700, 'k') + " = " + std::string(300, 'v') + "\n";
        text += ";" + std::string(600, 'c') + "=tail\n";
    }
    return text;
}

TEST(IniWalkAllocations, OnlyTheFileStreamAllocates)
{
    temp_dir dir;
    std::string one = dir.file("one.conf", "k=v\n");
    std::string many = dir.file("many.conf", many_lines(200));

    alloc_counts stream = count_plain_read(many);
    ASSERT_GT(stream.allocations, 0);  // the counter sees the stream's buffers

    long keys = 0;
    alloc_counts walk = count_walk(many, &keys);
    EXPECT_GT(keys, 1000);
    EXPECT_EQ(walk.allocations, stream.allocations);
    EXPECT_EQ(walk.live(), 0);

    long one_key = 0;
    alloc_counts short_walk = count_walk(one, &one_key);
    EXPECT_EQ(one_key, 1);
    EXPECT_EQ(short_walk.allocations, walk.allocations);
    EXPECT_EQ(short_walk.live(), 0);
}

}  // namespace
