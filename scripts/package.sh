#!/bin/sh
# Builds the production executable for each target named, installs it into a
# staging directory, checks what was installed and makes the Debian package.
#
#   sh scripts/package.sh                  the host (build-pkg/)
#   sh scripts/package.sh aarch64 armhf    cross-builds (build-aarch64/, build-armhf/)
#   sh scripts/package.sh host aarch64 armhf
#
# For each target: configure with the prefix /usr and without tests, build,
# `cmake --install` into <build>/stage, check the installed files (the unit
# with systemd-analyze verify where that tool exists, the OpenRC script with
# sh -n, the manual page with groff where it exists), check the executable's
# ELF machine and that it needs only the C library, run the notifier's usage
# and unknown-message cases (under qemu-user for a cross target), and make
# <build>/packages/dormi-tools_<version>_<arch>.deb with the same files.
# Missing Debian packages (cross compilers, qemu-user, ...) are installed
# first. WERROR=1 turns compiler warnings into errors.
set -eu
cd "$(dirname "$0")/.."

[ $# -gt 0 ] || set -- host
for target in "$@"; do
  case "$target" in
    host|aarch64|armhf) ;;
    *) echo "usage: sh scripts/package.sh [host|aarch64|armhf]..." >&2; exit 2 ;;
  esac
done

werror=OFF
[ "${WERROR:-0}" = 1 ] && werror=ON

fail() {
  echo "package.sh: $target: $*" >&2
  exit 1
}

# Runs the staged notifier (under qemu for a cross target) and checks its
# standard output and exit status.
check_notifier() {
  expected_out=$1
  expected_status=$2
  shift 2
  status=0
  out=$($run "$stage/usr/bin/dmt_notify" "$@") || status=$?
  [ "$out" = "$expected_out" ] || fail "dmt_notify $*: printed '$out', expected '$expected_out'"
  [ "$status" -eq "$expected_status" ] ||
    fail "dmt_notify $*: exit status $status, expected $expected_status"
}

deps="g++ cmake make binutils"
for target in "$@"; do
  case "$target" in
    aarch64) deps="$deps g++-aarch64-linux-gnu qemu-user" ;;
    armhf) deps="$deps g++-arm-linux-gnueabihf qemu-user" ;;
  esac
done
sh scripts/ensure-deps.sh $deps

for target in "$@"; do
  case "$target" in
    host)
      dir=build-pkg toolchain="" machine="" run=""
      arch=$(dpkg --print-architecture) ;;
    aarch64)
      dir=build-aarch64 toolchain=cmake/toolchains/aarch64-linux-gnu.cmake
      machine=AArch64 arch=arm64 run="qemu-aarch64 -L /usr/aarch64-linux-gnu" ;;
    armhf)
      dir=build-armhf toolchain=cmake/toolchains/arm-linux-gnueabihf.cmake
      machine=ARM arch=armhf run="qemu-arm -L /usr/arm-linux-gnueabihf" ;;
  esac
  echo "== $target: building in $dir/"
  set -- -DDMT_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr -DDMT_WERROR=$werror
  [ -z "$toolchain" ] || set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$PWD/$toolchain"
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)" >/dev/null

  # ---- installation ----
  stage="$dir/stage"
  rm -rf "$stage"
  DESTDIR="$PWD/$stage" cmake --install "$dir" >/dev/null
  config=$(sed -n 's/^DMT_CONFIG_PATH:STRING=//p' "$dir/CMakeCache.txt")
  exe=usr/sbin/dormi-tools
  unit=usr/lib/systemd/system/dormi-tools.service
  openrc=etc/init.d/dormi-tools
  expected=$(printf '%s\n' "${config#/}" "$openrc" usr/bin/dmt_notify "$unit" "$exe" \
    usr/share/man/man8/dmt_notify.8.gz usr/share/man/man8/dormi-tools.8.gz | LC_ALL=C sort)
  installed=$(cd "$stage" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
  [ "$installed" = "$expected" ] || fail "installed files differ:
$installed
expected:
$expected"
  [ -f "$stage/$exe" ] && [ -x "$stage/$exe" ] || fail "$exe is not an executable file"
  [ "$(readlink "$stage/usr/bin/dmt_notify")" = ../sbin/dormi-tools ] ||
    fail "usr/bin/dmt_notify is not the link ../sbin/dormi-tools"
  for word in TARGET MODE WAKEUP "'NONE'" "'SHUTDOWN'" "'SLEEP'" "'RTC:" "'AIN'" "'SW1'" \
              "'GPIO'" "'USB'" "'UART'" "'SMS'"; do
    grep -q "$word" "$stage$config" || fail "the sample configuration does not explain $word"
  done
  grep -qx "ExecStart=/$exe" "$stage/$unit" || fail "the unit does not start /$exe"
  grep -qx "Restart=on-failure" "$stage/$unit" || fail "the unit is not restarted on failure"
  if command -v systemd-analyze >/dev/null 2>&1; then
    # The unit as installed, but starting the staged executable; man finds
    # its Documentation= page in the staging directory.
    check_dir=$(mktemp -d)
    sed "s|^ExecStart=/|ExecStart=$PWD/$stage/|" "$stage/$unit" >"$check_dir/dormi-tools.service"
    MANPATH="$PWD/$stage/usr/share/man" systemd-analyze verify "$check_dir/dormi-tools.service" ||
      fail "systemd-analyze verify failed for $unit"
    rm -rf "$check_dir"
  fi
  sh -n "$stage/$openrc" || fail "$openrc is not valid shell"
  [ -x "$stage/$openrc" ] || fail "$openrc is not executable"
  grep -qx "command=\"/$exe\"" "$stage/$openrc" || fail "$openrc does not run /$exe"
  if command -v groff >/dev/null 2>&1; then
    warnings=$(gzip -dc "$stage/usr/share/man/man8/dormi-tools.8.gz" | groff -man -ww -z 2>&1)
    [ -z "$warnings" ] || fail "the manual page has roff warnings: $warnings"
  fi

  # ---- the executable ----
  header=$(readelf -h "$stage/$exe")
  if [ -n "$machine" ]; then
    echo "$header" | grep -Eq "Machine: +$machine\$" ||
      fail "ELF machine is not $machine: $(echo "$header" | grep Machine:)"
  fi
  if [ "$target" = armhf ]; then
    echo "$header" | grep -q "hard-float ABI" || fail "not built for the hard-float ABI"
  fi
  needed=$(readelf -d "$stage/$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for lib in $needed; do
    case "$lib" in
      libc.so.6|ld-linux*.so.*) ;;
      *) fail "the executable needs $lib; only the C library is allowed" ;;
    esac
  done
  check_notifier "Usage: dmt_notify <message>" 255
  check_notifier "Usage: dmt_notify <message>" 255 quit extra
  check_notifier "unknown message: 'hello'" 255 hello
  check_notifier "unknown message: 'Quit'" 255 Quit

  # ---- the Debian package ----
  rm -rf "$dir/packages"
  (cd "$dir" && cpack --config CPackConfig.cmake >/dev/null)
  deb=$(ls "$dir"/packages/dormi-tools_*_"$arch".deb)
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb is not for $arch"
  packaged=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | LC_ALL=C sort)
  [ "$packaged" = "$expected" ] || fail "$deb holds other files:
$packaged"
  dpkg-deb -I "$deb" conffiles | grep -qx "$config" || fail "$config is not a conffile"

  echo "   $(echo "$header" | sed -n 's/^ *Machine: *//p'); needs: $(echo $needed);" \
       "notifier checked${run:+ under ${run%% *}}"
  echo "   $deb ($(dpkg-deb -f "$deb" Depends))"
done
