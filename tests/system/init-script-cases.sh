#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# The cases that an installed init script of the daemon must pass, run as
# root inside a scratch root with its own PID, mount and network
# namespaces (tests/system/openrc-check.sh, tests/system/sysv-check.sh):
#
#   /init-script-cases openrc /etc/init.d/dormi-tools
#   /init-script-cases sysv /etc/init.d/S50dormi-tools
#
# openrc: run by Debian's openrc-run, under supervise-daemon; sysv: run by
# the root's shell as SysV-style init and BusyBox init run their scripts.
# Prints one line per check and exits non-zero at the first that fails.
#
# Checks: start starts the daemon, status says so; `dmt_notify quit` ends
# it, and supervise-daemon starts it again (openrc) or it stays ended until
# the next start (sysv); stop stops it; a stop returns at once when /tmp
# holds a lock whose owner file is a sparse file of 1 PiB, a stranger's or
# root's; 20 times, a stop after a shutdown-mode sequence (whose lock
# holder keeps the install lock) leaves no lock and no holder; after an
# upgrade replaced the executable, a stop still ends the lock holder that a
# shutdown sequence left; and (sysv) a stop after `dmt_notify quit` ends
# the holder that the ended daemon left.
set -eu
kind=$1
service=$2
case "$kind" in
  openrc)
    mkdir -p /run/openrc
    (cd /run/openrc &&
       mkdir -p started starting stopping inactive wasinactive failed hotplugged daemons options \
         exclusive scheduled tmp &&
       echo default >softlevel)
    runner=openrc-run
    ;;
  sysv)
    runner=""
    ;;
  *) echo "usage: $0 openrc|sysv <script>"; exit 2 ;;
esac
# Runs the service's script with the given action.
run_service() {
  # shellcheck disable=SC2086
  $runner "$service" "$@"
}

# The process id of the running daemon (comm dormi-tools), or nothing.
daemon_pid() {
  for dir in /proc/[0-9]*; do
    [ "$(cat "$dir/comm" 2>/dev/null)" = dormi-tools ] && ! has_ended "${dir#/proc/}" &&
      { echo "${dir#/proc/}"; return; }
  done
  return 0
}

# Runs a check every 0.1 s until it succeeds; after $1 tries, prints the
# message $2 and fails the check.
wait_for() {
  tries=$1
  message=$2
  shift 2
  i=0
  until "$@"; do
    [ $i -lt "$tries" ] || { echo "$message"; exit 1; }
    sleep 0.1
    i=$((i + 1))
  done
}

# True when no daemon runs.
no_daemon() {
  [ -z "$(daemon_pid)" ]
}

# True when process $1 has ended: gone, or a zombie (its parent is gone;
# PID 1 here may not reap).
has_ended() {
  [ ! -d "/proc/$1" ] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

# Waits up to 20 seconds for a daemon whose id differs from $1.
wait_daemon_other_than() {
  i=0
  while [ $i -lt 200 ]; do
    pid=$(daemon_pid)
    [ -n "$pid" ] && [ "$pid" != "$1" ] && { echo "$pid"; return 0; }
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

run_service start || { echo "start failed"; exit 1; }
first=$(wait_daemon_other_than none) || { echo "no daemon after start"; exit 1; }
status=$(run_service status 2>&1) || { echo "status failed: $status"; exit 1; }
case "$kind" in
  openrc) [ "$(echo "$status" | sed 's/.*status: //')" = started ] || { echo "status is not started: $status"; exit 1; } ;;
  sysv) [ "$status" = "dormi-tools runs (process $first)" ] || { echo "status is not running: $status"; exit 1; } ;;
esac
echo "started (pid $first), status: $status"
/usr/bin/dmt_notify quit
if [ "$kind" = openrc ]; then
  second=$(wait_daemon_other_than "$first") || { echo "the daemon was not started again after quit"; exit 1; }
  echo "after dmt_notify quit, supervise-daemon started it again (pid $second)"
else
  wait_for 100 "the daemon still runs after quit" no_daemon
  status=0
  run_service status >/dev/null || status=$?
  [ $status -eq 3 ] || { echo "status after quit exits with $status, not 3"; exit 1; }
  run_service start >/dev/null || { echo "start after quit failed"; exit 1; }
  second=$(wait_daemon_other_than "$first") || { echo "no daemon after the start that follows quit"; exit 1; }
  run_service start >/dev/null || { echo "a second start failed"; exit 1; }
  [ "$(daemon_pid)" = "$second" ] || { echo "a second start started another daemon"; exit 1; }
  echo "after dmt_notify quit the daemon stays ended (status 3) until start starts it (pid $second); a second start starts none"
fi
run_service stop || { echo "stop failed"; exit 1; }
wait_for 100 "the daemon still runs after stop" no_daemon
echo "stopped"
grep -q "quit the service..." /var/log/dormi-tools.log || { echo "no quit line in the log"; exit 1; }

# A lock of a stranger's (uid 65534) and one of root's, each with an owner
# file of 1 PiB that holds no data: the stop reads a few bytes at most.
for planter in stranger root; do
  rm -rf /tmp/.swupdate_lock
  as=""
  [ "$planter" = stranger ] && as="setpriv --reuid=65534 --regid=65534 --clear-groups"
  $as sh -c 'mkdir /tmp/.swupdate_lock && truncate -s 1P /tmp/.swupdate_lock/pid' ||
    { echo "cannot plant the sparse owner file"; exit 1; }
  run_service start >/dev/null 2>&1 || { echo "start failed"; exit 1; }
  wait_daemon_other_than none >/dev/null || { echo "no daemon after start"; exit 1; }
  # shellcheck disable=SC2086
  timeout 20 $runner "$service" stop >/dev/null 2>&1 ||
    { echo "stop did not return at once with a sparse owner file of $planter's"; exit 1; }
  echo "stop returns at once with a 1 PiB owner file of $planter's"
done
rm -rf /tmp/.swupdate_lock

# After a shutdown-mode sequence the holder keeps the install lock; a stop
# of the service must leave no lock and no holder, 20 times out of 20. The
# alarm power-off tool is a stand-in that records its runs.
lock=/tmp/.swupdate_lock
for tool in tavo-set-wake-trigger tavo-sleep crateup; do
  printf '#!/bin/sh\nexit 0\n' >"/usr/bin/$tool"
done
printf '#!/bin/sh\necho "$*" >>/run/alarms\n' >/usr/bin/tavo-alarm-poweroff
chmod 755 /usr/bin/tavo-set-wake-trigger /usr/bin/tavo-sleep /usr/bin/crateup /usr/bin/tavo-alarm-poweroff
printf "MODE = 'SHUTDOWN'\n" >/etc/korvel/dormi-tools.conf
# A process named swupdate that has not ended.
holder_left() {
  for dir in /proc/[0-9]*; do
    [ "$(cat "$dir/comm" 2>/dev/null)" = swupdate ] && ! has_ended "${dir#/proc/}" && return 0
  done
  return 1
}
# The daemon's socket is bound once a notifier gets through.
notification_taken() {
  [ -z "$(/usr/bin/dmt_notify container_stop)" ]
}
# The shutdown-mode sequence of this round has run and left its lock.
lock_after_sequence() {
  [ -s "$lock/pid" ] && [ -s /run/alarms ] && [ "$(wc -l </run/alarms)" -gt $round ]
}
clean=0
round=0
while [ $round -lt 20 ]; do
  run_service start >/dev/null 2>&1 || { echo "start failed in round $round"; exit 1; }
  wait_daemon_other_than none >/dev/null || { echo "no daemon in round $round"; exit 1; }
  wait_for 100 "the daemon did not take notifications in round $round" notification_taken
  wait_for 200 "no lock after a shutdown-mode sequence in round $round" lock_after_sequence
  run_service stop >/dev/null 2>&1 || { echo "stop failed in round $round"; exit 1; }
  if [ ! -e "$lock" ] && ! holder_left; then
    clean=$((clean + 1))
  fi
  rm -rf "$lock"
  round=$((round + 1))
done
echo "stop after a shutdown-mode sequence: no lock and no holder left $clean times out of 20"
[ $clean -eq 20 ] || exit 1

# Sets holder to the process that the owner file names, if any.
holder_named() {
  holder=$(head -c 24 /tmp/.swupdate_lock/pid 2>/dev/null | tr -d '\000\n') || holder=""
  [ -n "$holder" ]
}
holder_and_lock_gone() {
  has_ended "$holder" && [ ! -e /tmp/.swupdate_lock ]
}

# After a shutdown sequence the holder keeps the lock past the daemon. An
# upgrade replaces the executable (a new file renamed over it, as dpkg
# does), so the holder's executable reads "... (deleted)"; the stop still
# ends the holder, and the holder removes its lock.
# The configuration and the tools' stand-ins are those of the rounds above.
exe=/usr/sbin/dormi-tools
run_service start >/dev/null 2>&1 || { echo "start failed"; exit 1; }
wait_daemon_other_than none >/dev/null || { echo "no daemon after start"; exit 1; }
/usr/bin/dmt_notify container_stop
wait_for 200 "no holder keeps the lock after a shutdown sequence" holder_named
cp "$exe" "$exe.new"
mv "$exe.new" "$exe"
[ "$(readlink "/proc/$holder/exe")" = "$exe (deleted)" ] ||
  { echo "the holder does not run the replaced executable: $(readlink "/proc/$holder/exe")"; exit 1; }
run_service stop >/dev/null 2>&1 || { echo "stop failed"; exit 1; }
wait_for 100 "the stop did not end the holder of the replaced executable" holder_and_lock_gone
echo "stop ends the lock holder of an executable that an upgrade replaced"

# Without a supervisor nothing ends the holder when the daemon quits: the
# next stop does.
if [ "$kind" = sysv ]; then
  run_service start >/dev/null 2>&1 || { echo "start failed"; exit 1; }
  pid=$(wait_daemon_other_than none) || { echo "no daemon after start"; exit 1; }
  /usr/bin/dmt_notify container_stop
  wait_for 200 "no holder keeps the lock after a shutdown sequence" holder_named
  /usr/bin/dmt_notify quit
  wait_for 100 "the daemon still runs after quit" has_ended "$pid"
  ! has_ended "$holder" || { echo "the holder ended with the daemon"; exit 1; }
  run_service stop >/dev/null 2>&1 || { echo "stop failed"; exit 1; }
  holder_and_lock_gone || { echo "the stop after quit left the holder or its lock"; exit 1; }
  echo "stop after dmt_notify quit ends the holder that the daemon left, and its lock is gone"
fi
rm -f /etc/korvel/dormi-tools.conf /usr/bin/tavo-alarm-poweroff
