#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Runs the installed OpenRC script under Debian's OpenRC, in a scratch root:
#
#   sh scripts/openrc-check.sh
#
# The root is a minimal Debian system with the openrc package, made with
# mmdebstrap in build-openrc/root; the project is built for the host (tests
# off, prefix /usr) in build-openrc/ and installed into it. The script then
# runs in new mount, PID and network namespaces chrooted there, so that the
# daemon's abstract socket and every process it starts are its own and end
# with it; nothing of the host's init is touched. OpenRC's state directory
# is laid out as at boot, with no service started.
#
# Checks: the script passes shellcheck; `openrc-run ... start` starts the
# daemon under supervise-daemon (its dependencies resolve on Debian's
# OpenRC, which has no localmount service); status says started;
# `dmt_notify quit` ends the daemon and supervise-daemon starts it again;
# `openrc-run ... stop` stops it; a stop returns at once when /tmp holds a
# lock whose owner file is a sparse file of 1 PiB, a stranger's or root's;
# 20 times, a stop after a shutdown-mode sequence (whose lock holder keeps
# the install lock) leaves no lock and no holder; and after an upgrade
# replaced the executable, a stop still ends the lock holder that a
# shutdown sequence left.
set -eu
cd "$(dirname "$0")/.."
sh scripts/ensure-deps.sh mmdebstrap cmake make g++ shellcheck util-linux
build="build-openrc"
root="$PWD/$build/root"

fail() {
  echo "openrc-check.sh: $*" >&2
  exit 1
}

# The build tree is kept from run to run, so that a second run builds only
# what changed; its cache goes, so that it holds just these options.
rm -rf "$root"
rm -f "$build/CMakeCache.txt"
cmake -S . -B "$build" -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j "$(nproc)" --target dormi-tools >/dev/null
start=$(date +%s)
suite=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
mmdebstrap --quiet --variant=essential --include=openrc "$suite" "$root" || fail "mmdebstrap failed"
echo "scratch root ($suite with openrc) made in $(( $(date +%s) - start )) s"
DESTDIR="$root" cmake --install "$build" >/dev/null
shellcheck "$root/etc/init.d/dormi-tools" || fail "shellcheck reports on the OpenRC script"

# The steps inside the root; prints one line per check and exits non-zero
# at the first that fails.
cat >"$root/openrc-check" <<'EOF'
#!/bin/sh
set -eu
service=/etc/init.d/dormi-tools
mkdir -p /run/openrc
cd /run/openrc
mkdir -p started starting stopping inactive wasinactive failed hotplugged daemons options \
  exclusive scheduled tmp
echo default >softlevel

# The process id of the running daemon (comm dormi-tools), or nothing.
daemon_pid() {
  for dir in /proc/[0-9]*; do
    [ "$(cat "$dir/comm" 2>/dev/null)" = dormi-tools ] && { echo "${dir#/proc/}"; return; }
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

openrc-run "$service" start || { echo "start failed"; exit 1; }
first=$(wait_daemon_other_than none) || { echo "no daemon after start"; exit 1; }
[ "$(openrc-run "$service" status 2>&1 | sed 's/.*status: //')" = started ] ||
  { echo "status is not started"; exit 1; }
echo "started under supervise-daemon (pid $first)"
/usr/bin/dmt_notify quit
second=$(wait_daemon_other_than "$first") || { echo "the daemon was not started again after quit"; exit 1; }
echo "after dmt_notify quit, supervise-daemon started it again (pid $second)"
openrc-run "$service" stop || { echo "stop failed"; exit 1; }
wait_for 100 "the daemon still runs after stop" no_daemon
echo "stopped"
grep -q "quit the service..." /var/log/dormi-tools.log || { echo "no quit line in the log"; exit 1; }

# A lock of a stranger's (uid 65534) and one of root's, each with an owner
# file of 1 PiB that holds no data: stop_post reads a few bytes at most.
for planter in stranger root; do
  rm -rf /tmp/.swupdate_lock
  as=""
  [ "$planter" = stranger ] && as="setpriv --reuid=65534 --regid=65534 --clear-groups"
  $as sh -c 'mkdir /tmp/.swupdate_lock && truncate -s 1P /tmp/.swupdate_lock/pid' ||
    { echo "cannot plant the sparse owner file"; exit 1; }
  openrc-run "$service" start >/dev/null 2>&1 || { echo "start failed"; exit 1; }
  wait_daemon_other_than none >/dev/null || { echo "no daemon after start"; exit 1; }
  timeout 20 openrc-run "$service" stop >/dev/null 2>&1 ||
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
  openrc-run "$service" start >/dev/null 2>&1 || { echo "start failed in round $round"; exit 1; }
  wait_daemon_other_than none >/dev/null || { echo "no daemon in round $round"; exit 1; }
  wait_for 100 "the daemon did not take notifications in round $round" notification_taken
  wait_for 200 "no lock after a shutdown-mode sequence in round $round" lock_after_sequence
  openrc-run "$service" stop >/dev/null 2>&1 || { echo "stop failed in round $round"; exit 1; }
  if [ ! -e "$lock" ] && ! holder_left; then
    clean=$((clean + 1))
  fi
  rm -rf "$lock"
  round=$((round + 1))
done
echo "stop after a shutdown-mode sequence: no lock and no holder left $clean times out of 20"
[ $clean -eq 20 ] || exit 1

# After a shutdown sequence the holder keeps the lock past the daemon. An
# upgrade replaces the executable (a new file renamed over it, as dpkg
# does), so the holder's executable reads "... (deleted)"; the stop still
# ends the holder, and the holder removes its lock.
# The configuration and the tools' stand-ins are those of the rounds above.
exe=$(sed -n 's/^command="\(.*\)"$/\1/p' "$service")
openrc-run "$service" start >/dev/null 2>&1 || { echo "start failed"; exit 1; }
wait_daemon_other_than none >/dev/null || { echo "no daemon after start"; exit 1; }
/usr/bin/dmt_notify container_stop
# Sets holder to the process that the owner file names, if any.
holder_named() {
  holder=$(head -c 24 /tmp/.swupdate_lock/pid 2>/dev/null | tr -d '\000\n') || holder=""
  [ -n "$holder" ]
}
wait_for 200 "no holder keeps the lock after a shutdown sequence" holder_named
cp "$exe" "$exe.new"
mv "$exe.new" "$exe"
[ "$(readlink "/proc/$holder/exe")" = "$exe (deleted)" ] ||
  { echo "the holder does not run the replaced executable: $(readlink "/proc/$holder/exe")"; exit 1; }
openrc-run "$service" stop >/dev/null 2>&1 || { echo "stop failed"; exit 1; }
holder_and_lock_gone() {
  has_ended "$holder" && [ ! -e /tmp/.swupdate_lock ]
}
wait_for 100 "the stop did not end the holder of the replaced executable" holder_and_lock_gone
echo "stop ends the lock holder of an executable that an upgrade replaced"
rm -f /etc/korvel/dormi-tools.conf /usr/bin/tavo-alarm-poweroff
EOF
chmod 755 "$root/openrc-check"
# shellcheck disable=SC2016
timeout 300 unshare --mount --pid --net --fork sh -c '
  mount -t proc proc "$1/proc" && mount -t tmpfs tmpfs "$1/run" &&
  mount -t tmpfs -o mode=1777 tmpfs "$1/tmp" && chroot "$1" /openrc-check' \
  sh "$root" || fail "the OpenRC script did not work under Debian's OpenRC"
rm -rf "$root"
