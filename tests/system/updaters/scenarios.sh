#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT
#
# The scenarios of tests/system/updater-check.sh (which explains them), run
# by it as the first process of new mount, PID and network namespaces:
#
#   sh tests/system/updaters/scenarios.sh WORK UPDATER...
#
# WORK holds the staged installation (stage/), the examples with their
# paths filled in (examples/), the images (images/), their targets
# (targets/) and the recorder (bin/rec); the records, the logs and the
# updaters' state go to WORK/run/. Everything it mounts and starts ends with
# the namespaces.
set -u
work=$1
shift
run=$work/run
records=$run/records
rec=$work/bin/rec
lock=/tmp/.swupdate_lock
conf=/etc/korvel/dormi-tools.conf
failures=0
passes=0

# ---- the private system ----
mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 1
mkdir -p "$run" "$work/over/usr" "$work/over/usr.work" "$work/over/etc" "$work/over/etc.work"
# The staged programs over /usr, the stand-ins and the check's files in the
# upper layers of /usr and /etc.
mount -t overlay overlay \
  -o "lowerdir=$work/stage/usr:/usr,upperdir=$work/over/usr,workdir=$work/over/usr.work" /usr || exit 1
mount -t overlay overlay \
  -o "lowerdir=/etc,upperdir=$work/over/etc,workdir=$work/over/etc.work" /etc || exit 1
mkdir -p /etc/korvel /etc/rauc /etc/mender /usr/share/mender/modules/v3

if [ "${DMT_CHECK_WITHOUT_LOCK:-0}" = 1 ]; then
  echo "(dmt-update-lock replaced by a command that takes no lock, as asked)"
  printf '#!/bin/sh\nexit 0\n' >/usr/sbin/dmt-update-lock
  chmod 755 /usr/sbin/dmt-update-lock
fi

# The stand-ins at the daemon's fixed paths. The sleep tool records the
# power action's beginning, with what the updater was doing then (the
# probe), stays "asleep" for a moment and records its end; the alarm tool
# records its run.
cat >/usr/bin/tavo-sleep <<EOF
#!/bin/sh
$rec "power sleep-begin \$(sh $run/probe)"
sleep 0.3
$rec power sleep-end
EOF
cat >/usr/bin/tavo-alarm-poweroff <<EOF
#!/bin/sh
$rec "power poweroff \$* \$(sh $run/probe)"
EOF
printf '#!/bin/sh\nexit 0\n' >/usr/bin/tavo-set-wake-trigger
printf '#!/bin/sh\n%s crateup "$*"\n' "$rec" >/usr/bin/crateup
chmod 755 /usr/bin/tavo-sleep /usr/bin/tavo-alarm-poweroff /usr/bin/tavo-set-wake-trigger /usr/bin/crateup
echo "updater=none" >"$run/probe"

# ---- helpers ----
check() {
  if [ "$2" = "$3" ]; then
    echo "ok:   $1: $3"
    passes=$((passes + 1))
  else
    echo "FAIL: $1: $3, expected $2"
    failures=$((failures + 1))
  fi
}

# wait_for SECONDS COMMAND...: until COMMAND succeeds, or fails after SECONDS.
wait_for() {
  ticks=$(($1 * 20))
  shift
  until "$@"; do
    ticks=$((ticks - 1))
    [ "$ticks" -gt 0 ] || return 1
    sleep 0.05
  done
}

# The number of the first record line that matches the extended regular
# expression $1 (0 when none does).
line_of() {
  n=$(grep -n -m 1 -E "$1" "$records" 2>/dev/null | cut -d: -f1)
  echo "${n:-0}"
}

# The number of the last record line that matches $1 (0 when none does).
last_line_of() {
  n=$(grep -n -E "$1" "$records" 2>/dev/null | tail -n 1 | cut -d: -f1)
  echo "${n:-0}"
}

# ran_after A B: yes when the first record that matches A comes after the
# first that matches B; "never ran" when none matches A.
ran_after() {
  if [ "$(line_of "$1")" = 0 ]; then
    echo "never ran"
  elif [ "$(line_of "$1")" -gt "$(line_of "$2")" ]; then
    echo yes
  else
    echo no
  fi
}

recorded() {
  grep -q -E "$1" "$records" 2>/dev/null
}

daemon_says() {
  [ "$(grep -c -F "$1" "$run/daemon.log" 2>/dev/null)" -gt "$2" ]
}

# Whether process $1 has ended (an ended one not yet collected has).
process_ended() {
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null)
  [ -z "$state" ] || [ "$state" = Z ]
}

no_lock() {
  [ ! -e "$lock" ]
}

set_mode() {
  printf "MODE = '%s'\nWAKEUP = 'SW1'\nTARGET = 'app'\n" "$1" >"$conf"
}

start_daemon() {
  setsid /usr/sbin/dormi-tools >>"$run/daemon.log" 2>&1 &
  daemon=$!
  # Started once its socket is bound.
  wait_for 10 grep -q '@korvel-dormi-tools$' /proc/net/unix || echo "FAIL: the daemon did not start"
}

# Sends a stop notification, recorded first.
send_stop() {
  "$rec" test stop-sent
  /usr/bin/dmt_notify container_stop
}

# A zeroed target, so that a write that should not have happened shows.
reset_target() {
  rm -f "$1"
  truncate -s 4M "$1"
}

same_file() {
  cmp -s "$1" "$2" && echo same || echo different
}

# Starts the installation of image $1 by the current updater in the
# background, in a session of its own: $updater_pid.
start_install() {
  "${fn}_start" "$1"
  echo "$updater_pid" >"$run/updater.pid"
}

# Waits for the installation's process; its status in $install_status.
finish_install() {
  install_status=0
  wait "$updater_pid" 2>/dev/null || install_status=$?
}

# Kills the installation with SIGKILL: its process group (the updater and
# the processes it started; dmt-update-lock's keeper lives in a session of
# its own).
kill_install() {
  "$rec" test kill
  kill -KILL "-$(cat "$run/killed.pgid")" || "$rec" test kill-missed
}

# A probe for the records of the power tools: whether the installation's
# process still runs (an ended one that is not yet collected has ended).
process_probe() {
  cat >"$run/probe" <<EOF
#!/bin/sh
pid=\$(cat $run/updater.pid 2>/dev/null)
state=\$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/\$pid/status" 2>/dev/null)
if [ -n "\$pid" ] && [ -n "\$state" ] && [ "\$state" != Z ]; then
  echo updater=running
else
  echo updater=ended
fi
EOF
}

# ---- SWUpdate: `swupdate -i`, hooks from the example's swupdate.cfg ----
swupdate_setup() {
  img=$work/images/swupdate
  target=$work/targets/swupdate.img
  pre=$(sed -n 's/^[[:space:]]*preupdatecmd = "\(.*\)";$/\1/p' "$work/examples/swupdate/swupdate.cfg")
  post=$(sed -n 's/^[[:space:]]*postupdatecmd = "\(.*\)";$/\1/p' "$work/examples/swupdate/swupdate.cfg")
  [ -n "$pre" ] && [ -n "$post" ] || { echo "FAIL: no hooks in the SWUpdate example"; return 1; }
  pre=$(echo "$pre" | sed 's/--wait 60/--wait 3/')
  cat >"$run/swupdate.cfg" <<EOF
globals :
{
	loglevel = 5;
	preupdatecmd = "$pre && $rec swupdate locked && sleep 1";
	postupdatecmd = "$post";
};
EOF
  process_probe
}
swupdate_start() {
  setsid swupdate -f "$run/swupdate.cfg" -k "$img/cert.pem" -H dmt:1.0 -i "$img/$1.swu" \
    >>"$run/swupdate.log" 2>&1 &
  updater_pid=$!
  echo "$updater_pid" >"$run/killed.pgid"
}
swupdate_image() {
  case "$1" in good) echo good ;; failing) echo corrupt ;; esac
}
swupdate_log() {
  echo "$run/swupdate.log"
}
swupdate_after_kill() {
  :
}

# ---- SWUpdate's long-running process: images through swupdate-client,
# the failure path through swupdate-progress and the example's script ----
swupdate_daemon_setup() {
  swupdate_setup || return 1
  mkdir -p /etc/swupdate
  cp "$work/examples/swupdate/dmt-update-lock-progress" /etc/swupdate/
  # The result is recorded first: the updater's own record of the end.
  printf '#!/bin/sh\n%s swupdate result "$1"\nexec /etc/swupdate/dmt-update-lock-progress "$@"\n' \
    "$rec" >"$run/progress-exec"
  chmod 755 "$run/progress-exec"
  swupdate_daemon_start_process || return 1
  # The client waits for the installation's result: its process tells
  # whether an installation may still be killed. It may outlive the
  # result for a moment, so the power records' probe is not judged here:
  # the result's record is the end of the installation.
  process_probe
  judge_probe=no
}
swupdate_daemon_start_process() {
  rm -f /tmp/sockinstctrl /tmp/swupdateprog
  setsid swupdate -f "$run/swupdate.cfg" -k "$img/cert.pem" -H dmt:1.0 >>"$run/swupdate-daemon.log" 2>&1 &
  echo $! >"$run/killed.pgid"
  wait_for 10 [ -S /tmp/sockinstctrl ] && wait_for 10 [ -S /tmp/swupdateprog ] ||
    { echo "FAIL: swupdate did not start"; return 1; }
  setsid swupdate-progress -w -e "$run/progress-exec" >>"$run/swupdate-progress.log" 2>&1 &
  echo $! >"$run/progress.pid"
}
swupdate_daemon_start() {
  setsid swupdate-client -q "$img/$1.swu" >>"$run/swupdate-client.log" 2>&1 &
  updater_pid=$!
}
swupdate_daemon_image() {
  swupdate_image "$1"
}
swupdate_daemon_log() {
  echo "$run/swupdate-daemon.log"
}
swupdate_daemon_after_kill() {
  process_ended "$(cat "$run/killed.pgid")" || return 0
  kill "$(cat "$run/progress.pid")" 2>/dev/null
  swupdate_daemon_start_process
}

# ---- RAUC: the service on a private system bus, `rauc install` ----
rauc_bus=unix:path=/tmp/dmt-check-bus
rauc_setup() {
  img=$work/images/rauc
  target=$work/targets/rauc-B.img
  export DBUS_SYSTEM_BUS_ADDRESS=$rauc_bus
  setsid dbus-daemon --session --address="$rauc_bus" --nofork --nopidfile >"$run/dbus.log" 2>&1 &
  wait_for 10 dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1 || { echo "FAIL: no private system bus"; return 1; }
  for script in pre-install post-install rauc-failed; do
    sed 's/--wait 60/--wait 3/' "$work/examples/rauc/dmt-update-lock-$script" >"/etc/rauc/dmt-update-lock-$script"
    chmod 755 "/etc/rauc/dmt-update-lock-$script"
  done
  # The example's handlers, the pre-install one followed by the slow step.
  handlers=$(sed -n '/^\[handlers\]/,$p' "$work/examples/rauc/system.conf")
  pre=$(echo "$handlers" | sed -n 's/^pre-install=//p')
  printf '#!/bin/sh\n%s || exit 1\n%s rauc locked\nsleep 1\n' "$pre" "$rec" >"$run/rauc-pre-install"
  chmod 755 "$run/rauc-pre-install"
  truncate -s 4M "$work/targets/rauc-A.img"
  mkdir -p "$run/rauc-data"
  cat >"$run/system.conf" <<EOF
[system]
compatible=dormi-tools-check
bootloader=noop
data-directory=$run/rauc-data

[keyring]
path=$img/cert.pem

$(echo "$handlers" | sed "s|^pre-install=.*|pre-install=$run/rauc-pre-install|")

[slot.rootfs.0]
device=$work/targets/rauc-A.img
type=raw
bootname=A

[slot.rootfs.1]
device=$target
type=raw
bootname=B
EOF
  rauc_start_service || return 1
  # The example's failure path.
  setsid /etc/rauc/dmt-update-lock-rauc-failed >>"$run/rauc-failed.log" 2>&1 &
  # The installation has ended when the service is idle again.
  cat >"$run/probe" <<EOF
#!/bin/sh
operation=\$(DBUS_SYSTEM_BUS_ADDRESS=$rauc_bus dbus-send --system --print-reply --dest=de.pengutronix.rauc / \
  org.freedesktop.DBus.Properties.Get string:de.pengutronix.rauc.Installer string:Operation 2>/dev/null |
  sed -n 's/.*string "\(.*\)"/\1/p')
case "\$operation" in
  installing) echo updater=running ;;
  *) echo updater=ended ;;
esac
EOF
}
rauc_start_service() {
  setsid rauc -c "$run/system.conf" --override-boot-slot=A service >>"$run/rauc-service.log" 2>&1 &
  echo $! >"$run/killed.pgid"
  wait_for 10 dbus-send --system --print-reply --dest=de.pengutronix.rauc / \
    org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1 || { echo "FAIL: the RAUC service did not start"; return 1; }
}
rauc_start() {
  setsid rauc install "$img/$1.raucb" >>"$run/rauc-install.log" 2>&1 &
  updater_pid=$!
}
rauc_image() {
  echo "$1"
}
rauc_log() {
  echo "$run/rauc-service.log"
}
rauc_after_kill() {
  dbus-send --system --print-reply --dest=de.pengutronix.rauc / \
    org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1 || rauc_start_service
}

# ---- Mender: standalone `mender install` of a module Artifact ----
mender_setup() {
  img=$work/images/mender
  target=$work/targets/mender.img
  cp "$img/module/dmt-raw" /usr/share/mender/modules/v3/dmt-raw
  echo "artifact_name=dormi-tools-check-base" >/etc/mender/artifact_info
  cat >"$run/mender.conf" <<EOF
{
  "ArtifactVerifyKey": "$img/pub.pem"
}
EOF
  process_probe
}
mender_start() {
  # A fresh device state each time (an installation that was killed leaves
  # its state behind).
  rm -rf "$run/mender-data"
  mkdir -p "$run/mender-data"
  echo "device_type=dormi-tools-check" >"$run/mender-data/device_type"
  setsid mender -c "$run/mender.conf" -b /nonexistent -d "$run/mender-data" --no-syslog \
    install "$img/$1.mender" >>"$run/mender.log" 2>&1 &
  updater_pid=$!
  echo "$updater_pid" >"$run/killed.pgid"
}
mender_image() {
  echo "$1"
}
mender_log() {
  echo "$run/mender.log"
}
mender_after_kill() {
  :
}

# ---- the checks of one installation against one stop ----
# judge KIND: reads the records of one installation (KIND good, failing or
# killed) and one stop notification sent during it or before it, and sets
# verdict to "ok" or to what went wrong:
#   - the stop was served (the sleep tool ran to its end);
#   - nothing of the installation (taking the lock, writing) is recorded
#     inside the power action;
#   - when the installation took the lock before the power action began,
#     the power action comes after the installation's last write, after the
#     kill, and, for a failed or killed installation, once the updater had
#     ended (the probe).
judge() {
  kind=$1
  # A round whose installation ended before its kill came is a good one.
  recorded '^test kill-missed' && kind=good
  l_locked=$(line_of "^$who locked")
  l_begin=$(line_of '^power sleep-begin')
  l_end=$(line_of '^power sleep-end')
  l_write=$(last_line_of "^$who (write-|result)")
  l_kill=$(line_of '^test kill$')
  verdict=ok
  if [ "$l_begin" = 0 ] || [ "$l_end" = 0 ]; then
    verdict="the stop was not served"
    return
  fi
  inside=$(sed -n "$((l_begin + 1)),$((l_end - 1))p" "$records" | grep -c -E "^$who (locked|write-)")
  if [ "$inside" != 0 ]; then
    verdict="the installation went on during the power action"
    return
  fi
  if [ "$l_locked" != 0 ] && [ "$l_locked" -lt "$l_begin" ]; then
    if [ "$l_write" -gt "$l_begin" ] || [ "$l_kill" -gt "$l_begin" ]; then
      verdict="the power action began during the installation"
    elif [ "$kind" != good ] && [ "$judge_probe" = yes ] &&
         sed -n "${l_begin}p" "$records" | grep -q 'updater=running'; then
      verdict="the power action began while the updater still ran"
    fi
  fi
}

# ---- the scenarios ----
scenario_during() {
  : >"$records"
  reset_target "$target"
  start_install good
  wait_for 20 recorded "^$who locked" || echo "      ($updater: the installation did not take the lock)"
  send_stop
  finish_install
  wait_for 20 recorded '^power sleep-end'
  check "$updater: installation during a stop: installed" "0 same" \
    "$install_status $(same_file "$img/image.img" "$target")"
  check "$updater: installation during a stop: the stop sent during the installation" yes \
    "$([ "$(line_of '^test stop-sent')" -lt "$(line_of "^$who write-end")" ] && echo yes || echo no)"
  check "$updater: installation during a stop: the sleep tool ran after the image's last write" yes \
    "$(ran_after '^power sleep-begin' "^$who write-end")"
}

scenario_held() {
  set_mode SHUTDOWN
  : >"$records"
  reset_target "$target"
  send_stop
  wait_for 20 recorded '^power poweroff' && wait_for 5 [ -s "$lock/pid" ]
  log=$("${fn}_log")
  before=$(grep -c -F 'dmt-update-lock: the install lock is still held by a live updater' "$log")
  start_install good
  finish_install
  after=$(grep -c -F 'dmt-update-lock: the install lock is still held by a live updater' "$log")
  check "$updater: installation while the daemon keeps the lock: refused by its hook" "refused, hook said so" \
    "$([ "$install_status" != 0 ] && echo refused || echo installed), $([ "$after" -gt "$before" ] && echo hook said so || echo hook said nothing)"
  check "$updater: installation while the daemon keeps the lock: nothing written" "no write, target untouched" \
    "$(recorded "^$who write-" && echo wrote || echo no write), $(cmp -s "$target" "$work/targets/zero.img" && echo target untouched || echo target written)"
  # The daemon and its holder go; the next daemon starts without a lock.
  /usr/bin/dmt_notify quit
  # (A daemon still stuck at the gate is ended, so that the next checks
  # start afresh.)
  wait_for 10 process_ended "$daemon" ||
    { echo "      (the daemon did not quit: killed)"; kill -KILL "$daemon"; }
  wait "$daemon" 2>/dev/null
  holder=$(tr -d '\000\n' <"$lock/pid" 2>/dev/null)
  [ -n "$holder" ] && kill -INT "$holder" 2>/dev/null
  wait_for 10 no_lock || { echo "      (the daemon's lock was not released: removed)"; rm -rf "$lock"; }
  set_mode SLEEP
  start_daemon
}

scenario_killed() {
  : >"$records"
  reset_target "$target"
  start_install good
  wait_for 20 recorded "^$who locked" || echo "      ($updater: the installation did not take the lock)"
  stopped=$(grep -c -F 'the container is stopped.' "$run/daemon.log")
  send_stop
  # The daemon has the stop in hand: it waits at the gate, or (with no
  # lock) it acts. The kill comes a moment later, in the middle of the
  # installation's second-long step (the order of the records, not this
  # pause, is what is checked).
  wait_for 10 daemon_says 'the container is stopped.' "$stopped"
  sleep 0.3
  kill_install
  finish_install
  served=no
  wait_for 5 recorded '^power sleep-end' && served=yes
  "${fn}_after_kill"
  judge killed
  recorded '^test kill-missed' && verdict="the kill found no updater"
  check "$updater: updater killed during a stop: the stop served within 5 s of the kill" yes "$served"
  check "$updater: updater killed during a stop: the sleep tool ran after the kill, the updater ended" ok \
    "$([ "$(ran_after '^power sleep-begin' '^test kill$')" = yes ] && echo "$verdict" || echo "the power action came before the kill")"
}

scenario_failed() {
  : >"$records"
  reset_target "$target"
  start_install "$("${fn}_image" failing)"
  wait_for 20 recorded "^$who locked" || echo "      ($updater: the installation did not take the lock)"
  send_stop
  finish_install
  wait_for 20 recorded '^power sleep-end'
  judge failing
  check "$updater: failed installation during a stop: failed" failed \
    "$([ "$install_status" != 0 ] && echo failed || echo succeeded)"
  check "$updater: failed installation during a stop: the stop served once it had failed" ok "$verdict"
  wait_for 5 no_lock
  check "$updater: failed installation during a stop: no lock left" "no lock" \
    "$(no_lock && echo no lock || echo lock left)"
}

# A signed image that is corrupt as a whole is refused before any hook:
# no lock taken, and a stop right after is served.
scenario_corrupt_refused() {
  : >"$records"
  reset_target "$target"
  start_install corrupt
  finish_install
  send_stop
  wait_for 20 recorded '^power sleep-end'
  check "$updater: corrupt bundle: refused, no lock taken, the next stop served" "refused, no lock, served" \
    "$([ "$install_status" != 0 ] && echo refused || echo installed), $(recorded "^$who locked" && echo locked || echo no lock), $(recorded '^power sleep-end' && echo served || echo not served)"
}

# Picks a number from 0 to $1 - 1 (of two random bytes).
random_below() {
  echo $(( $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % $1 ))
}

scenario_random() {
  rounds=20
  held=0
  kills=0
  i=0
  random_started=$(date +%s)
  while [ "$i" -lt "$rounds" ]; do
    case $((i % 3)) in
      0) kind=good ;;
      1) kind=failing ;;
      2) kind=killed ;;
    esac
    : >"$records"
    reset_target "$target"
    image=good
    [ "$kind" = failing ] && image=$("${fn}_image" failing)
    start_install "$image"
    # A random offset of up to 1.5 s into the installation (which takes
    # about 1.3 s), then the stop; a killed one gets its stop within its
    # first second and is killed 0.1 to 0.4 s later.
    offset=$(random_below 15)
    [ "$kind" = killed ] && offset=$(random_below 10)
    sleep "$((offset / 10)).$((offset % 10))"
    send_stop
    if [ "$kind" = killed ]; then
      sleep "0.$((1 + $(random_below 4)))"
      # (Only an installation that still runs is killed.)
      if [ "$(sh "$run/probe")" = updater=running ] &&
         ! recorded "^$who (write-end|write-failed|result)"; then
        kill_install
        kills=$((kills + 1))
      else
        "$rec" test kill-missed
      fi
    fi
    finish_install
    wait_for 20 recorded '^power sleep-end'
    [ "$kind" = killed ] && "${fn}_after_kill"
    judge "$kind"
    wait_for 5 no_lock || verdict="a lock was left"
    if [ "$verdict" = ok ] && [ "$kind" = good ] &&
       [ "$install_status $(same_file "$img/image.img" "$target")" != "0 same" ]; then
      verdict="the installation did not complete"
    fi
    if [ "$verdict" = ok ]; then
      held=$((held + 1))
    else
      echo "      (round $i, $kind: $verdict; records:)"
      sed 's/^/        /' "$records"
    fi
    i=$((i + 1))
  done
  check "$updater: $rounds installations (good, failing, killed), the stop at random offsets: all held" \
    "$rounds" "$held"
  # (A killed round whose installation had ended before its kill counts as
  # a good one; some must have been killed in the middle.)
  check "$updater: random rounds: some installations killed in the middle" yes \
    "$([ "$kills" -gt 0 ] && echo yes || echo "none ($kills)")"
  echo "      ($updater: $rounds rounds, $kills of them killed during the installation, in $(( $(date +%s) - random_started )) s)"
}

truncate -s 4M "$work/targets/zero.img"
set_mode SLEEP
start_daemon
for updater in "$@"; do
  updater_started=$(date +%s)
  echo "---- $updater ----"
  # The records of an installation start with the updater's name.
  who=${updater%-daemon}
  judge_probe=yes
  fn=$(echo "$updater" | tr - _)
  if ! "${fn}_setup"; then
    failures=$((failures + 1))
    continue
  fi
  scenario_during
  scenario_held
  scenario_killed
  scenario_failed
  [ "$updater" = rauc ] && scenario_corrupt_refused
  scenario_random
  echo "      ($updater: $(( $(date +%s) - updater_started )) s)"
done

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
