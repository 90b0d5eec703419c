#!/bin/sh
# Benchmarks: builds the program and the C floor programs of bench/, then
# measures every figure side by side in one run and prints one table
# (figure | program | floor | ratio | goal | met). Exits 1 when a goal is
# missed. Takes about a minute after the build; BENCH_QUICK=1 gives a short
# smoke run with fewer samples.
#
# Everything runs against the sandbox variant: its files, lock and tools lie
# under $BUILD_DIR/sandbox and its socket name is the build tree's own, so a
# real system and a real daemon are never touched. The size figures are
# taken from the production executable.
set -eu
cd "$(dirname "$0")/.."
sh scripts/ensure-deps.sh gcc g++ cmake make libgtest-dev binutils libc6-dev
BUILD_DIR=${BUILD_DIR:-build-bench}

cmake -S . -B "$BUILD_DIR" "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target dormi-tools dormi-tools-sandbox >/dev/null

out="$BUILD_DIR/bench"
mkdir -p "$out"
# The floors and the driver use the sandbox variant's paths and socket name.
settings="$BUILD_DIR/generated/sandbox/dmt_settings.h"
for name in floor_notify floor_daemon bench; do
  gcc -std=gnu11 -Os -Wall -Wextra -Werror -include "$settings" -o "$out/$name" "bench/$name.c"
done
gcc -std=gnu11 -Os -static -o "$out/fake_tool" bench/fake_tool.c

# Stripped sizes: the production executable against both floors together,
# which between them do the work of its two roles.
strip -o "$out/dormi-tools.stripped" "$BUILD_DIR/src/dormi-tools"
strip -o "$out/floor_notify.stripped" "$out/floor_notify"
strip -o "$out/floor_daemon.stripped" "$out/floor_daemon"
size=$(wc -c < "$out/dormi-tools.stripped")
floor_size=$(( $(wc -c < "$out/floor_notify.stripped") + $(wc -c < "$out/floor_daemon.stripped") ))
# The shared libraries an executable needs, separated by blanks.
needed() {
  readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//'
}

echo "machine: $(uname -m), $(nproc) processors, kernel $(uname -r); load $(cut -d' ' -f1-3 /proc/loadavg)"
build=$(cd "$BUILD_DIR" && pwd)
exec "$build/bench/bench" "$build/src/dormi-tools-sandbox" "$build/bench/floor_notify" \
  "$build/bench/floor_daemon" "$build/bench/fake_tool" "$size" "$floor_size" \
  "$(needed "$out/dormi-tools.stripped")" "$(needed "$out/floor_daemon.stripped")"
