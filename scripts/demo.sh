#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# The main job: builds what the demo runs, then runs the daemon of the
# sandbox variant on a simulated device and plays a short scripted session.
#
#   sh scripts/demo.sh            build, then play the session
#   sh scripts/demo.sh --daemon   build, then run the simulated daemon in the
#                                 foreground, to be driven by hand with the
#                                 notifier from another terminal
#
# The sandbox variant keeps every path under the build tree (build/sandbox)
# and listens on its own socket name. Its power tools and container start
# tool are the simulated device's stand-in (sim/device_tool.c), which prints
# the command line it was run with ("+ ..." lines, shown as "device");
# no real power state changes and nothing outside the build tree is
# touched. The session ends every process it started.
set -eu
cd "$(dirname "$0")/.."
. tests/system/lib.sh

mode=session
case "${1:-}" in
  "") ;;
  --daemon) mode=daemon ;;
  *) echo "usage: sh scripts/demo.sh [--daemon]" >&2; exit 2 ;;
esac

BUILD_DIR=${BUILD_DIR:-build}
SUSPEND_MS=3000     # how long a simulated suspend lasts
WAIT_SECONDS=30     # longest wait for an expected line of the daemon

# ---------------------------------------------------------------- build ----
mkdir -p "$BUILD_DIR"
build_log="$BUILD_DIR/demo-build.log"
echo "Building in $BUILD_DIR/ (missing Debian packages are installed first; log: $build_log) ..."
if ! { ensure_deps g++ cmake make libgtest-dev &&
       cmake -S . -B "$BUILD_DIR" &&
       cmake --build "$BUILD_DIR" -j "$(nproc)" --target dormi-tools-sandbox dmt-device-tool demo-init
     } >"$build_log" 2>&1; then
  tail -n 30 "$build_log"
  echo "demo: the build failed; see $build_log" >&2
  exit 1
fi

# ------------------------------------------------- the sandbox's paths ----
settings="$BUILD_DIR/generated/sandbox/dmt_settings.h"
setting() {
  sed -n "s/^#define $1 \"\\(.*\\)\"\$/\\1/p" "$settings"
}
ROOT=$(sed -n 's/^DMT_SANDBOX_ROOT:PATH=//p' "$BUILD_DIR/CMakeCache.txt")
case "$ROOT" in
  ""|/) echo "demo: unusable sandbox root '$ROOT'" >&2; exit 1 ;;
esac
CONFIG=$(setting DMT_CONFIG_PATH)
LOCK_DIR=$(setting DMT_LOCK_DIR)
LOCK_PID=$(setting DMT_LOCK_PID_PATH)
SOCKET=$(setting DMT_SOCKET_NAME)
DAEMON="$ROOT/usr/sbin/dormi-tools"
NOTIFY="$ROOT/usr/bin/dmt_notify"
UPDATER="$ROOT/usr/bin/swupdate"
init="$BUILD_DIR/sim/demo-init"
demo_dir="$BUILD_DIR/demo"
LOG="$demo_dir/daemon.log"         # everything the daemon and its tools print
PIDFILE="$demo_dir/daemon.pid"

# --------------------------------------------------------------- helpers ---
daemon_pid=""
updater_pid=""
init_pid=""

socket_bound() {
  grep -q " @$SOCKET\$" /proc/net/unix
}

alive() {
  [ -n "$1" ] && [ -d "/proc/$1" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]
}

# Ends the daemon and the lock holder it leaves after a shutdown sequence:
# the init passes SIGINT on to them, and the holder removes the lock.
end_device() {
  [ -n "$init_pid" ] || return 0
  kill -INT "$init_pid" 2>/dev/null
  wait "$init_pid" && status=0 || status=$?
  init_pid=""
}

cleanup() {
  status=$?
  set +e
  trap - EXIT INT TERM
  if [ -n "$updater_pid" ]; then
    kill "$updater_pid" 2>/dev/null
    wait "$updater_pid" 2>/dev/null
  fi
  end_device
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits until the condition (a command) holds, or fails with the message.
wait_for() {
  what=$1
  shift
  waited=0
  until "$@"; do
    [ $waited -lt $((WAIT_SECONDS * 10)) ] || fail "$what (after $WAIT_SECONDS s)"
    sleep 0.1
    waited=$((waited + 1))
  done
}

# Lays out the simulated device under the sandbox root. A lock or holder
# left by an earlier run is the daemon's to clear when it starts.
prepare_device() {
  socket_bound && fail "a daemon of the sandbox variant is already running (another demo, or the benchmarks);
      stop it with: $NOTIFY quit"
  mkdir -p "$demo_dir" "$(dirname "$LOCK_DIR")" "$(dirname "$CONFIG")" "$(dirname "$DAEMON")" \
    "$(dirname "$NOTIFY")"
  rm -f "$LOG" "$PIDFILE" "$(setting DMT_SWUPDATE_WAITING_PATH)" "$(setting DMT_SWUPDATE_REBOOTING_PATH)" \
    "$ROOT/tool-hook.sh" "$ROOT/tool-status" "$ROOT/tool-block"
  ln -sf "$(readlink -f "$BUILD_DIR/src/dormi-tools-sandbox")" "$DAEMON"
  ln -sf "$(readlink -f "$BUILD_DIR/src/dormi-tools-sandbox")" "$NOTIFY"
  ln -sf "$(command -v sleep)" "$UPDATER"
  for tool in DMT_WAKE_TRIGGER_TOOL DMT_ALARM_POWEROFF_TOOL DMT_SLEEP_TOOL DMT_CONTAINER_START_TOOL; do
    cp "$BUILD_DIR/sim/dmt-device-tool" "$(setting $tool)"
  done
  printf 'tavo-sleep*\t%s\n' "$SUSPEND_MS" >"$ROOT/tool-delay"
}

# Writes the configuration file from standard input and shows it.
configure() {
  {
    echo "; dormi-tools configuration of the simulated device"
    cat
  } >"$CONFIG"
  echo "  configuration (${CONFIG#"$PWD"/}):"
  sed -n 's/^\([A-Z]\)/      \1/p' "$CONFIG"
}

# Starts the daemon under the simulated init, its output (and that of the
# tools it runs) into the log, and waits until it listens.
start_daemon() {
  "$init" "$PIDFILE" "$DAEMON" >"$LOG" 2>&1 </dev/null &
  init_pid=$!
  wait_for "the daemon did not start" socket_bound
  daemon_pid=$(cat "$PIDFILE")
}

shown=0   # lines of the log shown so far
mark=0    # lines of the log before the current step

# Shows the complete lines of the log that were not shown yet: the daemon's
# own lines marked "daemon", the stand-in tools' lines marked "device".
show_new() {
  total=$(wc -l <"$LOG")
  [ "$total" -gt "$shown" ] || return 0
  sed -n "$((shown + 1)),${total}p" "$LOG" |
    sed -e 's/^+ /    device  | /' -e t -e 's/^/    daemon  | /'
  shown=$total
}

# True once a line since the start of the step contains the text.
seen() {
  show_new
  sed -n "$((mark + 1)),${shown}p" "$LOG" | grep -qF -- "$1" && return 0
  alive "$daemon_pid" || fail "the daemon ended while waiting for: $1"
  return 1
}

expect() {
  wait_for "no line with '$1'" seen "$1"
}

gone() {
  [ ! -e "$1" ]
}

step() {
  show_new
  mark=$shown
  echo
  echo "== $*"
}

say() {
  echo "  $*"
}

notify() {
  echo "  \$ dmt_notify $1"
  "$NOTIFY" "$1" | sed 's/^/    /'
}

lock_owner_text() {
  owner=$(tr -d '\000\n' <"$LOCK_PID")
  echo "held by pid $owner, named \"$(cat "/proc/$owner/comm" 2>/dev/null)\""
}

# ------------------------------------------------------ by-hand mode ----
if [ "$mode" = daemon ]; then
  prepare_device
  # The commented example configuration, set to sleep mode.
  sed "s/^MODE = 'NONE'/MODE = 'SLEEP'/" "$BUILD_DIR/packaging/examples/dormi-tools.conf" >"$CONFIG"
  cat <<EOF
The simulated daemon runs in the foreground ("+ ..." lines come from the
simulated tools; Ctrl-C ends it). From another terminal in $PWD:

    ${NOTIFY#"$PWD"/} container_stop
    editor ${CONFIG#"$PWD"/}
    ${NOTIFY#"$PWD"/} quit

The daemon re-reads the configuration on every container_stop.

EOF
  "$init" "$PIDFILE" "$DAEMON" </dev/null &
  init_pid=$!
  wait_for "the daemon did not start" test -s "$PIDFILE"
  daemon_pid=$(cat "$PIDFILE")
  while alive "$daemon_pid"; do sleep 0.2; done
  if [ -d "$LOCK_DIR" ]; then
    echo "The daemon has ended; ending its lock holder, which removes the install lock."
  fi
  end_device
  echo "The daemon ended with status $status."
  exit 0
fi

# ------------------------------------------------------------ session ----
prepare_device
echo
echo "A simulated device under ${ROOT#"$PWD"/}/:"
echo "the daemon of the sandbox variant runs the simulated power tools and"
echo "container start tool; \"daemon\" lines are printed by dormi-tools itself,"
echo "\"device\" lines by the simulated tools (the command lines they were"
echo "run with). Nothing really sleeps or powers off; a suspend lasts 3 s."
start_daemon
say "daemon started (pid $daemon_pid), listening on the socket \"@$SOCKET\""

step "1. The container stops; the configuration asks for sleep mode"
configure <<'EOF'
TARGET = 'app'
MODE = 'SLEEP'
WAKEUP = 'RTC:600', 'SW1'
EOF
notify container_stop
expect "+ tavo-sleep"
say "(meanwhile the install lock is $(lock_owner_text):"
say " the daemon's lock holder)"
expect "+ crateup app"
wait_for "$LOCK_DIR is still there" gone "$LOCK_DIR"
say "(the install lock is released)"

step "2. The container stops while the updater installs an update"
configure <<'EOF'
TARGET = 'app'
MODE = 'SLEEP'
WAKEUP = 'RTC:300', 'USB', 'SMS'
EOF
"$UPDATER" 600 &
updater_pid=$!
updater_named() {
  [ "$(cat "/proc/$updater_pid/comm" 2>/dev/null)" = swupdate ]
}
wait_for "the simulated updater did not start" updater_named
mkdir -p "$LOCK_DIR"
echo "$updater_pid" >"$LOCK_PID"
echo "    updater | installing an update (pid $updater_pid, named \"swupdate\"); holds the install lock"
notify container_stop
expect "the container is stopped."
say "(the daemon checks again and again whether the updater still runs, and waits)"
sleep 3
show_new
[ "$(wc -l <"$LOG")" -eq $((mark + 1)) ] || fail "the daemon acted while the updater was installing"
echo "    updater | done after 3 s: removes the install lock and ends"
rm -rf "$LOCK_DIR"
kill "$updater_pid"
wait "$updater_pid" 2>/dev/null || true
updater_pid=""
expect "+ crateup app"
wait_for "$LOCK_DIR is still there" gone "$LOCK_DIR"
say "(the install lock is released)"

step "3. The container stops; the configuration now asks for shutdown mode"
configure <<'EOF'
TARGET = 'app'
MODE = 'SHUTDOWN'
WAKEUP = 'RTC:3600'
EOF
notify container_stop
expect "+ tavo-alarm-poweroff"
[ -d "$LOCK_DIR" ] || fail "the install lock is not held after the shutdown sequence"
say "(the install lock stays $(lock_owner_text), so that no"
say " installation starts while the device goes down)"
holder=$(tr -d '\000\n' <"$LOCK_PID")

step "4. Quit"
notify quit
expect "quit the service..."
while alive "$daemon_pid"; do sleep 0.1; done
say "(the daemon has ended; its lock holder, pid $holder, still holds the install"
say " lock, as it would until the power-off; the demo ends it with SIGINT, and it"
say " removes the lock)"
end_device
show_new
[ ! -e "$LOCK_DIR" ] || fail "the install lock is still there"
for pid in "$daemon_pid" "$holder"; do
  alive "$pid" && fail "process $pid is still running"
done
echo
echo "The daemon ended with status $status; the install lock is removed and nothing is left running."
[ "$status" -eq 0 ]
