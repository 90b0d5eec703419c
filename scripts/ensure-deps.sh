#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Installs the Debian packages given as arguments when they are missing.
# As root it runs apt-get; otherwise it prints the apt-get line and fails.
# Another apt or dpkg at work (unattended upgrades on a freshly booted
# machine, or another of these scripts) is waited for, up to 20 minutes,
# instead of failing at once.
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
  # One of these scripts at a time; apt itself waits for any other holder
  # of its locks.
  exec 9>/var/lock/dormi-tools-ensure-deps.lock
  flock -w 1200 9
  wait_lock="-o DPkg::Lock::Timeout=1200"
  apt-get $wait_lock update -qq
  DEBIAN_FRONTEND=noninteractive apt-get $wait_lock install -y -qq --no-install-recommends $missing
else
  echo "missing packages; install them with:"
  echo "  sudo apt-get install -y$missing"
  exit 1
fi
