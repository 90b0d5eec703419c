# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

SUMMARY = "Power-management daemon for embedded Linux devices"
DESCRIPTION = "When the device's application container stops, the daemon \
puts the device into the configured power state (a shutdown with an RTC \
power-on alarm, or a suspend followed by a restart of the container), \
holding the software updater's install lock while it acts. dmt_notify \
sends it its notifications; dmt-update-lock takes that lock for the \
updater's hooks (SWUpdate, RAUC, Mender)."
SECTION = "admin"
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=0184637734479c72c62e03b0823b72dc"

# The project's repository, at the commit of this version. To build a
# source tree in hand instead, see the layer's README (externalsrc).
SRC_URI = "git://git.dormi-tools.invalid/dormi-tools.git;protocol=https;branch=main"
SRCREV = "78f86c679a11113403db7b4a590e06d22ca883d0"

inherit cmake systemd update-rc.d

# The tests need GoogleTest and run on the build machine, not in the image.
# The unit goes where the systemd class looks for units. Of the init
# systems' files only the distribution's own are installed: the units with
# systemd, the SysV-style init script with SysV init, the OpenRC script
# with OpenRC (DISTRO_FEATURES "openrc", from meta-openrc), which takes the
# SysV script's place in /etc/init.d.
DORMI_TOOLS_OPENRC = "${@bb.utils.contains('DISTRO_FEATURES', 'openrc', 'ON', 'OFF', d)}"
DORMI_TOOLS_SYSV = "${@'ON' if bb.utils.contains('DISTRO_FEATURES', 'sysvinit', True, False, d) and not bb.utils.contains('DISTRO_FEATURES', 'openrc', True, False, d) else 'OFF'}"
EXTRA_OECMAKE = "\
    -DBUILD_TESTING=OFF \
    -DDMT_SYSTEMD_UNIT_DIR=${systemd_system_unitdir} \
    -DDMT_INSTALL_SYSTEMD=${@bb.utils.contains('DISTRO_FEATURES', 'systemd', 'ON', 'OFF', d)} \
    -DDMT_INSTALL_OPENRC=${DORMI_TOOLS_OPENRC} \
    -DDMT_INSTALL_SYSV=${DORMI_TOOLS_SYSV} \
"

# The socket unit binds the daemon's name before the service starts, so that
# notifications sent while it starts or restarts wait for it.
SYSTEMD_SERVICE:${PN} = "dormi-tools.socket dormi-tools.service"

# SysV init: update-rc.d links the script into the runlevels.
INITSCRIPT_NAME = "dormi-tools"
INITSCRIPT_PARAMS = "defaults"

# OpenRC: the script runs under openrc-run and supervise-daemon, and the
# service starts in the default runlevel.
RDEPENDS:${PN} += "${@bb.utils.contains('DISTRO_FEATURES', 'openrc', 'openrc', '', d)}"
do_install:append() {
    if [ "${DORMI_TOOLS_OPENRC}" = ON ]; then
        install -d ${D}${sysconfdir}/runlevels/default
        ln -sf ${sysconfdir}/init.d/dormi-tools ${D}${sysconfdir}/runlevels/default/dormi-tools
    fi
}

# The administrator's file: an upgrade keeps their changes.
CONFFILES:${PN} = "${sysconfdir}/korvel/dormi-tools.conf"
