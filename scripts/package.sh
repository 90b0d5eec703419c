#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Builds the Debian packages with Debian's own tools (debian/, debhelper,
# dpkg-buildpackage) for each architecture named; tests/system/package-contents.sh
# then runs lintian on them and checks what they hold.
#
#   sh scripts/package.sh                  the build machine's architecture
#   sh scripts/package.sh arm64 armhf      cross-builds (aarch64 stands for arm64)
#   sh scripts/package.sh host arm64 armhf
#
# For each architecture the source is copied to build-deb/<arch>/src, so
# that the packages and dpkg-buildpackage's other files land in
# build-deb/<arch>/ and nothing is written next to the work tree. Then:
#   host:  dpkg-buildpackage -b -us -uc
#   cross: dpkg-buildpackage -b -us -uc -a <arch> -Pcross,nocheck
# The host's package is built as Debian's build machines build it: with the
# distribution's flags (-D_FORTIFY_SOURCE=2 among them) and its tests, so
# that a test that fails only with those flags (the holder's allowed calls)
# fails the build; this adds about two minutes. The cross builds do not run
# the tests, which need the target's machine (tests/target/ runs them there).
# DEB_BUILD_OPTIONS=nocheck in the environment leaves out the host's tests
# too.
#
# Cross-builds use Debian's crossbuild-essential-<arch> and the foreign
# architecture's C library through multiarch (dpkg --add-architecture), where
# dpkg-shlibdeps finds its symbols. Missing Debian packages are installed
# first. WERROR=1 turns compiler warnings into errors.
set -eu
cd "$(dirname "$0")/.."
. tests/system/lib.sh

host_arch=$(dpkg --print-architecture)
archs=$(debian_archs "sh scripts/package.sh" "$@")

# ---- build dependencies ----
ensure_deps dpkg-dev debhelper cmake make g++ binutils systemd man-db groff-base
host_nocheck=""
case " ${DEB_BUILD_OPTIONS:-} " in *" nocheck "*) host_nocheck=1 ;; esac
for arch in $archs; do
  if [ "$arch" = "$host_arch" ]; then
    # The tests' build dependencies (debian/control, <!nocheck>).
    [ -n "$host_nocheck" ] && continue
    ensure_deps libgtest-dev
    case "$arch" in amd64|arm64|armhf|i386) ensure_deps valgrind ;; esac
    continue
  fi
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "adding the foreign architecture $arch"
    # ensure_deps updates the package lists, which then hold it.
    dpkg --add-architecture "$arch"
  fi
  ensure_deps "crossbuild-essential-$arch" "libc6:$arch"
done

version=$(dpkg-parsechangelog -S Version)

for arch in $archs; do
  context=$arch
  out="build-deb/$arch"
  echo "== $arch: dpkg-buildpackage in $out/"
  rm -rf "$out"
  mkdir -p "$out/src"
  tar --exclude=./.git --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$out/src" -xf -
  if [ "$arch" != "$host_arch" ]; then
    set -- -a "$arch" -Pcross,nocheck
    options="nocheck${DEB_BUILD_OPTIONS:+ $DEB_BUILD_OPTIONS}"
    built="built (no tests)"
  elif [ -n "$host_nocheck" ]; then
    set -- -Pnocheck
    options=$DEB_BUILD_OPTIONS
    built="built (no tests: DEB_BUILD_OPTIONS has nocheck)"
  else
    set --
    options=${DEB_BUILD_OPTIONS:-}
    built="built and tested"
  fi
  werror=OFF
  [ "${WERROR:-0}" = 1 ] && werror=ON
  start=$(date +%s)
  if ! (cd "$out/src" && DMT_WERROR=$werror DEB_BUILD_OPTIONS=$options \
          dpkg-buildpackage -b -us -uc "$@") >"$out/build.log" 2>&1; then
    tail -40 "$out/build.log"
    fail "dpkg-buildpackage failed (whole log: $out/build.log)"
  fi
  echo "   $built in $(( $(date +%s) - start )) s"

  for package in dormi-tools dormi-tools-dbgsym dormi-tools-linux; do
    [ -f "$out/${package}_${version}_$arch.deb" ] || fail "no $out/${package}_${version}_$arch.deb"
  done
done

