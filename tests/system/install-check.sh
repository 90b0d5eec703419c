#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Checks the installation's components and prefixes on the build machine:
#
#   sh tests/system/install-check.sh                 build-install-check/
#
# 1. A build with -DCMAKE_INSTALL_PREFIX=/usr/local (tests off), installed
#    whole into a scratch DESTDIR: every file lies below /usr/local (the
#    unit in /usr/local/lib/systemd/system, although pkg-config's systemd
#    names /lib/systemd/system), the unit and the init script start
#    /usr/local/sbin/dormi-tools, the executable reads
#    /usr/local/etc/korvel/dormi-tools.conf.
# 2. `cmake --install --component <c>` for program, systemd, openrc and doc,
#    each into its own DESTDIR: each installs just its files, and together
#    they install exactly what the whole installation does (an install rule
#    without a component would be missing).
# 3. A configure with the prefix /usr (nothing built): the systemd component
#    puts the unit where `pkg-config systemd` says.
# 4. The device tools of a -DDMT_DEVICE_TOOLS=linux build, installed with a
#    prefix given to cmake --install: the tools' links lie beside the tool
#    below that prefix, as the notifier's link does.
# WERROR=1 turns compiler warnings into errors.
set -eu
cd "$(dirname "$0")/../.."
. tests/system/lib.sh
ensure_deps cmake make g++ pkg-config systemd

werror=OFF
[ "${WERROR:-0}" = 1 ] && werror=ON
dir=build-install-check
rm -rf "$dir"
mkdir -p "$dir"
start=$(date +%s)
cmake -S . -B "$dir/local" -DCMAKE_INSTALL_PREFIX=/usr/local -DBUILD_TESTING=OFF \
  -DDMT_WERROR=$werror >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; fail "configure failed"; }
cmake --build "$dir/local" -j "$(nproc)" >"$dir/build.log" 2>&1 ||
  { cat "$dir/build.log"; fail "build failed"; }

# The files (and links) below a directory, one relative path a line.
files_below() {
  (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
}

# ---- 1. the whole installation below /usr/local ----
DESTDIR="$PWD/$dir/all" cmake --install "$dir/local" >"$dir/install.log" 2>&1 ||
  { cat "$dir/install.log"; fail "install failed"; }
outside=$(files_below "$dir/all" | grep -v '^usr/local/' || true)
[ -z "$outside" ] || fail "the /usr/local installation wrote outside /usr/local: $outside"
unit="$dir/all/usr/local/lib/systemd/system/dormi-tools.service"
[ -f "$unit" ] || fail "no unit in /usr/local/lib/systemd/system"
grep -qx "ExecStart=/usr/local/sbin/dormi-tools" "$unit" || fail "the unit does not start /usr/local/sbin/dormi-tools"
grep -qx 'command="/usr/local/sbin/dormi-tools"' "$dir/all/usr/local/etc/init.d/dormi-tools" ||
  fail "the OpenRC script does not run /usr/local/sbin/dormi-tools"
grep -aq "/usr/local/etc/korvel/dormi-tools.conf" "$dir/all/usr/local/sbin/dormi-tools" ||
  fail "the executable does not read /usr/local/etc/korvel/dormi-tools.conf"
echo "install-check.sh: /usr/local: $(files_below "$dir/all" | wc -l) files, all below /usr/local"

# ---- 2. each component alone ----
# The files each component installs. The updaters' example wiring is
# every template below packaging/updaters/, its .in dropped.
expected_files() {
  case "$1" in
    program) printf '%s\n' usr/local/bin/dmt_notify usr/local/etc/korvel/dormi-tools.conf \
               usr/local/sbin/dormi-tools usr/local/sbin/dmt-update-lock ;;
    systemd) printf '%s\n' usr/local/lib/systemd/system/dormi-tools.service \
               usr/local/lib/systemd/system/dormi-tools.socket ;;
    openrc) echo usr/local/etc/init.d/dormi-tools ;;
    doc) printf '%s\n' usr/local/share/doc/dormi-tools/examples/dormi-tools.conf \
           usr/local/share/doc/dormi-tools/examples/dormi-tools.service.d/hardening.conf \
           usr/local/share/man/man8/dmt-update-lock.8.gz \
           usr/local/share/man/man8/dmt_notify.8.gz usr/local/share/man/man8/dormi-tools.8.gz
         if [ -d packaging/updaters ]; then
           (cd packaging/updaters && find . -type f -name '*.in' | sed 's|^\./||; s|\.in$||') |
             sed 's|^|usr/local/share/doc/dormi-tools/examples/updaters/|'
         fi ;;
  esac
}
: >"$dir/union"
for component in program systemd openrc doc; do
  DESTDIR="$PWD/$dir/$component" cmake --install "$dir/local" --component "$component" \
    >"$dir/install-$component.log" 2>&1 || { cat "$dir/install-$component.log"; fail "install of $component failed"; }
  got=$(files_below "$dir/$component")
  want=$(expected_files "$component")
  [ "$got" = "$(echo "$want" | LC_ALL=C sort)" ] || fail "component $component installs:
$got
expected:
$want"
  echo "$got" >>"$dir/union"
done
dups=$(LC_ALL=C sort "$dir/union" | uniq -d)
[ -z "$dups" ] || fail "files in more than one component: $dups"
LC_ALL=C sort "$dir/union" >"$dir/union.sorted"
files_below "$dir/all" >"$dir/all.list"
diff "$dir/union.sorted" "$dir/all.list" >"$dir/union.diff" ||
  fail "the components together (<) do not install what the whole installation does (>):
$(cat "$dir/union.diff")"
echo "install-check.sh: components program, systemd, openrc, doc: each its own files, together the whole"

# ---- 3. the prefix /usr: the unit where pkg-config's systemd puts units ----
cmake -S . -B "$dir/usr" -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF >"$dir/configure-usr.log" 2>&1 ||
  { cat "$dir/configure-usr.log"; fail "configure with the prefix /usr failed"; }
DESTDIR="$PWD/$dir/usr-systemd" cmake --install "$dir/usr" --component systemd >/dev/null 2>&1 ||
  fail "install of systemd with the prefix /usr failed"
pc_dir=$(pkg-config --variable=systemdsystemunitdir systemd)
[ "$(files_below "$dir/usr-systemd")" = "${pc_dir#/}/dormi-tools.service
${pc_dir#/}/dormi-tools.socket" ] ||
  fail "with the prefix /usr the units are not in $pc_dir: $(files_below "$dir/usr-systemd")"
grep -qx "ExecStart=/usr/sbin/dormi-tools" "$dir/usr-systemd/$pc_dir/dormi-tools.service" ||
  fail "with the prefix /usr the unit does not start /usr/sbin/dormi-tools"
echo "install-check.sh: prefix /usr: the unit in $pc_dir (pkg-config systemd)"

# ---- 4. links made under the prefix given at install time ----
cmake -S . -B "$dir/linux" -DBUILD_TESTING=OFF -DDMT_DEVICE_TOOLS=linux -DDMT_WERROR=$werror \
  >"$dir/configure-linux.log" 2>&1 || { cat "$dir/configure-linux.log"; fail "configure with the linux tools failed"; }
cmake --build "$dir/linux" --target dormi-tools dmt-update-lock dmt-set-wake-trigger -j "$(nproc)" >"$dir/build-linux.log" 2>&1 ||
  { cat "$dir/build-linux.log"; fail "build with the linux tools failed"; }
for component in program device-tools; do
  DESTDIR="$PWD/$dir/opt" cmake --install "$dir/linux" --component "$component" --prefix /opt/dmt \
    >"$dir/install-opt-$component.log" 2>&1 || { cat "$dir/install-opt-$component.log"; fail "install of $component with --prefix failed"; }
done
for link in bin/dmt_notify:../sbin/dormi-tools sbin/dmt-sleep:dmt-set-wake-trigger \
            sbin/dmt-alarm-poweroff:dmt-set-wake-trigger; do
  path=$dir/opt/opt/dmt/${link%%:*}
  if [ "$(readlink "$path" || true)" != "${link#*:}" ] || [ ! -x "$path" ]; then
    fail "with --prefix /opt/dmt, ${link%%:*} is not a link to ${link#*:} beside it"
  fi
done
echo "install-check.sh: --prefix at install time: the tools' links below it;" \
     "took $(( $(date +%s) - start )) s"
