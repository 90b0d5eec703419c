#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Builds the project for aarch64 the way Buildroot's cmake-package
# infrastructure and Yocto's cmake class do, driven by the package and the
# recipe that the tree ships (contrib/buildroot, contrib/yocto), and checks
# what they install:
#
#   sh scripts/integrator-build.sh               both
#   sh scripts/integrator-build.sh buildroot     build-buildroot/
#   sh scripts/integrator-build.sh yocto         build-yocto/
#
# First, without building: one version (CMake's project version, which is
# the source, equals the top entry of debian/changelog, the recipe's file
# name and DORMI_TOOLS_VERSION), and the licence fields (the recipe's
# LIC_FILES_CHKSUM, the package's _LICENSE_FILES and dormi-tools.hash)
# match the files.
#
# Each builder then gets a toolchain file of its kind for Debian's aarch64
# cross compiler (compiler, the builder's CFLAGS in the cache, the find-root
# modes) and a staging tree with systemd's pkg-config file, found through
# PKG_CONFIG_LIBDIR and PKG_CONFIG_SYSROOT_DIR as those builders set them:
#   buildroot: Unix Makefiles, the options Buildroot passes to every CMake
#              package (BUILD_TESTING=OFF among them) and the package's
#              DORMI_TOOLS_CONF_OPTS, build type Release; then, once for an
#              image with systemd and once for one with OpenRC, the
#              package's DORMI_TOOLS_INSTALL_TARGET_CMDS and its
#              _INSTALL_INIT_SYSTEMD or _INSTALL_INIT_OPENRC hook. The
#              package's .mk is read by make itself, with the few variables
#              of Buildroot's that it uses standing for the real ones.
#   yocto:     Ninja, cmake_do_configure's install directories
#              (CMAKE_INSTALL_SYSCONFDIR=/etc, relative bin, sbin, ...), no
#              build type, the recipe's EXTRA_OECMAKE as bitbake would
#              expand it (scripts/bb-getvar.py) for a distribution with
#              systemd (without merged /usr: units in /lib/systemd/system),
#              `DESTDIR=<D> cmake --build . --target install` (the class's
#              do_install, which the recipe keeps); then the same again for
#              a distribution with OpenRC.
# GoogleTest is made unfindable (CMAKE_DISABLE_FIND_PACKAGE_GTest), as on a
# builder that has none.
#
# Checks: the installed files (the unit in the builder's unit directory or
# the OpenRC script, never both; the configuration in /etc and, for Yocto,
# the recipe's SYSTEMD_SERVICE and CONFFILES), that every compile command
# carries the builder's -O2 and no -Os of the project, the unit with
# systemd-analyze verify, the OpenRC script with the static checker of shell
# scripts, the ELF machine, and the notifier's usage and unknown-message
# cases under qemu-user. WERROR=1 turns compiler warnings into errors.
set -eu
cd "$(dirname "$0")/.."

[ $# -gt 0 ] || set -- buildroot yocto
for builder in "$@"; do
  case "$builder" in
    buildroot|yocto) ;;
    *) echo "usage: sh scripts/integrator-build.sh [buildroot|yocto]..." >&2; exit 2 ;;
  esac
done
builders="$*"
sh scripts/ensure-deps.sh cmake make ninja-build g++-aarch64-linux-gnu qemu-user pkg-config \
  binutils systemd man-db shellcheck python3 dpkg-dev

builder=contrib
fail() {
  echo "integrator-build.sh: $builder: $*" >&2
  exit 1
}

src=$PWD
layer_conf=contrib/yocto/conf/layer.conf
recipe=$(ls contrib/yocto/recipes-*/dormi-tools/dormi-tools_*.bb 2>/dev/null || true)
[ "$(echo "$recipe" | wc -w)" -eq 1 ] || fail "not one recipe of dormi-tools: '$recipe'"
br_package=contrib/buildroot/package/dormi-tools
werror=OFF
[ "${WERROR:-0}" = 1 ] && werror=ON

# A variable of the Yocto recipe as bitbake expands it for a distribution
# with the given DISTRO_FEATURES; bitbake.conf's values for the rest.
recipe_var() {
  python3 scripts/bb-getvar.py "$layer_conf" "$recipe" -D DISTRO_FEATURES="$1" \
    -D systemd_system_unitdir=/lib/systemd/system -D sysconfdir=/etc \
    -D WORKDIR="$src/build-yocto/work" "$2"
}

# The Buildroot package's .mk read by make, with the variables of
# Buildroot's that it uses: print-<VAR> prints a variable, run-<VAR> runs
# a variable's commands (install steps and init hooks) as Buildroot does.
br_make() {
  make -s --no-print-directory -f "$src/build-buildroot/harness.mk" "$@"
}
write_br_harness() {
  cat >"$src/build-buildroot/harness.mk" <<MK
# Stands for Buildroot around package/dormi-tools/dormi-tools.mk.
BR2_EXTERNAL_DORMI_TOOLS_PATH = $src/contrib/buildroot
BR2_CMAKE = cmake
TARGET_MAKE_ENV = PATH="\$(PATH)"
TARGET_DIR = $src/build-buildroot/target
include \$(BR2_EXTERNAL_DORMI_TOOLS_PATH)/package/dormi-tools/dormi-tools.mk
# The build directory of a package that does not build in its source.
DORMI_TOOLS_BUILDDIR = $src/build-buildroot
print-%:
	@echo '\$(\$*)'
run-%:
	\$(\$*)
MK
}

# ---- one version, the licence's checksums ----
version=$(sed -n 's/^project(dormi-tools VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt's project()"
debian_version=$(dpkg-parsechangelog -S Version)
[ "${debian_version%-*}" = "$version" ] ||
  fail "debian/changelog's version $debian_version is not CMake's project version $version"
recipe_version=$(recipe_var "" PV)
[ "$recipe_version" = "$version" ] || fail "the recipe $recipe is for $recipe_version, not $version"
lic=$(recipe_var "" LIC_FILES_CHKSUM)
for entry in $lic; do
  file=${entry#file://}
  file=${file%%;*}
  md5=${entry##*md5=}
  [ "$(md5sum <"$file" | cut -d' ' -f1)" = "$md5" ] ||
    fail "the recipe's LIC_FILES_CHKSUM has md5 $md5 for $file, which is not the file's"
done
[ "$(recipe_var "" LICENSE)" = MIT ] || fail "the recipe's LICENSE is not MIT"
mkdir -p build-buildroot
write_br_harness
[ "$(br_make print-DORMI_TOOLS_VERSION)" = "$version" ] ||
  fail "DORMI_TOOLS_VERSION is $(br_make print-DORMI_TOOLS_VERSION), not $version"
[ "$(br_make print-DORMI_TOOLS_LICENSE)" = MIT ] || fail "DORMI_TOOLS_LICENSE is not MIT"
[ "$(cd "$(br_make print-DORMI_TOOLS_SITE)" && pwd -P)" = "$(pwd -P)" ] ||
  fail "DORMI_TOOLS_SITE is not the source tree"
# shellcheck disable=SC2016
grep -qx '$(eval $(cmake-package))' "$br_package/dormi-tools.mk" ||
  fail "dormi-tools.mk does not use the cmake-package infrastructure"
for file in $(br_make print-DORMI_TOOLS_LICENSE_FILES); do
  grep -qx "sha256  $(sha256sum <"$file" | cut -d' ' -f1)  $file" "$br_package/dormi-tools.hash" ||
    fail "dormi-tools.hash has no sha256 of $file or a wrong one"
done
echo "version $version in CMakeLists.txt, debian/changelog, $recipe and dormi-tools.mk;" \
     "the licence's checksums in the recipe and dormi-tools.hash match"

# ---- the installed tree ----
# check_tree TARGET EXPECTED_FILES UNIT OPENRC_SCRIPT: UNIT and OPENRC_SCRIPT
# are paths below TARGET, or empty when the tree must not hold them.
check_tree() {
  target=$1
  installed=$(cd "$target" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
  expected=$(echo "$2" | LC_ALL=C sort)
  [ "$installed" = "$expected" ] || fail "installed files in $target differ:
$installed
expected:
$expected"
  [ "$(readlink "$target/usr/bin/dmt_notify")" = ../sbin/dormi-tools ] ||
    fail "usr/bin/dmt_notify is not the link ../sbin/dormi-tools"
  grep -qx "MODE = 'NONE'" "$target/etc/korvel/dormi-tools.conf" ||
    fail "the configuration does not set MODE 'NONE'"
  if [ -n "$3" ]; then
    unit="$target/$3"
    grep -qx "ExecStart=/usr/sbin/dormi-tools" "$unit" || fail "the unit does not start /usr/sbin/dormi-tools"
    # The unit as installed, but starting a host executable of the same
    # kind (the target's does not run here); man finds its Documentation=
    # page in the build tree.
    check_dir=$(mktemp -d)
    mkdir "$check_dir/man8"
    cp "$dir/packaging/man/dormi-tools.8" "$check_dir/man8/"
    sed "s|^ExecStart=.*|ExecStart=/bin/true|" "$unit" >"$check_dir/$(basename "$unit")"
    # The socket unit that the service requires, from the same directory.
    cp "${unit%/*}/dormi-tools.socket" "$check_dir/"
    MANPATH="$check_dir" systemd-analyze verify "$check_dir/dormi-tools.socket" ||
      fail "systemd-analyze verify failed for the socket unit"
    MANPATH="$check_dir" systemd-analyze verify "$check_dir/$(basename "$unit")" ||
      fail "systemd-analyze verify failed for the unit"
    rm -rf "$check_dir"
  fi
  if [ -n "$4" ]; then
    openrc="$target/$4"
    [ -x "$openrc" ] || fail "the OpenRC script is not executable"
    grep -qx 'command="/usr/sbin/dormi-tools"' "$openrc" || fail "the OpenRC script does not run /usr/sbin/dormi-tools"
    shellcheck "$openrc" || fail "shellcheck reports on the OpenRC script"
  fi
}

program_files="etc/korvel/dormi-tools.conf
usr/bin/dmt_notify
usr/sbin/dormi-tools"
doc_files="usr/share/doc/dormi-tools/examples/dormi-tools.conf
usr/share/man/man8/dmt_notify.8.gz
usr/share/man/man8/dormi-tools.8.gz"

for builder in $builders; do
  dir="$src/build-$builder"
  if [ "$builder" = buildroot ]; then
    # Keep the harness the version checks wrote; everything else goes.
    find "$dir" -mindepth 1 -maxdepth 1 ! -name harness.mk -exec rm -rf {} +
  else
    rm -rf "$dir"
  fi
  mkdir -p "$dir/staging/usr/share/pkgconfig"
  start=$(date +%s)
  case "$builder" in
    buildroot) rootprefix=/usr ;;
    yocto) rootprefix="" ;;
  esac
  cat >"$dir/staging/usr/share/pkgconfig/systemd.pc" <<PC
prefix=/usr
rootprefix=$rootprefix
systemdsystemunitdir=\${rootprefix}/lib/systemd/system

Name: systemd
Description: systemd System and Service Manager
Version: 252
PC
  export PKG_CONFIG_LIBDIR="$dir/staging/usr/share/pkgconfig"
  export PKG_CONFIG_SYSROOT_DIR="$dir/staging"

  cflags="-D_LARGEFILE_SOURCE -D_LARGEFILE64_SOURCE -D_FILE_OFFSET_BITS=64 -O2"
  if [ "$builder" = buildroot ]; then
    cat >"$dir/toolchainfile.cmake" <<TC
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
TC
    conf_opts=$(br_make print-DORMI_TOOLS_CONF_OPTS)
    # shellcheck disable=SC2086
    (cd "$dir" && cmake "$src" -G "Unix Makefiles" \
       -DCMAKE_TOOLCHAIN_FILE="$dir/toolchainfile.cmake" -DCMAKE_INSTALL_PREFIX=/usr \
       -DCMAKE_COLOR_MAKEFILE=OFF -DBUILD_DOC=OFF -DBUILD_DOCS=OFF -DBUILD_EXAMPLE=OFF \
       -DBUILD_EXAMPLES=OFF -DBUILD_TEST=OFF -DBUILD_TESTS=OFF -DBUILD_TESTING=OFF \
       -DBUILD_SHARED_LIBS=ON $conf_opts -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
       -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DDMT_WERROR=$werror) >"$dir/configure.log" 2>&1 ||
      { cat "$dir/configure.log"; fail "configure failed"; }
    make -C "$dir" -j "$(nproc)" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; fail "build failed"; }
  else
    cat >"$dir/toolchain.cmake" <<TC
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
TC
    # cmake_do_configure, with the recipe's EXTRA_OECMAKE for a distribution
    # with systemd; the second time (below) for one with OpenRC.
    yocto_configure() {
      extra=$(recipe_var "$1" EXTRA_OECMAKE)
      # shellcheck disable=SC2086
      (cd "$dir" && cmake -G Ninja -DCMAKE_MAKE_PROGRAM=ninja "$src" \
         -DCMAKE_INSTALL_PREFIX:PATH=/usr -DCMAKE_INSTALL_BINDIR:PATH=bin \
         -DCMAKE_INSTALL_SBINDIR:PATH=sbin -DCMAKE_INSTALL_LIBEXECDIR:PATH=libexec \
         -DCMAKE_INSTALL_SYSCONFDIR:PATH=/etc -DCMAKE_INSTALL_SHAREDSTATEDIR:PATH=../com \
         -DCMAKE_INSTALL_LOCALSTATEDIR:PATH=/var -DCMAKE_INSTALL_LIBDIR:PATH=lib \
         -DCMAKE_INSTALL_INCLUDEDIR:PATH=include -DCMAKE_INSTALL_DATAROOTDIR:PATH=share \
         -DLIB_SUFFIX= -DCMAKE_INSTALL_SO_NO_EXE=0 -DCMAKE_TOOLCHAIN_FILE="$dir/toolchain.cmake" \
         -DCMAKE_NO_SYSTEM_FROM_IMPORTED=1 -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON \
         -DFETCHCONTENT_FULLY_DISCONNECTED=ON $extra \
         -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
         -DDMT_WERROR=$werror -Wno-dev) >"$dir/configure.log" 2>&1 ||
        { cat "$dir/configure.log"; fail "configure ($1) failed"; }
      cmake --build "$dir" -j "$(nproc)" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; fail "build ($1) failed"; }
      DESTDIR="$dir/target-$1" cmake --build "$dir" --target install >"$dir/install-$1.log" 2>&1 ||
        { cat "$dir/install-$1.log"; fail "install ($1) failed"; }
    }
    yocto_configure systemd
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

  # ---- install steps and trees, for an image with systemd and one with OpenRC ----
  if [ "$builder" = buildroot ]; then
    for init in systemd openrc; do
      hook=DORMI_TOOLS_INSTALL_INIT_$(echo "$init" | tr '[:lower:]' '[:upper:]')
      br_make TARGET_DIR="$dir/target-$init" run-DORMI_TOOLS_INSTALL_TARGET_CMDS "run-$hook" \
        >"$dir/install-$init.log" 2>&1 || { cat "$dir/install-$init.log"; fail "the install steps ($init) failed"; }
    done
    # Buildroot's systemd merges /usr; the documentation is not installed.
    check_tree "$dir/target-systemd" "$program_files
usr/lib/systemd/system/dormi-tools.service
usr/lib/systemd/system/dormi-tools.socket" usr/lib/systemd/system/dormi-tools.service ""
    check_tree "$dir/target-openrc" "$program_files
etc/init.d/dormi-tools" "" etc/init.d/dormi-tools
    unitdir=usr/lib/systemd/system
  else
    unitdir=$(recipe_var systemd systemd_system_unitdir)
    unitdir=${unitdir#/}
    units=""
    # shellcheck disable=SC2016
    for unit in $(recipe_var systemd 'SYSTEMD_SERVICE:${PN}'); do
      units="$units
$unitdir/$unit"
    done
    check_tree "$dir/target-systemd" "$program_files$units
$doc_files
usr/share/doc/dormi-tools/examples/dormi-tools.service.d/hardening.conf" "$unitdir/dormi-tools.service" ""
    # shellcheck disable=SC2016
    for conffile in $(recipe_var systemd 'CONFFILES:${PN}'); do
      [ -f "$dir/target-systemd$conffile" ] || fail "the recipe's conffile $conffile is not installed"
    done
    yocto_configure openrc
    check_tree "$dir/target-openrc" "$program_files
etc/init.d/dormi-tools
$doc_files" "" etc/init.d/dormi-tools
  fi

  # ---- the executable ----
  target="$dir/target-systemd"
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
       "systemd image: unit in /$unitdir; OpenRC image: init script; -O2 without -Os;" \
       "notifier checked under qemu-aarch64"
done
