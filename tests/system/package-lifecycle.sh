#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

# Installs, upgrades, removes and purges the host's Debian package in a
# scratch root, non-interactively, as dpkg does it on a device:
#
#   sh tests/system/package-lifecycle.sh
#
# The root is a minimal Debian system made with mmdebstrap (the essential
# packages and init-system-helpers, whose deb-systemd-helper the maintainer
# scripts call) in build-deb/lifecycle/root; dpkg --root installs into it and
# runs the maintainer scripts chrooted there. No systemd runs in it, so the
# scripts record the enable state and make the links, as on an image that
# is being built, but start nothing.
#
# Steps and checks:
#   1. install the package built by scripts/package.sh (built first if it
#      is missing or older than the source; host_debs of
#      tests/system/lib.sh): the unit is enabled (the link in
#      /etc/systemd/system/multi-user.target.wants and deb-systemd-helper's
#      state);
#   2. the administrator edits the configuration;
#   3. upgrade to a rebuilt package of a higher version whose commented
#      example has a changed comment: no conffile prompt (standard input is
#      /dev/null, so a prompt would fail), the edited configuration is kept,
#      the new example is installed, the unit stays enabled;
#   4. remove: the configuration stays;
#   5. purge: the configuration, the links and the enable state are gone.
set -eu
cd "$(dirname "$0")/../.."
. tests/system/lib.sh

ensure_deps mmdebstrap dpkg-dev debhelper cmake make g++ systemd
arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -S Version)
deb1=$(host_debs dormi-tools)

work=build-deb/lifecycle
root="$work/root"
unit=dormi-tools.service
conf=etc/korvel/dormi-tools.conf
example=usr/share/doc/dormi-tools/examples/dormi-tools.conf
marker="; (a comment changed by the upgrade test)"

rm -rf "$work"
mkdir -p "$work"

# ---- the upgrade: the same source, a later version, a changed comment ----
start=$(date +%s)
# The copy still holds the first build's files; dpkg-buildpackage cleans
# them (debian/rules clean) before it builds.
cp -a "build-deb/$arch/src" "$work/src"
echo "$marker" >>"$work/src/packaging/dormi-tools.conf.example.in"
version2="$version+1"
{
  printf 'dormi-tools (%s) unstable; urgency=medium\n\n' "$version2"
  printf '  * Upgrade test: a changed comment in the example configuration.\n\n'
  printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -S Maintainer)" "$(date -R)"
  cat debian/changelog
} >"$work/src/debian/changelog"
if ! (cd "$work/src" && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -b -us -uc -Pnocheck) \
       >"$work/build.log" 2>&1; then
  tail -40 "$work/build.log"
  fail "building $version2 failed (whole log: $work/build.log)"
fi
deb2="$work/dormi-tools_${version2}_$arch.deb"
echo "upgrade package $deb2 built in $(( $(date +%s) - start )) s"

# ---- the scratch root ----
make_scratch_root "$root" init-system-helpers

dpkg_root() {
  DEBIAN_FRONTEND=noninteractive dpkg --root="$PWD/$root" "$@" </dev/null
}

package_status() {
  dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' dormi-tools 2>/dev/null ||
    echo "not installed"
}

wants_link="$root/etc/systemd/system/multi-user.target.wants/$unit"
state_dir="$root/var/lib/systemd/deb-systemd-helper-enabled"

check_enabled() {
  [ "$(readlink "$wants_link")" = "/lib/systemd/system/$unit" ] ||
    fail "$1: the unit is not enabled (no link in multi-user.target.wants)"
  [ -f "$state_dir/multi-user.target.wants/$unit" ] ||
    fail "$1: deb-systemd-helper has no enable state for the unit"
  state=$(systemctl --root="$root" is-enabled "$unit" 2>&1) || true
  [ "$state" = enabled ] || fail "$1: systemctl --root says '$state', not enabled"
}

start=$(date +%s)

# 1. install
dpkg_root -i "$deb1" || fail "installing $deb1 failed"
[ "$(package_status)" = "install ok installed $version" ] || fail "after install: $(package_status)"
check_enabled "after install"
echo "installed $version: enabled"

# 2. the administrator's change
sed -i "s/^MODE = 'NONE'/MODE = 'SLEEP'/" "$root/$conf"

# 3. upgrade
dpkg_root -i "$deb2" || fail "upgrading to $deb2 failed"
[ "$(package_status)" = "install ok installed $version2" ] || fail "after upgrade: $(package_status)"
grep -qx "MODE = 'SLEEP'" "$root/$conf" || fail "the upgrade did not keep the edited configuration"
if [ -e "$root/$conf.dpkg-dist" ] || [ -e "$root/$conf.dpkg-new" ]; then
  fail "the upgrade left a new version of the configuration beside it"
fi
grep -qxF "$marker" "$root/$example" || fail "the upgrade did not install the new example"
check_enabled "after upgrade"
echo "upgraded to $version2 without a prompt: configuration kept, example replaced, still enabled"

# 4. remove
dpkg_root -r dormi-tools || fail "removing failed"
[ "$(package_status)" = "deinstall ok config-files $version2" ] || fail "after remove: $(package_status)"
[ ! -e "$root/usr/sbin/dormi-tools" ] || fail "the executable is still there after remove"
grep -qx "MODE = 'SLEEP'" "$root/$conf" || fail "remove did not keep the configuration"
echo "removed: configuration kept"

# 5. purge
dpkg_root -P dormi-tools || fail "purging failed"
[ "$(package_status)" = "not installed" ] || fail "after purge: $(package_status)"
[ ! -e "$root/etc/korvel" ] || fail "purge left $root/etc/korvel"
if [ -e "$wants_link" ] || [ -L "$wants_link" ]; then
  fail "purge left the link $wants_link"
fi
leftover=$(find "$root/var/lib/systemd" "$root/etc/systemd" -name "*dormi-tools*" 2>/dev/null)
[ -z "$leftover" ] || fail "purge left the unit's enable state: $leftover"
echo "purged: configuration, links and enable state gone"
echo "install, upgrade, remove and purge took $(( $(date +%s) - start )) s"
rm -rf "$root"
