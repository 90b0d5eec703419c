################################################################################
#
# dormi-tools
#
################################################################################

# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

DORMI_TOOLS_VERSION = 0.1.0
# The source tree this external tree lives in (contrib/buildroot).
DORMI_TOOLS_SITE = $(BR2_EXTERNAL_DORMI_TOOLS_PATH)/../..
DORMI_TOOLS_SITE_METHOD = local
# Not the tree's own build directories (build*/, obj-*/).
DORMI_TOOLS_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = --exclude='/build*' --exclude='/obj-*'
DORMI_TOOLS_LICENSE = MIT
DORMI_TOOLS_LICENSE_FILES = LICENSE
DORMI_TOOLS_SUPPORTS_IN_SOURCE_BUILD = NO

# Buildroot's systemd merges /usr: units belong in /usr/lib/systemd/system.
# BusyBox init (and SysV init) run /etc/init.d/S??* at boot.
# (The infrastructure passes BUILD_TESTING=OFF: no tests, no GoogleTest.)
DORMI_TOOLS_CONF_OPTS = \
	-DDMT_SYSTEMD_UNIT_DIR=/usr/lib/systemd/system \
	-DDMT_INSTALL_SYSV=ON \
	-DDMT_SYSV_INIT_NAME=S50dormi-tools

# The program, the updater's lock command dmt-update-lock (which the
# updater's hooks run) and the configuration; the init system's files come
# from the hook of the init system the image boots with. Not the manual
# pages and the examples (the updaters' wiring among them): target-finalize
# removes /usr/share/man and /usr/share/doc from every image; the examples
# are in the source tree (packaging/updaters/), for the image's overlay.
DORMI_TOOLS_INSTALL_TARGET_OPTS = --component program

# Enabled by the presets (systemctl preset-all) when the image is finalized.
define DORMI_TOOLS_INSTALL_INIT_SYSTEMD
	$(TARGET_MAKE_ENV) DESTDIR=$(TARGET_DIR) \
		$(BR2_CMAKE) --install $(DORMI_TOOLS_BUILDDIR) --component systemd
endef

define DORMI_TOOLS_INSTALL_INIT_SYSV
	$(TARGET_MAKE_ENV) DESTDIR=$(TARGET_DIR) \
		$(BR2_CMAKE) --install $(DORMI_TOOLS_BUILDDIR) --component sysv
endef

# OpenRC starts the services of the default runlevel.
define DORMI_TOOLS_INSTALL_INIT_OPENRC
	$(TARGET_MAKE_ENV) DESTDIR=$(TARGET_DIR) \
		$(BR2_CMAKE) --install $(DORMI_TOOLS_BUILDDIR) --component openrc
	mkdir -p $(TARGET_DIR)/etc/runlevels/default
	ln -sf /etc/init.d/dormi-tools $(TARGET_DIR)/etc/runlevels/default/dormi-tools
endef

$(eval $(cmake-package))
