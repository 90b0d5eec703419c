# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT
# shellcheck shell=sh

# What the project's shell scripts share (the hand-run ones of scripts/, the
# system checks here, the machines of tests/target/). Sourced from the top
# of the work tree:
#
#   . tests/system/lib.sh
#
# fail             ends the script with a reason
# ensure_deps      installs the Debian packages that the script needs
# debian_archs     the Debian architectures that host/arm64/armhf name
# host_debs        the paths of the host's packages, built first when stale
# make_scratch_root
#                  a minimal Debian root of this machine's release
# in_scratch_root  a command chrooted in a root, in namespaces of its own

# Prints the reason on standard error, after the script's name and, when
# the script has set $context (the architecture, the builder it is at), that
# too; then ends the script with status 1.
fail() {
  echo "${0##*/}: ${context:+$context: }$*" >&2
  exit 1
}

# ensure_deps PACKAGE...: installs the Debian packages that are missing. As
# root it runs apt-get; otherwise it prints the apt-get line and fails.
# Another apt or dpkg at work (unattended upgrades on a freshly booted
# machine, or another of these scripts) is waited for, up to 20 minutes,
# instead of failing at once. (A subshell, so that its lock is let go when
# it returns.)
ensure_deps() (
  missing=""
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing="$missing $pkg"
    fi
  done
  [ -n "$missing" ] || exit 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; install them with:"
    echo "  sudo apt-get install -y$missing"
    exit 1
  fi
  echo "installing:$missing"
  # One of these scripts at a time; apt itself waits for any other holder
  # of its locks.
  exec 9>/var/lock/dormi-tools-ensure-deps.lock
  flock -w 1200 9
  wait_lock="-o DPkg::Lock::Timeout=1200"
  # shellcheck disable=SC2086 # the options are two words
  apt-get $wait_lock update -qq
  # shellcheck disable=SC2086 # the options and the packages are words
  DEBIAN_FRONTEND=noninteractive apt-get $wait_lock install -y -qq --no-install-recommends $missing
)

# debian_archs COMMAND TARGET...: prints the Debian architectures that the
# targets name (host, arm64 or aarch64, armhf; host when none is given), or
# fails with the usage line of COMMAND, with status 2.
debian_archs() {
  usage_of=$1
  shift
  [ $# -gt 0 ] || set -- host
  archs=""
  for target in "$@"; do
    case "$target" in
      host) archs="$archs $(dpkg --print-architecture)" ;;
      aarch64|arm64) archs="$archs arm64" ;;
      armhf) archs="$archs armhf" ;;
      *) echo "usage: $usage_of [host|arm64|armhf]..." >&2; exit 2 ;;
    esac
  done
  echo "$archs"
}

# host_debs [PACKAGE...]: prints the paths of the host's Debian packages
# (dormi-tools and dormi-tools-linux unless named), one a line, relative to
# the top of the work tree. Before that it runs `sh scripts/package.sh host`
# (its output goes to standard error) when one of them is missing or older
# than a file that git tracks, so that a check run on its own never tests a
# package of an older source. Outside a git checkout only a missing package
# is rebuilt.
host_debs() (
  ensure_deps dpkg-dev >&2
  [ $# -gt 0 ] || set -- dormi-tools dormi-tools-linux
  arch=$(dpkg --print-architecture)
  version=$(dpkg-parsechangelog -S Version)
  debs=""
  for package in "$@"; do
    debs="$debs build-deb/$arch/${package}_${version}_$arch.deb"
  done
  # shellcheck disable=SC2086 # the paths hold no blanks
  if debs_stale $debs; then
    sh scripts/package.sh host >&2
  fi
  for deb in $debs; do
    [ -f "$deb" ] || fail "no $deb"
    echo "$deb"
  done
)

# True when one of the packages named is missing, or a tracked file (of
# those still there) was changed after it was built; prints why on standard
# error.
debs_stale() {
  oldest=""
  for deb in "$@"; do
    [ -f "$deb" ] || { echo "${0##*/}: no $deb: building the host's packages" >&2; return 0; }
    # shellcheck disable=SC3013 # dash has -ot, as it has -nt below
    [ -n "$oldest" ] && [ ! "$deb" -ot "$oldest" ] || oldest=$deb
  done
  git rev-parse --is-inside-work-tree >/dev/null 2>&1 || return 1
  # One look at the tracked files, against the oldest of the packages.
  # shellcheck disable=SC2016
  newer=$(git ls-files -z |
          xargs -0 sh -c 'for f; do [ "$f" -nt "$0" ] && { echo "$f"; break; }; done' "$oldest" | head -n 1)
  if [ -n "$newer" ]; then
    echo "${0##*/}: $newer is newer than $oldest: building the host's packages again" >&2
    return 0
  fi
  return 1
}

# make_scratch_root DIR [PACKAGES]: a minimal Debian root of this machine's
# release in DIR (made afresh): mmdebstrap's essential packages and the
# comma-separated PACKAGES. Says how long it took.
make_scratch_root() {
  scratch_started=$(date +%s)
  scratch_suite=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
  rm -rf "$1"
  mmdebstrap --quiet --variant=essential ${2:+--include="$2"} "$scratch_suite" "$1" ||
    fail "mmdebstrap failed"
  echo "scratch root ($scratch_suite, essential packages${2:+ and $2}) made in" \
       "$(( $(date +%s) - scratch_started )) s"
}

# in_scratch_root DIR SECONDS COMMAND...: runs COMMAND chrooted in the root
# DIR (an absolute path), in new mount, PID and network namespaces, so that
# the daemon's abstract socket and every process it starts are its own and
# end with it, with /proc, a tmpfs on /run and one on /tmp (mode 1777);
# under a time limit. Its exit status.
in_scratch_root() {
  scratch_dir=$1 scratch_limit=$2
  shift 2
  # shellcheck disable=SC2016
  timeout "$scratch_limit" unshare --mount --pid --net --fork sh -c '
    dir=$1
    shift
    mount -t proc proc "$dir/proc" && mount -t tmpfs tmpfs "$dir/run" &&
      mount -t tmpfs -o mode=1777 tmpfs "$dir/tmp" && exec chroot "$dir" "$@"' sh "$scratch_dir" "$@"
}
