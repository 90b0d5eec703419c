// Runs a piece of code with standard output going to a temporary file and
// returns what it printed.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

template <typename Code>
std::string capture_stdout(Code code)
{
    fflush(stdout);
    char path[] = "/tmp/dmt-stdout-XXXXXX";
    int file = mkstemp(path);
    if (file < 0)
        return "<mkstemp failed>";
    int saved = dup(STDOUT_FILENO);
    dup2(file, STDOUT_FILENO);
    code();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    std::string text;
    char chunk[256];
    lseek(file, 0, SEEK_SET);
    for (ssize_t n; (n = read(file, chunk, sizeof(chunk))) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    close(file);
    unlink(path);
    return text;
}
