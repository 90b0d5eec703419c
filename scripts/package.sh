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
#   host:  dpkg-buildpackage -b -us -uc -Pnocheck
#   cross: dpkg-buildpackage -b -us -uc -a <arch> -Pcross,nocheck
# The tests are not run in the package build (scripts/test.sh runs them);
# dpkg-buildpackage without nocheck runs them too.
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
for arch in $archs; do
  [ "$arch" = "$host_arch" ] && continue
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
  if [ "$arch" = "$host_arch" ]; then
    set -- -Pnocheck
  else
    set -- -a "$arch" -Pcross,nocheck
  fi
  werror=OFF
  [ "${WERROR:-0}" = 1 ] && werror=ON
  start=$(date +%s)
  if ! (cd "$out/src" && DMT_WERROR=$werror DEB_BUILD_OPTIONS=nocheck \
          dpkg-buildpackage -b -us -uc "$@") >"$out/build.log" 2>&1; then
    tail -40 "$out/build.log"
    fail "dpkg-buildpackage failed (whole log: $out/build.log)"
  fi
  echo "   built in $(( $(date +%s) - start )) s"

  for package in dormi-tools dormi-tools-dbgsym dormi-tools-linux; do
    [ -f "$out/${package}_${version}_$arch.deb" ] || fail "no $out/${package}_${version}_$arch.deb"
  done
done

