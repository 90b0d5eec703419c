#!/bin/sh
# Installs the Debian packages given as arguments when they are missing.
# As root it runs apt-get; otherwise it prints the apt-get line and fails.
set -eu
missing=""
for pkg in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $pkg"
  fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "installing:$missing"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
else
  echo "missing packages; install them with:"
  echo "  sudo apt-get install -y$missing"
  exit 1
fi
