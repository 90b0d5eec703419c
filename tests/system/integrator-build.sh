#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Checks the Buildroot package and the Yocto layer that the tree ships
# (contrib/buildroot, contrib/meta-dormi-tools) with the real tools:
#
#   sh tests/system/integrator-build.sh               both
#   sh tests/system/integrator-build.sh buildroot     build-integrator/buildroot-<release>-*/
#   sh tests/system/integrator-build.sh yocto         build-integrator/yocto-<series>-*/
#
# The tools come from archives of trimmed upstream trees in the directory
# DMT_INTEGRATOR_TOOLS, by default ../shared/integrator-tools beside the
# source tree: the two Yocto release series that the layer claims, each
# with its own BitBake (OpenEmbedded-Core "wrynose" with BitBake 2.18,
# "scarthgap" with BitBake 2.8), two Buildroot releases (2026.05.x and the
# long-term 2025.02.x) and pkgconf 2.3.0; without them the script says how
# to make them and fails. They are unpacked into build-integrator/tools/ (again when an
# archive changed) and run there; nothing outside build-integrator/ is
# changed. Where the tools need the machine adapted, that happens in this
# scratch space or in private namespaces:
#   - BitBake refuses root: it runs as uid 1000 of a user namespace, with
#     the en_US.UTF-8 locale compiled into build-integrator/locale
#     (LOCPATH) and BB_NO_NETWORK.
#   - Buildroot refuses Debian's cross compiler as an external toolchain
#     (configured with --with-sysroot=/): the output directory's local.mk
#     repeats Buildroot's check_unusable_toolchain without that one test,
#     and, in a private mount namespace, /usr/aarch64-linux-gnu is replaced
#     by a tree of bind mounts of itself in which its include/ is also
#     usr/include, where Buildroot looks for the sysroot's headers.
#     host-pkgconf is built from the unpacked pkgconf source
#     (HOST_PKGCONF_OVERRIDE_SRCDIR), and Debian's tar is used as is.
#
# First, one version: CMake's project version equals debian/changelog's top
# entry, the recipe's PV (bitbake -e, in each series) and
# DORMI_TOOLS_VERSION (Buildroot's printvars, in each release).
#
# Buildroot, in each release: utils/check-package on the external tree;
# then for aarch64 with Debian's cross compiler as external toolchain,
# `make dormi-tools` from an empty output directory, and a check of what
# the package installed under target/ (its .files-list.txt): the program,
# the dmt_notify link, the updater's lock command dmt-update-lock, the
# configuration with MODE 'NONE', and only that init system's files,
# enabled: the units in /usr/lib/systemd/system (enabled by `systemctl
# preset-all` as Buildroot's finalize step runs it, checked with
# systemd-analyze verify), the OpenRC script with its link in the default
# runlevel, the BusyBox script /etc/init.d/S50dormi-tools; the init scripts
# pass shellcheck; every compile command carries Buildroot's -O2 and
# _FORTIFY_SOURCE level and no optimisation of the project's; the lock
# holder's objects, as Buildroot's fortified build made them, call only
# what src/update_lock/holder_calls.txt allows (the target
# check_holder_calls); the executables are AArch64, and the notifier's
# usage and unknown-message cases and dmt-update-lock's refused command
# line run under qemu-user with the target's libraries; last `make
# dormi-tools-legal-info` (the licence and its hash). 2026.05 builds an
# image for each init system (systemd, OpenRC, BusyBox init) with
# Buildroot's default BR2_FORTIFY_SOURCE_1; the long-term 2025.02 one,
# with systemd and BR2_FORTIFY_SOURCE_3 (each build takes one to two
# minutes; the other init systems' hooks are the same in both releases).
#
# Yocto, in each series with its BitBake: `bitbake-layers show-layers` lists
# the layer; `bitbake -e -b` of
# the recipe for a distribution with systemd, one with SysV init and one
# with OpenRC (meta-openrc's INIT_MANAGER "openrc", whose settings a file of
# the build directory stands for), each checked for the values that decide
# what is built, installed, packaged and enabled (EXTRA_OECMAKE, the unit
# directory, SYSTEMD_SERVICE and SYSTEMD_AUTO_ENABLE, DEPENDS of the
# classes, FILES of the package (the programs, dmt-update-lock among them,
# and the configuration) and of its -doc package (the manual pages and the
# examples), CONFFILES, INITSCRIPT_*, RDEPENDS on openrc); and `bitbake
# dormi-tools -c populate_lic` with the tree in hand as source (the
# externalsrc lines of the layer's README), which checks the licence's
# checksum. WERROR=1 turns compiler warnings into errors in the Buildroot
# builds.
set -eu
cd "$(dirname "$0")/../.."
. tests/system/lib.sh

[ $# -gt 0 ] || set -- buildroot yocto
for builder in "$@"; do
  case "$builder" in
    buildroot|yocto) ;;
    *) echo "usage: sh tests/system/integrator-build.sh [buildroot|yocto]..." >&2; exit 2 ;;
  esac
done
builders="$*"

# What fail names before a builder is at work.
context=contrib

src=$PWD
scratch="$src/build-integrator"
layer="$src/contrib/meta-dormi-tools"
recipe=$(ls "$layer"/recipes-*/dormi-tools/dormi-tools_*.bb 2>/dev/null || true)
[ "$(echo "$recipe" | wc -w)" -eq 1 ] || fail "not one recipe of dormi-tools: '$recipe'"
# Buildroot builds a copy of the tree as it is, without its build
# directories (build*/, obj-*/, build-integrator/ among them) and .git:
# the package's local site is the tree around its external tree, and
# legal-info archives that site whole, without the exclusions the build
# copy gets.
source_copy="$scratch/source"
external="$source_copy/contrib/buildroot"

# ---- the tools ----
# The Yocto series, each as series:BitBake's directory:OpenEmbedded-Core's
# directory, and the Buildroot releases, each as release:directory:init
# systems; every directory is also the name of its archive.
yocto_series="wrynose:bitbake:openembedded-core scarthgap:bitbake-2.8:openembedded-core-scarthgap"
buildroot_releases="2026.05:buildroot:systemd,openrc,busybox 2025.02:buildroot-2025.02:systemd"
tools_dir=${DMT_INTEGRATOR_TOOLS:-$src/../shared/integrator-tools}
archives="bitbake openembedded-core bitbake-2.8 openembedded-core-scarthgap buildroot buildroot-2025.02 pkgconf"
for archive in $archives; do
  [ -f "$tools_dir/$archive.tar.xz" ] && continue
  cat >&2 <<MSG
integrator-build.sh: $tools_dir/$archive.tar.xz is missing.
The checks run the real BitBake, OpenEmbedded-Core and Buildroot, from
archives in DMT_INTEGRATOR_TOOLS (now $tools_dir; default
../shared/integrator-tools beside the source tree). Make them from the
upstream trees, each archive unpacking to one directory of its name:
  git clone -b 2.18 https://git.openembedded.org/bitbake
  git clone -b wrynose https://git.openembedded.org/openembedded-core
  git clone -b 2.8 https://git.openembedded.org/bitbake bitbake-2.8
  git clone -b scarthgap https://git.openembedded.org/openembedded-core openembedded-core-scarthgap
  git clone -b 2026.05.x https://gitlab.com/buildroot.org/buildroot.git
  git clone -b 2025.02.x https://gitlab.com/buildroot.org/buildroot.git buildroot-2025.02
  git clone -b pkgconf-2.3.0 https://github.com/pkgconf/pkgconf.git
  (cd pkgconf && autoreconf -fi)
  for t in $archives; do
    tar cJf "$tools_dir/\$t.tar.xz" --exclude=.git "\$t"
  done
(bitbake needs bin/ and lib/; openembedded-core meta/, scripts/ and
oe-init-build-env; buildroot may leave out board/, configs/ and docs/.)
MSG
  exit 1
done
ensure_deps cmake make g++-aarch64-linux-gnu qemu-user binutils rsync file bc \
  cpio unzip patch bzip2 gzip xz-utils python3 python3-magic flake8 shellcheck systemd man-db \
  dpkg-dev gawk git chrpath diffstat lz4 zstd locales util-linux wget rpcsvc-proto perl gcc g++
mkdir -p "$scratch/tools"
for archive in $archives; do
  sum=$(sha256sum <"$tools_dir/$archive.tar.xz" | cut -d' ' -f1)
  [ "$(cat "$scratch/tools/$archive.stamp" 2>/dev/null)" = "$sum" ] && continue
  rm -rf "${scratch:?}/tools/$archive"
  tar -xJf "$tools_dir/$archive.tar.xz" -C "$scratch/tools"
  [ -d "$scratch/tools/$archive" ] || fail "$archive.tar.xz does not unpack to $archive/"
  echo "$sum" >"$scratch/tools/$archive.stamp"
done

# ---- Yocto: BitBake as an ordinary user ----
if [ ! -d "$scratch/locale/en_US.UTF-8" ]; then
  mkdir -p "$scratch/locale"
  localedef -i en_US -f UTF-8 "$scratch/locale/en_US.UTF-8" || fail "localedef en_US.UTF-8 failed"
fi
# use_series SERIES:BITBAKE:OECORE: the series that yocto_dir and bb work
# with.
use_series() {
  series=${1%%:*}
  series_bitbake="$scratch/tools/$(echo "$1" | cut -d: -f2)"
  series_oecore="$scratch/tools/${1##*:}"
}
# yocto_dir INIT: the build directory of the series for a distribution with
# INIT_MANAGER INIT (systemd, sysvinit or openrc). Extra local.conf lines
# come from $yocto_local.
yocto_local=""
yocto_dir() {
  bdir="$scratch/yocto-$series-$1"
  mkdir -p "$bdir/conf/distro/include"
  cat >"$bdir/conf/bblayers.conf" <<CONF
BBPATH = "\${TOPDIR}"
BBFILES ?= ""
BBLAYERS = "$series_oecore/meta $layer"
CONF
  cat >"$bdir/conf/local.conf" <<CONF
MACHINE = "qemuarm64"
INIT_MANAGER = "$1"
BB_NO_NETWORK = "1"
# The uninative shim is a download.
INHERIT_DISTRO:remove = "uninative"
$yocto_local
CONF
  # What meta-openrc's conf/distro/include/init-manager-openrc.inc sets.
  cat >"$bdir/conf/distro/include/init-manager-openrc.inc" <<CONF
DISTRO_FEATURES:append = " openrc"
VIRTUAL-RUNTIME_init_manager ??= "openrc"
VIRTUAL-RUNTIME_initscripts ??= "openrc"
CONF
}
# bb INIT COMMAND...: runs a command of the series' BitBake in INIT's build
# directory.
bb() {
  bdir="$scratch/yocto-$series-$1"
  shift
  (cd "$bdir" && unshare --user --map-user=1000 --map-group=1000 \
     env -i HOME="$bdir" PATH="$series_bitbake/bin:$series_oecore/scripts:/usr/bin:/bin" \
     LOCPATH="$scratch/locale" BB_ENV_PASSTHROUGH_ADDITIONS=LOCPATH LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8 \
     "$@")
}
# bb_var FILE VAR: the value of VAR in bitbake -e's output FILE.
bb_var() {
  sed -n "s/^\\(export \\)\\{0,1\\}$2=\"\\(.*\\)\"\$/\\2/p" "$1" | tr -s ' \t' '  ' | sed 's/^ //; s/ $//'
}
# has_words "LIST" WORD...: succeeds when every WORD is in LIST.
has_words() {
  list=" $1 "
  shift
  for word in "$@"; do
    case "$list" in
      *" $word "*) ;;
      *) return 1 ;;
    esac
  done
}

# ---- Buildroot ----
# use_release RELEASE:DIRECTORY:INITS: the release that br_dir, br_make and
# br_var work with; its init systems in $release_inits.
use_release() {
  release=${1%%:*}
  br="$scratch/tools/$(echo "$1" | cut -d: -f2)"
  release_inits=$(echo "${1##*:}" | tr , ' ')
}
# br_out INIT: the release's output directory for an image with INIT.
br_out() {
  echo "$scratch/buildroot-$release-$1"
}
# br_dir INIT: the output directory for an image with INIT (systemd, openrc,
# busybox), with its defconfig and local.mk, emptied. The 2025.02 images
# take the strongest fortification (BR2_FORTIFY_SOURCE_3), the others
# Buildroot's default.
br_dir() {
  out=$(br_out "$1")
  rm -rf "$out"
  mkdir -p "$out"
  awk '/^check_unusable_toolchain = /,/^$/' "$br/toolchain/helpers.mk" |
    sed '/with_sysroot=/,/^\tfi; \\$/d' >"$out/local.mk"
  grep -q "with_sysroot" "$out/local.mk" && fail "local.mk still refuses Debian's toolchain"
  grep -q "libc_a_path" "$out/local.mk" || fail "check_unusable_toolchain not found in Buildroot's toolchain/helpers.mk"
  echo "HOST_PKGCONF_OVERRIDE_SRCDIR = $scratch/tools/pkgconf" >>"$out/local.mk"
  case "$1" in
    systemd) init_config=BR2_INIT_SYSTEMD=y ;;
    openrc) init_config=BR2_INIT_OPENRC=y ;;
    busybox) init_config=BR2_INIT_BUSYBOX=y ;;
  esac
  fortify=""
  [ "$release" = 2025.02 ] && fortify=BR2_FORTIFY_SOURCE_3=y
  werror=""
  [ "${WERROR:-0}" = 1 ] && werror='BR2_TARGET_OPTIMIZATION="-Werror"'
  # Debian 12's aarch64 cross compiler: GCC 12, kernel headers 6.1, glibc,
  # C++, SSP, OpenMP, no RPC.
  cat >"$out/defconfig" <<CFG
BR2_aarch64=y
BR2_TOOLCHAIN_EXTERNAL=y
BR2_TOOLCHAIN_EXTERNAL_CUSTOM=y
BR2_TOOLCHAIN_EXTERNAL_PREINSTALLED=y
BR2_TOOLCHAIN_EXTERNAL_PATH="/usr"
BR2_TOOLCHAIN_EXTERNAL_CUSTOM_PREFIX="aarch64-linux-gnu"
BR2_TOOLCHAIN_EXTERNAL_GCC_12=y
BR2_TOOLCHAIN_EXTERNAL_HEADERS_6_1=y
BR2_TOOLCHAIN_EXTERNAL_CUSTOM_GLIBC=y
BR2_TOOLCHAIN_EXTERNAL_CXX=y
BR2_TOOLCHAIN_EXTERNAL_HAS_SSP=y
BR2_TOOLCHAIN_EXTERNAL_OPENMP=y
# BR2_TOOLCHAIN_EXTERNAL_INET_RPC is not set
BR2_PACKAGE_OVERRIDE_FILE="$out/local.mk"
$werror
$fortify
$init_config
BR2_PACKAGE_DORMI_TOOLS=y
CFG
}
# br_make INIT TARGET...: make in INIT's output directory, with Debian's
# cross compiler's sysroot laid out as Buildroot expects it.
br_make() {
  out=$(br_out "$1")
  shift
  # shellcheck disable=SC2016
  unshare --mount sh -eu -c '
    scratch=$1 br=$2 out=$3 external=$4
    shift 4
    orig="$scratch/aarch64-linux-gnu.orig"
    sysroot="$scratch/aarch64-linux-gnu.sysroot"
    mkdir -p "$orig" "$sysroot/usr/include"
    mount --bind /usr/aarch64-linux-gnu "$orig"
    for dir in "$orig"/*/; do
      dir=$(basename "$dir")
      mkdir -p "$sysroot/$dir"
      mount --bind "$orig/$dir" "$sysroot/$dir"
    done
    mount --bind "$orig/include" "$sysroot/usr/include"
    mount --rbind "$sysroot" /usr/aarch64-linux-gnu
    exec make -C "$br" O="$out" BR2_EXTERNAL="$external" TAR=/usr/bin/tar BR2_TAR_HOST_DEPENDENCY= "$@"' \
    sh "$scratch" "$br" "$out" "$external" "$@"
}
# br_var INIT VAR: a variable of Buildroot's, as printvars prints it.
br_var() {
  br_make "$1" -s --no-print-directory printvars VARS="$2" QUOTED_VARS=YES |
    sed -n "s/^$2='\\(.*\\)'\$/\\1/p"
}

# ---- one version ----
version=$(sed -n 's/^project(dormi-tools VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt's project()"
debian_version=$(dpkg-parsechangelog -S Version)
[ "${debian_version%-*}" = "$version" ] ||
  fail "debian/changelog's version $debian_version is not CMake's project version $version"
case " $builders " in
  *" buildroot "*)
    rm -rf "$source_copy"
    mkdir -p "$source_copy"
    rsync -a --exclude='/build*' --exclude='/obj-*' --exclude=/.git ./ "$source_copy/" ;;
esac
seen=""
for builder in $builders; do
  if [ "$builder" = yocto ]; then
    for entry in $yocto_series; do
      use_series "$entry"
      context="yocto $series"
      yocto_dir systemd
      bb systemd bitbake -e -b "$recipe" >"$scratch/yocto-$series-systemd/env.txt" 2>&1 ||
        { tail -20 "$scratch/yocto-$series-systemd/env.txt"; fail "bitbake -e -b $recipe failed"; }
      pv=$(bb_var "$scratch/yocto-$series-systemd/env.txt" PV)
      [ "$pv" = "$version" ] || fail "the recipe's PV is $pv, not $version"
      seen="$seen yocto-$series"
    done
  else
    for entry in $buildroot_releases; do
      use_release "$entry"
      context="buildroot $release"
      first=${release_inits%% *}
      out=$(br_out "$first")
      br_dir "$first"
      br_make "$first" BR2_DEFCONFIG="$out/defconfig" defconfig >"$out/defconfig.log" 2>&1 ||
        { cat "$out/defconfig.log"; fail "make defconfig failed"; }
      br_version=$(br_var "$first" DORMI_TOOLS_VERSION)
      [ "$br_version" = "$version" ] || fail "DORMI_TOOLS_VERSION is '$br_version', not $version"
      seen="$seen buildroot-$release"
    done
  fi
done
context=contrib
echo "version $version in CMakeLists.txt, debian/changelog and the tools' view of:$seen"

# ---- Buildroot ----
# check_br_tree INIT: what the package installed in INIT's image.
check_br_tree() {
  out=$(br_out "$1")
  target="$out/target"
  build="$out/build/dormi-tools-$version"
  sbin=usr/sbin
  [ -L "$target/usr/sbin" ] && sbin=usr/bin  # merged /usr/sbin
  case "$1" in
    systemd) init_files="usr/lib/systemd/system/dormi-tools.service
usr/lib/systemd/system/dormi-tools.socket" ;;
    openrc) init_files="etc/init.d/dormi-tools
etc/runlevels/default/dormi-tools" ;;
    busybox) init_files="etc/init.d/S50dormi-tools" ;;
  esac
  installed=$(sed -n 's|^dormi-tools,\./||p' "$build/.files-list.txt" | LC_ALL=C sort)
  expected=$(printf '%s\n' etc/korvel/dormi-tools.conf usr/bin/dmt_notify "$sbin/dormi-tools" \
    "$sbin/dmt-update-lock" "$init_files" | LC_ALL=C sort)
  [ "$installed" = "$expected" ] || fail "the package installed in the $1 image:
$installed
expected:
$expected"
  [ "$(readlink "$target/usr/bin/dmt_notify")" = ../sbin/dormi-tools ] || fail "usr/bin/dmt_notify is not a link ../sbin/dormi-tools"
  [ -x "$target/usr/bin/dmt_notify" ] || fail "usr/bin/dmt_notify does not lead to the program"
  [ -x "$target/usr/sbin/dmt-update-lock" ] || fail "usr/sbin/dmt-update-lock is not executable"
  grep -qx "MODE = 'NONE'" "$target/etc/korvel/dormi-tools.conf" ||
    fail "the configuration does not set MODE 'NONE'"
  # Buildroot's optimisation level and fortification, none of the
  # project's.
  fortify_level=1
  [ "$release" = 2025.02 ] && fortify_level=3
  # shellcheck disable=SC2046
  flags=$(grep -h '^CXX_FLAGS = ' $(find "$build/buildroot-build" -name flags.make))
  [ -n "$flags" ] || fail "no compile flags in the build tree"
  ! echo "$flags" | grep -v -q -e ' -O2 ' || fail "a compile command lacks Buildroot's -O2"
  ! echo "$flags" | grep -v -q -e " -D_FORTIFY_SOURCE=$fortify_level " ||
    fail "a compile command lacks Buildroot's -D_FORTIFY_SOURCE=$fortify_level"
  ! echo "$flags" | grep -q -e ' -Os' -e ' -Oz' -e '-flto' || fail "a compile command carries the project's optimisation"
  # The lock holder's calls as this fortified build made them, checked with
  # the toolchain's nm by the CMake that configured the build.
  build_cmake=$(sed -n 's/^CMAKE_COMMAND:INTERNAL=//p' "$build/buildroot-build/CMakeCache.txt")
  "$build_cmake" --build "$build/buildroot-build" --target check_holder_calls >"$out/holder-calls.log" 2>&1 ||
    { cat "$out/holder-calls.log"; fail "the lock holder's objects call what holder_calls.txt does not allow"; }
  case "$1" in
    systemd)
      # Enabled as Buildroot's systemd enables units when it finalizes the
      # image (systemctl --root preset-all; no preset file: enabled), in a
      # copy of the units.
      root=$(mktemp -d)
      mkdir -p "$root/usr/lib/systemd/system"
      cp "$target"/usr/lib/systemd/system/dormi-tools.* "$root/usr/lib/systemd/system/"
      systemctl --root="$root" preset-all >/dev/null 2>&1 || fail "systemctl preset-all failed"
      [ -L "$root/etc/systemd/system/multi-user.target.wants/dormi-tools.service" ] ||
        fail "the presets do not enable dormi-tools.service"
      [ -L "$root/etc/systemd/system/sockets.target.wants/dormi-tools.socket" ] ||
        fail "the presets do not enable dormi-tools.socket"
      # The units as installed, starting a host executable instead of the
      # target's; man finds their Documentation= page in the build tree.
      mkdir "$root/man8"
      cp "$build/buildroot-build/packaging/man/dormi-tools.8" "$root/man8/"
      unit="$target/usr/lib/systemd/system/dormi-tools.service"
      grep -qx "ExecStart=/usr/sbin/dormi-tools" "$unit" || fail "the unit does not start /usr/sbin/dormi-tools"
      sed "s|^ExecStart=.*|ExecStart=/bin/true|" "$unit" >"$root/dormi-tools.service"
      cp "$target/usr/lib/systemd/system/dormi-tools.socket" "$root/"
      MANPATH="$root" systemd-analyze verify "$root/dormi-tools.socket" "$root/dormi-tools.service" ||
        fail "systemd-analyze verify failed for the units"
      rm -rf "$root"
      ;;
    openrc)
      [ "$(readlink "$target/etc/runlevels/default/dormi-tools")" = /etc/init.d/dormi-tools ] ||
        fail "the OpenRC service is not in the default runlevel"
      script="$target/etc/init.d/dormi-tools"
      head -n 1 "$script" | grep -qx '#!/sbin/openrc-run' || fail "the OpenRC script is not an openrc-run script"
      ;;
    busybox)
      script="$target/etc/init.d/S50dormi-tools"
      ;;
  esac
  if [ "$1" != systemd ]; then
    [ -x "$script" ] || fail "$script is not executable"
    grep -qx 'command="/usr/sbin/dormi-tools"' "$script" || fail "$script does not run /usr/sbin/dormi-tools"
    shellcheck "$script" || fail "shellcheck reports on $script"
  fi
  # The executables, with the target's libraries under qemu-user.
  for exe in usr/bin/dmt_notify usr/sbin/dmt-update-lock; do
    readelf -h "$target/$exe" | grep -Eq "Machine: +AArch64\$" || fail "$exe is not an AArch64 executable"
  done
  for case in "255|Usage: dmt_notify <message>|" "255|unknown message: 'hello'|hello"; do
    want_status=${case%%|*}
    rest=${case#*|}
    want_out=${rest%%|*}
    arg=${rest#*|}
    status=0
    # shellcheck disable=SC2086
    out_text=$(qemu-aarch64 -L "$target" "$target/usr/bin/dmt_notify" $arg) || status=$?
    if [ "$out_text" != "$want_out" ] || [ "$status" -ne "$want_status" ]; then
      fail "dmt_notify $arg: '$out_text' status $status, expected '$want_out' status $want_status"
    fi
  done
  # A refused command line: status 2 and one line on standard error.
  status=0
  err_text=$(qemu-aarch64 -L "$target" "$target/usr/sbin/dmt-update-lock" 2>&1 >/dev/null) || status=$?
  case "$status:$err_text" in
    "2:dmt-update-lock: "*) [ "$(echo "$err_text" | wc -l)" -eq 1 ] ||
                              fail "dmt-update-lock without a command printed more than one line: $err_text" ;;
    *) fail "dmt-update-lock without a command: status $status and '$err_text', expected status 2 and one line" ;;
  esac
}

for builder in $builders; do
  [ "$builder" = buildroot ] || continue
  for entry in $buildroot_releases; do
    use_release "$entry"
    context="buildroot $release"
    start=$(date +%s)
    (cd "$external" && /usr/bin/python3 "$br/utils/check-package" -b \
       Config.in external.desc external.mk package/dormi-tools/*) || fail "utils/check-package reports"
    first=${release_inits%% *}
    for init in $release_inits; do
      # The first init system's output directory was configured for the
      # version's check.
      [ "$init" = "$first" ] || br_dir "$init"
      out=$(br_out "$init")
      br_make "$init" BR2_DEFCONFIG="$out/defconfig" defconfig >"$out/defconfig.log" 2>&1 ||
        { cat "$out/defconfig.log"; fail "make defconfig ($init) failed"; }
      grep -q "^BR2_PACKAGE_DORMI_TOOLS=y" "$out/.config" || fail "the $init configuration does not take dormi-tools"
      br_make "$init" dormi-tools >"$out/build.log" 2>&1 ||
        { tail -40 "$out/build.log"; fail "make dormi-tools ($init) failed"; }
      check_br_tree "$init"
      echo "buildroot $release, $init: make dormi-tools and the installed files checked"
    done
    out=$(br_out "$first")
    br_make "$first" dormi-tools-legal-info >"$out/legal-info.log" 2>&1 ||
      { tail -20 "$out/legal-info.log"; fail "make dormi-tools-legal-info failed"; }
    cmp -s LICENSE "$out/legal-info/licenses/dormi-tools-$version/LICENSE" ||
      fail "legal-info holds no LICENSE of dormi-tools"
    grep -q "^\"dormi-tools\",\"$version\",\"MIT\"," "$out/legal-info/manifest.csv" ||
      fail "legal-info's manifest has no line dormi-tools $version MIT"
    echo "buildroot $release: check-package clean; images with $release_inits checked; legal-info" \
         "in $(( $(date +%s) - start )) s"
  done
done

# ---- Yocto ----
for builder in $builders; do
  [ "$builder" = yocto ] || continue
  for entry in $yocto_series; do
    use_series "$entry"
    context="yocto $series"
    start=$(date +%s)
    layers=$(bb systemd bitbake-layers show-layers 2>&1) || { echo "$layers"; fail "bitbake-layers show-layers failed"; }
    echo "$layers" | grep -Eq "^dormi-tools +$layer +6\$" || { echo "$layers"; fail "show-layers does not list the layer"; }
    for init in systemd sysvinit openrc; do
      yocto_dir "$init"
      env_file="$scratch/yocto-$series-$init/env.txt"
      bb "$init" bitbake -e -b "$recipe" >"$env_file" 2>&1 ||
        { tail -20 "$env_file"; fail "bitbake -e -b ($init) failed"; }
      var() { bb_var "$env_file" "$1"; }
      features=$(var DISTRO_FEATURES)
      extra=$(var EXTRA_OECMAKE)
      unitdir=$(var systemd_system_unitdir)
      sysconfdir=$(var sysconfdir)
      # The recipe's and the classes' packaging, the same for all: the
      # programs (the daemon, dmt-update-lock), the notifier's link and the
      # configuration in the package, the manual pages and the examples
      # (the updaters' among them) in its -doc package.
      [ "$(var 'SYSTEMD_SERVICE:dormi-tools')" = "dormi-tools.socket dormi-tools.service" ] ||
        fail "$init: SYSTEMD_SERVICE is '$(var 'SYSTEMD_SERVICE:dormi-tools')'"
      [ "$(var 'CONFFILES:dormi-tools')" = "$sysconfdir/korvel/dormi-tools.conf" ] ||
        fail "$init: CONFFILES is '$(var 'CONFFILES:dormi-tools')'"
      has_words "$(var 'FILES:dormi-tools')" "$sysconfdir" "$(var sbindir)/*" "$(var bindir)/*" ||
        fail "$init: FILES does not hold the configuration, the programs and the link"
      has_words "$(var PACKAGES)" dormi-tools dormi-tools-doc || fail "$init: PACKAGES is '$(var PACKAGES)'"
      has_words "$(var 'FILES:dormi-tools-doc')" "$(var mandir)" "$(var docdir)" ||
        fail "$init: FILES:dormi-tools-doc does not hold the manual pages and the examples"
      [ "$(var INITSCRIPT_NAME) $(var INITSCRIPT_PARAMS)" = "dormi-tools defaults" ] ||
        fail "$init: INITSCRIPT_NAME and INITSCRIPT_PARAMS are not dormi-tools, defaults"
      has_words "$extra" -DBUILD_TESTING=OFF "-DDMT_SYSTEMD_UNIT_DIR=$unitdir" ||
        fail "$init: EXTRA_OECMAKE is '$extra'"
      rdepends=$(var 'RDEPENDS:dormi-tools')
      case "$init" in
        systemd)
          has_words "$features" systemd usrmerge || fail "$init: DISTRO_FEATURES is '$features'"
          [ "$unitdir" = /usr/lib/systemd/system ] || fail "$init: the unit directory is $unitdir"
          has_words "$extra" -DDMT_INSTALL_SYSTEMD=ON -DDMT_INSTALL_OPENRC=OFF -DDMT_INSTALL_SYSV=OFF ||
            fail "$init: EXTRA_OECMAKE is '$extra'"
          [ "$(var SYSTEMD_AUTO_ENABLE) $(var SYSTEMD_PACKAGES)" = "enable dormi-tools" ] ||
            fail "$init: the units are not enabled in package dormi-tools"
          has_words "$(var DEPENDS)" systemd-systemctl-native || fail "$init: DEPENDS lacks systemd-systemctl-native"
          [ -z "$rdepends" ] || fail "$init: RDEPENDS is '$rdepends'"
          ;;
        sysvinit)
          has_words "$features" sysvinit || fail "$init: DISTRO_FEATURES is '$features'"
          has_words "$extra" -DDMT_INSTALL_SYSTEMD=OFF -DDMT_INSTALL_OPENRC=OFF -DDMT_INSTALL_SYSV=ON ||
            fail "$init: EXTRA_OECMAKE is '$extra'"
          has_words "$(var DEPENDS)" update-rc.d initscripts || fail "$init: DEPENDS lacks update-rc.d's"
          has_words "$(var PACKAGESPLITFUNCS)" populate_packages_updatercd ||
            fail "$init: update-rc.d does not write the package's postinst"
          [ -z "$rdepends" ] || fail "$init: RDEPENDS is '$rdepends'"
          ;;
        openrc)
          has_words "$features" openrc || fail "$init: DISTRO_FEATURES is '$features'"
          has_words "$extra" -DDMT_INSTALL_SYSTEMD=OFF -DDMT_INSTALL_OPENRC=ON -DDMT_INSTALL_SYSV=OFF ||
            fail "$init: EXTRA_OECMAKE is '$extra'"
          [ "$rdepends" = openrc ] || fail "$init: RDEPENDS is '$rdepends', not openrc"
          grep -q 'ln -sf /etc/init.d/dormi-tools .*/etc/runlevels/default/dormi-tools' "$env_file" ||
            fail "$init: do_install does not add the service to the default runlevel"
          ;;
      esac
      echo "yocto $series, $init: EXTRA_OECMAKE $extra; units in $unitdir; RDEPENDS '$rdepends'"
    done
    # The licence's checksum, with the tree in hand as source (the layer's
    # README: externalsrc in local.conf).
    yocto_local="INHERIT += \"externalsrc\"
EXTERNALSRC:pn-dormi-tools = \"$src\"
EXTERNALSRC_BUILD:pn-dormi-tools = \"\${WORKDIR}/build\""
    yocto_dir systemd
    yocto_local=""
    log="$scratch/yocto-$series-systemd/populate_lic.log"
    bb systemd bitbake dormi-tools -c populate_lic >"$log" 2>&1 ||
      { tail -30 "$log"; fail "bitbake dormi-tools -c populate_lic failed"; }
    # (The series name TMPDIR differently: tmp-glibc in scarthgap.)
    licenses=$(bb_var "$scratch/yocto-$series-systemd/env.txt" LICENSE_DIRECTORY)
    [ -n "$licenses" ] || fail "bitbake -e names no LICENSE_DIRECTORY"
    deployed=$(find "$licenses" -path '*/dormi-tools/LICENSE' | head -n 1)
    [ -n "$deployed" ] || fail "populate_lic did not deploy the LICENSE"
    cmp -s LICENSE "$deployed" || fail "populate_lic deployed another LICENSE"
    echo "yocto $series: show-layers; systemd, SysV init and OpenRC distributions checked; populate_lic" \
         "in $(( $(date +%s) - start )) s"
  done
done
