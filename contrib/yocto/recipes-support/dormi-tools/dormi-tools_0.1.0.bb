# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

SUMMARY = "Power-management daemon for embedded Linux devices"
DESCRIPTION = "When the device's application container stops, the daemon \
puts the device into the configured power state (a shutdown with an RTC \
power-on alarm, or a suspend followed by a restart of the container), \
holding the software updater's install lock while it acts. dmt_notify \
sends it its notifications."
SECTION = "admin"
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=0184637734479c72c62e03b0823b72dc"

# The source tree around this layer (conf/layer.conf). To build a release
# archive instead, a bbappend sets SRC_URI and S and drops EXTERNALSRC.
inherit externalsrc
EXTERNALSRC = "${DORMI_TOOLS_SRCDIR}"
EXTERNALSRC_BUILD = "${WORKDIR}/build"

inherit cmake systemd

# The tests need GoogleTest and run on the build machine, not in the image.
# The unit goes where the systemd class looks for units. Of the init
# systems' files only the distribution's own are installed: the unit with
# systemd, the init script with OpenRC (meta-openrc's DISTRO_FEATURES
# "openrc").
EXTRA_OECMAKE = "\
    -DBUILD_TESTING=OFF \
    -DDMT_SYSTEMD_UNIT_DIR=${systemd_system_unitdir} \
    -DDMT_INSTALL_SYSTEMD=${@bb.utils.contains('DISTRO_FEATURES', 'systemd', 'ON', 'OFF', d)} \
    -DDMT_INSTALL_OPENRC=${@bb.utils.contains('DISTRO_FEATURES', 'openrc', 'ON', 'OFF', d)} \
"

# The socket unit binds the daemon's name before the service starts, so that
# notifications sent while it starts or restarts wait for it.
SYSTEMD_SERVICE:${PN} = "dormi-tools.socket dormi-tools.service"

# The administrator's file: an upgrade keeps their changes.
CONFFILES:${PN} = "${sysconfdir}/korvel/dormi-tools.conf"
