#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Configures, builds and installs the project for aarch64 the way Buildroot's
# cmake-package infrastructure and Yocto's cmake class do, and checks the
# installed tree:
#
#   sh scripts/integrator-build.sh               both
#   sh scripts/integrator-build.sh buildroot     build-buildroot/
#   sh scripts/integrator-build.sh yocto         build-yocto/
#
# Each writes a toolchain file of that builder's kind for Debian's aarch64
# cross compiler (compiler, the builder's CFLAGS in the cache, the find-root
# modes), and a staging tree holding the pkg-config file that the builder's
# systemd package installs there, found through PKG_CONFIG_LIBDIR and
# PKG_CONFIG_SYSROOT_DIR as those builders set them:
#   buildroot: Unix Makefiles, the options Buildroot passes to every CMake
#              package (BUILD_TESTING=OFF among them), build type Release,
#              `make DESTDIR=<target> install/fast`; systemd with merged /usr
#              (units in /usr/lib/systemd/system).
#   yocto:     Ninja, cmake_do_configure's install directories
#              (CMAKE_INSTALL_SYSCONFDIR=/etc, relative bin, sbin, ...), no
#              build type, EXTRA_OECMAKE=-DBUILD_TESTING=OFF,
#              `DESTDIR=<D> cmake --build . --target install`; systemd
#              without merged /usr (units in /lib/systemd/system, the only
#              place Yocto's systemd class looks for them).
# GoogleTest is made unfindable (CMAKE_DISABLE_FIND_PACKAGE_GTest), as on a
# builder that has none.
#
# Checks: the installed files (the unit in the builder's unit directory, the
# configuration in /etc, the OpenRC script, the manual pages, the examples),
# that every compile command carries the builder's -O2 and no -Os of the
# project, the unit with systemd-analyze verify, the OpenRC script with
# the static checker of shell scripts, the ELF machine, and the notifier's
# usage and unknown-message cases under qemu-user. WERROR=1 turns compiler
# warnings into errors.
set -eu
cd "$(dirname "$0")/.."

[ $# -gt 0 ] || set -- buildroot yocto
for builder in "$@"; do
  case "$builder" in
    buildroot|yocto) ;;
    *) echo "usage: sh scripts/integrator-build.sh [buildroot|yocto]..." >&2; exit 2 ;;
  esac
done
sh scripts/ensure-deps.sh cmake make ninja-build g++-aarch64-linux-gnu qemu-user pkg-config \
  binutils systemd man-db shellcheck

fail() {
  echo "integrator-build.sh: $builder: $*" >&2
  exit 1
}

src=$PWD
werror=OFF
[ "${WERROR:-0}" = 1 ] && werror=ON
for builder in "$@"; do
  dir="$src/build-$builder"
  rm -rf "$dir"
  mkdir -p "$dir/staging/usr/share/pkgconfig" "$dir/target"
  start=$(date +%s)
  case "$builder" in
    buildroot) rootprefix=/usr unitdir=usr/lib/systemd/system ;;
    yocto) rootprefix="" unitdir=lib/systemd/system ;;
  esac
  cat >"$dir/staging/usr/share/pkgconfig/systemd.pc" <<EOF
prefix=/usr
rootprefix=$rootprefix
systemdsystemunitdir=\${rootprefix}/lib/systemd/system

Name: systemd
Description: systemd System and Service Manager
Version: 252
EOF
  export PKG_CONFIG_LIBDIR="$dir/staging/usr/share/pkgconfig"
  export PKG_CONFIG_SYSROOT_DIR="$dir/staging"

  cflags="-D_LARGEFILE_SOURCE -D_LARGEFILE64_SOURCE -D_FILE_OFFSET_BITS=64 -O2"
  if [ "$builder" = buildroot ]; then
    cat >"$dir/toolchainfile.cmake" <<EOF
# A toolchain file of the kind Buildroot writes for its CMake packages.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_FLAGS_DEBUG "" CACHE STRING "Debug CFLAGS")
set(CMAKE_CXX_FLAGS_DEBUG "" CACHE STRING "Debug CXXFLAGS")
set(CMAKE_C_FLAGS_RELEASE " -DNDEBUG" CACHE STRING "Release CFLAGS")
set(CMAKE_CXX_FLAGS_RELEASE " -DNDEBUG" CACHE STRING "Release CXXFLAGS")
set(CMAKE_BUILD_TYPE Release CACHE STRING "Build configuration")
set(CMAKE_C_FLAGS "$cflags" CACHE STRING "Buildroot CFLAGS")
set(CMAKE_CXX_FLAGS "$cflags" CACHE STRING "Buildroot CXXFLAGS")
set(CMAKE_EXE_LINKER_FLAGS "" CACHE STRING "Buildroot LDFLAGS for executables")
set(CMAKE_INSTALL_SO_NO_EXE 0)
set(CMAKE_FIND_ROOT_PATH "/usr/aarch64-linux-gnu")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_C_COMPILER "/usr/bin/aarch64-linux-gnu-gcc")
set(CMAKE_CXX_COMPILER "/usr/bin/aarch64-linux-gnu-g++")
EOF
    (cd "$dir" && cmake "$src" -G "Unix Makefiles" \
       -DCMAKE_TOOLCHAIN_FILE="$dir/toolchainfile.cmake" -DCMAKE_INSTALL_PREFIX=/usr \
       -DCMAKE_COLOR_MAKEFILE=OFF -DBUILD_DOC=OFF -DBUILD_DOCS=OFF -DBUILD_EXAMPLE=OFF \
       -DBUILD_EXAMPLES=OFF -DBUILD_TEST=OFF -DBUILD_TESTS=OFF -DBUILD_TESTING=OFF \
       -DBUILD_SHARED_LIBS=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
       -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DDMT_WERROR=$werror) >"$dir/configure.log" 2>&1 ||
      { cat "$dir/configure.log"; fail "configure failed"; }
    make -C "$dir" -j "$(nproc)" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; fail "build failed"; }
    make -C "$dir" DESTDIR="$dir/target" install/fast >"$dir/install.log" 2>&1 ||
      { cat "$dir/install.log"; fail "install failed"; }
  else
    cat >"$dir/toolchain.cmake" <<EOF
# A toolchain file of the kind Yocto's cmake class writes.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_C_FLAGS "$cflags -pipe -g -feliminate-unused-debug-types" CACHE STRING "CFLAGS")
set(CMAKE_CXX_FLAGS "$cflags -pipe -g -feliminate-unused-debug-types -fvisibility-inlines-hidden" CACHE STRING "CXXFLAGS")
set(CMAKE_C_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "CFLAGS for release")
set(CMAKE_CXX_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "CXXFLAGS for release")
set(CMAKE_C_LINK_FLAGS "-Wl,-O1 -Wl,--hash-style=gnu -Wl,--as-needed" CACHE STRING "LDFLAGS")
set(CMAKE_CXX_LINK_FLAGS "-Wl,-O1 -Wl,--hash-style=gnu -Wl,--as-needed" CACHE STRING "LDFLAGS")
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_INSTALL_RPATH "")
EOF
    (cd "$dir" && cmake -G Ninja -DCMAKE_MAKE_PROGRAM=ninja "$src" \
       -DCMAKE_INSTALL_PREFIX:PATH=/usr -DCMAKE_INSTALL_BINDIR:PATH=bin \
       -DCMAKE_INSTALL_SBINDIR:PATH=sbin -DCMAKE_INSTALL_LIBEXECDIR:PATH=libexec \
       -DCMAKE_INSTALL_SYSCONFDIR:PATH=/etc -DCMAKE_INSTALL_SHAREDSTATEDIR:PATH=../com \
       -DCMAKE_INSTALL_LOCALSTATEDIR:PATH=/var -DCMAKE_INSTALL_LIBDIR:PATH=lib \
       -DCMAKE_INSTALL_INCLUDEDIR:PATH=include -DCMAKE_INSTALL_DATAROOTDIR:PATH=share \
       -DLIB_SUFFIX= -DCMAKE_INSTALL_SO_NO_EXE=0 -DCMAKE_TOOLCHAIN_FILE="$dir/toolchain.cmake" \
       -DCMAKE_NO_SYSTEM_FROM_IMPORTED=1 -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON \
       -DFETCHCONTENT_FULLY_DISCONNECTED=ON -DBUILD_TESTING=OFF \
       -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
       -DDMT_WERROR=$werror -Wno-dev) >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; fail "configure failed"; }
    cmake --build "$dir" -j "$(nproc)" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; fail "build failed"; }
    DESTDIR="$dir/target" cmake --build "$dir" --target install >"$dir/install.log" 2>&1 ||
      { cat "$dir/install.log"; fail "install failed"; }
  fi
  unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR
  # CMake lists CMAKE_DISABLE_FIND_PACKAGE_GTest as unused when nothing
  # looked for GoogleTest.
  grep -A 20 "Manually-specified variables were not used" "$dir/configure.log" |
    grep -q "CMAKE_DISABLE_FIND_PACKAGE_GTest" || fail "the configure looked for GoogleTest"

  # ---- the builder's flags, not the project's optimisation level ----
  commands="$dir/compile_commands.json"
  count=$(grep -c '"command"' "$commands")
  [ "$count" -gt 0 ] || fail "no compile commands"
  [ "$(grep '"command"' "$commands" | grep -c -- ' -O2 ')" -eq "$count" ] ||
    fail "a compile command lacks the builder's -O2"
  ! grep '"command"' "$commands" | grep -q -- ' -Os' || fail "a compile command carries -Os"

  # ---- the installed tree ----
  target="$dir/target"
  expected=$(printf '%s\n' etc/init.d/dormi-tools etc/korvel/dormi-tools.conf \
    "$unitdir/dormi-tools.service" usr/bin/dmt_notify usr/sbin/dormi-tools \
    usr/share/doc/dormi-tools/examples/dormi-tools.conf \
    usr/share/doc/dormi-tools/examples/dormi-tools.service.d/hardening.conf \
    usr/share/man/man8/dmt_notify.8.gz usr/share/man/man8/dormi-tools.8.gz | LC_ALL=C sort)
  installed=$(cd "$target" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
  [ "$installed" = "$expected" ] || fail "installed files differ:
$installed
expected:
$expected"
  [ "$(readlink "$target/usr/bin/dmt_notify")" = ../sbin/dormi-tools ] ||
    fail "usr/bin/dmt_notify is not the link ../sbin/dormi-tools"
  grep -qx "MODE = 'NONE'" "$target/etc/korvel/dormi-tools.conf" ||
    fail "the configuration does not set MODE 'NONE'"
  unit="$target/$unitdir/dormi-tools.service"
  grep -qx "ExecStart=/usr/sbin/dormi-tools" "$unit" || fail "the unit does not start /usr/sbin/dormi-tools"
  # The unit as installed, but starting a host executable of the same kind
  # (the target's does not run here); man finds its Documentation= page in
  # the installed tree.
  check_dir=$(mktemp -d)
  sed "s|^ExecStart=.*|ExecStart=/bin/true|" "$unit" >"$check_dir/dormi-tools.service"
  MANPATH="$target/usr/share/man" systemd-analyze verify "$check_dir/dormi-tools.service" ||
    fail "systemd-analyze verify failed for the unit"
  rm -rf "$check_dir"
  openrc="$target/etc/init.d/dormi-tools"
  [ -x "$openrc" ] || fail "the OpenRC script is not executable"
  grep -qx 'command="/usr/sbin/dormi-tools"' "$openrc" || fail "the OpenRC script does not run /usr/sbin/dormi-tools"
  shellcheck "$openrc" || fail "shellcheck reports on the OpenRC script"

  # ---- the executable ----
  readelf -h "$target/usr/sbin/dormi-tools" | grep -Eq "Machine: +AArch64\$" || fail "not an AArch64 executable"
  for case in "255|Usage: dmt_notify <message>|" "255|unknown message: 'hello'|hello"; do
    want_status=${case%%|*}
    rest=${case#*|}
    want_out=${rest%%|*}
    arg=${rest#*|}
    status=0
    # shellcheck disable=SC2086
    out=$(qemu-aarch64 -L /usr/aarch64-linux-gnu "$target/usr/bin/dmt_notify" $arg) || status=$?
    if [ "$out" != "$want_out" ] || [ "$status" -ne "$want_status" ]; then
      fail "dmt_notify $arg: '$out' status $status, expected '$want_out' status $want_status"
    fi
  done
  echo "$builder: configured, built and installed in $(( $(date +%s) - start )) s;" \
       "unit in /$unitdir, configuration in /etc/korvel, -O2 without -Os, notifier checked under qemu-aarch64"
done
