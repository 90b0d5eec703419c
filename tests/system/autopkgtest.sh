#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Runs the package's autopkgtest (debian/tests) on this machine, with
# autopkgtest's null testbed:
#
#   sh tests/system/autopkgtest.sh                 build-deb/autopkgtest/
#
# It tests the host's packages that scripts/package.sh built (built first if
# they are missing or older than the source; host_debs of tests/system/lib.sh):
# autopkgtest installs them here, runs debian/tests/smoke as root, and the
# packages are purged afterwards unless they were installed before. The
# smoke test must pass (a skip fails too).
set -eu
cd "$(dirname "$0")/../.."
. tests/system/lib.sh
ensure_deps autopkgtest dpkg-dev

debs=$(host_debs dormi-tools dormi-tools-linux)
deb=$(echo "$debs" | sed -n 1p)
tools_deb=$(echo "$debs" | sed -n 2p)
out=build-deb/autopkgtest
rm -rf "$out"

# The source's two packages: the test depends on both (@).
installed_before=""
for package in dormi-tools dormi-tools-linux; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" &&
    installed_before="$installed_before $package"
done
start=$(date +%s)
status=0
autopkgtest --output-dir "$out" "$deb" "$tools_deb" "$PWD/" -- null >"$out.log" 2>&1 || status=$?
for package in dormi-tools dormi-tools-linux; do
  case " $installed_before " in *" $package "*) continue ;; esac
  if dpkg-query -W "$package" >/dev/null 2>&1; then
    dpkg --purge "$package" >/dev/null || fail "purging the tested package $package failed"
  fi
done
sed -n 's/^smoke: /autopkgtest.sh: smoke: /p' "$out/smoke-stdout" 2>/dev/null || true
if [ "$status" -ne 0 ] || ! grep -q '^smoke *PASS' "$out/summary" 2>/dev/null; then
  tail -40 "$out.log"
  fail "autopkgtest status $status, summary: $(cat "$out/summary" 2>/dev/null) (whole log: $out.log)"
fi
echo "autopkgtest.sh: $(cat "$out/summary") in $(( $(date +%s) - start )) s"
