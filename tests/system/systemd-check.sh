#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT
#
# Runs the host's Debian package under a real systemd:
#
#   sh tests/system/systemd-check.sh
#
# A minimal Debian root with systemd (mmdebstrap, in build-deb/systemd/root)
# is booted with systemd-nspawn --private-network, so that the daemon's
# abstract socket is the container's own. A check service inside installs
# the package built by scripts/package.sh (built first if it is missing or
# older than the source; host_debs of tests/system/lib.sh)
# with dpkg, as on a device, and then checks, with stand-ins for the power
# tools and the container start tool (the sleep tool counts the sleep
# sequences, the alarm power-off tool records its runs and powers nothing
# off):
#   - 100 notifications sent right after `systemctl start` (while its job
#     runs), 30 right after `systemctl restart` and 10 while the daemon is down after a crash (before Restart= starts
#     it again) each run one sleep sequence;
#   - a failed suspend is found by `journalctl -u dormi-tools -p err`, and
#     the progress lines are not;
#   - after a shutdown-mode sequence, whose lock holder keeps the install
#     lock, `systemctl stop`, `dmt_notify quit`, a package upgrade (the same
#     package installed again, which runs the upgrade's maintainer scripts
#     and replaces the executable) and the package's removal each leave no
#     lock and no holder, 20 times out of 20.
# The results are printed one line per check; the exit status is 0 only when
# every check passed.
#
# DMT_CHECK_WITHOUT_SOCKET=1 removes the socket unit (and the service's
# dependency on it) after the installation, as the package was before it
# had one: the checks of the notifications then fail, as they must.
set -eu
cd "$(dirname "$0")/../.."
. tests/system/lib.sh

ensure_deps mmdebstrap systemd-container dpkg-dev
deb=$(host_debs dormi-tools)

work=build-deb/systemd
root="$PWD/$work/root"

rm -rf "$work"
mkdir -p "$work"
make_scratch_root "$root" systemd,init-system-helpers

mkdir -p "$root/debs"
cp "$deb" "$root/debs/"
[ "${DMT_CHECK_WITHOUT_SOCKET:-0}" = 1 ] && touch "$root/debs/without-socket"

# The checks, run by a service of the booted system.
cat >"$root/dmt-check" <<'EOF'
#!/bin/sh
set -u
deb=$(ls /debs/dormi-tools_*.deb)
conf=/etc/korvel/dormi-tools.conf
lock=/tmp/.swupdate_lock
failures=0

# check NAME EXPECTED ACTUAL
check() {
  if [ "$2" = "$3" ]; then
    echo "ok:   $1: $3"
  else
    echo "FAIL: $1: $3, expected $2"
    failures=$((failures + 1))
  fi
}

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  tenths=$(($1 * 10))
  shift
  until "$@"; do
    tenths=$((tenths - 1))
    [ "$tenths" -gt 0 ] || return 1
    sleep 0.1
  done
}

lines_of() {
  if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi
}

# The stand-ins, at the paths of the device tools that the Debian package's
# daemon runs (dormi-tools-linux is not installed here): the sleep tool
# counts sequences (and fails while /run/dmt/sleep-fails exists), the alarm
# tool records its runs.
mkdir -p /run/dmt /usr/sbin
printf '#!/bin/sh\nexit 0\n' >/usr/sbin/dmt-set-wake-trigger
printf '#!/bin/sh\nexit 0\n' >/usr/bin/crateup
printf '#!/bin/sh\necho "$*" >>/run/dmt/sleeps\n[ ! -e /run/dmt/sleep-fails ]\n' >/usr/sbin/dmt-sleep
printf '#!/bin/sh\necho "$*" >>/run/dmt/alarms\n' >/usr/sbin/dmt-alarm-poweroff
chmod 755 /usr/sbin/dmt-set-wake-trigger /usr/bin/crateup /usr/sbin/dmt-sleep /usr/sbin/dmt-alarm-poweroff

DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" </dev/null >/run/dmt/dpkg.log 2>&1 ||
  { cat /run/dmt/dpkg.log; echo "FAIL: installing the package"; exit 1; }
check "after installation, dormi-tools.socket" active "$(systemctl is-active dormi-tools.socket)"
check "after installation, dormi-tools.service" active "$(systemctl is-active dormi-tools.service)"
if [ -e /debs/without-socket ]; then
  echo "(the socket unit removed, as asked)"
  systemctl stop dormi-tools.service dormi-tools.socket
  rm /lib/systemd/system/dormi-tools.socket
  sed -i '/dormi-tools.socket/d' /lib/systemd/system/dormi-tools.service
  systemctl daemon-reload
fi

# Sends $1 notifications at once and waits until $2 sleep sequences were
# counted, or until the count has not grown for 5 seconds. (A notification
# that was lost shows in the notifier's lines, kept in notifier.log.)
notify_and_count() {
  n=0
  while [ "$n" -lt "$1" ]; do
    dmt_notify container_stop >>/run/dmt/notifier.log
    n=$((n + 1))
  done
  last=-1
  same=0
  while :; do
    count=$(lines_of /run/dmt/sleeps)
    [ "$count" -ge "$2" ] && break
    if [ "$count" = "$last" ]; then
      same=$((same + 1))
      [ "$same" -lt 50 ] || break
    else
      same=0
    fi
    last=$count
    sleep 0.1
  done
  echo "$count"
}

printf "MODE = 'SLEEP'\nWAKEUP = 'SW1'\nTARGET = 'app'\n" >"$conf"

# ---- notifications at start, restart and during a crash-restart ----
# The notifications are sent while systemctl starts the service, as when
# units start side by side at boot.
systemctl stop dormi-tools.service
rm -f /run/dmt/sleeps
systemctl start dormi-tools.service &
check "notifications sent right after systemctl start served" 100 "$(notify_and_count 100 100)"
wait

rm -f /run/dmt/sleeps
# (After the restart has returned: a notification that the old daemon has
# received and is still acting on when the stop's SIGINT ends it is gone
# with it, by design, since the stop does not wait for a sequence.)
systemctl restart dormi-tools.service
check "notifications sent right after systemctl restart served" 30 "$(notify_and_count 30 30)"

rm -f /run/dmt/sleeps
restarts=$(systemctl show -P NRestarts dormi-tools.service)
systemctl kill -s KILL --kill-who=main dormi-tools.service
wait_for 10 sh -c '[ "$(systemctl show -P SubState dormi-tools.service)" = auto-restart ]'
check "after a crash the service waits to be restarted" auto-restart \
  "$(systemctl show -P SubState dormi-tools.service)"
check "notifications sent during the crash-restart window served" 10 "$(notify_and_count 10 10)"
check "restarts after the crash" $((restarts + 1)) "$(systemctl show -P NRestarts dormi-tools.service)"

# ---- a failed suspend in the journal ----
# Nothing before has failed: the one line at priority err is the suspend's.
touch /run/dmt/sleep-fails
rm -f /run/dmt/sleeps
notify_and_count 1 1 >/dev/null
# The daemon's lines at priority err.
errors() {
  journalctl -u dormi-tools -p err -o cat -q
}
suspend_failure_logged() {
  errors | grep -q 'failed to power_suspend().'
}
wait_for 10 suspend_failure_logged
check "journalctl -p err shows the failed suspend, and nothing else" "failed to power_suspend()." "$(errors)"
rm /run/dmt/sleep-fails

# ---- the install lock after a shutdown-mode sequence ----
printf "MODE = 'SHUTDOWN'\n" >"$conf"

# Starts the service if it is not running, sends a stop notification and
# waits until the alarm tool ran and the holder holds the lock.
hold_lock() {
  # (Many starts in a short time are no fault here.)
  systemctl reset-failed dormi-tools.service
  systemctl start dormi-tools.service
  before=$(lines_of /run/dmt/alarms)
  dmt_notify container_stop
  wait_for 20 sh -c "[ -s /run/dmt/alarms ] && [ \$(wc -l </run/dmt/alarms) -gt $before ] && [ -s $lock/pid ]"
}

# Nothing of the lock is left: no directory and no process named swupdate.
no_lock_left() {
  [ ! -e "$lock" ] && ! grep -qx swupdate /proc/[0-9]*/comm 2>/dev/null
}

# run_stops NAME COMMAND [AFTER]: 20 times, takes the lock, runs COMMAND,
# counts the times that nothing of the lock was left, then runs AFTER.
run_stops() {
  started=$(date +%s)
  clean=0
  held=0
  i=0
  while [ "$i" -lt 20 ]; do
    if hold_lock; then
      held=$((held + 1))
      $2 </dev/null >/dev/null 2>&1
      no_lock_left && clean=$((clean + 1))
    fi
    # Whatever was left must not spoil the next round.
    rm -rf "$lock"
    [ -z "${3:-}" ] || $3 </dev/null >/dev/null 2>&1
    i=$((i + 1))
  done
  check "$1 after a shutdown-mode sequence: lock taken" 20 "$held"
  check "$1 after a shutdown-mode sequence: no lock left" 20 "$clean"
  echo "      ($1: 20 rounds in $(( $(date +%s) - started )) s)"
}

# The daemon ends by itself: systemd ends the service's other processes.
quit_and_wait() {
  dmt_notify quit
  wait_for 10 sh -c '[ "$(systemctl is-active dormi-tools.service)" = inactive ]'
}

export DEBIAN_FRONTEND=noninteractive
run_stops "systemctl stop" "systemctl stop dormi-tools.service"
run_stops "dmt_notify quit" quit_and_wait
run_stops "package upgrade" "dpkg -i $deb"
run_stops "package removal" "dpkg -r dormi-tools" "dpkg -i $deb"

echo "failures: $failures"
echo "$failures" >/dmt-check.status
systemctl poweroff --no-block 2>/dev/null
EOF
chmod 755 "$root/dmt-check"

cat >"$root/etc/systemd/system/dmt-check.service" <<'EOF'
[Unit]
Description=dormi-tools checks
After=basic.target

[Service]
Type=oneshot
ExecStart=/dmt-check
StandardOutput=file:/dmt-check.log
StandardError=inherit
TimeoutStartSec=infinity
EOF
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -s /etc/systemd/system/dmt-check.service "$root/etc/systemd/system/multi-user.target.wants/"
# No login prompt on the console.
ln -s /dev/null "$root/etc/systemd/system/console-getty.service"

start=$(date +%s)
status=0
timeout 900 systemd-nspawn --quiet --boot --directory="$root" --private-network --register=no \
  --keep-unit systemd.show_status=false >"$work/boot.log" 2>&1 || status=$?
echo "booted, checked and powered off in $(( $(date +%s) - start )) s"
[ -f "$root/dmt-check.log" ] || { tail -30 "$work/boot.log"; fail "the checks did not run (nspawn status $status)"; }
cat "$root/dmt-check.log"
[ "$(cat "$root/dmt-check.status" 2>/dev/null)" = 0 ] || fail "checks failed under systemd"
rm -rf "$root"
