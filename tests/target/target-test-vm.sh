#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# The init of the virtual machines of tests/target/target-test.sh: it boots
# the machine, runs the tests, reports, and powers off.
#   /init       (process 1) mounts the kernel's file systems and becomes
#               busybox init, which collects orphaned processes (the tests
#               leave lock holders behind) and runs "/init run"
#   /init run   every test executable, then the machine test (the daemon's
#               checks, tests/target/machine_test.cpp); a result line each,
#               a closing "N passed, N failed", then power-off
# The build machine packs /etc/target-test/: "tests" (the test executables,
# one absolute path a line) and "machine-test" (the machine test's path).
# The kernel command line may carry dmt_run=scenario (the machine test's
# scenario alone) or dmt_run=power (its power scenario alone: the daemon on
# the kernel's real suspend, whose last case, the shutdown, ends in the
# daemon's power-off of the machine).

conf=/etc/target-test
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

# The closing line; then the power-off.
close_run() {
  echo "$result_prefix $passed passed, $failed failed (after $(now) s)"
  sync
  poweroff -f
}

# Every test executable, as under ctest: from the executable's directory,
# with a time limit; one result line each.
run_test_executables() {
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
}

# The machine test's cases that match $1; it prints their result lines
# itself, straight to the console.
run_machine_test() {
  exe=$(cat "$conf/machine-test")
  "$exe" --gtest_filter="$1" </dev/null 2>&1 | tee "$out"
  passed=$((passed + $(grep -c "^$result_prefix pass " "$out")))
  cases_failed=$(grep -c "^$result_prefix FAIL " "$out")
  failed=$((failed + cases_failed))
  if [ "$cases_failed" -eq 0 ] && ! grep -q "^$result_prefix \(pass\|skip\) " "$out"; then
    failed=$((failed + 1))
    echo "$result_prefix FAIL ${exe##*/}: no result"
  fi
  if [ "$cases_failed" -ne 0 ] && dmesg | grep -q .; then
    echo "    kernel messages:"
    dmesg | tail -n 20 | sed 's/^/    | /'
  fi
}

# The power machine: the power key's driver, where the kernel has it as a
# module; a console that does not echo the bytes that wake the machine; the
# kernel's PM lines on the console, also while suspended.
prepare_power() {
  for module in /lib/target-test/*.ko; do
    [ ! -e "$module" ] || insmod "$module" || echo "$result_prefix insmod $module failed"
  done
  stty -echo </dev/console
  echo 1 >/sys/power/pm_debug_messages
  echo 8 >/proc/sys/kernel/printk
}

run_all() {
  echo "$result_prefix userspace after $(now) s: $(uname -m), kernel $(uname -r)," \
       "$(grep -c ^processor /proc/cpuinfo) processors, /bin/sh is $(readlink /bin/sh)"
  passed=0
  failed=0
  out=/tmp/result.out
  if grep -qw dmt_run=power /proc/cmdline; then
    prepare_power
    run_machine_test 'power.*'
    # The shutdown case leaves the board map's power-off command waiting
    # for the report: it then powers the machine off through init.
    if [ -e /run/scenario/power-off.seen ]; then
      echo "$result_prefix $passed passed, $failed failed (after $(now) s)"
      sync
      touch /run/scenario/power-off.go
      sleep 60
      failed=$((failed + 1))
      echo "$result_prefix FAIL power-off: the machine still runs 60 s after the power-off command"
    fi
    close_run
  fi
  if [ -w /proc/sys/abi/sve_default_vector_length ]; then
    # The longest vectors the CPU offers, so that programs started from now
    # on get the largest signal frames.
    echo -1 >/proc/sys/abi/sve_default_vector_length
    echo "$result_prefix SVE default vector length $(cat /proc/sys/abi/sve_default_vector_length) bytes;" \
         "$(LD_SHOW_AUXV=1 /usr/bin/dmt_notify 2>/dev/null | grep MINSIGSTKSZ || echo "AT_MINSIGSTKSZ not shown")"
  fi
  grep -qw dmt_run=scenario /proc/cmdline || run_test_executables
  run_machine_test 'scenario.*'
  close_run
}

case "${0##*/}:${1:-}" in
  init:run) run_all ;;
  *) echo "usage: /init [run]" >&2; exit 2 ;;
esac
