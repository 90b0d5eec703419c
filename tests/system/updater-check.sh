#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT
#
# The install lock with the real updaters, Debian's swupdate, rauc and
# mender-client, wired as the examples of packaging/updaters/ wire them:
#
#   sh tests/system/updater-check.sh [swupdate] [swupdate-daemon] [rauc] [mender]
#
# (all four when none is named: swupdate is `swupdate -i IMAGE`,
# swupdate-daemon the long-running swupdate fed by swupdate-client, with
# the example's failure path through swupdate-progress; rauc the RAUC
# service on a private system bus with the example's failure path beside
# it; mender `mender install`). It builds the production daemon and
# dmt-update-lock (in build-updaters/build), installs them into a staging
# root, makes a signed image of each updater's own format with test keys
# (a .swu signed with CMS, a RAUC bundle, a signed Mender module Artifact),
# and then, in private mount, PID and network namespaces (a private /tmp,
# the daemon's abstract socket its own), with the staged programs, the
# examples and recording stand-ins for the power tools and the container
# start tool laid over /usr and /etc at their fixed paths, runs the
# updaters against the daemon (MODE 'SLEEP'; one scenario 'SHUTDOWN').
# Every updater, its hooks, the images' own scripts and the stand-ins
# append their records to one file, so the order of events is read from
# the records. For each updater:
#   during    a stop sent while an installation runs is served only after
#             the installation has written its image: the sleep tool's
#             record comes after the image's last write;
#   held      an installation started while the daemon keeps the lock after
#             a shutdown-mode stop is refused by the updater's hook and
#             writes nothing;
#   killed    a stop sent during an installation, then the updater killed
#             with SIGKILL (its process group): the stop is served within
#             5 seconds, after the kill;
#   failed    a stop sent during an installation that fails: a corrupt
#             image for SWUpdate (its sha256 does not match); for RAUC,
#             whose signed bundles cannot be corrupted past their signature
#             check (a corrupt bundle is refused before any handler, checked
#             too), and for Mender, an image whose write fails its check:
#             the lock is released when the installation fails and the stop
#             is served then, not before;
#   random    20 installations, each good, failing or killed in turn, with
#             the stop sent at a random offset into it: every stop is served,
#             no power record falls inside the installation's writes, a stop
#             sent during an installation is served after it, and no lock is
#             left.
# Every installation lasts about a second: a slow step of the hooks that the
# test adds after the examples' own (the proof is the order of the records,
# never a sleep). Mender runs in standalone mode (`mender install`), which
# runs the Artifact's ArtifactInstall and ArtifactCommit state scripts but
# never ArtifactReboot: its reboot scripts are not exercised here. Takes
# about 5 minutes (most of it the 4 x 20 random runs; the build half a
# minute). Results: one line per check; the exit status is 0 only when
# every check passed.
#
# DMT_CHECK_WITHOUT_LOCK=1 puts a command that takes no lock and succeeds in
# place of dmt-update-lock, as before the updater's side existed: every
# scenario then fails, as it must.
set -eu
cd "$(dirname "$0")/../.."
. tests/system/lib.sh

[ $# -gt 0 ] || set -- swupdate swupdate-daemon rauc mender
for updater in "$@"; do
  case "$updater" in
    swupdate|swupdate-daemon|rauc|mender) ;;
    *) echo "usage: sh tests/system/updater-check.sh [swupdate] [swupdate-daemon] [rauc] [mender]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || fail "must run as root (namespaces, mounts, loop devices)"

ensure_deps g++ cmake make swupdate rauc mender-client mender-artifact cpio openssl \
  squashfs-tools dbus-daemon dbus-bin util-linux

started=$(date +%s)
work=$PWD/build-updaters
# The build is kept between runs; everything else is made afresh.
find "$work" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} + 2>/dev/null || true
mkdir -p "$work/stage" "$work/images" "$work/targets" "$work/over"

cmake -S . -B "$work/build" -DBUILD_TESTING=OFF ${WERROR:+-DDMT_WERROR=ON} >"$work/cmake.log" ||
  { cat "$work/cmake.log"; fail "cmake failed"; }
cmake --build "$work/build" -j "$(nproc)" >"$work/build.log" 2>&1 ||
  { tail -30 "$work/build.log"; fail "the build failed"; }
DESTDIR="$work/stage" cmake --install "$work/build" >"$work/install.log" ||
  fail "the installation into the staging root failed"
[ -x "$work/stage/usr/sbin/dmt-update-lock" ] || fail "no dmt-update-lock in the installation"

# The examples with the installed path filled in, as CMake fills it in.
mkdir -p "$work/examples"
(cd packaging/updaters && find . -name '*.in') | while read -r file; do
  out="$work/examples/${file%.in}"
  mkdir -p "$(dirname "$out")"
  sed 's|@CMAKE_INSTALL_FULL_SBINDIR@|/usr/sbin|g' "packaging/updaters/$file" >"$out"
  case "$(head -c 2 "$out")" in '#!') chmod 755 "$out" ;; esac
done

# (swupdate-daemon installs the images of swupdate.)
# shellcheck disable=SC2046 # the updaters' names are words
sh tests/system/updaters/make-images.sh "$work" $(printf '%s\n' "$@" | sed 's/-daemon$//' | sort -u)
echo "images made in $(( $(date +%s) - started )) s"

status=0
timeout 1200 unshare --mount --pid --net --fork --mount-proc \
  sh tests/system/updaters/scenarios.sh "$work" "$@" || status=$?
echo "updater checks done in $(( $(date +%s) - started )) s"
[ "$status" = 0 ] || fail "checks failed (status $status); records and logs in $work"
