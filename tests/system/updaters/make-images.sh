#!/bin/sh
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT
#
# Makes the images that tests/system/updater-check.sh installs, offline,
# with test keys made here:
#
#   sh tests/system/updaters/make-images.sh WORK [swupdate] [rauc] [mender]
#
# in WORK/images/<updater>/. Each image writes a 4 MiB raw image into its
# target file in WORK/targets/ and records, through WORK/bin/rec, when its
# writing begins and ends ("<updater> write-begin", "<updater> write-end",
# or "<updater> write-failed").
#   swupdate  good.swu: sw-description signed with CMS (openssl cms), the
#             raw image for SWUpdate's raw handler, a preinstall and a
#             postinstall script that record; corrupt.swu: the same with
#             bytes of the image changed after signing (its sha256 no longer
#             matches).
#   rauc      good.raucb: a plain bundle (the kernel has no device mapper
#             here, so no verity bundle) signed by `rauc bundle`, whose
#             install hook writes the image into the slot in chunks;
#             failing.raucb: the same, but its hook fails after its first
#             chunk (a write that fails); corrupt.raucb: good.raucb with
#             bytes changed, which RAUC refuses before any handler runs.
#   mender    good.mender: a signed module Artifact (mender-artifact) of the
#             update module dmt-raw (module/dmt-raw here, which writes the
#             payload into the target and then checks it against the
#             Artifact's expected sha256) with the state scripts of the
#             examples and the check's own; failing.mender: the same whose
#             expected sha256 does not match the payload.
# The test's own slow step (records "<updater> locked", then a second's
# wait) comes right after the examples' lock is taken: for Mender it is an
# ArtifactInstall_Enter script of the Artifact; for the others the check
# adds it to the hooks.
set -eu
work=$1
shift
images=$work/images
targets=$work/targets
mkdir -p "$images" "$targets" "$work/bin" "$work/run"

# The recorder: one line appended to the records (small appends to a file
# opened for appending are never interleaved).
cat >"$work/bin/rec" <<EOF
#!/bin/sh
echo "\$*" >>"$work/run/records"
EOF
chmod 755 "$work/bin/rec"
rec=$work/bin/rec

# A signing key and a self-signed certificate (the RAUC keyring and the
# SWUpdate verification certificate).
make_cert() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1/key.pem" -out "$1/cert.pem" \
    -days 36500 -subj "/CN=dormi-tools updater check" \
    -addext "keyUsage=digitalSignature" -addext "extendedKeyUsage=emailProtection,codeSigning" \
    2>/dev/null || { echo "make-images: openssl req failed" >&2; exit 1; }
}

# Changes 16 bytes of file $1 at offset $2.
corrupt() {
  printf 'corrupted bytes!' | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

sha256() {
  sha256sum "$1" | cut -d' ' -f1
}

make_swupdate() {
  dir=$images/swupdate
  mkdir -p "$dir"
  make_cert "$dir"
  cd "$dir"
  head -c 4194304 /dev/urandom >image.img
  printf '#!/bin/sh\n%s swupdate write-begin\n' "$rec" >write-begin.sh
  printf '#!/bin/sh\n%s swupdate write-end\n' "$rec" >write-end.sh
  cat >sw-description <<EOF
software =
{
	version = "1.0.0";
	hardware-compatibility: [ "1.0" ];
	scripts: (
		{
			filename = "write-begin.sh";
			type = "preinstall";
			sha256 = "$(sha256 write-begin.sh)";
		},
		{
			filename = "write-end.sh";
			type = "postinstall";
			sha256 = "$(sha256 write-end.sh)";
		}
	);
	images: (
		{
			filename = "image.img";
			device = "$targets/swupdate.img";
			type = "raw";
			sha256 = "$(sha256 image.img)";
		}
	);
}
EOF
  openssl cms -sign -in sw-description -out sw-description.sig -signer cert.pem -inkey key.pem \
    -outform DER -nosmimecap -binary
  printf '%s\n' sw-description sw-description.sig write-begin.sh write-end.sh image.img |
    cpio -o -H crc --quiet >good.swu
  cp good.swu corrupt.swu
  corrupt corrupt.swu 2000000
  cd - >/dev/null
}

make_rauc() {
  dir=$images/rauc
  mkdir -p "$dir"
  make_cert "$dir"
  for kind in good failing; do
    content=$dir/content-$kind
    mkdir -p "$content"
    if [ "$kind" = good ]; then
      head -c 4194304 /dev/urandom >"$content/image.img"
      cp "$content/image.img" "$dir/image.img"
    else
      cp "$dir/image.img" "$content/image.img"
    fi
    cat >"$content/manifest.raucm" <<EOF
[update]
compatible=dormi-tools-check
version=1.0

[bundle]
format=plain

[hooks]
filename=hook

[image.rootfs]
filename=image.img
hooks=install
EOF
    # The install hook writes the image in 4 chunks of 1 MiB; the failing
    # bundle's hook fails after the first.
    cat >"$content/hook" <<EOF
#!/bin/sh
[ "\$1" = slot-install ] || exit 0
$rec rauc write-begin
i=0
while [ \$i -lt 4 ]; do
  dd if="\$RAUC_IMAGE_NAME" of="\$RAUC_SLOT_DEVICE" bs=1M skip=\$i seek=\$i count=1 conv=notrunc status=none || exit 1
  if [ $kind = failing ]; then
    $rec rauc write-failed
    exit 1
  fi
  i=\$((i + 1))
done
$rec rauc write-end
EOF
    chmod 755 "$content/hook"
    rauc bundle --cert "$dir/cert.pem" --key "$dir/key.pem" "$content" "$dir/$kind.raucb" \
      >"$dir/bundle-$kind.log" 2>&1 || { cat "$dir/bundle-$kind.log" >&2; exit 1; }
  done
  cp "$dir/good.raucb" "$dir/corrupt.raucb"
  corrupt "$dir/corrupt.raucb" 2000000
}

make_mender() {
  dir=$images/mender
  mkdir -p "$dir/scripts" "$dir/module"
  # mender-artifact reads PKCS#1 RSA keys.
  openssl genrsa -traditional -out "$dir/key.pem" 2048 2>/dev/null
  openssl rsa -in "$dir/key.pem" -pubout -out "$dir/pub.pem" 2>/dev/null
  head -c 4194304 /dev/urandom >"$dir/image.img"
  # The update module: Download keeps the payload's files in the module's
  # work directory (the client does that), ArtifactInstall writes the
  # payload in 4 chunks and then checks the target against the expected
  # sha256 of the Artifact. It asks for no reboot and supports no rollback,
  # so `mender install` commits at once.
  cat >"$dir/module/dmt-raw" <<EOF
#!/bin/sh
state=\$1
files=\$2/files
case "\$state" in
  NeedsArtifactReboot) echo No ;;
  SupportsRollback) echo No ;;
  ArtifactInstall)
    $rec mender write-begin
    i=0
    while [ \$i -lt 4 ]; do
      dd if="\$files/image.img" of="$targets/mender.img" bs=1M skip=\$i seek=\$i count=1 conv=notrunc status=none || exit 1
      i=\$((i + 1))
    done
    if [ "\$(sha256sum "$targets/mender.img" | cut -d' ' -f1)" != "\$(cat "\$files/expected-sha256")" ]; then
      $rec mender write-failed
      exit 1
    fi
    $rec mender write-end
    ;;
esac
exit 0
EOF
  chmod 755 "$dir/module/dmt-raw"
  # The examples' state scripts (with a shorter wait for the lock, so that
  # a refusal takes 3 seconds), and the check's slow step after the lock.
  for script in "$work"/examples/mender/Artifact*; do
    sed 's/--wait 60/--wait 3/' "$script" >"$dir/scripts/${script##*/}"
  done
  printf '#!/bin/sh\n%s mender locked\nsleep 1\n' "$rec" >"$dir/scripts/ArtifactInstall_Enter_60_dmt-check-slow"
  chmod 755 "$dir/scripts"/*
  scripts=""
  for script in "$dir"/scripts/*; do
    scripts="$scripts -s $script"
  done
  sha256 "$dir/image.img" >"$dir/expected-sha256"
  for kind in good failing; do
    [ "$kind" = good ] || echo 0000 >"$dir/expected-sha256"
    # shellcheck disable=SC2086 # the -s options are words
    mender-artifact write module-image -T dmt-raw -t dormi-tools-check -n "check-$kind" \
      -f "$dir/image.img" -f "$dir/expected-sha256" -k "$dir/key.pem" $scripts \
      -o "$dir/$kind.mender" >"$dir/artifact-$kind.log" 2>&1 ||
      { cat "$dir/artifact-$kind.log" >&2; exit 1; }
  done
}

for updater in "$@"; do
  "make_$updater"
done
