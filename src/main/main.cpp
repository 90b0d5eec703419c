// SPDX-FileCopyrightText: 2026 The dormi-tools authors
// SPDX-License-Identifier: MIT

// Process entry: one executable, two roles chosen by the invocation name.
#include <stddef.h>

#include "main/roles.h"

int main(int argc, char **argv)
{
    return dmt_main(argc, argv);
}

// With libstdc++ linked statically, its terminate handler pulls in the C++
// name demangler (about 40 KB, a third of the executable) only to spell the
// type of an uncaught exception in its last words. The executable is linked
// with --wrap=__cxa_demangle, so the handler calls this instead: the
// demangling "fails" and the handler prints the type's mangled name.
extern "C" char *__wrap___cxa_demangle(const char *, char *, size_t *, int *status)
{
    if (status != nullptr)
        *status = -2;  // not a valid mangled name
    return nullptr;
}
