// SPDX-License-Identifier: GPL-2.0-or-later
// A configured gateway on the simulated machine: an upstream interface with
// a route and a resolved next hop, access interfaces, and a control socket.
#pragma once

#include <net/genetlink.h>
#include <linux/jhash.h>
#include <linux/netdevice.h>
#include "support/frames.h"
#include "support/module_test.h"
#include "support/nl.h"
#include "support/packets.h"
#include "support/upstream.h"

namespace zqvtest {


class Gateway : public ModuleTest {
protected:
	explicit Gateway(sim::Config config = {}) : ModuleTest(config) {}

	void SetUp() override
	{
		ModuleTest::SetUp();
		eth = m.add_device({.name = "eth0", .mac = eth_mac});
		ASSERT_EQ(m.add_address(eth, "198.51.100.2/24"), 0);
		ASSERT_EQ(m.add_route("0.0.0.0/0", "198.51.100.1", eth), 0);
		ASSERT_EQ(m.add_neighbour("198.51.100.1", gw_mac, eth), 0);
		ASSERT_EQ(ctl.request(ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "eth0")}), 0);
	}

	// ADD_TUNNEL; remote in host order, 0 for none.
	int tunnel(u16 vlan, u8 encap, u32 remote = 0, u32 key = 0, u16 port = 0, u32 local = 0)
	{
		std::vector<NlAttr> a = {nl_attr<u16>(ZQV_ATTR_VLAN_ID, vlan), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, encap)};
		if (remote)
			a.push_back(nl_attr(ZQV_ATTR_REMOTE_IP, htonl(remote)));
		if (local)
			a.push_back(nl_attr(ZQV_ATTR_LOCAL_IP, htonl(local)));
		if (key)
			a.push_back(nl_attr<u32>(ZQV_ATTR_TUNNEL_KEY, key));
		if (port)
			a.push_back(nl_attr(ZQV_ATTR_DST_PORT, htons(port)));
		return ctl.request(ZQV_CMD_ADD_TUNNEL, a);
	}

	int set_tunnel_mtu(u32 mtu)
	{
		return ctl.request(ZQV_CMD_SET_TUNNEL_MTU, {nl_attr<u32>(ZQV_ATTR_TUNNEL_MTU, mtu)});
	}

	struct net_device *access(const std::string &name, unsigned mtu = 1500)
	{
		return m.add_device({.name = name, .mtu = mtu, .mac = mac_of(static_cast<u8>(name.size()), 0x06)});
	}

	// The frames sent out of eth0 since the last call.
	std::vector<Bytes> sent()
	{
		auto out = m.transmitted(eth);
		m.clear_frames();
		return out;
	}

	void counters(u64 *tp, u64 *tb)
	{
		struct zqv_stats_sum sum;
		ZQV(zqv_sum_stats)(&sum);
		*tp = sum.tx_pkts;
		*tb = sum.tx_bytes;
	}

	static u16 vxlan_port_for(const Ip4 &inner)
	{
		u32 h = jhash_3words(inner.src, inner.dst, inner.proto, 0);
		return static_cast<u16>((h & 0xffff) | 0xc000);
	}

	static u16 vxlan_port_for_mac(const Mac &src)
	{
		u32 h = jhash(src.data(), 6, 0);
		return static_cast<u16>((h & 0xffff) | 0xc000);
	}

	Control ctl;
	struct net_device *eth = nullptr;
};

// Offsets in a frame sent out of eth0 (Ethernet, then the outer IPv4 header).
inline constexpr std::size_t outer_ip = 14;

inline bool ipv4_checksum_ok(const Bytes &frame, std::size_t off)
{
	std::size_t hlen = (frame.at(off) & 0x0f) * 4u;
	return ip_checksum(frame.data() + off, hlen) == 0;
}

} // namespace zqvtest
