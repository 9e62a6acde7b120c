// SPDX-License-Identifier: GPL-2.0-or-later
// Sequences of well-formed control commands with arbitrary values, mixed
// with traffic and the passing of time, so that the configuration paths
// meet in any order.
#include <chrono>
#include <string>
#include <vector>

#include "fuzz/gateway.h"
#include <net/genetlink.h>
#include <net/netlink.h>
#include "module/zqv_brel_uapi.h"
#include "support/nl.h"

namespace {

using namespace zqvtest;

// Reads the input a few bytes at a time; zeros once it runs out.
struct Input {
	const std::uint8_t *p;
	std::size_t left;

	std::uint8_t u8()
	{
		if (!left)
			return 0;
		left--;
		return *p++;
	}
	std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
	std::uint32_t u32() { return u16() | static_cast<std::uint32_t>(u16()) << 16; }
};

const char *const names[] = {"eth0", "lan1", "phy0-ap0-v10", "phy0-ap0-v100", "phy0-ap0-v200", "nosuch0", ""};

std::string name(Input &in)
{
	return names[in.u8() % (sizeof(names) / sizeof(names[0]))];
}

// Small VLANs most of the time, so that commands meet the configured ones.
std::uint16_t vlan(Input &in)
{
	std::uint8_t b = in.u8();
	return b & 0x80 ? in.u16() : static_cast<std::uint16_t>(b % 8 * 50 + b / 64);
}

void command(Input &in)
{
	std::uint8_t cmd = static_cast<std::uint8_t>(1 + in.u8() % ZQV_CMD_MAX);
	std::vector<NlAttr> a;
	std::uint8_t present = in.u8();
	switch (cmd) {
	case ZQV_CMD_SET_TIMEOUT:
		a.push_back(nl_attr<std::uint32_t>(ZQV_ATTR_MAC_TIMEOUT, in.u32()));
		break;
	case ZQV_CMD_SET_TUNNEL_MTU:
		a.push_back(nl_attr<std::uint32_t>(ZQV_ATTR_TUNNEL_MTU, in.u16()));
		break;
	case ZQV_CMD_ADD_TUNNEL:
		a.push_back(nl_attr<std::uint16_t>(ZQV_ATTR_VLAN_ID, vlan(in)));
		a.push_back(nl_attr<std::uint8_t>(ZQV_ATTR_ENCAP_TYPE, static_cast<std::uint8_t>(in.u8() % 6)));
		if (present & 1)
			a.push_back(nl_attr<std::uint32_t>(ZQV_ATTR_REMOTE_IP, in.u8() & 1 ? 0x010200c0 : in.u32()));
		if (present & 2)
			a.push_back(nl_attr<std::uint32_t>(ZQV_ATTR_LOCAL_IP, in.u32()));
		if (present & 4)
			a.push_back(nl_attr<std::uint32_t>(ZQV_ATTR_TUNNEL_KEY, in.u32()));
		if (present & 8)
			a.push_back(nl_attr<std::uint16_t>(ZQV_ATTR_DST_PORT, in.u16()));
		break;
	case ZQV_CMD_DEL_TUNNEL:
	case ZQV_CMD_CREATE_DIAG:
	case ZQV_CMD_DESTROY_DIAG:
		a.push_back(nl_attr<std::uint16_t>(ZQV_ATTR_VLAN_ID, vlan(in)));
		break;
	case ZQV_CMD_SET_ETH:
		a.push_back(nl_str(ZQV_ATTR_ETH_IFNAME, name(in)));
		break;
	case ZQV_CMD_ADD_PORT:
		a.push_back(nl_str(ZQV_ATTR_PORT_IFNAME, name(in)));
		a.push_back(nl_attr<std::uint16_t>(ZQV_ATTR_VLAN_ID, vlan(in)));
		break;
	case ZQV_CMD_DEL_PORT:
		a.push_back(nl_str(ZQV_ATTR_PORT_IFNAME, name(in)));
		break;
	default:
		break;
	}
	std::uint16_t flags = NLM_F_REQUEST | NLM_F_ACK;
	if (cmd == ZQV_CMD_DUMP_MACS || cmd == ZQV_CMD_LIST_TUNNELS)
		flags = NLM_F_REQUEST | NLM_F_DUMP;
	Bytes req = nl_message(static_cast<std::uint16_t>(zqvfuzz::gateway().family), flags, 1, cmd, a);
	zqvfuzz::exchange(req.data(), req.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	zqvfuzz::gateway();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	Input in{data, size};
	for (int steps = 0; in.left && steps < 16; steps++) {
		std::uint8_t kind = in.u8();
		if (kind & 1) {
			command(in);
		} else if (kind & 2) {
			// Time passes: ageing, route expiry, reassembly expiry.
			zqvfuzz::gateway().m->advance(std::chrono::seconds(in.u8()));
		} else {
			// A frame from a client, so that hooks and caches are in use.
			zqvfuzz::Gateway &g = zqvfuzz::gateway();
			if (!g.access.empty()) {
				struct net_device *dev = g.access[in.u8() % g.access.size()];
				Bytes f = ether_frame({.dst = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, .src = {0x02, 0, 0, 0, 0, in.u8()}},
						      pattern(40 + in.u8() * 8));
				g.m->receive(dev, f);
			}
		}
	}
	zqvfuzz::after_input();
	return 0;
}
