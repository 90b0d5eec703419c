#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Builds the libFuzzer targets of fuzz/ with clang in ./build-fuzz (or
# $FUZZ_BUILD_DIR) and runs each for a bounded time, starting from its seed
# corpus in fuzz/corpus/<target>/.
#
#   sh scripts/fuzz.sh [seconds] [target...]
#
# seconds: run time of each target (default 60). New inputs found during a
# run go to <build>/corpus/<target>/, never into the repository; a crash
# input goes to <build>/artifacts/ and makes the script fail. Set
# FUZZ_JOBS=2 to run two targets at a time.
set -eu
cd "$(dirname "$0")/.."
. tests/system/lib.sh
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-"ini_reader_fuzz config_fuzz datagram_fuzz"}
build=${FUZZ_BUILD_DIR:-build-fuzz}

ensure_deps clang cmake make
# libFuzzer's runtime comes with the clang release that Debian's clang is.
ensure_deps "libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev"
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DDMT_FUZZ=ON -DBUILD_TESTING=OFF -DDMT_WERROR=ON >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $targets

# Longest input: an INI file needs several 512-byte lines to reach its
# piecewise reading; a datagram longer than the daemon's 128 bytes is cut.
max_len() {
  case "$1" in
    datagram_fuzz) echo 512 ;;
    *) echo 4096 ;;
  esac
}

run_one() {
  target=$1
  corpus="$build/corpus/${target%_fuzz}"
  mkdir -p "$corpus" "$build/artifacts"
  log="$build/$target.log"
  if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -max_len="$(max_len "$target")" \
       -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
       "$corpus" "fuzz/corpus/${target%_fuzz}" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1)
    echo "$target: clean; $runs runs in ${seconds}s, $cov, $ft, corpus $(ls "$corpus" | wc -l) inputs"
    return 0
  fi
  echo "$target: FAILED; last lines of $log:"
  tail -n 40 "$log"
  return 1
}

passed=0
failed=0
jobs=${FUZZ_JOBS:-1}
set -- $targets
while [ $# -gt 0 ]; do
  if [ "$jobs" -ge 2 ] && [ $# -ge 2 ]; then
    run_one "$1" >"$build/$1.result" 2>&1 &
    first=$!
    run_one "$2" >"$build/$2.result" 2>&1 &
    second=$!
    if wait "$first"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    if wait "$second"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    cat "$build/$1.result" "$build/$2.result"
    shift 2
  else
    if run_one "$1"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    shift
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
