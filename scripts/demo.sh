#!/bin/sh
# Builds the project and runs the daemon of the sandbox variant with the
# notifier: every path lives under build/sandbox, nothing on the machine
# outside the build tree is touched.
set -eu
cd "$(dirname "$0")/.."
sh scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
exe="$BUILD_DIR/src/dormi-tools-sandbox"
bin="$BUILD_DIR/sandbox/bin"
mkdir -p "$bin"
ln -sf "$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")" "$bin/dmt_notify"

echo "== starting the daemon"
"$exe" &
daemon=$!
trap 'kill $daemon 2>/dev/null || true' EXIT
sleep 0.3
echo "== dmt_notify container_stop"
"$bin/dmt_notify" container_stop
sleep 0.3
echo "== dmt_notify quit"
"$bin/dmt_notify" quit
wait $daemon
echo "== daemon ended with status $?"
