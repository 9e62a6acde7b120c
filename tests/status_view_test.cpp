// SPDX-License-Identifier: GPL-2.0-or-later
// The status view, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <linux/netdevice.h>
#include "support/frames.h"
#include "support/module_test.h"

using namespace zqvtest;

namespace {

// Checks the text of the module's proc entry against literal output, column spacing included. The
// tests set up state through module functions, parameters, devices and received frames, then read
// the entry afresh and compare the whole text, single lines or a sorted remainder. The fixture has
// already loaded the module, and its teardown unloads it and fails on leftovers.
class StatusView : public ModuleTest {
protected:
	std::string view()
	{
		auto text = m.read_proc("/proc/net/zqv_brel");
		EXPECT_TRUE(text.has_value());
		return text.value_or("");
	}
};

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d)
{
	return cpu_to_be32(static_cast<u32>(a) << 24 | static_cast<u32>(b) << 16 |
			   static_cast<u32>(c) << 8 | d);
}

TEST_F(StatusView, EmptyConfiguration)
{
	EXPECT_EQ(view(), "vlan_pkts: 0  vlan_bytes: 0  macs: 0  timeout: 300s\n"
			  "tunnel_tx_pkts: 0  tunnel_tx_bytes: 0\n"
			  "eth: (none)  link_mtu: 0  tunnel_mtu: 1500  effective: 0\n"
			  "mac_refused: 0  max_learned: 65536\n"
			  "\n"
			  "Tunnels:\n"
			  "  VLAN  Type      Remote           Key       Port\n"
			  "\n"
			  "Ingress hooks:\n"
			  "\n"
			  "MAC                Interface      VLAN  Age(s)\n");
}

TEST_F(StatusView, EffectiveMtu)
{
	struct net_device *eth = m.add_device({.name = "eth0", .mtu = 1500});
	dev_hold(eth);
	{
		rtnl_lock();
		// The result is kept until the lock is dropped: ASSERT_EQ returns from the test on failure
		// and would otherwise leave rtnl held for the teardown.
		int err_ = ZQV(zqv_eth_bind)(eth);
		rtnl_unlock();
		ASSERT_EQ(err_, 0);
	}
	struct Case {
		const char *cap;
		const char *line;
	};
	// The effective MTU is the smaller of link and cap, and a cap of 0 means no cap: 0 gives 1500,
	// 1400 gives 1400, 9000 gives 1500.
	const Case cases[] = {
		{"0", "eth: eth0  link_mtu: 1500  tunnel_mtu: 0  effective: 1500\n"},
		{"1400", "eth: eth0  link_mtu: 1500  tunnel_mtu: 1400  effective: 1400\n"},
		{"9000", "eth: eth0  link_mtu: 1500  tunnel_mtu: 9000  effective: 1500\n"},
	};
	for (const Case &c : cases) {
		ASSERT_EQ(m.write_param("tunnel_mtu", c.cap), 0);
		EXPECT_NE(view().find(c.line), std::string::npos) << c.cap;
	}
}

TEST_F(StatusView, TunnelsPortAndMacs)
{
	// Added as 100, 20, 3000, 7 but expected in ascending VLAN order. The key 4000000000 exceeds
	// 2147483647, so printing it as a signed 32-bit number would show a negative value.
	ASSERT_EQ(ZQV(zqv_tunnel_add)(100, ZQV_ENCAP_VLAN, 0, 0, 0, 0), 0);
	ASSERT_EQ(ZQV(zqv_tunnel_add)(20, ZQV_ENCAP_VXLAN, ip(192, 0, 2, 1), ip(198, 51, 100, 2), 20,
				      cpu_to_be16(4789)),
		  0);
	ASSERT_EQ(ZQV(zqv_tunnel_add)(3000, ZQV_ENCAP_SOFTGRE, ip(10, 0, 0, 1), 0, 4000000000u, 0), 0);
	ASSERT_EQ(ZQV(zqv_tunnel_add)(7, ZQV_ENCAP_GRE_UDP, ip(203, 0, 113, 254), 0, 0, cpu_to_be16(7)), 0);

	struct net_device *eth = m.add_device({.name = "eth0", .mtu = 1500});
	dev_hold(eth);
	{
		rtnl_lock();
		int err_ = ZQV(zqv_eth_bind)(eth);
		rtnl_unlock();
		ASSERT_EQ(err_, 0);
	}
	struct net_device *ap = m.add_device({.name = "phy0-ap0-v100"});
	struct net_device *port = m.add_device({.name = "lan2"});
	{
		rtnl_lock();
		int err_ = ZQV(zqv_hook_add_port)(port, 20);
		rtnl_unlock();
		ASSERT_EQ(err_, 0);
	}

	const Mac a = {0x02, 0xaa, 0x00, 0x00, 0x00, 0x01};
	const Mac b = {0x02, 0xbb, 0x00, 0x00, 0x00, 0x02};
	// 14 header bytes plus 46 of payload give the 60 expected in vlan_bytes.
	const Bytes fa = ether_frame({.dst = mac_of(1, 0), .src = a}, pattern(46));
	ASSERT_EQ(m.receive(ap, fa), sim::Verdict::stolen);
	m.advance(std::chrono::milliseconds(1000));
	rcu_read_lock();
	ZQV(zqv_mac_learn)(b.data(), port, 20);
	rcu_read_unlock();
	// The ages become 1999 ms and 999 ms and are expected as 1 and 0, so the view must truncate;
	// rounding would give 2 and 1.
	m.advance(std::chrono::milliseconds(999));

	const std::string head =
		"vlan_pkts: 1  vlan_bytes: 60  macs: 2  timeout: 300s\n"
		"tunnel_tx_pkts: 0  tunnel_tx_bytes: 0\n"
		"eth: eth0  link_mtu: 1500  tunnel_mtu: 1500  effective: 1500\n"
		"mac_refused: 0  max_learned: 65536\n"
		"\n"
		"Tunnels:\n"
		"  VLAN  Type      Remote           Key       Port\n"
		"  7     gre-udp   203.0.113.254  0         7\n"
		"  20    vxlan     192.0.2.1  20        4789\n"
		"  100   vlan      0.0.0.0  0         0\n"
		"  3000  softgre   10.0.0.1  4000000000 0\n"
		"\n"
		"Ingress hooks:\n"
		"  phy0-ap0-v100 (vlan 100)\n"
		"  lan2 (vlan 20) [port]\n"
		"\n"
		"MAC                Interface      VLAN  Age(s)\n";
	std::string text = view();
	// Must stop the test on a mismatch: with text shorter than head, the substr below would throw
	// out_of_range.
	ASSERT_EQ(text.substr(0, head.size()), head);

	// MAC lines come in hash order; a is 1.999 s old, b 0.999 s.
	std::vector<std::string> lines;
	std::istringstream rest(text.substr(head.size()));
	for (std::string line; std::getline(rest, line);)
		lines.push_back(line + "\n");
	std::sort(lines.begin(), lines.end());
	EXPECT_EQ(lines, (std::vector<std::string>{
				 "02:aa:00:00:00:01   phy0-ap0-v100  100   1\n",
				 "02:bb:00:00:00:02   lan2           20    0\n",
			 }));
}

// The refusals of a full table and the cap, in the line after the MTUs; a
// lowered cap keeps the entries above it.
TEST_F(StatusView, RefusedMacsAndTheCap)
{
	struct net_device *ap = m.add_device({.name = "lan3"});
	auto learn = [&](u8 last) {
		const Mac mac = {0x02, 0xcc, 0, 0, 0, last};
		rcu_read_lock();
		ZQV(zqv_mac_learn)(mac.data(), ap, 3);
		rcu_read_unlock();
	};
	auto line = [&] {
		std::istringstream text(view());
		std::string l;
		for (int i = 0; i < 4; i++)
			std::getline(text, l);
		return l;
	};
	ASSERT_EQ(m.write_param("max_learned", "2"), 0);
	// With a cap of 2, addresses 1 and 2 are stored and 3, 4 and 5 are refused.
	for (u8 i = 1; i <= 5; i++)
		learn(i);
	EXPECT_EQ(line(), "mac_refused: 3  max_learned: 2");
	ASSERT_EQ(m.write_param("max_learned", "1"), 0);
	// Address 1 is already stored, so learning it again counts no refusal; 6 is new and raises the
	// count from 3 to 4.
	learn(1);
	learn(6);
	EXPECT_EQ(line(), "mac_refused: 4  max_learned: 1");
	EXPECT_NE(view().find("macs: 2 "), std::string::npos);
	// 0 lifts the cap: 6 is now stored as the third entry and the refusal count stays at 4.
	ASSERT_EQ(m.write_param("max_learned", "0"), 0);
	learn(6);
	EXPECT_EQ(line(), "mac_refused: 4  max_learned: 0");
	EXPECT_NE(view().find("macs: 3 "), std::string::npos);
}

TEST_F(StatusView, AbsentWhenTheEntryCannotBeCreated)
{
	m.unload();
	m.fail_op("proc_create");
	ASSERT_EQ(m.load(), 0) << "the module works without its status view";
	m.fail_off();
	EXPECT_FALSE(m.read_proc("/proc/net/zqv_brel").has_value());
	EXPECT_EQ(*ZQV(zqv_proc_entry), nullptr);
	// Unloading here lets machine_clean run inside the test; the teardown then finds no module
	// loaded and skips its own unload.
	m.unload();
	EXPECT_TRUE(machine_clean(m));
}

} // namespace
