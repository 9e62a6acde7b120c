#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# package-prebuild.sh DEBDIR [KVER]: DKMS's build of the module from the
# zqv-brel-dkms package in DEBDIR, made on the host, where it takes seconds
# rather than minutes under TCG. The same dkms add and build as the
# package's postinst, in a staging tree; the result is DKMS's own archive,
# DEBDIR/zqv_brel-VERSION.dkms.tar.gz, which the postinst loads in place of
# a build when it finds it in /usr/share/zqv_brel-dkms (package.sh puts it
# there). KVER defaults to the newest /lib/modules/*/build.
set -euo pipefail
debdir=$(cd "${1:?usage: package-prebuild.sh DEBDIR [KVER]}" && pwd)
kver=${2:-}
if [ -z "$kver" ]; then
	kver=$(for b in /lib/modules/*/build; do [ -f "$b/Makefile" ] && basename "${b%/build}"; done |
		sort -V | tail -n 1)
fi
[ -n "$kver" ] || { echo "package-prebuild: no kernel headers in /lib/modules/*/build" >&2; exit 1; }
deb=$(ls "$debdir"/zqv-brel-dkms_*_all.deb)
stage=$debdir/dkms-stage
rm -rf "$stage"
mkdir -p "$stage/dkms"
dpkg-deb -x "$deb" "$stage/root"
src=$(ls -d "$stage/root/usr/src/zqv_brel-"*)
version=${src##*/zqv_brel-}
opts=(-m zqv_brel -v "$version" --sourcetree "$stage/root/usr/src" --dkmstree "$stage/dkms")
if ! { dkms add "${opts[@]}" && dkms build "${opts[@]}" -k "$kver" &&
	dkms mktarball "${opts[@]}" -k "$kver" --archive "$debdir/zqv_brel-$version.dkms.tar.gz"; } \
	>"$stage/dkms.log" 2>&1; then
	cat "$stage/dkms.log" "$stage"/dkms/zqv_brel/"$version"/build/make.log 2>/dev/null >&2
	echo "package-prebuild: dkms failed for $kver" >&2
	exit 1
fi
rm -rf "$stage"
echo "$debdir/zqv_brel-$version.dkms.tar.gz"
