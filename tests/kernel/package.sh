#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian packages, installed by dpkg in an overlay of the guest's root:
# DKMS's module loads, modprobe takes its /etc/modprobe.d options, the
# generator orders the service after the file's interfaces, and
# zqv-brel.service's own start and stop lines configure and clear the
# module.
#
# The packages come from the host (scripts/package), passed in with
# scripts/kernel-test --set ZQV_DEBS=DIR. A DKMS build under TCG takes
# minutes, so package-prebuild.sh makes it on the host with the same dkms
# commands, and the postinst loads that instead of building (it builds
# when DIR has no prebuilt archive). The overlay (tmpfs upper over the
# read-only root) is made once, in /run/zqv-pkg, and kept for the file's
# later tests, which run inside it with chroot.
#
#   init_net (gateway)                         conc
#   +-----------------------------+            +---------------------+
#   | up0 192.0.2.1 (eth set) ------------------- eth0 192.0.2.2      |
#   | lan0 (port add, vlan 200) ----------------- lan0                |
#   | zqv-v300 (diag create)      |            +---------------------+
#   +-----------------------------+

# No purge: its dkms remove runs depmod over every module of the kernel
# again, a minute under TCG, as the install's does.
ALL_TESTS="pkg_install pkg_dev_python pkg_modprobe_options pkg_generator pkg_unit_start_stop
	pkg_unit_no_config pkg_unit_failed_start pkg_example_conf pkg_metrics_example"

source "$(dirname "$0")/lib.sh"

PKG_RUN=/run/zqv-pkg
ROOT=$PKG_RUN/root
UNIT=/lib/systemd/system/zqv-brel.service
CONF=/etc/zqv_brel.conf
KVER=$(uname -r)

in_root() {
	chroot "$ROOT" "$@"
}

# The directory of .debs given to kernel-test; one under the host's /tmp is
# seen at /run/host-tmp.
pkg_debs() {
	local cfg dir
	cfg=$(sed -n 's/.*zqv.config=\([^ ]*\).*/\1/p' /proc/cmdline)
	# shellcheck disable=SC1090
	dir=$(. "$cfg" && echo "${ZQV_DEBS-}")
	[ -n "$dir" ] || return 1
	[ -d "$dir" ] || dir=/run/host-tmp/${dir#/tmp/}
	[ -d "$dir" ] && echo "$dir"
}

# The overlay with both packages installed, as the first test left it.
# Its dpkg output in $PKG_RUN/dpkg.log.
pkg_root() {
	local debs d
	[ -f "$PKG_RUN/installed" ] && return 0
	[ -d "$ROOT" ] && return 1
	debs=$(pkg_debs) || { echo "no ZQV_DEBS directory with the packages"; return 1; }
	mkdir -p "$PKG_RUN"/{upper,work,root} &&
		mount -t overlay overlay -o "lowerdir=/,upperdir=$PKG_RUN/upper,workdir=$PKG_RUN/work" "$ROOT" ||
		return 1
	for d in proc sys dev; do
		mount --rbind "/$d" "$ROOT/$d" || return 1
	done
	mount -t tmpfs tmpfs "$ROOT/run" && mount -t tmpfs tmpfs "$ROOT/tmp" || return 1
	# udev's links, which dkms's process substitutions need; the guest has
	# a bare devtmpfs.
	[ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd
	mkdir -p "$ROOT/tmp/debs" && cp "$debs"/zqv-brel-dkms_*_all.deb "$debs"/zqvctl_*_"$(dpkg --print-architecture)".deb "$ROOT/tmp/debs/" ||
		return 1
	# For controllers, when the directory has them.
	for d in "$debs"/zqv-brel-dev_*_all.deb "$debs"/python3-zqv-brel_*_all.deb; do
		[ ! -f "$d" ] || cp "$d" "$ROOT/tmp/debs/" || return 1
	done
	# DKMS's build under TCG takes minutes; package-prebuild.sh made the
	# same on the host, and the postinst loads it instead of building.
	if ls "$debs"/zqv_brel-*.dkms.tar.gz >/dev/null 2>&1; then
		mkdir -p "$ROOT/usr/share/zqv_brel-dkms" &&
			cp "$debs"/zqv_brel-*.dkms.tar.gz "$ROOT/usr/share/zqv_brel-dkms/" || return 1
		echo "DKMS build: prebuilt on the host" >"$PKG_RUN/build-where"
	else
		echo "DKMS build: in the guest" >"$PKG_RUN/build-where"
	fi
	# man-db's trigger would index every manual page, for minutes under TCG.
	rm -f "$ROOT/var/lib/man-db/auto-update"
	# Each line with the seconds since the start, to see where TCG's time goes.
	SECONDS=0
	DEBIAN_FRONTEND=noninteractive in_root sh -c 'dpkg -i /tmp/debs/*.deb' 2>&1 |
		while IFS= read -r l; do printf '[%3ds] %s\n' "$SECONDS" "$l"; done >"$PKG_RUN/dpkg.log"
	[ "${PIPESTATUS[0]}" -eq 0 ] ||
		{ cat "$PKG_RUN/dpkg.log"; return 1; }
	touch "$PKG_RUN/installed"
}

# The interfaces in the initial namespace, one name a line.
link_names() {
	ip -o link show | awk -F': ' '{ sub(/@.*/, "", $2); print $2 }' | sort
}

# Every file the chroot has written, against the read-only root.
root_changes() {
	(cd "$PKG_RUN/upper" && find . | sort)
}

# pkg_need NAME: the installed overlay for test NAME; without it, a SKIP
# line when no packages were given, else a FAIL line.
pkg_need() {
	if [ ! -f "$PKG_RUN/installed" ] && ! pkg_debs >/dev/null; then
		log_test_skip "$1" "no packages: scripts/package DIR, then kernel-test --set ZQV_DEBS=DIR"
		return 1
	fi
	pkg_root && return 0
	check_err 1 "the packages did not install"
	log_test "$1"
	return 1
}

pkg_install() {
	local st stamp want_ver want_hash p
	RET=0
	pkg_need "package: dpkg -i installs both, DKMS builds the module" || return
	cat "$PKG_RUN/build-where" "$PKG_RUN/dpkg.log"

	for p in zqv-brel-dkms zqvctl; do
		st=$(in_root dpkg-query -W -f='${Status}' "$p")
		[ "$st" = "install ok installed" ]
		check_err $? "$p: dpkg status '$st'"
	done
	st=$(in_root dkms status -m zqv_brel)
	grep -Eqx "zqv_brel/[0-9.]+, $KVER, [a-z0-9_]+: installed" <<<"$st"
	check_err $? "dkms status: $st"
	[ -f "$ROOT/lib/modules/$KVER/updates/dkms/zqv_brel.ko" ]
	check_err $? "no updates/dkms/zqv_brel.ko for $KVER"
	[ "$(in_root modinfo -F filename zqv_brel)" = "/lib/modules/$KVER/updates/dkms/zqv_brel.ko" ]
	check_err $? "modprobe's zqv_brel is $(in_root modinfo -F filename zqv_brel 2>&1)"

	# Built outside git, it reports the version and hash the tree had.
	stamp=$(ls "$ROOT"/usr/src/zqv_brel-*/VERSION)
	want_ver=$(sed -n 1p "$stamp")
	want_hash=$(sed -n 2p "$stamp")
	in_root modprobe zqv_brel
	check_err $? "modprobe zqv_brel failed"
	[ "$(in_root zqvctl status | sed -n 's/^version: //p')" = "$want_ver" ] &&
		[ "$(in_root zqvctl status | sed -n 's/^git_hash: //p')" = "$want_hash" ]
	check_err $? "status: $(in_root zqvctl status | grep -E '^(version|git_hash):' | tr '\n' ' '), VERSION: $want_ver $want_hash"
	[[ $want_ver == [0-9]*.[0-9]*.[0-9]*-g* && $want_hash =~ ^[0-9a-f]{12}$ ]]
	check_err $? "VERSION holds '$want_ver' '$want_hash', not a version and hash from git"
	[ "$(in_root zqvctl -V | head -n 1)" = "zqvctl $want_ver (git $want_hash)" ]
	check_err $? "zqvctl -V: $(in_root zqvctl -V | head -n 1), VERSION: $want_ver $want_hash"
	in_root modprobe -r zqv_brel
	check_err $? "modprobe -r zqv_brel failed"
	log_test "package: dpkg -i installs both, DKMS builds the module"
}

# The controllers' packages: the header compiles, the description and the
# manual are there, and the Python module talks to the module DKMS built.
pkg_dev_python() {
	local p st ver
	RET=0
	pkg_need "package: zqv-brel-dev and python3-zqv-brel for controllers" || return
	if [ -z "$(ls "$ROOT"/tmp/debs/zqv-brel-dev_*_all.deb 2>/dev/null)" ]; then
		log_test_skip "package: zqv-brel-dev and python3-zqv-brel for controllers" \
			"the packages given have no zqv-brel-dev"
		return
	fi
	for p in zqv-brel-dev python3-zqv-brel; do
		st=$(in_root dpkg-query -W -f='${Status}' "$p")
		[ "$st" = "install ok installed" ]
		check_err $? "$p: dpkg status '$st'"
	done
	printf '#include <zqv_brel/zqv_brel_uapi.h>\nint main(void) { return ZQV_CMD_MAX != 19; }\n' |
		in_root cc -Wall -Werror -x c -o /tmp/uapi-test - && in_root /tmp/uapi-test
	check_err $? "a program with <zqv_brel/zqv_brel_uapi.h> does not build or run"
	[ -s "$ROOT/usr/share/zqv-brel/zqv_brel.yaml" ] && [ -s "$ROOT/usr/share/man/man7/zqv_brel.7.gz" ]
	check_err $? "no zqv_brel.yaml or zqv_brel(7)"
	in_root modprobe zqv_brel
	check_err $? "modprobe zqv_brel failed"
	ver=$(in_root env -u PYTHONPATH /usr/bin/python3 -c 'from zqv_brel import Gateway
print(Gateway().status()["module_version"])' 2>&1)
	[ "$ver" = "$(in_root zqvctl status | sed -n 's/^version: //p')" ]
	check_err $? "python3 zqv_brel: '$ver', zqvctl: $(in_root zqvctl status | grep '^version:')"
	in_root modprobe -r zqv_brel
	check_err $? "modprobe -r zqv_brel failed"
	log_test "package: zqv-brel-dev and python3-zqv-brel for controllers"
}

# /etc/modprobe.d/zqv_brel.conf (empty: none), modprobe's own arguments,
# and the tunnel_mtu and debug the module must then have.
MODPROBE_CASES=(
	"||1500|0"
	"options zqv_brel tunnel_mtu=1400||1400|0"
	"options zqv_brel tunnel_mtu=1400 debug=1||1400|1"
	"options zqv_brel tunnel_mtu=1400|tunnel_mtu=9000|9000|0"
	"options zqv_brel debug=1\noptions zqv_brel tunnel_mtu=1300|debug=0|1300|0"
)

pkg_modprobe_options() {
	local c conf args mtu dbg got
	RET=0
	pkg_need "package: modprobe takes tunnel_mtu and debug from /etc/modprobe.d" || return
	for c in "${MODPROBE_CASES[@]}"; do
		IFS='|' read -r conf args mtu dbg <<<"$c"
		rm -f "$ROOT/etc/modprobe.d/zqv_brel.conf"
		[ -z "$conf" ] || printf '%b\n' "$conf" >"$ROOT/etc/modprobe.d/zqv_brel.conf"
		# shellcheck disable=SC2086
		in_root modprobe zqv_brel $args
		check_err $? "modprobe zqv_brel $args failed with '$conf'"
		got="$(cat /sys/module/zqv_brel/parameters/tunnel_mtu 2>&1) $(cat /sys/module/zqv_brel/parameters/debug 2>&1)"
		[ "$got" = "$mtu $dbg" ]
		check_err $? "'$conf' + '$args': tunnel_mtu and debug are $got, not $mtu $dbg"
		in_root modprobe -r zqv_brel
		check_err $? "modprobe -r zqv_brel failed"
	done
	rm -f "$ROOT/etc/modprobe.d/zqv_brel.conf"
	log_test "package: modprobe takes tunnel_mtu and debug from /etc/modprobe.d"
}

# /etc/zqv_brel.conf (- for none) and the device units the generator must
# make the service want and start after (- for no drop-in at all).
GENERATOR_CASES=(
	"-|-"
	"mtu set 1400\ntunnel add vlan 100 encap vxlan remote 192.0.2.2|-"
	"eth set up0\nport add lan0 vlan 100|sys-subsystem-net-devices-lan0.device sys-subsystem-net-devices-up0.device"
	"eth set up0\nport add phy0-ap0-v100 vlan 100\nport add lan0 vlan 5\nport add phy0-ap0-v100 vlan 100|sys-subsystem-net-devices-lan0.device sys-subsystem-net-devices-phy0\\\\x2dap0\\\\x2dv100.device sys-subsystem-net-devices-up0.device"
	"# port add ghost0 vlan 1\n\n  eth set   up0  # the upstream\nport add lan0#1 vlan 5 #port add lan1 vlan 6|sys-subsystem-net-devices-lan0\\\\x231.device sys-subsystem-net-devices-up0.device"
	"diag create vlan 300\nport add zqv-v300 vlan 300\nport add zqv-ns-v300 vlan 300\nport add zqv-v301 vlan 301|sys-subsystem-net-devices-zqv\\\\x2dv301.device"
	"port add br.lan vlan 7\neth set a:b|sys-subsystem-net-devices-a:b.device sys-subsystem-net-devices-br.lan.device"
)

pkg_generator() {
	local c conf want out drop wants afters
	RET=0
	pkg_need "package: the generator orders the service after the file's interfaces" || return
	for c in "${GENERATOR_CASES[@]}"; do
		IFS='|' read -r conf want <<<"$c"
		want=$(printf '%b' "$want")
		rm -f "$ROOT$CONF"
		[ "$conf" = - ] || printf '%b\n' "$conf" >"$ROOT$CONF"
		out=/tmp/gen
		rm -rf "$ROOT$out"
		mkdir -p "$ROOT$out"/{normal,early,late}
		in_root /lib/systemd/system-generators/zqv-brel-generator "$out/normal" "$out/early" "$out/late"
		check_err $? "generator failed with '$conf'"
		drop=$ROOT$out/normal/zqv-brel.service.d/50-interfaces.conf
		if [ "$want" = - ]; then
			[ -z "$(ls -A "$ROOT$out/normal")" ]
			check_err $? "'$conf': the generator wrote $(cd "$ROOT$out/normal" && find . -type f)"
			continue
		fi
		wants=$(sed -n 's/^Wants=//p' "$drop" | sort | tr '\n' ' ')
		afters=$(sed -n 's/^After=//p' "$drop" | sort | tr '\n' ' ')
		[ "$wants" = "$want " ] && [ "$afters" = "$want " ]
		check_err $? "'$conf': Wants= $wants After= $afters, not $want"
		[ "$(grep -v '^#' "$drop" | grep -cvE '^(\[Unit\]|Wants=.*|After=.*)$')" = 0 ]
		check_err $? "'$conf': stray lines in the drop-in: $(cat "$drop")"
	done
	rm -f "$ROOT$CONF"
	log_test "package: the generator orders the service after the file's interfaces"
}

# unit_exec UNIT ARGV...: ARGV inside the overlay with what a chroot can
# have of the sandbox of UNIT (a path in the overlay): its
# CapabilityBoundingSet= and NoNewPrivileges= through setpriv, and for
# ProtectSystem=strict a read-only root with its ReadWritePaths= writable,
# in a mount namespace of its own. /proc, /sys, /dev, /run and /tmp stay
# as they are.
unit_exec() {
	local unit=$ROOT$1 caps c priv=() rw=()
	shift
	if grep -q '^CapabilityBoundingSet=' "$unit"; then
		caps=-all
		for c in $(sed -n 's/^CapabilityBoundingSet=//p' "$unit" | tail -n 1); do
			c=${c#CAP_}
			caps+=",+${c,,}"
		done
		priv+=(--inh-caps -all --bounding-set "$caps")
	fi
	grep -qx 'NoNewPrivileges=yes' "$unit" && priv+=(--no-new-privs)
	if ! grep -qx 'ProtectSystem=strict' "$unit"; then
		in_root setpriv "${priv[@]}" -- "$@"
		return
	fi
	read -r -a rw <<<"$(sed -n 's/^ReadWritePaths=//p' "$unit" | tr '\n' ' ')"
	mkdir -p "$PKG_RUN/ro"
	unshare -m --propagation private bash -c '
		ro=$1 root=$2
		shift 2
		mount --rbind "$root" "$ro" && mount -o remount,bind,ro "$ro" || exit 1
		while [ $# -gt 0 ] && [ "$1" != -- ]; do
			mount --bind "$root$1" "$ro$1" || exit 1
			shift
		done
		shift
		exec chroot "$ro" "$@"' - "$PKG_RUN/ro" "$ROOT" "${rw[@]}" -- setpriv "${priv[@]}" -- "$@"
}

# unit_run KEY...: runs the installed unit's command lines of those keys
# (ExecStart, ExecStopPost, ...) in the unit's order, inside the overlay,
# as systemd would, in what unit_exec has of its sandbox: a leading -
# ignores the command's failure, and the first other failure ends the run.
# Specifiers and variables are beyond this runner and fail it. RUN_UNIT
# names another unit file than the installed service.
unit_run() {
	local key line cmd ignore argv unit=${RUN_UNIT:-$UNIT}
	for key; do
		while IFS= read -r line; do
			cmd=${line#*=}
			ignore=0
			while [[ $cmd == [-@:+!]* ]]; do
				[[ $cmd == -* ]] && ignore=1
				cmd=${cmd:1}
			done
			if [[ $cmd == *[%\$]* ]]; then
				echo "unit_run: cannot run '$cmd'"
				return 1
			fi
			mapfile -d '' -t argv < <(python3 -c 'import shlex, sys
sys.stdout.write("".join(w + "\0" for w in shlex.split(sys.argv[1])))' "$cmd")
			echo "unit_run: $key: ${argv[*]}"
			unit_exec "$unit" "${argv[@]}" || [ "$ignore" = 1 ] || return 1
		done < <(grep "^$key=" "$ROOT$unit")
	done
}

unit_start() { unit_run ExecStartPre ExecStart ExecStartPost; }
unit_stop() { unit_run ExecStop ExecStopPost; }

# Whether the installed zqvctl has -batch and config show.
has_batch() {
	in_root zqvctl -batch - </dev/null >/dev/null 2>&1
	[ $? -ne 2 ]
}
has_config_show() {
	in_root zqvctl config show >/dev/null 2>&1
	[ $? -ne 2 ]
}

# The gateway's interfaces for the file below: up0 to conc, a wired port.
unit_links() {
	ns_add conc && veth_add up0 conc eth0 && veth_add lan0 conc lan0 &&
		ip addr add "$GW_IP/24" dev up0 && ip -n conc addr add "$CONC_IP/24" dev eth0
}

UNIT_CONF="# zqv_brel at boot, for package.sh

eth set up0
mtu set 1400
mac timeout 120
tunnel add vlan 100 encap vxlan remote $CONC_IP key 100 port 4789
tunnel add vlan 200 encap softgre remote $CONC_IP
port add lan0 vlan 200
diag create vlan 300"

pkg_unit_start_stop() {
	local links_before files_before tunnels show again out
	RET=0
	pkg_need "package: the unit's start applies $CONF" || return
	if ! has_batch; then
		log_test_skip "package: the unit's start applies $CONF" "the installed zqvctl has no -batch"
		return
	fi
	unit_links
	check_err $? "setup failed"
	links_before=$(link_names)
	files_before=$(root_changes)
	printf '%s\n' "$UNIT_CONF" >"$ROOT$CONF"

	unit_start
	check_err $? "start failed"
	[ "$(status_val eth)" = up0 ] && [ "$(status_val tunnel_mtu)" = 1400 ] &&
		[ "$(status_val mac_timeout)" = 120 ]
	check_err $? "status after start: $(zq status | tr '\n' ' ')"
	tunnels=$(zq tunnel show | sort)
	[ "$tunnels" = "vlan 100 encap vxlan remote $CONC_IP key 100 port 4789
vlan 200 encap softgre remote $CONC_IP" ]
	check_err $? "tunnels after start: $tunnels"
	out=$(zq port add lan0 vlan 200 2>&1)
	zqv_says "$out" "zqvctl: port add: File exists"
	check_err $? "lan0 is not a port after start: $out"
	[ -e /sys/class/net/zqv-v300 ] && [ -e /sys/class/net/zqv-ns-v300 ]
	check_err $? "no diagnostic pair zqv-v300"
	log_test "package: the unit's start applies $CONF"

	if has_config_show; then
		# It holds every command of the file (the diagnostic pair is a
		# device, not configuration), and restores the same into a fresh
		# module.
		show=$(in_root zqvctl config show)
		check_err $? "config show failed"
		grep -v -e '^#' -e '^$' -e '^diag ' <<<"$UNIT_CONF" | while IFS= read -r l; do
			grep -qxF -- "$l" <<<"$show" || { echo "config show lacks '$l'"; exit 1; }
		done
		check_err $? "config show: $show"
		in_root zqvctl diag destroy vlan 300 && in_root modprobe -r zqv_brel &&
			in_root modprobe zqv_brel && in_root zqvctl -batch - <<<"$show"
		check_err $? "config show's output did not apply to a fresh module"
		again=$(in_root zqvctl config show)
		[ "$again" = "$show" ]
		check_err $? "config show after restoring it differs: $again"
		log_test "package: config show prints what the unit applied"
	else
		log_test_skip "package: config show prints what the unit applied" \
			"the installed zqvctl has no config show"
	fi

	unit_stop
	check_err $? "stop failed"
	! gw_loaded
	check_err $? "zqv_brel still loaded after stop"
	[ "$(link_names)" = "$links_before" ]
	check_err $? "interfaces after stop: $(link_names | tr '\n' ' '), before: $(tr '\n' ' ' <<<"$links_before")"
	rm -f "$ROOT$CONF"
	[ "$(root_changes)" = "$files_before" ]
	check_err $? "files left: $(diff <(echo "$files_before") <(root_changes) | grep '^>' | tr '\n' ' ')"
	log_test "package: the unit's stop unloads the module and leaves nothing"
}

pkg_unit_no_config() {
	RET=0
	pkg_need "package: the unit starts without a file: the module alone" || return
	rm -f "$ROOT$CONF"
	unit_start
	check_err $? "start without $CONF failed"
	gw_loaded && [ "$(status_val num_tunnels)" = 0 ] && [ "$(status_val eth)" = "(none)" ]
	check_err $? "after start without a file: $(zq status 2>&1 | tr '\n' ' ')"
	unit_stop
	check_err $? "stop failed"
	! gw_loaded
	check_err $? "zqv_brel still loaded after stop"
	log_test "package: the unit starts without a file: the module alone"
}

# A file that fails half way: the service fails, systemd runs its
# ExecStopPost, and a start with a good file then begins from nothing.
pkg_unit_failed_start() {
	RET=0
	pkg_need "package: a failed start leaves nothing, a restart works" || return
	if ! has_batch; then
		log_test_skip "package: a failed start leaves nothing, a restart works" \
			"the installed zqvctl has no -batch"
		return
	fi
	unit_links
	check_err $? "setup failed"
	printf '%s\n' "eth set up0" "tunnel add vlan 100 encap vxlan remote $CONC_IP" \
		"port add nosuch0 vlan 100" "diag create vlan 301" >"$ROOT$CONF"
	unit_start
	check_fail $? "start with a missing interface succeeded"
	[ ! -e /sys/class/net/zqv-v301 ]
	check_err $? "the batch went on after its failed line"
	unit_run ExecStopPost
	check_err $? "ExecStopPost after the failed start failed"
	! gw_loaded
	check_err $? "zqv_brel still loaded after the failed start's cleanup"

	printf '%s\n' "eth set up0" "tunnel add vlan 100 encap vxlan remote $CONC_IP" >"$ROOT$CONF"
	unit_start
	check_err $? "start after the failed one failed"
	[ "$(status_val num_tunnels)" = 1 ] && [ "$(status_val eth)" = up0 ]
	check_err $? "after the second start: $(zq status 2>&1 | tr '\n' ' ')"
	unit_stop
	check_err $? "stop failed"
	rm -f "$ROOT$CONF"
	log_test "package: a failed start leaves nothing, a restart works"
}

# The example the package ships applies as it stands, and config show
# gives it back line for line, since it is written in config show's order.
pkg_example_conf() {
	local ex=/usr/share/doc/zqvctl/examples/zqv_brel.conf.example want show
	pkg_need "package: the shipped example configuration applies" || return
	if ! has_config_show; then
		log_test_skip "package: the shipped example configuration applies" \
			"the installed zqvctl has no config show"
		return
	fi
	ns_add conc && veth_add wan0 conc eth0 && veth_add lan1 conc lan1 && veth_add lan2 conc lan2
	check_err $? "setup failed"
	cp "$ROOT$ex" "$ROOT$CONF"
	check_err $? "no $ex"
	unit_start
	check_err $? "start with the example failed"
	want=$(grep -v -e '^#' -e '^$' "$ROOT$CONF")
	show=$(in_root zqvctl config show)
	[ "$show" = "$want" ]
	check_err $? "config show: $show"
	unit_stop
	check_err $? "stop failed"
	rm -f "$ROOT$CONF"
	log_test "package: the shipped example configuration applies"
}

# The node-exporter job shipped as an example: its command, in what
# unit_exec has of its sandbox, leaves one whole zqv_brel.prom that
# promtool accepts, with the module loaded and after it is gone.
pkg_metrics_example() {
	local ex=/usr/share/doc/zqvctl/examples/zqv-brel-metrics.service
	local dir=/var/lib/prometheus/node-exporter up
	RET=0
	pkg_need "package: the example node-exporter job writes what promtool accepts" || return
	if [ ! -f "$ROOT$ex" ]; then
		log_test_skip "package: the example node-exporter job writes what promtool accepts" \
			"the installed zqvctl has no $ex"
		return
	fi
	mkdir -p "$ROOT$dir"
	in_root modprobe zqv_brel
	check_err $? "modprobe zqv_brel failed"
	for up in 1 0; do
		RUN_UNIT=$ex unit_run ExecStart
		check_err $? "the job failed with the module's up $up"
		grep -qx "zqv_brel_up $up" "$ROOT$dir/zqv_brel.prom"
		check_err $? "zqv_brel.prom: $(head -n 5 "$ROOT$dir/zqv_brel.prom" 2>&1)"
		promtool check metrics <"$ROOT$dir/zqv_brel.prom"
		check_err $? "promtool refuses zqv_brel.prom"
		[ "$(ls "$ROOT$dir")" = zqv_brel.prom ]
		check_err $? "in $dir: $(ls "$ROOT$dir" | tr '\n' ' ')"
		[ "$up" = 0 ] || in_root modprobe -r zqv_brel
		check_err $? "modprobe -r zqv_brel failed"
	done
	rm -rf "${ROOT:?}$dir"
	log_test "package: the example node-exporter job writes what promtool accepts"
}

run_tests "$@"
