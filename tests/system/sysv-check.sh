#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Runs the installed init script for SysV-style init and BusyBox init under
# Debian's BusyBox, in a scratch root:
#
#   sh tests/system/sysv-check.sh
#
# The project is built for the host (tests off, prefix /usr, the sysv
# component under Buildroot's name S50dormi-tools) in build-sysv/ and
# installed into build-sysv/root, a root that holds BusyBox with its applets
# as the only commands (so the script runs under BusyBox's sh with BusyBox's
# start-stop-daemon), the libraries of the programs, Buildroot-style rcS
# and rcK scripts and an inittab, and setpriv and truncate of the host for
# planting the test's lock files. Everything runs in new mount, PID and
# network namespaces chrooted there, so that the daemon's abstract socket
# and every process it starts are its own and end with it.
#
# Checks: the script passes shellcheck; the cases of
# tests/system/init-script-cases.sh through the script, once with BusyBox's
# start-stop-daemon and once with dpkg's (start, status,
# `dmt_notify quit` after which it stays ended until start, a second start,
# stop, the stop with sparse owner files, 20 stops after a shutdown-mode
# sequence, the stop after an upgrade, the stop after quit); then a boot
# and a power-off of the root by BusyBox init: its rcS starts the daemon,
# a shutdown-mode sequence leaves the lock, and at power-off its rcK stops
# the service, after which no lock and no holder are left.
set -eu
cd "$(dirname "$0")/../.."
. tests/system/lib.sh
ensure_deps busybox cmake make g++ shellcheck util-linux coreutils dpkg
build="build-sysv"
root="$PWD/$build/root"
script=/etc/init.d/S50dormi-tools

# The build tree is kept from run to run, so that a second run builds only
# what changed; its cache goes, so that it holds just these options.
rm -rf "$root"
rm -f "$build/CMakeCache.txt"
cmake -S . -B "$build" -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr -DDMT_INSTALL_SYSTEMD=OFF \
  -DDMT_INSTALL_OPENRC=OFF -DDMT_INSTALL_SYSV=ON -DDMT_SYSV_INIT_NAME=S50dormi-tools >/dev/null
cmake --build "$build" -j "$(nproc)" --target dormi-tools dmt-update-lock >/dev/null
for component in program sysv; do
  DESTDIR="$root" cmake --install "$build" --component $component >/dev/null
done
shellcheck "$root$script" || fail "shellcheck reports on the init script"

# The root: BusyBox, its applets as links, the programs' libraries.
mkdir -p "$root/bin" "$root/sbin" "$root/usr/bin" "$root/usr/sbin" "$root/usr/local/bin" \
  "$root/proc" "$root/run" "$root/tmp" "$root/dev" "$root/var/log" "$root/etc/init.d"
ln -s ../run "$root/var/run"
cp /bin/busybox "$root/bin/busybox"
cp "$(command -v setpriv)" "$(command -v truncate)" "$root/usr/local/bin/"
# Copies the libraries that the executables $@ (paths in the root) load.
copy_libraries() {
  for exe in "$@"; do
    ldd "$root$exe" | sed -n 's|.*=> \(/[^ ]*\) .*|\1|p; s|^[[:space:]]*\(/[^ ]*\) .*|\1|p'
  done | sort -u | while read -r lib; do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}
cp /sbin/start-stop-daemon "$root/usr/local/bin/"
copy_libraries /bin/busybox /usr/sbin/dormi-tools /usr/local/bin/setpriv /usr/local/bin/truncate \
  /usr/local/bin/start-stop-daemon
rm "$root/usr/local/bin/start-stop-daemon"
chroot "$root" /bin/busybox --install -s
[ "$(readlink "$root/bin/sh")" = /bin/busybox ] || fail "BusyBox did not install its sh"
[ "$(readlink "$root/sbin/start-stop-daemon")" = /bin/busybox ] ||
  fail "BusyBox did not install its start-stop-daemon"
# The rc scripts of Buildroot's BusyBox init: every /etc/init.d/S??* with
# start at boot, in order, and with stop at power-off, in reverse order.
cat >"$root/etc/init.d/rcS" <<'RC'
#!/bin/sh
for i in /etc/init.d/S??*; do
  [ -x "$i" ] && "$i" start
done
RC
cat >"$root/etc/init.d/rcK" <<'RC'
#!/bin/sh
for i in $(ls -r /etc/init.d/S??*); do
  [ -x "$i" ] && "$i" stop
done
RC
chmod 755 "$root/etc/init.d/rcS" "$root/etc/init.d/rcK"
install -m 755 tests/system/init-script-cases.sh "$root/init-script-cases"

# The cases, with the script run by hand as an administrator would, once
# with BusyBox's start-stop-daemon and once with dpkg's (SysV init
# systems, Yocto's dpkg-start-stop), each from the installed configuration.
cp "$root/etc/korvel/dormi-tools.conf" "$build/dormi-tools.conf.installed"
for ssd in busybox dpkg; do
  cp "$build/dormi-tools.conf.installed" "$root/etc/korvel/dormi-tools.conf"
  rm -f "$root/sbin/start-stop-daemon"
  if [ $ssd = dpkg ]; then
    cp /sbin/start-stop-daemon "$root/sbin/start-stop-daemon"
  else
    ln -s /bin/busybox "$root/sbin/start-stop-daemon"
  fi
  echo "-- with $ssd's start-stop-daemon"
  in_scratch_root "$root" 300 /bin/sh /init-script-cases sysv "$script" ||
    fail "the init script did not work under BusyBox with $ssd's start-stop-daemon"
done
rm -f "$root/sbin/start-stop-daemon"
ln -s /bin/busybox "$root/sbin/start-stop-daemon"

# A boot and a power-off by BusyBox init as PID 1: the check waits for the
# daemon that rcS started, runs a shutdown-mode sequence, records what
# runs, and powers off; rcK then stops the service. The tools' stand-ins
# are the cases' ones: they left them in the root.
printf "MODE = 'SHUTDOWN'\n" >"$root/etc/korvel/dormi-tools.conf"
printf '#!/bin/sh\necho "$*" >>/run/alarms\n' >"$root/usr/bin/tavo-alarm-poweroff"
chmod 755 "$root/usr/bin/tavo-alarm-poweroff"
cat >"$root/etc/inittab" <<'TAB'
::sysinit:/etc/init.d/rcS
::once:/boot-check
::shutdown:/etc/init.d/rcK
::shutdown:/after-stop
TAB
cat >"$root/boot-check" <<'CHECK'
#!/bin/sh
# Waits up to 20 s for the daemon and the lock of a shutdown-mode sequence,
# records them in /boot.log, and powers off.
i=0
until [ -s /tmp/.swupdate_lock/pid ] && [ -s /run/alarms ]; do
  [ $i -lt 200 ] || break
  [ "$(/etc/init.d/S50dormi-tools status)" != "dormi-tools does not run" ] && /usr/bin/dmt_notify container_stop
  sleep 0.1
  i=$((i + 1))
done
echo "status: $(/etc/init.d/S50dormi-tools status)" >>/boot.log
echo "holder: $(head -c 24 /tmp/.swupdate_lock/pid 2>/dev/null)" >>/boot.log
poweroff
CHECK
cat >"$root/after-stop" <<'CHECK'
#!/bin/sh
# Records, after rcK, whether a lock or a holder is left.
[ -e /tmp/.swupdate_lock ] && echo "lock left" >>/boot.log
for dir in /proc/[0-9]*; do
  [ "$(cat "$dir/comm" 2>/dev/null)" = swupdate ] &&
    ! grep -q '^State:[[:space:]]*Z' "$dir/status" 2>/dev/null && echo "holder left" >>/boot.log
done
echo "after stop" >>/boot.log
CHECK
chmod 755 "$root/boot-check" "$root/after-stop"
rm -f "$root/boot.log"
# shellcheck disable=SC2016
mknod_console='mknod -m 666 "$1/dev/null" c 1 3 && mknod -m 600 "$1/dev/console" c 5 1'
# shellcheck disable=SC2016
timeout 120 unshare --mount --pid --net --fork sh -c '
  mount -t proc proc "$1/proc" && mount -t tmpfs tmpfs "$1/run" &&
  mount -t tmpfs -o mode=1777 tmpfs "$1/tmp" && mount -t tmpfs tmpfs "$1/dev" &&
  '"$mknod_console"' && exec chroot "$1" /bin/busybox init' sh "$root" </dev/null >"$build/boot-console.log" 2>&1 || true
log=$(cat "$root/boot.log" 2>/dev/null || true)
echo "$log" | grep -q "^status: dormi-tools runs (process [0-9]*)$" ||
  fail "BusyBox init's rcS did not start the daemon: $log"
echo "$log" | grep -q "^holder: [0-9]" || fail "no lock after a shutdown-mode sequence at boot: $log"
echo "$log" | grep -q "^after stop$" || fail "BusyBox init did not run its shutdown actions: $log"
! echo "$log" | grep -q "left" || fail "rcK's stop left the lock or its holder: $log"
echo "BusyBox init: rcS started the daemon; after a shutdown-mode sequence, rcK's stop at power-off left no lock and no holder"
rm -rf "$root"
