#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# The whole test suite and an end-to-end scenario on real Arm kernels, and
# the power scenario on Arm and PC kernels, under full-system emulation
# (qemu-system, TCG, no network):
#
#   sh tests/target/target-test.sh                aarch64 and armhf
#   sh tests/target/target-test.sh aarch64 armhf  the same
#   sh tests/target/target-test.sh armhf          one architecture
#   sh tests/target/target-test.sh x86_64         the PC's power machine
#   sh tests/target/target-test.sh --cycles 300 aarch64-power
#                                                 a soak: the power machine
#                                                 of one architecture
#                                                 alone, 300 power cycles
#                                                 (default 10)
#
# For each architecture it
#   - installs what is missing on the build machine (the cross compilers,
#     qemu-system-arm or qemu-system-x86, cpio, device-tree-compiler);
#   - downloads, through apt with a private state for that architecture, and
#     unpacks (never installs) Debian's kernel for it, busybox-static, dash
#     (the system shell) and libgtest-dev;
#   - cross-builds the production executable, the sandbox variant, the
#     test executables and the machine test (machine_test.cpp here: the
#     daemon's checks on the machine) in build-target/<arch>/build/;
#   - packs an initramfs: busybox, dash, the target's C and C++ libraries, the
#     production executable installed at its real paths, every test
#     executable of the build tree, the machine test and the sandbox variant
#     at their build paths, and the source tree at its path (the tests are
#     built with these absolute paths); its /init is
#     tests/target/target-test-vm.sh, which runs them and reports.
# Then it boots the virtual machines in parallel, each under a time limit:
#   aarch64      Cortex-A72: every test executable, then the scenario (the
#                machine test's scenario.*)
#   aarch64-sve  the CPU model "max" with SVE at its longest vectors (the
#                kernel's minimum signal stack grows to 9984 bytes): the
#                scenario
#   armhf        Cortex-A15 with the armmp-lpae kernel: every test
#                executable, then the scenario
#   aarch64-power, armhf-power
#                the production daemon built with the device tools for
#                generic Linux boards, on the kernel's real suspend-to-idle
#                and power-off (the machine test's power.*);
#                the build machine presses the power key and sends bytes on
#                the serial line, and checks the wake-up times on its clock
#   x86_64-power the same on qemu's PC with Debian's amd64 kernel (built
#                with the build machine's compiler: the programs and the
#                machine test, no other tests), in ACPI deep
#                sleep (S3), woken by the CMOS RTC and by the monitor's
#                system_wakeup
# and fails unless each console shows its expected number of passes and no
# failure. Console logs: build-target/<machine>.log.
# WERROR=1 turns compiler warnings into errors; TARGET_TEST_TIMEOUT (seconds,
# default 1800) limits each virtual machine, the power machines 30 s more
# for each cycle.
set -eu
cd "$(dirname "$0")/../.."
. tests/system/lib.sh
src=$PWD
top=$src/build-target
started=$(date +%s)

usage() {
  echo "usage: sh tests/target/target-test.sh [--cycles N] [aarch64|aarch64-power] [armhf|armhf-power] [x86_64]" >&2
  exit 2
}
cycles=10
if [ "${1:-}" = --cycles ]; then
  [ $# -ge 2 ] || usage
  case "$2" in ''|*[!0-9]*|0*) usage ;; esac
  cycles=$2
  shift 2
fi
[ $# -gt 0 ] || set -- aarch64 armhf
# targets: the architectures to build for; power_only: those of them whose
# power machine alone boots (x86_64 has no other).
targets=""
power_only=""
for target in "$@"; do
  case "$target" in
    aarch64|armhf|x86_64) arch=$target ;;
    aarch64-power|armhf-power) arch=${target%-power} ;;
    *) usage ;;
  esac
  case " $targets " in *" $arch "*) ;; *) targets="$targets $arch" ;; esac
  case "$target" in
    *-power|x86_64) case " $power_only " in *" $arch "*) ;; *) power_only="$power_only $arch" ;; esac ;;
  esac
done
# An architecture named both ways boots all its machines.
for target in "$@"; do
  case "$target" in
    aarch64|armhf) power_only=$(echo "$power_only" | sed "s/ $target\b//") ;;
  esac
done

werror=OFF
[ "${WERROR:-0}" = 1 ] && werror=ON
vm_timeout=${TARGET_TEST_TIMEOUT:-1800}

say() {
  echo "target-test: $*"
}

deps="cmake make binutils cpio apt dpkg"
for target in $targets; do
  case "$target" in
    aarch64) deps="$deps g++-aarch64-linux-gnu qemu-system-arm device-tree-compiler" ;;
    armhf) deps="$deps g++-arm-linux-gnueabihf qemu-system-arm" ;;
    x86_64) deps="$deps g++ qemu-system-x86" ;;
  esac
done
ensure_deps $deps

# Sets the variables of one architecture.
arch_settings() {
  case "$1" in
    aarch64)
      debarch=arm64 triplet=aarch64-linux-gnu kernel_meta=linux-image-arm64
      toolchain=cmake/toolchains/aarch64-linux-gnu.cmake console=ttyAMA0 ;;
    armhf)
      debarch=armhf triplet=arm-linux-gnueabihf kernel_meta=linux-image-armmp-lpae
      toolchain=cmake/toolchains/arm-linux-gnueabihf.cmake console=ttyAMA0 ;;
    x86_64)
      # The build machine's own architecture: its compiler and libraries.
      debarch=amd64 triplet=x86_64-linux-gnu kernel_meta=linux-image-amd64 toolchain="" console=ttyS0 ;;
  esac
  # The target's C and C++ libraries: the cross toolchain's, or the build
  # machine's own.
  libdir=/usr/$triplet/lib
  [ -n "$toolchain" ] || libdir=/usr/lib/$triplet
  dir=$top/$1
}

# ------------------------------------------------ the target's packages ---

# The Debian archive entries of this machine's apt sources (one-line and
# deb822 files), as one-line entries for another architecture. Only entries
# of this release's suites are kept (the release, -updates, -security), so
# that third-party repositories stay out.
foreign_sources() {
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || fail "no VERSION_CODENAME in /etc/os-release"
  {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\)[[:space:]]\+\([^[:space:]]\+\)[[:space:]]\+\(.*\)$/\2|\3|\4|/p' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      # One line per suite of each stanza whose Types include deb.
      awk '
        function flush() {
          if (types ~ /(^| )deb( |$)/ && enabled !~ /^[Nn]o$/)
            for (i = 1; i <= nsuites; i++)
              for (j = 1; j <= nuris; j++)
                print uris[j] "|" suites[i] "|" comps "|" key
          types = ""; nuris = 0; nsuites = 0; comps = ""; key = ""; enabled = ""
        }
        /^[[:space:]]*#/ { next }
        /^[[:space:]]*$/ { flush(); next }
        {
          field = $1; sub(/:$/, "", field); $1 = ""; sub(/^[[:space:]]+/, "")
          if (field == "Types") types = $0
          else if (field == "URIs") nuris = split($0, uris, /[[:space:]]+/)
          else if (field == "Suites") nsuites = split($0, suites, /[[:space:]]+/)
          else if (field == "Components") comps = $0
          else if (field == "Signed-By") key = $0
          else if (field == "Enabled") enabled = $0
        }
        END { flush() }' "$f"
    done
  } | while IFS='|' read -r uri suite comps key; do
    case "$suite" in
      "$codename"|"$codename"-*) ;;
      *) continue ;;
    esac
    options="arch=$debarch"
    case "$key" in
      /*) options="$options signed-by=$key" ;;
    esac
    echo "deb [$options] $uri $suite $comps"
  done
}

# Runs apt-get or apt-cache with the private state of the architecture.
apt_foreign() {
  tool=$1
  shift
  "$tool" -q -o APT::Architecture="$debarch" -o APT::Architectures="$debarch" \
    -o Dir::Etc::SourceList="$dir/apt/sources.list" -o Dir::Etc::SourceParts="$dir/apt/sources.list.d" \
    -o Dir::Etc::Preferences="$dir/apt/preferences" -o Dir::Etc::PreferencesParts="$dir/apt/preferences.d" \
    -o Dir::State="$dir/apt/state" -o Dir::State::status="$dir/apt/state/status" \
    -o Dir::Cache="$dir/apt/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User=root "$@"
}

# Downloads the kernel, busybox-static, dash and libgtest-dev of the
# architecture and unpacks them into $dir/root.
fetch_packages() {
  mkdir -p "$dir/apt/sources.list.d" "$dir/apt/preferences.d" "$dir/apt/state/lists/partial" \
    "$dir/apt/cache/archives/partial" "$dir/debs"
  : >"$dir/apt/preferences"
  : >"$dir/apt/state/status"
  foreign_sources >"$dir/apt/sources.list"
  [ -s "$dir/apt/sources.list" ] || fail "no Debian archive found in this machine's apt sources"
  apt_foreign apt-get update -qq >"$dir/apt/update.log" 2>&1 ||
    { cat "$dir/apt/update.log" >&2; fail "$debarch: apt-get update failed"; }
  # The kernel package that the metapackage depends on.
  kernel=$(apt_foreign apt-cache depends "$kernel_meta" |
    sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
  [ -n "$kernel" ] || fail "$debarch: no kernel package behind $kernel_meta"
  rm -f "$dir/debs"/*.deb
  (cd "$dir/debs" && apt_foreign apt-get download -qq "$kernel" busybox-static dash libgtest-dev) ||
    fail "$debarch: apt-get download failed"
  rm -rf "$dir/root"
  mkdir -p "$dir/root"
  for deb in "$dir/debs"/*.deb; do
    case "${deb##*/}" in
      # Of the kernel, the image and of its modules only gpio_keys, where
      # it is one (the power machines load it for the power key).
      linux-image-*)
        modules=""
        [ "$1" = x86_64 ] || modules=$(dpkg-deb -c "$deb" | grep -o '\./lib/modules/.*/gpio_keys\.ko$' || true)
        dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$dir/root" ./boot $modules ;;
      *) dpkg-deb -x "$deb" "$dir/root" ;;
    esac
  done
  say "$1: $(cd "$dir/debs" && ls | tr '\n' ' ')"
}

for target in $targets; do
  arch_settings "$target"
  fetch_packages "$target"
done

# ------------------------------------------------------- the cross build ---

# Configures and builds everything in $dir/build. The test executables link
# the target's static GoogleTest libraries unpacked above.
# The PC (x86_64) runs the power scenario alone: the production executable,
# the device tools and the machine test, built with the build machine's
# compiler.
cross_build() {
  say "$1: building in ${dir#"$src"/}/build/"
  gtest_dir=$dir/root/usr/lib/$triplet/cmake/GTest
  [ -f "$gtest_dir/GTestConfig.cmake" ] || fail "$1: GTestConfig.cmake missing in libgtest-dev"
  targets_built=""
  if [ -n "$toolchain" ]; then
    set -- "$1" -DCMAKE_TOOLCHAIN_FILE="$src/$toolchain"
  else
    set -- "$1"
    targets_built="--target dormi-tools dmt-update-lock dmt-set-wake-trigger machine_test"
  fi
  target=$1
  shift
  cmake -S . -B "$dir/build" "$@" -DBUILD_TESTING=ON -DGTest_DIR="$gtest_dir" -DCMAKE_INSTALL_PREFIX=/usr \
    -DDMT_WERROR=$werror -DDMT_DEVICE_TOOLS=linux >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log" >&2; fail "$target: configure failed"; }
  # shellcheck disable=SC2086 # the targets are words
  cmake --build "$dir/build" -j "$(nproc)" $targets_built >"$dir/build.log" 2>&1 ||
    { tail -n 40 "$dir/build.log" >&2; fail "$target: build failed (log: $dir/build.log)"; }
}

for target in $targets; do
  arch_settings "$target"
  cross_build "$target"
done

# ------------------------------------------------------------ initramfs ---

# The shared libraries that the files need, their own needs included, as
# names in the cross toolchain's library directory.
needed_libraries() {
  todo=$(for f in "$@"; do readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; done | sort -u)
  done_list=""
  while [ -n "$todo" ]; do
    next=""
    for lib in $todo; do
      case " $done_list " in *" $lib "*) continue ;; esac
      [ -e "$libdir/$lib" ] || fail "$lib is not in $libdir"
      done_list="$done_list $lib"
      next="$next $(readelf -d "$libdir/$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
    done
    todo=$(echo $next | tr ' ' '\n' | sort -u)
  done
  echo $done_list
}

# The test executables of the build tree: the ELF executables that ctest's
# files of the build tree name (gtest_discover_tests or add_test).
test_executables() {
  find "$dir/build" -name CMakeFiles -prune -o -type f -perm -u+x -print | LC_ALL=C sort |
    while read -r exe; do
      readelf -h "$exe" >/dev/null 2>&1 || continue
      if find "$dir/build" \( -name CTestTestfile.cmake -o -name '*_include.cmake' \) \
           -exec grep -qF "\"$exe\"" {} \; -print | grep -q .; then
        echo "$exe"
      fi
    done
}

# Packs $dir/initramfs.cpio.gz.
pack_initramfs() {
  ram=$dir/initramfs
  build=$dir/build
  rm -rf "$ram"
  mkdir -p "$ram/bin" "$ram/dev" "$ram/etc/target-test" "$ram/lib/$triplet" "$ram/usr/bin" \
    "$ram/proc" "$ram/sys" "$ram/tmp" "$ram/run"
  cp "$dir/root/bin/busybox" "$ram/bin/busybox"
  # The system shell is Debian's dash, as on the build machines: busybox's
  # static shell runs its own applets in preference to the programs that
  # PATH names, and the tests put stand-ins first in PATH.
  dash=$(find "$dir/root" -path '*/bin/dash' -type f | head -n 1)
  [ -n "$dash" ] || fail "$1: no dash in the dash package"
  cp "$dash" "$ram/bin/dash"
  ln -s dash "$ram/bin/sh"
  cp tests/target/target-test-vm.sh "$ram/init"
  mkdir -p "$ram/lib/target-test"
  find "$dir/root/lib" -name gpio_keys.ko -exec cp {} "$ram/lib/target-test/" \; 2>/dev/null || true
  chmod 755 "$ram/init"
  # No device nodes: the kernel's built-in initramfs has /dev/console, and
  # /init mounts devtmpfs.

  # The production executable, its link and configuration and the device
  # tools at their real paths, as an installation puts them (the PC's build
  # holds just these).
  rm -f "$dir/install.log"
  for component in program device-tools; do
    DESTDIR=$ram cmake --install "$build" --component "$component" >>"$dir/install.log" 2>&1 ||
      { cat "$dir/install.log" >&2; fail "$1: install failed"; }
  done
  [ -x "$ram/usr/sbin/dormi-tools" ] || fail "$1: the installation has no /usr/sbin/dormi-tools"
  [ -e "$ram/usr/bin/dmt_notify" ] || fail "$1: the installation has no /usr/bin/dmt_notify"
  for tool in dmt-set-wake-trigger dmt-sleep dmt-alarm-poweroff; do
    [ -e "$ram/usr/sbin/$tool" ] || fail "$1: the installation has no /usr/sbin/$tool"
  done
  machine_test=$build/tests/target/machine_test
  [ -x "$machine_test" ] || fail "$1: no machine test in $build"
  echo "$machine_test" >"$ram/etc/target-test/machine-test"

  # The source tree and the build tree at their own paths: the tests run the
  # sandbox variant and the production executable by their absolute build
  # paths, and the sandbox variant's files lie under the build tree.
  mkdir -p "$ram$src" "$ram$build"
  tar -C "$src" -cf - --exclude='./build*' --exclude=./.git . | tar -C "$ram$src" -xf -
  (cd "$build" && find . -name CMakeFiles -prune -o -type f ! -name '*.a' ! -name '*.o' -print |
    grep -v '^\./sandbox/' | cpio -pdm --quiet "$ram$build")
  tests=""
  if [ -n "$toolchain" ]; then
    tests=$(test_executables)
    [ -n "$tests" ] || fail "$1: no test executables in $build"
  fi
  echo "$tests" >"$ram/etc/target-test/tests"

  # The target's C and C++ libraries and its dynamic loader.
  interp=$(readelf -l "$build/src/dormi-tools" | sed -n 's/.*interpreter: \(.*\)\]$/\1/p')
  [ -n "$interp" ] || fail "$1: the production executable names no dynamic loader"
  for lib in $(needed_libraries "$ram/usr/sbin/dormi-tools" "$ram/usr/sbin/dmt-set-wake-trigger" \
                 "$ram/bin/dash" "$machine_test" $tests); do
    cp -L "$libdir/$lib" "$ram/lib/$triplet/$lib"
  done
  mkdir -p "$ram${interp%/*}"
  cp -L "$libdir/${interp##*/}" "$ram$interp"
  # ldd, as the tests use it: the dynamic loader lists what a program loads.
  printf '%s\n' '#!/bin/sh' "for f; do LD_TRACE_LOADED_OBJECTS=1 $interp \"\$f\" || exit; done" \
    >"$ram/usr/bin/ldd"
  chmod 755 "$ram/usr/bin/ldd"

  (cd "$ram" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"$dir/initramfs.cpio.gz"
  say "$1: $(echo "$tests" | grep -c . || true) test executables; initramfs $(du -k "$dir/initramfs.cpio.gz" | cut -f1) KiB"
}

for target in $targets; do
  arch_settings "$target"
  pack_initramfs "$target"
done

# --------------------------------------------------------------- the VMs ---

# The start of both kinds of machine: prepare_vm <name> <arch> <expected
# passes> sets name, arch, expected, the architecture's variables, the
# kernel and the console log (build-target/<name>.log), and removes the
# machine's log and status file of an earlier run.
prepare_vm() {
  name=$1 arch=$2 expected=$3
  arch_settings "$arch"
  kernel=$(ls "$dir/root/boot"/vmlinuz-* | head -n 1)
  log=$top/$name.log
  rm -f "$log" "$top/$name.status"
}

# Boots one virtual machine in the background: boot <name> <arch> <expected
# passes> <qemu and its machine options...>. Its console goes to
# build-target/<name>.log.
vm_names=""
boot() {
  prepare_vm "$1" "$2" "$3"
  shift 3
  extra=""
  [ "$expected" != 1 ] || extra=dmt_run=scenario
  (
    status=0
    timeout "$vm_timeout" "$@" -m 1024 -smp 2 -nodefaults -no-user-config -display none \
      -nic none -no-reboot -serial "file:$log" -kernel "$kernel" -initrd "$dir/initramfs.cpio.gz" \
      -append "console=ttyAMA0 rdinit=/init panic=-1 loglevel=3 $extra" || status=$?
    echo "$status" >"$top/$name.status"
  ) &
  vm_names="$vm_names $name:$expected"
}

# The power machines: the production daemon and the device tools on the
# kernel's real suspend (see power.* in machine_test.cpp). The
# console is qemu's standard output into the log, its input a FIFO
# (<name>.in) on which a byte wakes the machine; the monitor reads commands
# from the FIFO <name>.mon.in. A driver follows the console: it stamps each
# line with the build machine's time (<name>.timed) and, once the kernel has
# entered suspend-to-idle after the scenario asked for it, presses the power
# key (the monitor's system_powerdown) or sends a byte.
power_vms=""
boot_power() {
  prepare_vm "$1" "$2" "$3"
  shift 3
  rm -f "$top/$name.timed" "$top/$name.in" "$top/$name.mon.in" "$top/$name.mon.out"
  mkfifo "$top/$name.in" "$top/$name.mon.in" "$top/$name.mon.out"
  : >"$log"
  rm -f "$top/$name.awake"
  (
    # The soak's cycles take their time on top of the steps.
    timeout "$((vm_timeout + 30 * cycles))" "$@" -m 512 -smp 1 -nodefaults -no-user-config -display none \
      -nic none -no-reboot -serial stdio -monitor "pipe:$top/$name.mon" -kernel "$kernel" \
      -initrd "$dir/initramfs.cpio.gz" \
      -append "console=$console rdinit=/init panic=-1 loglevel=3 no_console_suspend dmt_run=power dmt_cycles=$cycles" \
      <>"$top/$name.in" >"$log" 2>&1 &
    vm=$!
    # The monitor's answers are not needed; read them so that it never
    # blocks.
    cat "$top/$name.mon.out" >/dev/null &
    tail -n +1 -f --pid="$vm" "$log" 2>/dev/null | drive_power "$name"
    status=0
    wait "$vm" || status=$?
    echo "$status" >"$top/$name.status"
  ) &
  vm_names="$vm_names $name:$expected"
  power_vms="$power_vms $name"
}

drive_power() {
  timed=$top/$1.timed
  cr=$(printf '\r')
  pending=""
  while IFS= read -r line; do
    line=${line%"$cr"}
    at=$(date +%s.%N)
    echo "${at%???????} $line" >>"$timed"
    case "$line" in
      *"dmt-power: press SW1"*) pending="pressed SW1" ;;
      *"dmt-power: send a byte"*) pending="sent a byte" ;;
      *"PM: suspend-to-idle")
        case "$pending" in
          "pressed SW1") echo system_powerdown >"$top/$1.mon.in" ;;
          "sent a byte") printf x >"$top/$1.in" ;;
        esac
        if [ -n "$pending" ]; then
          at=$(date +%s.%N)
          echo "${at%???????} host: $pending" >>"$timed"
        fi
        pending="" ;;
      # Deep sleep (the PC): the kernel's last line before the firmware
      # suspends it. A byte does not wake the PC from S3: the monitor's
      # system_wakeup does, sent every half second until the machine is
      # back (one sent before it is asleep is refused).
      *"Preparing to enter system sleep state S3"*)
        if [ "$pending" = "sent a byte" ]; then
          rm -f "$top/$1.awake"
          (
            while [ ! -e "$top/$1.awake" ]; do
              echo system_wakeup >"$top/$1.mon.in"
              sleep 0.5
            done
          ) &
          at=$(date +%s.%N)
          echo "${at%???????} host: woke it" >>"$timed"
        fi
        pending="" ;;
      *"Waking up from system sleep state S3"*) touch "$top/$1.awake" ;;
    esac
  done
}

# What the build machine checks of a power machine's console, on its own
# clock: after the stop 'RTC:5' the RTC wakes the machine within -1 to 3 s
# of the alarm's time that the sleep tool found set (qemu's RTC keeps the
# build machine's time; the machine itself checks the alarm against the
# RTC's time at setting and the wake against the alarm on the RTC's clock);
# each key press and byte (or system_wakeup) wakes it; the sleep tool names
# what woke it after every resume; the PC enters and leaves S3; the last
# stop ends in the kernel's power-off. Prints one line each; fails when one
# does not hold.
check_power_times() {
  deep=0
  case "$1" in x86_64-*) deep=1 ;; esac
  awk -v deep="$deep" '
    function s(t) { return sprintf("%.2f s", t) }
    / dmt-power: stop: RTC:5$/ { rtc = $1; alarm = 0 }
    / dmt-power: the sleep tool starts; RTC alarm / { if (rtc) { alarm = $NF; gsub(/\047/, "", alarm) } }
    / host: pressed SW1$/ { key = $1 }
    / host: sent a byte$/ || / host: woke it$/ { byte = $1 }
    / dmt-power: stop: shutdown/ { shutdown = $1 }
    / dmt-sleep: woken/ { reasons++; sub(/^[^ ]* /, ""); last_reason = $0 }
    /Preparing to enter system sleep state S3/ { s3_in++ }
    /Triggering wakeup from IRQ/ || /Waking up from system sleep state S3/ {
      if (/S3/) s3_out++
      if (rtc) { d = $1 - rtc; late = alarm ? $1 - alarm : 99; rtc = 0; rtc_seen = 1
                 rtc_ok = late >= -1 && late <= 3
                 print "  RTC:5 (60 s): woken " s(late) " after the alarm time " alarm " (" s(d) " after the stop)" \
                       (rtc_ok ? "" : ": not within -1-3 s of the alarm") }
      if (key) { print "  SW1: woken " s($1 - key) " after the key was pressed"; key = 0 }
      if (byte) { d = $1 - byte; bytes++; if (d > slowest) slowest = d; byte = 0 }
    }
    /reboot: Power down/ { if (shutdown) { print "  shutdown: powered off " s($1 - shutdown) " after the stop"; off = 1 } }
    END {
      bad = 0
      if (bytes) print "  UART: " bytes " wake-ups by a byte or system_wakeup, each within " s(slowest)
      if (!rtc_seen) { print "  RTC:5: no wake-up after the stop"; bad = 1 } else if (!rtc_ok) bad = 1
      if (key || byte) { print "  the key or a byte did not wake the machine"; bad = 1 }
      print "  wake reasons: " reasons " lines from the sleep tool; the last: " last_reason
      if (!reasons) bad = 1
      if (deep) {
        print "  S3: " s3_in " entries, " s3_out " exits"
        if (!s3_in || s3_in != s3_out) bad = 1
      }
      if (!off) { print "  no power-off after the shutdown stop"; bad = 1 }
      exit bad
    }' "$top/$1.timed"
}

# The device tree of qemu's aarch64 virt machine with wakeup-source on the
# power key of gpio-keys, so that the key wakes the machine.
key_wake_dtb() {
  dtb=$top/virt-key-wake.dtb
  rm -f "$dtb" "$dtb.qemu"
  qemu-system-aarch64 -M "virt,dumpdtb=$dtb.qemu" -cpu cortex-a72 -m 512 -smp 1 -nodefaults -no-user-config \
    -display none -nic none >/dev/null 2>&1 || fail "qemu could not dump the virt machine's device tree"
  dtc -q -I dtb -O dts "$dtb.qemu" | sed '/label = "GPIO Key Poweroff";/a\
wakeup-source;' >"$top/virt-key-wake.dts"
  grep -q 'wakeup-source;' "$top/virt-key-wake.dts" || fail "no power key in the virt machine's device tree"
  dtc -q -I dts -O dtb -o "$dtb" "$top/virt-key-wake.dts" || fail "dtc failed on $top/virt-key-wake.dts"
}

vm_started=$(date +%s)
for target in $targets; do
  arch_settings "$target"
  count=$(( $(grep -c . "$dir/initramfs/etc/target-test/tests" || true) + 1 ))
  all=true
  case " $power_only " in *" $target "*) all=false ;; esac
  case "$target" in
    aarch64)
      key_wake_dtb
      # rtc, sw1, uart, unmapped, cycles, shutdown (power.* of machine_test.cpp)
      boot_power aarch64-power aarch64 6 qemu-system-aarch64 -M virt -cpu cortex-a72 -dtb "$top/virt-key-wake.dtb"
      if $all; then
        boot aarch64 aarch64 "$count" qemu-system-aarch64 -M virt -cpu cortex-a72
        # pauth-impdef: a cheaper pointer-authentication algorithm under TCG.
        boot aarch64-sve aarch64 1 qemu-system-aarch64 -M virt -cpu max,pauth-impdef=on
      fi ;;
    armhf)
      # The power key of the arm virt machine stays without wakeup-source:
      # rtc, uart, unmapped, cycles, shutdown.
      boot_power armhf-power armhf 5 qemu-system-arm -M virt -cpu cortex-a15
      ! $all || boot armhf armhf "$count" qemu-system-arm -M virt -cpu cortex-a15 ;;
    x86_64)
      # The PC: the i440FX/PIIX4 machine with S3 enabled (ACPI deep sleep
      # through SeaBIOS) and the CMOS RTC; rtc, unmapped, cycles, shutdown.
      # (On q35 qemu ignores the ACPI power-off once the machine has
      # resumed from S3.)
      boot_power x86_64-power x86_64 4 qemu-system-x86_64 -M pc -global PIIX4_PM.disable_s3=0 ;;
  esac
done
say "booted:$(for vm in $vm_names; do printf ' %s' "${vm%%:*}"; done); waiting (at most $vm_timeout s each," \
  "the power machines $((vm_timeout + 30 * cycles)) s)"
wait

failed=0
for vm in $vm_names; do
  name=${vm%%:*} expected=${vm#*:}
  log=$top/$name.log
  status=$(cat "$top/$name.status" 2>/dev/null || echo "?")
  results=$(tr -d '\r' <"$log" | grep '^dmt-target: ' || true)
  echo "== $name (console: ${log#"$src"/})"
  echo "$results" | sed 's/^dmt-target: /  /'
  closing=$(echo "$results" | sed -n 's/^dmt-target: \([0-9]*\) passed, \([0-9]*\) failed.*/\1 \2/p')
  if [ "$status" != 0 ]; then
    why="qemu ended with status $status"
    [ "$status" != 124 ] || why="no power-off within $vm_timeout s"
  elif [ -z "$closing" ]; then
    why="no closing result line"
  elif [ "$closing" != "$expected 0" ]; then
    why="expected $expected passed, 0 failed"
  else
    case " $power_vms " in
      *" $name "*)
        check_power_times "$name" && continue
        why="the build machine's checks of the console (${top#"$src"/}/$name.timed)" ;;
      *) continue ;;
    esac
  fi
  failed=$((failed + 1))
  echo "  $name: FAILED: $why; the console's end:"
  tr -d '\r' <"$log" | tail -n 60 | sed 's/^/  | /'
done
say "virtual machines: $(( $(date +%s) - vm_started )) s; whole step: $(( $(date +%s) - started )) s"
[ "$failed" -eq 0 ] || fail "$failed virtual machine(s) failed"
say "every virtual machine passed"
