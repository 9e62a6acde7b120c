#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# build-userland.sh: the MIPS guest's programs, static, big-endian, cached
# outside the clone in ${ZQV_MIPS_CACHE:-~/.cache/zqv_brel/mips}; prints the
# directory that holds bin/busybox and bin/zqvctl.
#  busybox: Debian's source package (apt-get source), allnoconfig plus
#    busybox.options; built once per option list and source version.
#  zqvctl: the tree's tools with -DZQV_TOOLS_ONLY=ON over mnl/, a static
#    libmnl subset (Debian has no big-endian MIPS libmnl); rebuilt
#    incrementally on every call, so it follows the tree.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
cache=${ZQV_MIPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zqv_brel/mips}
cross=mips-linux-gnu-
say() { echo "build-userland: $*" >&2; }
die() { say "$*"; exit 1; }

for tool in "${cross}gcc" "${cross}g++" cmake ninja dpkg-source; do
	command -v "$tool" >/dev/null || die "missing $tool (scripts/setup installs it)"
done
[ -f /usr/mips-linux-gnu/lib/libc.a ] || die "missing libc6-dev-mips-cross"
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

# apt-get source wants deb-src lines; without any in the system's sources,
# the Debian archive's own entries are turned into deb-src ones in a private
# apt state, leaving the system's untouched.
fetch_source() {
	local pkg=$1 dir=$2 priv
	(cd "$dir" && apt-get source --download-only "$pkg" >/dev/null 2>&1) && return 0
	priv=$cache/apt
	rm -rf "$priv" && mkdir -p "$priv/parts" "$priv/lists/partial"
	grep -l debian-archive-keyring /etc/apt/sources.list.d/*.sources 2>/dev/null |
		while read -r f; do
			sed 's/^Types:.*/Types: deb-src/' "$f" >"$priv/parts/${f##*/}"
		done
	[ -n "$(ls "$priv/parts")" ] || die "no Debian archive in /etc/apt/sources.list.d to take sources from"
	local opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$priv/parts"
		-o "Dir::State::Lists=$priv/lists")
	apt-get "${opts[@]}" update >"$priv/update.log" 2>&1 || die "apt-get update failed, see $priv/update.log"
	(cd "$dir" && apt-get "${opts[@]}" source --download-only "$pkg") >"$priv/source.log" 2>&1 ||
		die "apt-get source $pkg failed, see $priv/source.log"
}

# busybox
bbkey=$({ cat "$here/busybox.options"; "${cross}gcc" --version | head -n1; } | sha256sum | cut -c1-12)
bb=$cache/busybox-$bbkey
if [ ! -x "$bb/busybox" ]; then
	say "building busybox into $bb"
	rm -rf "$cache"/.tmp-bb.*
	tmp=$(mktemp -d "$cache/.tmp-bb.XXXXXX")
	fetch_source busybox "$tmp"
	dsc=$(find "$tmp" -maxdepth 1 -name "busybox_*.dsc" | head -n1)
	dpkg-source -x "$dsc" "$tmp/src" >/dev/null
	(
		cd "$tmp/src"
		make allnoconfig >/dev/null || exit 1
		sed -i "s/^CONFIG_CROSS_COMPILER_PREFIX=.*/CONFIG_CROSS_COMPILER_PREFIX=\"$cross\"/" .config
		# An option shows up in .config only once what it depends on is on,
		# so a few rounds switch on the nested ones.
		for _ in 1 2 3; do
			while read -r opt; do
				case $opt in "" | "#"*) continue ;; esac
				sed -i "s/^# CONFIG_$opt is not set\$/CONFIG_$opt=y/" .config
			done <"$here/busybox.options"
			{ yes "" || true; } | make oldconfig >/dev/null 2>&1 || exit 1
		done
		missing=0
		while read -r opt; do
			case $opt in "" | "#"*) continue ;; esac
			grep -qx "CONFIG_$opt=y" .config || { echo "busybox: CONFIG_$opt did not stick" >&2; missing=1; }
		done <"$here/busybox.options"
		[ $missing = 0 ] || exit 1
		make -j"$(nproc)" >"$tmp/build.log" 2>&1 || exit 1
	) || die "busybox build failed, see $tmp/build.log"
	mkdir -p "$tmp/out"
	cp "$tmp/src/busybox" "$tmp/src/.config" "$tmp/out/"
	rm -rf "$bb"
	mv "$tmp/out" "$bb"
	rm -rf "$tmp"
fi

# zqvctl, against the mnl subset built as a static library with a .pc file
# that pkg-config finds instead of the host's. It is built from this
# checkout, so in it: a shared cache would keep building whichever
# checkout configured it first.
zb=$top/build/mips-zqvctl
mkdir -p "$top/build"
mnl=$cache/mnl
mkdir -p "$mnl/lib/pkgconfig" "$mnl/include/libmnl"
if ! cmp -s "$here/mnl/mnl.c" "$mnl/mnl.c" || ! cmp -s "$here/mnl/libmnl/libmnl.h" "$mnl/include/libmnl/libmnl.h"; then
	cp "$here/mnl/libmnl/libmnl.h" "$mnl/include/libmnl/"
	"${cross}gcc" -O2 -Wall -Wextra -Werror -I"$mnl/include" -c "$here/mnl/mnl.c" -o "$mnl/mnl.o"
	rm -f "$mnl/lib/libmnl.a"
	"${cross}ar" rcs "$mnl/lib/libmnl.a" "$mnl/mnl.o"
	cp "$here/mnl/mnl.c" "$mnl/mnl.c"
fi
cat >"$mnl/lib/pkgconfig/libmnl.pc" <<PC
Name: libmnl
Description: libmnl subset for the MIPS guest
Version: 1.0.4
Cflags: -I$mnl/include
Libs: -L$mnl/lib -lmnl
PC
# GCC 12 warns of an overlap inside std::string's own inlined copies at -O2
# and above (a known false positive of its -Wrestrict), which -Werror turns
# into a failed build on this target only.
if [ ! -f "$zb/build.ninja" ]; then
	ZQV_MIPS_MNL=$mnl PKG_CONFIG_LIBDIR=$mnl/lib/pkgconfig cmake -S "$top" -B "$zb" -G Ninja \
		-DCMAKE_TOOLCHAIN_FILE="$here/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
		-DZQV_TOOLS_ONLY=ON -DCMAKE_CXX_FLAGS=-Wno-restrict >"$zb.cmake.log" 2>&1 ||
		die "cmake for zqvctl failed, see $zb.cmake.log"
fi
ZQV_MIPS_MNL=$mnl PKG_CONFIG_LIBDIR=$mnl/lib/pkgconfig cmake --build "$zb" --target zqvctl >"$zb.build.log" 2>&1 ||
	die "zqvctl build failed, see $zb.build.log"
zqvctl=$(find "$zb/tools" -name zqvctl -type f -perm -u+x | head -n1)
[ -n "$zqvctl" ] || die "no zqvctl in $zb/tools"
file -b "$zqvctl" | grep -q 'MSB.*MIPS.*statically linked' || die "$zqvctl is not a static big-endian MIPS program: $(file -b "$zqvctl")"

out=$cache/bin
mkdir -p "$out"
cp "$bb/busybox" "$out/busybox"
cp "$zqvctl" "$out/zqvctl"
echo "$cache"
