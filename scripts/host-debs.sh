#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Prints the paths of the host's Debian packages, one a line, relative to
# the top of the work tree:
#
#   sh scripts/host-debs.sh                  dormi-tools, dormi-tools-linux
#   sh scripts/host-debs.sh dormi-tools      that one
#
# Before that it runs `sh scripts/package.sh host` (its output goes to
# standard error) when one of them is missing or older than a file that git
# tracks, so that a check run on its own never tests a package of an older
# source. Outside a git checkout only a missing package is rebuilt.
set -eu
cd "$(dirname "$0")/.."
sh scripts/ensure-deps.sh dpkg-dev >&2

[ $# -gt 0 ] || set -- dormi-tools dormi-tools-linux
arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -S Version)
debs=""
for package in "$@"; do
  debs="$debs build-deb/$arch/${package}_${version}_$arch.deb"
done

# True when a package is missing, or a tracked file (of those still there)
# was changed after it was built; prints why on standard error.
stale() {
  oldest=""
  for deb in $debs; do
    [ -f "$deb" ] || { echo "host-debs.sh: no $deb: building the host's packages" >&2; return 0; }
    # shellcheck disable=SC3013 # dash has -ot, as it has -nt below
    [ -n "$oldest" ] && [ ! "$deb" -ot "$oldest" ] || oldest=$deb
  done
  git rev-parse --is-inside-work-tree >/dev/null 2>&1 || return 1
  # One look at the tracked files, against the oldest of the packages.
  # shellcheck disable=SC2016
  newer=$(git ls-files -z |
          xargs -0 sh -c 'for f; do [ "$f" -nt "$0" ] && { echo "$f"; break; }; done' "$oldest" | head -n 1)
  if [ -n "$newer" ]; then
    echo "host-debs.sh: $newer is newer than $oldest: building the host's packages again" >&2
    return 0
  fi
  return 1
}

if stale; then
  sh scripts/package.sh host >&2
fi
for deb in $debs; do
  [ -f "$deb" ] || { echo "host-debs.sh: no $deb" >&2; exit 1; }
  echo "$deb"
done
