#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# completion_test.sh COMPLETION: completes command lines with the bash
# completion of zqvctl and checks the candidates it offers.
set -u
source "$1" || exit 1

failures=0

# expect LINE WANT...: the candidates for the last word of LINE (a trailing
# blank means an empty last word), sorted, are WANT.
expect()
{
	local line=$1
	shift
	read -r -a COMP_WORDS <<<"$line"
	[[ $line == *" " ]] && COMP_WORDS+=("")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	COMPREPLY=()
	_zqvctl
	local got want
	got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
	want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
	[[ $# -eq 0 ]] && want=""
	[[ ${#COMPREPLY[@]} -eq 0 ]] && got=""
	if [[ $got != "$want" ]]; then
		echo "FAIL: '$line': got [$got], want [$want]"
		failures=$((failures + 1))
	fi
}

# expect_has LINE WORD: WORD is among the candidates.
expect_has()
{
	read -r -a COMP_WORDS <<<"$1"
	[[ $1 == *" " ]] && COMP_WORDS+=("")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	COMPREPLY=()
	_zqvctl
	local w
	for w in "${COMPREPLY[@]}"; do
		[[ $w == "$2" ]] && return
	done
	echo "FAIL: '$1': '$2' not in [${COMPREPLY[*]}]"
	failures=$((failures + 1))
}

expect "zqvctl " status tunnel eth port mac mtu diag config metrics monitor syncconf help
expect "zqvctl -j -p " status tunnel eth port mac mtu diag config metrics monitor syncconf help
expect "zqvctl t" tunnel
expect "zqvctl -b" -b -batch
expect "zqvctl -V " 
expect "zqvctl tunnel " show add del help
expect "zqvctl mac " show flush timeout help
expect "zqvctl mac timeout " 
expect "zqvctl status " help
expect "zqvctl metrics " help
expect "zqvctl -j config s" show
expect "zqvctl tunnel add " vlan encap remote local key port
expect "zqvctl tunnel add vlan 10 " encap remote local key port
expect "zqvctl tunnel add vlan 10 encap " none vlan vxlan gre-udp softgre
expect "zqvctl tunnel add vlan 10 encap g" gre-udp
expect "zqvctl tunnel add vlan 10 encap vxlan key 5 " remote local port
expect "zqvctl tunnel add vlan " 
expect "zqvctl tunnel del " vlan
expect "zqvctl tunnel del vlan 3 " 
expect "zqvctl diag create " vlan
expect "zqvctl port add lo " vlan
expect "zqvctl port add lo vlan " 
expect "zqvctl eth set lo " 
expect "zqvctl frob " 
expect "zqvctl port " add del show help
expect "zqvctl port show lo " 
expect "zqvctl monitor " all tunnel port eth mac count help
expect "zqvctl -j monitor mac " all tunnel port eth mac count
expect "zqvctl monitor mac count " 
# Every namespace has a loopback device.
expect_has "zqvctl eth set " lo
expect_has "zqvctl port add l" lo
expect_has "zqvctl port del " lo
expect_has "zqvctl port show " lo

dir=$(mktemp -d "${TMPDIR:-/tmp}/zqvctl-completion.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
touch "$dir/saved.conf" "$dir/other"
cd "$dir" || exit 1
expect "zqvctl -batch sa" saved.conf
expect "zqvctl -force -b " other saved.conf
expect "zqvctl -batch saved.conf " 
expect "zqvctl syncconf sa" saved.conf
expect "zqvctl syncconf --" --dry-run
expect "zqvctl syncconf --dry-run " other saved.conf
expect "zqvctl syncconf --dry-run saved.conf " 
expect "zqvctl syncconf saved.conf -" --dry-run
expect "zqvctl -batch saved.conf -" -j -json -p -pretty -s -stats -force -b -batch -h -help -V -version

if ((failures)); then
	echo "$failures failed"
	exit 1
fi
echo "all passed"
