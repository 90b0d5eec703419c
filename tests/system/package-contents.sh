#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Checks the Debian packages that scripts/package.sh built, for each
# architecture named:
#
#   sh tests/system/package-contents.sh                  the build machine's architecture
#   sh tests/system/package-contents.sh host arm64 armhf
#
# The host's packages are built first when they are missing or older than
# the source (host_debs of tests/system/lib.sh); a cross architecture's must
# have been built (sh scripts/package.sh arm64 armhf).
#
# Checks: lintian shows no error, no warning and no information tag but
# those debian/dormi-tools.lintian-overrides explains (on the .changes: the
# package and its -dbgsym package; so no large-file tag either), the files
# and conffiles of the package (the updater's lock command dmt-update-lock,
# its manual page and the updaters' example wiring, every template of
# packaging/updaters/, the scripts executable, among them), the maintainer
# scripts that enable, start, restart and stop the units, the Depends
# field, the ELF machine, the hardening of the executables (PIE, relro,
# bindnow, stack protector, fortified calls), the service and socket units
# with systemd-analyze verify, the manual pages with groff, and the
# notifier's usage and unknown-message cases and dmt-update-lock's refused
# command line (under qemu-user for a cross architecture).
set -eu
cd "$(dirname "$0")/../.."
. tests/system/lib.sh

host_arch=$(dpkg --print-architecture)
archs=$(debian_archs "sh tests/system/package-contents.sh" "$@")

ensure_deps dpkg-dev lintian binutils systemd man-db groff-base
case "$archs" in *arm64*|*armhf*) ensure_deps qemu-user ;; esac
version=$(dpkg-parsechangelog -S Version)

# The updaters' example wiring as the package holds it: every template
# below packaging/updaters/ (CMake fills in the paths), its .in dropped,
# below the examples of the documentation.
updater_examples=$(if [ -d packaging/updaters ]; then
                     (cd packaging/updaters && find . -type f -name '*.in' | sed 's|^\./||; s|\.in$||')
                   fi | sed 's|^|usr/share/doc/dormi-tools/examples/updaters/|')

# Runs the unpacked notifier (under qemu for a cross architecture) and
# checks its standard output and exit status.
check_notifier() {
  expected_out=$1
  expected_status=$2
  shift 2
  status=0
  out=$($run "$root/usr/bin/dmt_notify" "$@") || status=$?
  [ "$out" = "$expected_out" ] || fail "dmt_notify $*: printed '$out', expected '$expected_out'"
  [ "$status" -eq "$expected_status" ] ||
    fail "dmt_notify $*: exit status $status, expected $expected_status"
}

for arch in $archs; do
  context=$arch
  out="build-deb/$arch"
  if [ "$arch" = "$host_arch" ]; then
    host_debs >/dev/null
    machine="" run=""
  else
    case "$arch" in
      arm64) machine=AArch64 run="qemu-aarch64 -L /usr/aarch64-linux-gnu" ;;
      armhf) machine=ARM run="qemu-arm -L /usr/arm-linux-gnueabihf" ;;
    esac
  fi
  deb="$out/dormi-tools_${version}_$arch.deb"
  changes="$out/dormi-tools_${version}_$arch.changes"
  for file in "$deb" "$changes" "$out/dormi-tools-dbgsym_${version}_$arch.deb"; do
    [ -f "$file" ] || fail "no $file (built by: sh scripts/package.sh $arch)"
  done
  echo "== $arch: the packages in $out/"

  # ---- lintian: no error, no warning, no unexplained information ----
  # (-I: information tags are shown too. The deliberate ones are overridden
  # in debian/dormi-tools.lintian-overrides, each with its reason; any other,
  # or an override that no longer matches, fails.)
  status=0
  lintian -I --fail-on error,warning "$changes" >"$out/lintian.log" 2>&1 || status=$?
  grep -v "running with root privileges" "$out/lintian.log" | sed 's/^/   lintian: /'
  [ "$status" -eq 0 ] || fail "lintian reports errors or warnings"
  grep -q '^[EW]:' "$out/lintian.log" && fail "lintian reports errors or warnings"
  # 32-bit file offsets or time on a 32-bit target (an information tag,
  # named here before the rule for every other one).
  grep -q binary-file-built-without-LFS-support "$out/lintian.log" &&
    fail "lintian: built without large-file support"
  grep -q '^I:' "$out/lintian.log" &&
    fail "lintian reports information tags that debian/dormi-tools.lintian-overrides does not explain"
  echo "   lintian: no error, no warning, no information tag that is not overridden"

  # ---- contents ----
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb is not for $arch"
  # shellcheck disable=SC2086 # the examples' paths hold no blanks
  expected=$(printf '%s\n' etc/korvel/dormi-tools.conf lib/systemd/system/dormi-tools.service \
    lib/systemd/system/dormi-tools.socket \
    usr/bin/dmt_notify usr/sbin/dormi-tools usr/sbin/dmt-update-lock \
    usr/share/doc/dormi-tools/changelog.gz \
    usr/share/doc/dormi-tools/copyright usr/share/doc/dormi-tools/examples/dormi-tools.conf \
    usr/share/doc/dormi-tools/examples/dormi-tools.service.d/hardening.conf \
    $updater_examples \
    usr/share/lintian/overrides/dormi-tools usr/share/man/man8/dmt-update-lock.8.gz \
    usr/share/man/man8/dmt_notify.8.gz usr/share/man/man8/dormi-tools.8.gz | LC_ALL=C sort)
  packaged=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | LC_ALL=C sort)
  [ "$packaged" = "$expected" ] || fail "the package holds other files:
$packaged
expected:
$expected"
  [ "$(dpkg-deb -I "$deb" conffiles)" = /etc/korvel/dormi-tools.conf ] ||
    fail "the conffiles are not just /etc/korvel/dormi-tools.conf"
  depends=$(dpkg-deb -f "$deb" Depends)
  case "$depends" in
    "libc6 (>= "*) ;;
    *) fail "Depends is '$depends', not the C library from dpkg-shlibdeps" ;;
  esac
  dpkg-deb -I "$deb" postinst | grep -q "deb-systemd-helper enable 'dormi-tools.service'" ||
    fail "postinst does not enable the unit"
  dpkg-deb -I "$deb" postinst | grep -q "deb-systemd-helper enable 'dormi-tools.socket'" ||
    fail "postinst does not enable the socket unit"
  dpkg-deb -I "$deb" postinst | grep -q "_dh_action=restart" || fail "postinst does not restart on upgrade"
  dpkg-deb -I "$deb" prerm | grep -q "deb-systemd-invoke stop 'dormi-tools.service'" ||
    fail "prerm does not stop the unit"
  dpkg-deb -I "$deb" postrm | grep -q "deb-systemd-helper purge 'dormi-tools.service'" ||
    fail "postrm does not purge the unit's enable state"

  root=$(mktemp -d)
  dpkg-deb -x "$deb" "$root"
  [ "$(readlink "$root/usr/bin/dmt_notify")" = ../sbin/dormi-tools ] ||
    fail "usr/bin/dmt_notify is not the link ../sbin/dormi-tools"
  # The example hook scripts keep their execute bit, so that a copy in an
  # image runs as it is.
  for example in $updater_examples; do
    if head -c 2 "$root/$example" | grep -q '^#!' && [ ! -x "$root/$example" ]; then
      fail "$example is a script but not executable"
    fi
  done
  lines=$(grep -cv '^;' "$root/etc/korvel/dormi-tools.conf")
  if ! grep -qx "MODE = 'NONE'" "$root/etc/korvel/dormi-tools.conf" || [ "$lines" -ne 1 ]; then
    fail "the configuration is not the one line MODE = 'NONE' with comments"
  fi
  unit="$root/lib/systemd/system/dormi-tools.service"
  grep -qx "ExecStart=/usr/sbin/dormi-tools" "$unit" || fail "the unit does not start /usr/sbin/dormi-tools"
  # The unit as packaged, but starting the unpacked executable; man finds
  # its Documentation= page in the unpacked tree. Then the same with the
  # example drop-in beside it, which systemd-analyze reads from there; a
  # setting it cannot parse is only reported, so nothing may be printed.
  check_dir=$(mktemp -d)
  sed "s|^ExecStart=/|ExecStart=$root/|" "$unit" >"$check_dir/dormi-tools.service"
  cp "$root/lib/systemd/system/dormi-tools.socket" "$check_dir/"
  grep -qx "ListenDatagram=@korvel-dormi-tools" "$check_dir/dormi-tools.socket" ||
    fail "the socket unit does not listen on the daemon's name"
  MANPATH="$root/usr/share/man" systemd-analyze verify "$check_dir/dormi-tools.socket" ||
    fail "systemd-analyze verify failed for the socket unit"
  MANPATH="$root/usr/share/man" systemd-analyze verify "$check_dir/dormi-tools.service" ||
    fail "systemd-analyze verify failed for the unit"
  exposure=$(systemd-analyze security --offline=yes "$check_dir/dormi-tools.service" 2>&1 |
             sed -n 's/.*Overall exposure level for [^:]*: //p')
  mkdir "$check_dir/dormi-tools.service.d"
  cp "$root/usr/share/doc/dormi-tools/examples/dormi-tools.service.d/hardening.conf" \
     "$check_dir/dormi-tools.service.d/"
  report=$(MANPATH="$root/usr/share/man" systemd-analyze verify "$check_dir/dormi-tools.service" 2>&1) ||
    fail "systemd-analyze verify failed for the unit with the example drop-in: $report"
  # The socket unit's AcceptFileDescriptors= came with systemd 258; an older
  # systemd says once that it does not know it, and ignores it.
  if [ "$(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')" -lt 258 ]; then
    report=$(printf '%s\n' "$report" | grep -v "Unknown key 'AcceptFileDescriptors' in section \[Socket\], ignoring\.$" || true)
  fi
  [ -z "$report" ] || fail "systemd-analyze verify reports on the example drop-in: $report"
  hardened=$(systemd-analyze security --offline=yes "$check_dir/dormi-tools.service" 2>&1 |
             sed -n 's/.*Overall exposure level for [^:]*: //p')
  rm -rf "$check_dir"
  echo "   unit verified; systemd-analyze security exposure: $exposure, with the example drop-in: $hardened"
  for page in dormi-tools dmt-update-lock; do
    warnings=$(gzip -dc "$root/usr/share/man/man8/$page.8.gz" | groff -man -ww -z 2>&1)
    [ -z "$warnings" ] || fail "the manual page $page.8 has roff warnings: $warnings"
  done

  # ---- the executables ----
  for exe in usr/sbin/dormi-tools usr/sbin/dmt-update-lock; do
    context="$arch: $exe"
    elf=$(readelf -h -l -d -W "$root/$exe")
    if [ -n "$machine" ]; then
      echo "$elf" | grep -Eq "Machine: +$machine\$" || fail "ELF machine is not $machine"
    fi
    if [ "$arch" = armhf ]; then
      echo "$elf" | grep -q "hard-float ABI" || fail "not built for the hard-float ABI"
    fi
    echo "$elf" | grep -q "Type: *DYN" || fail "not a position-independent executable"
    echo "$elf" | grep -q "GNU_RELRO" || fail "no relro"
    echo "$elf" | grep -Eq "FLAGS.*BIND_NOW|FLAGS_1.*NOW" || fail "not linked with bindnow"
    symbols=$(readelf --dyn-syms -W "$root/$exe")
    echo "$symbols" | grep -q "__stack_chk_fail" || fail "no stack protector"
    echo "$symbols" | grep -Eq "__[a-z]+_chk" || fail "no fortified call"
  done
  context=$arch
  check_notifier "Usage: dmt_notify <message>" 255
  check_notifier "unknown message: 'hello'" 255 hello
  # dmt-update-lock refuses a command line without a command: status 2 and
  # one line on standard error, its name in front.
  status=0
  err=$($run "$root/usr/sbin/dmt-update-lock" 2>&1 >/dev/null) || status=$?
  [ "$status" -eq 2 ] || fail "dmt-update-lock without a command: exit status $status, expected 2"
  case "$err" in
    "dmt-update-lock: "*) [ "$(echo "$err" | wc -l)" -eq 1 ] || fail "dmt-update-lock printed more than one line: $err" ;;
    *) fail "dmt-update-lock without a command printed '$err', not one line starting 'dmt-update-lock: '" ;;
  esac
  rm -rf "$root"
  echo "   $(echo "$elf" | sed -n 's/^ *Machine: *//p'); PIE, relro, bindnow, stack protector," \
       "fortify; notifier and dmt-update-lock checked${run:+ under ${run%% *}}"
  echo "   $deb (Depends: $depends)"

  # ---- the device tools for generic Linux boards ----
  tools_deb="build-deb/$arch/dormi-tools-linux_${version}_$arch.deb"
  [ -f "$tools_deb" ] || fail "no $tools_deb"
  [ "$(dpkg-deb -f "$deb" Recommends)" = "dormi-tools-linux (= $version)" ] ||
    fail "dormi-tools does not recommend dormi-tools-linux (= $version)"
  expected=$(printf '%s\n' etc/korvel/dormi-tools-board.conf usr/sbin/dmt-alarm-poweroff \
    usr/sbin/dmt-set-wake-trigger usr/sbin/dmt-sleep usr/share/doc/dormi-tools-linux/changelog.gz \
    usr/share/doc/dormi-tools-linux/copyright \
    usr/share/doc/dormi-tools-linux/examples/board-maps/beaglebone-black.conf \
    usr/share/doc/dormi-tools-linux/examples/board-maps/qemu-pc.conf \
    usr/share/doc/dormi-tools-linux/examples/board-maps/qemu-virt.conf \
    usr/share/man/man8/dmt-alarm-poweroff.8.gz usr/share/man/man8/dmt-set-wake-trigger.8.gz \
    usr/share/man/man8/dmt-sleep.8.gz | LC_ALL=C sort)
  packaged=$(dpkg-deb -c "$tools_deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | LC_ALL=C sort)
  [ "$packaged" = "$expected" ] || fail "dormi-tools-linux holds other files:
$packaged
expected:
$expected"
  [ "$(dpkg-deb -I "$tools_deb" conffiles)" = /etc/korvel/dormi-tools-board.conf ] ||
    fail "the conffiles of dormi-tools-linux are not just /etc/korvel/dormi-tools-board.conf"
  root=$(mktemp -d)
  dpkg-deb -x "$tools_deb" "$root"
  for tool in dmt-sleep dmt-alarm-poweroff; do
    [ "$(readlink "$root/usr/sbin/$tool")" = dmt-set-wake-trigger ] ||
      fail "usr/sbin/$tool is not the link dmt-set-wake-trigger"
  done
  [ -z "$(grep -v '^;' "$root/etc/korvel/dormi-tools-board.conf" | grep .)" ] ||
    fail "the installed board map is not all comments"
  warnings=$(gzip -dc "$root/usr/share/man/man8/dmt-set-wake-trigger.8.gz" | groff -man -ww -z 2>&1)
  [ -z "$warnings" ] || fail "the tools' manual page has roff warnings: $warnings"
  # A usage error, under qemu-user for a cross architecture.
  status=0
  $run "$root/usr/sbin/dmt-sleep" now 2>/dev/null || status=$?
  [ "$status" -eq 2 ] || fail "dmt-sleep now: exit status $status, expected 2"
  rm -rf "$root"
  echo "   $tools_deb (Depends: $(dpkg-deb -f "$tools_deb" Depends))"
done
