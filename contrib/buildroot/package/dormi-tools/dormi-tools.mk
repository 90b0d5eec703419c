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
# (The infrastructure passes BUILD_TESTING=OFF: no tests, no GoogleTest.)
DORMI_TOOLS_CONF_OPTS = -DDMT_SYSTEMD_UNIT_DIR=/usr/lib/systemd/system

# The program and its configuration; the init system's files come from the
# hook of the init system the image boots with, the documentation not at
# all (target-finalize would remove it).
define DORMI_TOOLS_INSTALL_TARGET_CMDS
	$(TARGET_MAKE_ENV) DESTDIR=$(TARGET_DIR) \
		$(BR2_CMAKE) --install $(DORMI_TOOLS_BUILDDIR) --component program
endef

define DORMI_TOOLS_INSTALL_INIT_SYSTEMD
	$(TARGET_MAKE_ENV) DESTDIR=$(TARGET_DIR) \
		$(BR2_CMAKE) --install $(DORMI_TOOLS_BUILDDIR) --component systemd
endef

define DORMI_TOOLS_INSTALL_INIT_OPENRC
	$(TARGET_MAKE_ENV) DESTDIR=$(TARGET_DIR) \
		$(BR2_CMAKE) --install $(DORMI_TOOLS_BUILDDIR) --component openrc
endef

$(eval $(cmake-package))
