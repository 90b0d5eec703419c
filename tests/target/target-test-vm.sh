#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Runs inside the virtual machines of tests/target/target-test.sh (busybox sh), in
# several roles:
#   /init                 (process 1) mounts the kernel's file systems and
#                         becomes busybox init, which collects orphaned
#                         processes (the tests leave lock holders behind) and
#                         runs "/init run"
#   /init run             every test executable, then the scenario; one
#                         result line each, a closing "N passed, N failed",
#                         then power-off
#   /init scenario        the production daemon at its real paths, with
#                         recording stand-ins for the device's tools
#   /init power-off       the board map's power-off command in the power
#                         scenario (dmt_run=power: the daemon with the real
#                         device tools, run by "/init run" in place of the
#                         tests)
#   <tool path> args...   a stand-in tool (a link to this script)
# The build machine packs /etc/target-test/: "tests" (the test executables,
# one absolute path a line) and "settings" (the production paths, as shell
# assignments).
# The kernel command line may carry dmt_run=scenario (the scenario alone) or
# dmt_run=power (the power scenario alone).

conf=/etc/target-test
state=/run/scenario          # the scenario's records
real_tools=/run/real-tools   # the power scenario's links to the device tools
result_prefix="dmt-target:"

# ------------------------------------------------------------ process 1 ---
if [ "$$" = 1 ] && [ $# -eq 0 ]; then
  /bin/busybox mkdir -p /proc /sys /dev /tmp /run /sbin /usr/bin /usr/sbin
  /bin/busybox --install -s
  mount -t proc proc /proc
  mount -t sysfs sysfs /sys
  mount -t devtmpfs devtmpfs /dev
  # /tmp becomes a tmpfs that keeps what the initramfs holds there (a
  # source and build tree below /tmp lie at their own paths).
  mkdir -p /.tmp
  mount -t tmpfs -o mode=1777 tmpfs /.tmp
  cp -a /tmp/. /.tmp/
  rm -rf /tmp/* /tmp/.[!.]*
  mount --move /.tmp /tmp
  rmdir /.tmp
  mkdir -p /dev/shm
  mount -t tmpfs -o mode=1777 tmpfs /dev/shm
  hostname target
  # The power machines power off through init (the board map's power-off
  # command runs /sbin/poweroff), which init heeds only outside its
  # sysinit actions.
  if grep -qw dmt_run=power /proc/cmdline; then
    echo "::once:/init run"
  else
    echo "::sysinit:/init run"
  fi >/etc/inittab
  exec /sbin/init
fi

now() {
  cut -d' ' -f1 /proc/uptime
}

# Seconds from $1 (a value of now) until now, one decimal.
since() {
  awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'
}

# --------------------------------------------------------------- runner ---
run_all() {
  echo "$result_prefix userspace after $(now) s: $(uname -m), kernel $(uname -r)," \
       "$(grep -c ^processor /proc/cpuinfo) processors, /bin/sh is $(readlink /bin/sh)"
  if grep -qw dmt_run=power /proc/cmdline; then
    power_run
    return
  fi
  only_scenario=false
  grep -qw dmt_run=scenario /proc/cmdline && only_scenario=true
  if [ -w /proc/sys/abi/sve_default_vector_length ]; then
    # The longest vectors the CPU offers, so that programs started from now
    # on get the largest signal frames.
    echo -1 >/proc/sys/abi/sve_default_vector_length
    echo "$result_prefix SVE default vector length $(cat /proc/sys/abi/sve_default_vector_length) bytes;" \
         "$(LD_SHOW_AUXV=1 /usr/bin/dmt_notify 2>/dev/null | grep MINSIGSTKSZ || echo "AT_MINSIGSTKSZ not shown")"
  fi
  passed=0
  failed=0
  out=/tmp/result.out
  if ! $only_scenario; then
    while read -r exe; do
      [ -n "$exe" ] || continue
      name=${exe##*/}
      start=$(now)
      # A case that only scans /proc while a hundred stop sequences run is
      # left to the host: it says nothing about the Arm kernel and takes
      # minutes under emulation.
      filter=
      case "$name" in
        stale_lock_test) filter=-StaleLocks.NoProcessOfTheStrangerEverHoldsTheDaemonsDescriptorsOrMemory ;;
      esac
      # As under ctest: from the executable's directory, with a time limit.
      status=0
      (cd "${exe%/*}" && GTEST_FILTER=${filter:-*} exec timeout 600 "$exe") >"$out" 2>&1 </dev/null || status=$?
      took=$(since "$start")
      count=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p' "$out" | tail -n 1)
      # gtest lists the skipped tests after the summary line.
      skipped=$(sed -n '/^\[  SKIPPED \] [0-9]* tests\?, listed below:$/,$ s/^\[  SKIPPED \] \([^ ]*\)$/\1/p' \
        "$out" | tr '\n' ' ' | sed 's/ $//')
      if [ "$status" -eq 0 ] && [ -n "$count" ]; then
        passed=$((passed + 1))
        echo "$result_prefix pass $name: $count passed${skipped:+, skipped: $skipped}${filter:+, left to the host: ${filter#-}} ($took s)"
      else
        failed=$((failed + 1))
        echo "$result_prefix FAIL $name: exit status $status ($took s); its output:"
        sed 's/^/    | /' "$out"
      fi
    done <"$conf/tests"
  fi
  start=$(now)
  status=0
  /init scenario >"$out" 2>&1 </dev/null || status=$?
  took=$(since "$start")
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    echo "$result_prefix pass scenario ($took s)"
    sed 's/^/    | /' "$out"
  else
    failed=$((failed + 1))
    echo "$result_prefix FAIL scenario: exit status $status ($took s); its output:"
    sed 's/^/    | /' "$out"
    if dmesg | grep -q .; then
      echo "    kernel messages:"
      dmesg | tail -n 20 | sed 's/^/    | /'
    fi
  fi
  echo "$result_prefix $passed passed, $failed failed (after $(now) s)"
  sync
  poweroff -f
}

# ---------------------------------------------------- stand-in tools ---

# The fields of /proc/<pid>/stat after the name (state, parent, ...). The
# name may hold newlines (a holder's name file may end in two).
fields_after_name() {
  tr '\n' ' ' <"/proc/$1/stat" 2>/dev/null | sed 's/^.*) //'
}

# The lock holder as seen from a stand-in tool that the daemon runs under the
# lock: the lock's owner must be a live task named "swupdate" with its own
# process id and thread group, a child of the daemon, running the daemon's
# executable. Appends "<tool> holder <pid> ok" or "<tool> holder bad: ..."
# to the checks.
check_holder() {
  tool=$1
  daemon=$(cat "$state/daemon.pid" 2>/dev/null)
  owner=$(tr -d '\000\n' <"$DMT_LOCK_PID_PATH" 2>/dev/null)
  problem=""
  if [ ! -d "$DMT_LOCK_DIR" ]; then
    problem="no lock directory"
  elif [ -z "$owner" ]; then
    problem="no owner in $DMT_LOCK_PID_PATH"
  elif [ "$owner" = "$daemon" ]; then
    problem="the owner $owner is the daemon itself"
  elif [ ! -d "/proc/$owner" ]; then
    problem="the owner $owner does not exist"
  else
    name=$(head -n 1 "/proc/$owner/comm")
    stat=$(fields_after_name "$owner")
    task_state=${stat%% *}
    parent=$(echo "$stat" | cut -d' ' -f2)
    group=$(sed -n 's/^Tgid:[[:space:]]*//p' "/proc/$owner/status")
    exe=$(readlink "/proc/$owner/exe")
    daemon_exe=$(readlink "/proc/$daemon/exe")
    if [ "$name" != swupdate ]; then
      problem="the owner $owner is named '$name'"
    elif [ "$task_state" = Z ] || [ "$task_state" = X ]; then
      problem="the owner $owner has ended (state $task_state)"
    elif [ "$group" != "$owner" ]; then
      problem="the owner $owner is a thread of $group"
    elif [ "$parent" != "$daemon" ]; then
      problem="the owner $owner is a child of $parent, not of the daemon $daemon"
    elif [ "$exe" != "$daemon_exe" ]; then
      problem="the owner $owner runs $exe, not $daemon_exe"
    fi
  fi
  if [ -z "$problem" ]; then
    echo "$tool holder $owner ok" >>"$state/checks"
  else
    echo "$tool holder bad: $problem" >>"$state/checks"
  fi
}

stand_in() {
  tool=${0##*/}
  . "$conf/settings"
  echo "$tool${*:+ $*}" >>"$state/calls"
  case "$0" in
    "$DMT_WAKE_TRIGGER_TOOL")
      # The power scenario: the real tool, with the RTC's time when it sets
      # an alarm noted first.
      [ -e "$real_tools/dmt-set-wake-trigger" ] || exit 0
      if [ "${1:-}:${2:-}" = rtc:enabled ]; then
        echo "$(cat /sys/class/rtc/rtc0/since_epoch) ${3#+}" >"$state/rtc-set"
      fi
      exec "$real_tools/dmt-set-wake-trigger" "$@" ;;
    "$DMT_SLEEP_TOOL")
      check_holder sleep
      if [ -e "$real_tools/dmt-sleep" ]; then
        # The power scenario: the real sleep tool, once the holder is seen.
        # Its line on what woke the board goes to the daemon's standard
        # error, as on a board, and to the console; the RTC's time after
        # the resume is noted.
        alarm=$(cat /sys/class/rtc/rtc0/wakealarm)
        echo "$alarm" >"$state/alarm"
        echo "dmt-power: the sleep tool starts; RTC alarm '$alarm'" >/dev/console
        status=0
        "$real_tools/dmt-sleep" "$@" 2>"$state/sleep.err" || status=$?
        cat /sys/class/rtc/rtc0/since_epoch >"$state/resumed"
        cat "$state/sleep.err" >&2
        cat "$state/sleep.err" >/dev/console
        exit "$status"
      fi
      # While the updater of the scenario runs, the daemon must not act.
      if [ -f "$state/updater.pid" ] && [ ! -f "$state/updater-done" ]; then
        echo "sleep ran while the updater held the lock" >>"$state/checks"
      fi ;;
    "$DMT_ALARM_POWEROFF_TOOL")
      check_holder poweroff ;;
  esac
  exit 0
}

# ------------------------------------------- the scenarios' helpers ---
# They use deadline, state, daemon_log, daemon_pid and holder of the
# scenario that runs.
fail() {
  echo "scenario: FAILED: $*"
  echo "-- daemon output:"; cat "$daemon_log" 2>/dev/null
  echo "-- tool calls:"; cat "$state/calls"
  echo "-- holder checks:"; cat "$state/checks"
  if [ -n "${holder:-}" ]; then
    if [ -e "/proc/$holder" ]; then
      echo "-- the holder $holder still runs: $(fields_after_name "$holder" | cut -d' ' -f1-2)"
    else
      echo "-- the holder $holder has ended"
    fi
  fi
  [ -z "$daemon_pid" ] || kill "$daemon_pid" 2>/dev/null
  exit 1
}
# Starts a step; the holder checks of the stand-ins start afresh.
step() {
  echo "== $*"
  : >"$state/checks"
}

# Waits until the command succeeds, or fails the scenario after the
# deadline with the description.
await() {
  what=$1
  shift
  tries=0
  until "$@"; do
    tries=$((tries + 1))
    [ $tries -le $((deadline * 10)) ] || fail "after $deadline s: $what"
    sleep 0.1
  done
}
socket_bound() {
  grep -q " @$DMT_SOCKET_NAME\$" /proc/net/unix
}
socket_unbound() {
  ! socket_bound
}
lock_gone() {
  [ ! -e "$DMT_LOCK_DIR" ]
}
# A task is gone once it has no /proc entry left: a zombie still counts,
# since its parent has not collected it.
task_gone() {
  [ ! -e "/proc/$1" ]
}
called() {
  grep -qx "$1" "$state/calls"
}
called_times() {
  [ "$(grep -cx "$1" "$state/calls")" -ge "$2" ]
}
# Ended: no /proc entry left, or a zombie that its parent has yet to collect.
task_ended() {
  task_gone "$1" || [ "$(fields_after_name "$1" | cut -d' ' -f1)" = Z ]
}
named_swupdate() {
  [ "$(head -n 1 "/proc/$1/comm" 2>/dev/null)" = swupdate ]
}
said_times() {
  [ "$(grep -cxF "$1" "$daemon_log")" -ge "$2" ]
}
configure() {
  printf '%s\n' "TARGET = 'app'" "MODE = '$1'" "WAKEUP = $2" >"$DMT_CONFIG_PATH"
  echo "   configuration: MODE '$1', WAKEUP $2"
}
checked() {
  grep -q "^$1 holder " "$state/checks"
}
# Sets holder to the pid of the holder that the given tool saw last;
# fails unless that check passed.
holder_seen_by() {
  await "the $1 tool checks the lock holder" checked "$1"
  line=$(grep "^$1 holder " "$state/checks" | tail -n 1)
  case "$line" in
    "$1 holder "*" ok") holder=$(echo "$line" | cut -d' ' -f3) ;;
    "") fail "the $1 tool did not check the lock holder" ;;
    *) fail "$line" ;;
  esac
}
# Sends a notification with the installed notifier.
notify() {
  dmt_notify "$1" || fail "dmt_notify $1 failed with status $?"
}

# ------------------------------------------------------- power scenario ---
# The production daemon and the device tools at their real paths, on the
# kernel's real suspend-to-idle (the virt machines) or deep sleep (ACPI S3
# on the PC). The console carries the kernel's PM lines (pm_debug_messages)
# as they happen (no_console_suspend), the sleep tool's line on what woke
# the machine, and lines "dmt-power: ..." that tell the build machine when
# to press the power key (SW1) or send a byte on the serial line (on the PC:
# system_wakeup), and when a stop was sent; the build machine measures the
# wake-up on its own clock as well. Each step gives one
# result line; the last, the shutdown, ends in the board map's power-off
# command (/init power-off), which reports it, closes the run and powers off.
rtc=/sys/class/rtc/rtc0
stats=/sys/power/suspend_stats

# The interrupt number of the device whose /proc/interrupts line names it.
irq_of() {
  sed -n "s/^ *\([0-9]*\):.*$1.*/\1/p" /proc/interrupts | head -n 1
}
# The interrupt of the last wake-up the kernel logged.
last_wake_irq() {
  dmesg | sed -n 's/.*Triggering wakeup from IRQ \([0-9]*\).*/\1/p' | tail -n 1
}
starts_so_far() {
  grep -cx "${DMT_CONTAINER_START_TOOL##*/} app" "$state/calls"
}

# One stop in sleep mode with the given causes: the container is started
# again, the sleep tool ran under the daemon's holder, the lock is released
# and the holder gone; $1 more suspends and "back from suspend." lines than
# before (0: none, for a refused set-up); the caller checks the rest.
sleep_cycle() {
  suspends=$1 causes=$2 marker=$3
  before=$(cat $stats/success)
  starts=$(starts_so_far)
  backs=$(grep -cxF "back from suspend." "$daemon_log")
  : >"$state/checks"
  rm -f "$state/sleep.err" "$state/rtc-set" "$state/alarm" "$state/resumed"
  configure SLEEP "$causes" >/dev/null
  echo "dmt-power: $marker" >/dev/console
  notify container_stop
  await "the container start tool runs" called_times "${DMT_CONTAINER_START_TOOL##*/} app" $((starts + 1))
  if [ "$suspends" -gt 0 ]; then
    holder_seen_by sleep
    await "the lock is released" lock_gone
    await "the holder $holder ends and is collected" task_gone "$holder"
  else
    await "the lock is released" lock_gone
  fi
  after=$(cat $stats/success)
  [ "$after" -eq $((before + suspends)) ] ||
    fail "$((after - before)) suspends by the kernel, expected $suspends (the sleep tool did not suspend)"
  if [ "$suspends" -gt 0 ]; then
    grep -q "^dmt-sleep: woken" "$state/sleep.err" ||
      fail "the sleep tool did not say what woke the board: $(cat "$state/sleep.err")"
  fi
  [ "$(grep -cxF "back from suspend." "$daemon_log")" -eq $((backs + suspends)) ] ||
    fail "expected $suspends more 'back from suspend.'"
  grep -q "failed to power_suspend" "$daemon_log" && fail "the daemon reports a failed suspend"
  return 0
}

# 'RTC:5': the daemon's configuration takes no alarm below 60 s; it warns
# and sets 60. The alarm must read the RTC's time when it was set plus 60 s
# (the time may tick once between the two reads), and the board must wake
# by the RTC no earlier than that alarm and at most 5 s later, on the RTC's
# own clock.
power_rtc() {
  warnings=$(grep -c "rtc wakeup time must greater than 60" "$daemon_log")
  sleep_cycle 1 "'RTC:5'" "stop: RTC:5"
  read -r set_at seconds <"$state/rtc-set" || fail "the RTC alarm was not set through the wake-trigger tool"
  alarm=$(cat "$state/alarm")
  resumed=$(cat "$state/resumed")
  [ "$seconds" = 60 ] || fail "the alarm was set to +$seconds s, not +60"
  ahead=$((alarm - set_at))
  [ "$ahead" -ge 60 ] && [ "$ahead" -le 61 ] ||
    fail "the alarm $alarm is $ahead s after the RTC's time $set_at at setting, not 60"
  late=$((resumed - alarm))
  [ "$late" -ge 0 ] && [ "$late" -le 5 ] ||
    fail "resumed at the RTC's time $resumed, $late s after the alarm $alarm"
  rtc_irq=$(irq_of "$rtc_irq_name")
  if [ "$deep" = yes ]; then
    # From deep sleep the firmware wakes the board: the kernel logs no
    # wake-up interrupt, and the suspend must have been deep.
    dmesg | grep -q "Waking up from system sleep state S3" || fail "no resume from S3 in the kernel's log"
  else
    woke=$(last_wake_irq)
    [ "$woke" = "$rtc_irq" ] || fail "woken by IRQ '$woke', not the RTC's ($rtc_irq)"
  fi
  grep -q "^dmt-sleep: woken by .*\(IRQ $rtc_irq\b\|(rtc)\)" "$state/sleep.err" ||
    fail "the sleep tool does not name the RTC: $(cat "$state/sleep.err")"
  [ "$(grep -c "rtc wakeup time must greater than 60" "$daemon_log")" -gt "$warnings" ] ||
    fail "no warning about the alarm below 60 s"
  echo "suspended under holder $holder, alarm set at RTC time $set_at to $alarm (+$ahead s)," \
       "woken by the RTC $late s after it ($(cat "$state/sleep.err")), container started, lock released"
}

# $1: the cause, $2: what wakes it, $3: the marker for the build machine,
# $4: the interrupt's name in /proc/interrupts.
power_woken_by() {
  sleep_cycle 1 "'$1'" "$3"
  woke=$(last_wake_irq)
  [ "$woke" = "$(irq_of "$4")" ] || fail "woken by IRQ '$woke', not by $2 (IRQ $(irq_of "$4"))"
  grep -q "^dmt-sleep: woken by .*\(IRQ $woke\b\|($5\)" "$state/sleep.err" ||
    fail "the sleep tool does not name $2: $(cat "$state/sleep.err")"
  alarm=$(cat $rtc/wakealarm)
  [ -z "$alarm" ] || fail "the RTC alarm is set ($alarm)"
  echo "suspended under holder $holder, woken by $2 (IRQ $woke), RTC alarm clear; $(cat "$state/sleep.err")"
}

power_unmapped() {
  fails=$(cat $stats/fail)
  said_before=$(grep -cxF "failed to power_enable_wakeup_causes()." "$daemon_log")
  sleep_cycle 0 "'GPIO'" "stop: GPIO (not in the board map)"
  said_times "failed to power_enable_wakeup_causes()." $((said_before + 1)) ||
    fail "no 'failed to power_enable_wakeup_causes().'"
  [ "$(cat $stats/fail)" = "$fails" ] || fail "a suspend was attempted"
  grep -q "names no device for gpio" "$daemon_log" || fail "the tool did not say why"
  echo "failed to power_enable_wakeup_causes(), no suspend, container started, lock released"
}

# The daemon's descriptors, as "number -> target" lines.
descriptors() {
  for fd in /proc/"$daemon_pid"/fd/*; do
    echo "${fd##*/} -> $(readlink "$fd")"
  done
}
swupdate_tasks() {
  for p in /proc/[0-9]*; do
    [ "$(head -n 1 "$p/comm" 2>/dev/null)" = swupdate ] && echo "${p#/proc/}"
  done
  return 0
}

# The daemon's memory: its address space and its anonymous resident memory
# (heap and stacks), as "VmSize N kB, RssAnon N kB".
daemon_memory() {
  sed -n 's/^\(VmSize\|RssAnon\):[[:space:]]*/\1 /p' "/proc/$daemon_pid/status" | tr '\n' ',' |
    sed 's/,$//; s/,/, /g'
}

# The soak: $cycles stops in a row, each a whole stop, real suspend, wake-up
# by a byte (the RTC's shortest alarm, 60 s, would make each cycle a
# minute) and container start. After each cycle the lock must be gone, the
# holder ended and no task named swupdate left, and the daemon's
# descriptors and memory as before the first; the first cycle where one is
# not ends the soak.
power_cycles() {
  descriptors >"$state/fds.before"
  memory_before=$(daemon_memory)
  soak_start=$(now)
  i=0
  while [ "$i" -lt "$cycles" ]; do
    i=$((i + 1))
    done_so_far="$((i - 1)) cycles done"
    sleep_cycle 1 "'UART'" "send a byte (cycle $i)"
    descriptors >"$state/fds.after"
    cmp -s "$state/fds.before" "$state/fds.after" ||
      fail "cycle $i: the daemon's descriptors changed: $(diff "$state/fds.before" "$state/fds.after" |
        tr '\n' ' '); $done_so_far"
    left=$(swupdate_tasks)
    [ -z "$left" ] || fail "cycle $i: tasks named swupdate left: $left; $done_so_far"
    lock_gone || fail "cycle $i: the lock is left; $done_so_far"
    [ -d "/proc/$daemon_pid" ] || fail "cycle $i: the daemon has ended; $done_so_far"
    memory=$(daemon_memory)
    [ "$memory" = "$memory_before" ] ||
      fail "cycle $i: the daemon's memory is $memory, not $memory_before as before the first; $done_so_far"
  done
  took=$(since "$soak_start")
  echo "$cycles cycles done: $cycles suspends and resumes in $took s" \
       "($(awk -v t="$took" -v n="$cycles" 'BEGIN { printf "%.2f", t / n }') s a cycle); no holder, no lock left;" \
       "the daemon's $(wc -l <"$state/fds.after") descriptors and memory ($memory) unchanged"
}

# The board map's power-off command, run by the alarm power-off tool under
# the daemon: the RTC's alarm must read now + 200 s (within 2 s), the
# daemon's holder must hold the lock. Reports, closes the run, powers off.
power_off() {
  . "$conf/settings"
  now=$(cat $rtc/since_epoch)
  alarm=$(cat $rtc/wakealarm)
  check_holder poweroff
  seen=$(grep "^poweroff holder " "$state/checks" | tail -n 1)
  read -r passed failed <"$state/counts"
  took=$(since "$(cat "$state/shutdown.start")")
  problem=""
  case "$seen" in
    *" ok") ;;
    *) problem="$seen" ;;
  esac
  ahead=$((${alarm:-0} - now))
  if [ "$ahead" -lt 198 ] || [ "$ahead" -gt 202 ]; then
    problem="${problem:+$problem; }the alarm reads '$alarm', $ahead s after the power-off time $now"
  fi
  if [ -z "$problem" ]; then
    passed=$((passed + 1))
    echo "$result_prefix pass power shutdown ($took s): at $now the alarm reads $alarm (+$ahead s)," \
         "the lock held by ${seen#poweroff holder }; powering off" >/dev/console
  else
    failed=$((failed + 1))
    echo "$result_prefix FAIL power shutdown ($took s): $problem" >/dev/console
  fi
  echo "$result_prefix $passed passed, $failed failed (after $(now) s)" >/dev/console
  sync
  exec /sbin/poweroff
}

power_run() {
  . "$conf/settings"
  deadline=60
  daemon_pid=""
  holder=""
  rm -rf "$state" "$DMT_LOCK_DIR" "$real_tools"
  mkdir -p "$state" "$real_tools" "${DMT_CONFIG_PATH%/*}" "${DMT_BOARD_MAP_PATH%/*}"
  daemon_log=$state/daemon.log
  : >"$state/calls"
  : >"$state/checks"
  passed=0
  failed=0
  # The power key's driver, where the kernel has it as a module.
  for module in /lib/target-test/*.ko; do
    [ ! -e "$module" ] || insmod "$module" || echo "$result_prefix insmod $module failed"
  done
  # The bytes that wake the machine are not echoed onto the console.
  stty -echo </dev/console
  # The kernel's PM lines on the console, also while suspended.
  echo 1 >/sys/power/pm_debug_messages
  echo 8 >/proc/sys/kernel/printk
  # The machine's example map (qemu's virt machine, or the PC), powering
  # off through /init.
  board=qemu-virt
  rtc_irq_name=pl031
  deep=no
  if [ "$(uname -m)" = x86_64 ]; then
    board=qemu-pc
    rtc_irq_name=rtc0
    deep=yes
  fi
  sed 's|^poweroff = .*|poweroff = /init power-off|' "$src_dir/packaging/board-maps/$board.conf" \
    >"$DMT_BOARD_MAP_PATH"
  cycles=$(sed -n 's/.*dmt_cycles=\([0-9][0-9]*\).*/\1/p' /proc/cmdline)
  cycles=${cycles:-10}
  # The container start tool records its calls; the wake-trigger and sleep
  # tools are the real program, reached through stand-ins that note the
  # RTC's time at setting and check the lock's holder first; the alarm
  # power-off tool is the real program under its own name.
  mkdir -p "${DMT_CONTAINER_START_TOOL%/*}"
  ln -sf /init "$DMT_CONTAINER_START_TOOL"
  cp "$(readlink -f "$DMT_WAKE_TRIGGER_TOOL")" "$real_tools/program"
  for tool in "$DMT_WAKE_TRIGGER_TOOL" "$DMT_SLEEP_TOOL" "$DMT_ALARM_POWEROFF_TOOL"; do
    ln -s program "$real_tools/${tool##*/}"
    rm -f "$tool"
  done
  ln -s /init "$DMT_WAKE_TRIGGER_TOOL"
  ln -s /init "$DMT_SLEEP_TOOL"
  ln -s "$real_tools/${DMT_ALARM_POWEROFF_TOOL##*/}" "$DMT_ALARM_POWEROFF_TOOL"
  echo "$result_prefix board map: $(grep -v '^;' "$DMT_BOARD_MAP_PATH" | grep . | tr '\n' ' ')"
  echo "$result_prefix $cycles power cycles; mem_sleep: $(cat /sys/power/mem_sleep); gpio-keys wake switch:" \
       "$(cat /sys/devices/platform/gpio-keys/power/wakeup 2>/dev/null || echo none)"

  configure NONE "'RTC:600'" >/dev/null
  /usr/sbin/dormi-tools >"$daemon_log" 2>&1 &
  daemon_pid=$!
  echo "$daemon_pid" >"$state/daemon.pid"
  (await "the daemon binds @$DMT_SOCKET_NAME" socket_bound) >"$state/step.out" 2>&1 ||
    { cat "$state/step.out"; echo "$result_prefix 0 passed, 1 failed"; sync; poweroff -f; }

  steps="rtc uart unmapped cycles"
  [ -e /sys/devices/platform/gpio-keys/power/wakeup ] && steps="rtc sw1 uart unmapped cycles"
  # From deep sleep a byte on the serial line does not wake the PC: the
  # build machine wakes it (the qemu monitor's system_wakeup) in the cycles.
  [ "$deep" = no ] || steps="rtc unmapped cycles"
  for name in $steps; do
    start=$(now)
    status=0
    case "$name" in
      rtc) (power_rtc) >"$state/step.out" 2>&1 || status=$? ;;
      sw1) (power_woken_by SW1 "the power key" "press SW1" "GPIO Key Poweroff" sw1) >"$state/step.out" 2>&1 ||
             status=$? ;;
      uart) (power_woken_by UART "a byte on the serial line" "send a byte" "pl011" uart3) >"$state/step.out" 2>&1 ||
              status=$? ;;
      unmapped) (power_unmapped) >"$state/step.out" 2>&1 || status=$? ;;
      cycles) (power_cycles) >"$state/step.out" 2>&1 || status=$? ;;
    esac
    took=$(since "$start")
    if [ "$status" -eq 0 ]; then
      passed=$((passed + 1))
      echo "$result_prefix pass power $name ($took s): $(tail -n 1 "$state/step.out")"
    else
      failed=$((failed + 1))
      echo "$result_prefix FAIL power $name ($took s); its output:"
      sed 's/^/    | /' "$state/step.out"
      echo "$result_prefix $passed passed, $failed failed (after $(now) s)"
      sync
      poweroff -f
    fi
  done

  # The shutdown: the power-off command reports it and powers off.
  echo "$passed $failed" >"$state/counts"
  now >"$state/shutdown.start"
  configure SHUTDOWN "'RTC:200'" >/dev/null
  echo "dmt-power: stop: shutdown RTC:200"
  notify container_stop
  sleep 60
  echo "$result_prefix FAIL power shutdown: no power-off within 60 s; the daemon's output:"
  sed 's/^/    | /' "$daemon_log"
  echo "$result_prefix $passed passed, $((failed + 1)) failed (after $(now) s)"
  sync
  poweroff -f
}

# ------------------------------------------------------------- scenario ---
scenario() {
  . "$conf/settings"
  deadline=60   # seconds for every awaited event
  rm -rf "$state" "$DMT_LOCK_DIR" "$DMT_SWUPDATE_WAITING_PATH" "$DMT_SWUPDATE_REBOOTING_PATH"
  mkdir -p "$state" "${DMT_CONFIG_PATH%/*}"
  : >"$state/calls"
  : >"$state/checks"
  for tool in "$DMT_WAKE_TRIGGER_TOOL" "$DMT_ALARM_POWEROFF_TOOL" "$DMT_SLEEP_TOOL" \
              "$DMT_CONTAINER_START_TOOL"; do
    mkdir -p "${tool%/*}"
    ln -sf /init "$tool"
  done
  daemon_log=$state/daemon.log
  daemon_pid=""
  holder=""

  step "the daemon starts (/usr/sbin/dormi-tools)"
  socket_unbound || fail "the socket @$DMT_SOCKET_NAME is taken before the daemon starts"
  configure NONE "'RTC:600'"
  /usr/sbin/dormi-tools >"$daemon_log" 2>&1 &
  daemon_pid=$!
  echo "$daemon_pid" >"$state/daemon.pid"
  await "the daemon binds @$DMT_SOCKET_NAME" socket_bound
  echo "   pid $daemon_pid, listening on @$DMT_SOCKET_NAME"

  step "1. a stop in sleep mode"
  configure SLEEP "'RTC:600', 'SW1'"
  notify container_stop
  await "the container start tool runs" called "${DMT_CONTAINER_START_TOOL##*/} app"
  holder_seen_by sleep
  echo "   while the sleep tool ran, $DMT_LOCK_DIR was held by pid $holder, named swupdate, a child of the daemon"
  await "the lock is released" lock_gone
  await "the holder $holder ends and is collected" task_gone "$holder"
  said_times "back from suspend." 1 || fail "no 'back from suspend.'"
  echo "   lock released, holder gone"

  step "2. a stop while an updater holds the lock"
  mkdir -p /usr/local/bin
  printf '%s\n' '#!/bin/sh' "while [ ! -f '$state/updater-done' ]; do sleep 0.1; done" \
    >/usr/local/bin/swupdate
  chmod 755 /usr/local/bin/swupdate
  /usr/local/bin/swupdate &
  updater=$!
  echo "$updater" >"$state/updater.pid"
  await "the updater is named swupdate" named_swupdate "$updater"
  mkdir "$DMT_LOCK_DIR" || fail "cannot create the updater's lock"
  echo "$updater" >"$DMT_LOCK_PID_PATH"
  configure SLEEP "'RTC:300'"
  notify container_stop
  await "the daemon takes the stop" said_times "the container is stopped." 2
  # The daemon checks the updater once a second: give it a few rounds in
  # which it must wait (the sleep tool records it if it does not).
  sleep 3
  touch "$state/updater-done"
  rm -rf "$DMT_LOCK_DIR"
  wait "$updater"
  echo "   the updater (pid $updater) ended after 3 s and removed its lock"
  await "the container start tool runs again" called_times "${DMT_CONTAINER_START_TOOL##*/} app" 2
  if grep -q "while the updater" "$state/checks"; then
    fail "the sleep tool ran while the updater held the lock"
  fi
  holder_seen_by sleep
  [ "$holder" != "$updater" ] || fail "the sleep tool ran under the updater's lock"
  await "the lock is released" lock_gone
  await "the holder $holder ends and is collected" task_gone "$holder"
  echo "   then the daemon's holder (pid $holder) took the lock; released, gone"

  step "3. a stop in shutdown mode, quit, SIGINT to the holder"
  configure SHUTDOWN "'RTC:3600'"
  notify container_stop
  holder_seen_by poweroff
  echo "   the power-off tool ran under the lock of pid $holder"
  notify quit
  await "the daemon ends" task_ended "$daemon_pid"
  wait "$daemon_pid"
  status=$?
  [ "$status" -eq 0 ] || fail "the daemon ended with status $status"
  daemon_pid=""
  said_times "quit the service..." 1 || fail "no 'quit the service...'"
  await "the socket is unbound once the daemon has ended" socket_unbound
  [ -d "/proc/$holder" ] || fail "the holder $holder ended with the daemon"
  named_swupdate "$holder" || fail "the holder $holder lost its name"
  owner=$(tr -d '\000\n' <"$DMT_LOCK_PID_PATH" 2>/dev/null)
  [ "$owner" = "$holder" ] || fail "after quit the lock's owner is '$owner', not the holder $holder"
  echo "   after quit: the daemon has ended, the holder $holder still holds the lock"
  kill -INT "$holder" || fail "cannot send SIGINT to the holder $holder"
  await "SIGINT makes the holder remove the lock" lock_gone
  await "the holder $holder ends after SIGINT" task_gone "$holder"
  echo "   SIGINT: the holder removed the lock and ended"

  step "the daemon's output"
  sed 's/^/   /' "$daemon_log"
  if grep -E "fail|fatal|timed out|clone" "$daemon_log"; then
    fail "the daemon reported an error"
  fi
  step "the tools it ran"
  sed 's/^/   /' "$state/calls"
  echo "scenario: clean"
}

case "${0##*/}:${1:-}" in
  init:run) run_all ;;
  init:scenario) scenario ;;
  init:power-off) power_off ;;
  init:*) echo "usage: /init [run|scenario|power-off]" >&2; exit 2 ;;
  *) stand_in "$@" ;;
esac
