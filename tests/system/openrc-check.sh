#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Runs the installed OpenRC script under Debian's OpenRC, in a scratch root:
#
#   sh tests/system/openrc-check.sh
#
# The root is a minimal Debian system with the openrc package, made with
# mmdebstrap in build-openrc/root; the project is built for the host (tests
# off, prefix /usr) in build-openrc/ and installed into it. The script then
# runs in new mount, PID and network namespaces chrooted there, so that the
# daemon's abstract socket and every process it starts are its own and end
# with it; nothing of the host's init is touched. OpenRC's state directory
# is laid out as at boot, with no service started.
#
# Checks: the script passes shellcheck; then the cases of
# tests/system/init-script-cases.sh, through openrc-run (its dependencies resolve
# on Debian's OpenRC, which has no localmount service): start under
# supervise-daemon, status, `dmt_notify quit` (supervise-daemon starts the
# daemon again), stop, the stop with sparse owner files, 20 stops after a
# shutdown-mode sequence, the stop after an upgrade.
set -eu
cd "$(dirname "$0")/../.."
. tests/system/lib.sh
ensure_deps mmdebstrap cmake make g++ shellcheck util-linux
build="build-openrc"
root="$PWD/$build/root"

# The build tree is kept from run to run, so that a second run builds only
# what changed; its cache goes, so that it holds just these options.
rm -rf "$root"
rm -f "$build/CMakeCache.txt"
cmake -S . -B "$build" -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j "$(nproc)" --target dormi-tools dmt-update-lock >/dev/null
make_scratch_root "$root" openrc
DESTDIR="$root" cmake --install "$build" >/dev/null
shellcheck "$root/etc/init.d/dormi-tools" || fail "shellcheck reports on the OpenRC script"

# The cases, run inside the root.
install -m 755 tests/system/init-script-cases.sh "$root/init-script-cases"
in_scratch_root "$root" 300 /init-script-cases openrc /etc/init.d/dormi-tools ||
  fail "the OpenRC script did not work under Debian's OpenRC"
rm -rf "$root"
