#!/bin/sh
# The main job: builds the project, then runs the daemon of the sandbox
# variant on a simulated device and plays a short scripted session.
#
#   sh scripts/demo.sh            build, then play the session
#   sh scripts/demo.sh --daemon   build, then run the simulated daemon in the
#                                 foreground, to be driven by hand with the
#                                 notifier from another terminal
#
# The sandbox variant keeps every path under the build tree (build/sandbox)
# and listens on its own socket name. Its power tools and container start
# tool are small shell scripts written here that print what the device would
# do ("[device] ..." lines); no real power state changes and nothing outside
# the build tree is touched. The session ends every process it started.
set -eu
cd "$(dirname "$0")/.."

mode=session
case "${1:-}" in
  "") ;;
  --daemon) mode=daemon ;;
  *) echo "usage: sh scripts/demo.sh [--daemon]" >&2; exit 2 ;;
esac

BUILD_DIR=${BUILD_DIR:-build}
SUSPEND_SECONDS=3   # how long a simulated suspend lasts
WAIT_SECONDS=30     # longest wait for an expected line of the daemon

# ---------------------------------------------------------------- build ----
mkdir -p "$BUILD_DIR"
build_log="$BUILD_DIR/demo-build.log"
echo "Building in $BUILD_DIR/ (missing Debian packages are installed first; log: $build_log) ..."
if ! sh scripts/build.sh >"$build_log" 2>&1; then
  tail -n 30 "$build_log"
  echo "demo: the build failed; see $build_log" >&2
  exit 1
fi
demo_dir="$BUILD_DIR/demo"
mkdir -p "$demo_dir"
init="$demo_dir/demo-init"
if [ ! -x "$init" ] || [ scripts/demo-init.cpp -nt "$init" ]; then
  c++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$init" scripts/demo-init.cpp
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
WAKE_TOOL=$(setting DMT_WAKE_TRIGGER_TOOL)
POWEROFF_TOOL=$(setting DMT_ALARM_POWEROFF_TOOL)
SLEEP_TOOL=$(setting DMT_SLEEP_TOOL)
CRATEUP=$(setting DMT_CONTAINER_START_TOOL)
LOCK_DIR=$(setting DMT_LOCK_DIR)
LOCK_PID=$(setting DMT_LOCK_PID_PATH)
WAITING=$(setting DMT_SWUPDATE_WAITING_PATH)
REBOOTING=$(setting DMT_SWUPDATE_REBOOTING_PATH)
SOCKET=$(setting DMT_SOCKET_NAME)
EXE=$(readlink -f "$BUILD_DIR/src/dormi-tools-sandbox")
DAEMON="$ROOT/usr/sbin/dormi-tools"
NOTIFY="$ROOT/usr/bin/dmt_notify"
UPDATER="$ROOT/usr/bin/swupdate"
STATE="$ROOT/sim"                  # the simulated hardware's state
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

# The process id in the lock's owner file; nothing unless that is a regular
# file (a FIFO left by the tests would block the read).
lock_owner() {
  if [ -f "$LOCK_PID" ] && [ ! -L "$LOCK_PID" ]; then
    tr -d '\000\n' <"$LOCK_PID" 2>/dev/null || true
  fi
}

# The process id of a lock holder of the sandbox daemon: the lock's owner,
# when it is named "swupdate" and runs the sandbox executable.
holder_pid() {
  owner=$(lock_owner)
  case "$owner" in ""|*[!0-9]*) return 0 ;; esac
  if [ "$(cat "/proc/$owner/comm" 2>/dev/null)" = swupdate ] &&
     [ "$(readlink "/proc/$owner/exe" 2>/dev/null)" = "$EXE" ]; then
    echo "$owner"
  fi
}

# Ends a lock holder left by the sandbox daemon: SIGINT makes it remove the
# install lock and end.
end_holder() {
  holder=$(holder_pid)
  [ -n "$holder" ] || return 0
  kill -INT "$holder" 2>/dev/null || true
  tries=0
  while alive "$holder" && [ $tries -lt 50 ]; do sleep 0.1; tries=$((tries + 1)); done
}

cleanup() {
  status=$?
  set +e
  trap - EXIT INT TERM
  if [ -n "$updater_pid" ]; then
    kill "$updater_pid" 2>/dev/null
    wait "$updater_pid" 2>/dev/null
  fi
  if alive "$daemon_pid"; then
    kill "$daemon_pid" 2>/dev/null
  fi
  end_holder
  if [ -n "$init_pid" ]; then
    wait "$init_pid" 2>/dev/null
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "demo: $*" >&2
  exit 1
}

# Writes an executable script.
write_tool() {
  mkdir -p "$(dirname "$1")"
  cat >"$1"
  chmod 755 "$1"
}

# Lays out the simulated device under the sandbox root.
prepare_device() {
  if socket_bound; then
    fail "a daemon of the sandbox variant is already running (another demo, or the tests);
      stop it with: $NOTIFY quit"
  fi
  holder=$(holder_pid)
  if [ -n "$holder" ]; then
    echo "Ending the lock holder left by an earlier run (pid $holder)."
    end_holder
  fi
  rm -rf "$LOCK_DIR" "$STATE"
  rm -f "$WAITING" "$REBOOTING" "$LOG" "$PIDFILE"
  mkdir -p "$STATE" "$(dirname "$LOCK_DIR")" "$(dirname "$WAITING")" \
    "$(dirname "$CONFIG")" "$(dirname "$DAEMON")" "$(dirname "$NOTIFY")"
  : >"$STATE/wake-sources"
  ln -sf "$EXE" "$DAEMON"
  ln -sf "$EXE" "$NOTIFY"
  ln -sf "$(command -v sleep)" "$UPDATER"

  write_tool "$WAKE_TOOL" <<EOF
#!/bin/sh
# Simulated wake-trigger tool: keeps the enabled wake-up sources in a file.
state='$STATE/wake-sources'
source=\$1
case "\$2" in
  enabled)
    if [ "\$source" = rtc ]; then
      echo "rtc \${3#+}" >>"\$state"
      echo "[device] wake-up source rtc enabled: alarm in \${3#+} s"
    else
      echo "\$source" >>"\$state"
      echo "[device] wake-up source \$source enabled"
    fi ;;
  disabled)
    if [ "\$source" = all ]; then
      : >"\$state"
      echo "[device] all wake-up sources disabled"
    else
      grep -v -e "^\$source\\\$" -e "^\$source " "\$state" >"\$state.new" || true
      mv "\$state.new" "\$state"
      echo "[device] wake-up source \$source disabled"
    fi ;;
  *)
    echo "[device] tavo-set-wake-trigger: unknown action '\$2'"
    exit 1 ;;
esac
EOF

  write_tool "$SLEEP_TOOL" <<EOF
#!/bin/sh
# Simulated sleep tool: suspends for a few seconds and resumes as the first
# enabled wake-up source would wake the device.
state='$STATE/wake-sources'
sources=\$(sed 's/^rtc \\(.*\\)/rtc (+\\1 s)/' "\$state" | paste -sd, - | sed 's/,/, /g')
[ "\${1:-}" = sms ] && sources="\${sources:+\$sources, }sms"
echo "[device] suspended; wakes on: \${sources:-nothing}"
sleep $SUSPEND_SECONDS
rtc=\$(sed -n 's/^rtc //p' "\$state" | head -n 1)
if [ -n "\$rtc" ]; then
  echo "[device] the RTC alarm wakes the device (due after \$rtc s, $SUSPEND_SECONDS s here)"
else
  echo "[device] \$(head -n 1 "\$state") wakes the device (after $SUSPEND_SECONDS s here)"
fi
EOF

  write_tool "$POWEROFF_TOOL" <<EOF
#!/bin/sh
# Simulated alarm power-off tool: says what the device would do, and stays on.
echo "[device] power-off; the RTC alarm powers the device on in \${1#+} s"
echo "[device] (simulated: the device stays on)"
EOF

  write_tool "$CRATEUP" <<EOF
#!/bin/sh
# Simulated container start tool.
echo "[device] crateup: container \$1 started"
EOF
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

# Starts the daemon of the sandbox variant under the simulated init, its
# output (and that of the tools it runs) into the log, and waits until it
# listens.
start_daemon() {
  : >"$LOG"
  "$init" "$PIDFILE" "$DAEMON" >"$LOG" 2>&1 </dev/null &
  init_pid=$!
  tries=0
  until socket_bound; do
    tries=$((tries + 1))
    if ! alive "$init_pid" || [ $tries -gt 100 ]; then
      cat "$LOG" >&2
      fail "the daemon did not start"
    fi
    sleep 0.1
  done
  daemon_pid=$(cat "$PIDFILE")
}

shown=0   # lines of the log shown so far
mark=0    # lines of the log before the current step

# Shows the complete lines of the log that were not shown yet: the daemon's
# own lines marked "daemon", the simulated tools' lines marked "device".
show_new() {
  total=$(wc -l <"$LOG")
  [ "$total" -gt "$shown" ] || return 0
  sed -n "$((shown + 1)),${total}p" "$LOG" |
    sed -e 's/^\[device\] /    device  | /' -e t -e 's/^/    daemon  | /'
  shown=$total
}

# Shows the daemon's lines until one since the start of the step contains
# the text.
expect() {
  waited=0
  while :; do
    show_new
    if sed -n "$((mark + 1)),${shown}p" "$LOG" | grep -qF -- "$1"; then
      return 0
    fi
    alive "$daemon_pid" || fail "the daemon ended while waiting for: $1"
    [ $waited -lt $((WAIT_SECONDS * 10)) ] || fail "no line with '$1' after $WAIT_SECONDS s"
    sleep 0.1
    waited=$((waited + 1))
  done
}

# Waits until a path is gone.
expect_gone() {
  waited=0
  while [ -e "$1" ]; do
    [ $waited -lt $((WAIT_SECONDS * 10)) ] || fail "$1 is still there after $WAIT_SECONDS s"
    sleep 0.1
    waited=$((waited + 1))
  done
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
  owner=$(lock_owner)
  echo "held by pid $owner, named \"$(cat "/proc/$owner/comm" 2>/dev/null)\""
}

# ------------------------------------------------------ by-hand mode ----
if [ "$mode" = daemon ]; then
  prepare_device
  # The commented example configuration, set to sleep mode.
  sed "s/^MODE = 'NONE'/MODE = 'SLEEP'/" "$BUILD_DIR/packaging/examples/dormi-tools.conf" >"$CONFIG"
  cat <<EOF
The simulated daemon runs in the foreground ("[device]" lines come from the
simulated tools; Ctrl-C ends it). From another terminal in $PWD:

    ${NOTIFY#"$PWD"/} container_stop
    editor ${CONFIG#"$PWD"/}
    ${NOTIFY#"$PWD"/} quit

The daemon re-reads the configuration on every container_stop.

EOF
  "$init" "$PIDFILE" "$DAEMON" </dev/null &
  init_pid=$!
  tries=0
  until [ -s "$PIDFILE" ] || [ $tries -gt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
  daemon_pid=$(cat "$PIDFILE" 2>/dev/null || true)
  while alive "$daemon_pid"; do sleep 0.2; done
  if [ -n "$(holder_pid)" ]; then
    echo "The daemon has ended; ending its lock holder (pid $(holder_pid)), which removes the install lock."
    end_holder
  fi
  wait "$init_pid" && status=0 || status=$?
  init_pid=""
  echo "The daemon ended with status $status."
  exit 0
fi

# ------------------------------------------------------------ session ----
prepare_device
echo
echo "A simulated device under ${ROOT#"$PWD"/}/:"
echo "the daemon of the sandbox variant runs the simulated power tools and"
echo "container start tool; \"daemon\" lines are printed by dormi-tools itself,"
echo "\"device\" lines by the simulated tools. Nothing really sleeps or powers off."
start_daemon
say "daemon started (pid $daemon_pid), listening on the socket \"@$SOCKET\""

step "1. The container stops; the configuration asks for sleep mode"
configure <<'EOF'
TARGET = 'app'
MODE = 'SLEEP'
WAKEUP = 'RTC:600', 'SW1'
EOF
notify container_stop
expect "suspended;"
say "(meanwhile the install lock is $(lock_owner_text):"
say " the daemon's lock holder)"
expect "crateup: container app started"
expect_gone "$LOCK_DIR"
say "(the install lock is released)"

step "2. The container stops while the updater installs an update"
configure <<'EOF'
TARGET = 'app'
MODE = 'SLEEP'
WAKEUP = 'RTC:300', 'USB', 'SMS'
EOF
"$UPDATER" 600 &
updater_pid=$!
tries=0
until [ "$(cat "/proc/$updater_pid/comm" 2>/dev/null)" = swupdate ]; do
  [ $tries -lt 50 ] || fail "the simulated updater did not start"
  sleep 0.1
  tries=$((tries + 1))
done
mkdir -p "$LOCK_DIR"
echo "$updater_pid" >"$LOCK_PID"
echo "    updater | installing an update (pid $updater_pid, named \"swupdate\"); holds the install lock"
notify container_stop
expect "the container is stopped."
say "(the daemon checks once a second whether the updater still runs, and waits)"
sleep 3
show_new
if [ "$(wc -l <"$LOG")" -ne $((mark + 1)) ]; then
  fail "the daemon acted while the updater was installing"
fi
echo "    updater | done after 3 s: removes the install lock and ends"
rm -rf "$LOCK_DIR"
kill "$updater_pid"
wait "$updater_pid" 2>/dev/null || true
updater_pid=""
expect "crateup: container app started"
expect_gone "$LOCK_DIR"
say "(the install lock is released)"

step "3. The container stops; the configuration now asks for shutdown mode"
configure <<'EOF'
TARGET = 'app'
MODE = 'SHUTDOWN'
WAKEUP = 'RTC:3600'
EOF
notify container_stop
expect "(simulated: the device stays on)"
holder=$(holder_pid)
[ -n "$holder" ] || fail "the install lock is not held after the shutdown sequence"
say "(the install lock stays $(lock_owner_text), so that no"
say " installation starts while the device goes down)"

step "4. Quit"
notify quit
expect "quit the service..."
while alive "$daemon_pid"; do sleep 0.1; done
say "(the daemon has ended; its lock holder, pid $holder, still holds the install"
say " lock, as it would until the power-off; the demo ends it with SIGINT, and it"
say " removes the lock)"
end_holder
wait "$init_pid" && status=0 || status=$?
init_pid=""
show_new
[ ! -e "$LOCK_DIR" ] || fail "the install lock is still there"
for pid in "$daemon_pid" "$holder"; do
  alive "$pid" && fail "process $pid is still running"
done
echo
echo "The daemon ended with status $status; the install lock is removed and nothing is left running."
[ "$status" -eq 0 ]
