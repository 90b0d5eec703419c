#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Checks that every file of the work tree (tracked or new, except what
# .gitignore leaves out) carries its copyright and licence data, the REUSE
# way: the SPDX lines at its top, or for a file that cannot carry a comment
# an entry in .reuse/dep5; and that every licence named has its text in
# LICENSES/.
#
#   sh tests/system/reuse-check.sh
#
# It runs Debian's reuse tool (`reuse lint`) and, on failure, prints the
# files that lack the data. A new source file needs these two lines first
# (after a #! line), in the file's comment style:
#   SPDX-FileCopyrightText: 2026 The dormi-tools authors
#   SPDX-License-Identifier: MIT
set -eu
cd "$(dirname "$0")/../.."
. tests/system/lib.sh
ensure_deps reuse

report=$(mktemp)
trap 'rm -f "$report"' EXIT
if reuse lint >"$report" 2>&1; then
  sed -n 's/^\* Files with license information: /reuse-check.sh: files with licence data: /p' "$report"
  exit 0
fi
# The report's sections before its summary name the files and licences at
# fault.
sed '/^# SUMMARY/,$d' "$report" >&2
echo "reuse-check.sh: licence data missing (whole report: reuse lint)" >&2
exit 1
