// SPDX-License-Identifier: GPL-2.0-or-later
// Everything at once: frames on access and upstream interfaces from several
// CPUs while the controller and the interfaces change under them. A short
// run here; `ZQV_STRESS_SECONDS` makes it longer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "support/gateway.h"

using namespace zqvtest;

namespace {

// Sends frames from three threads on CPUs 1 to 3 while the test thread keeps changing tunnels,
// ports, devices, routes and MTUs, to expose races between the packet path and reconfiguration.
// Most control results in the loop are ignored; what decides is the machine's bug count at the end
// and the fixture's check for leftovers. A second test covers the CPU number check that keeps
// senders apart.
class Stress : public Gateway {
protected:
	// A CPU for the controller and one for each sender.
	Stress() : Gateway(sim::Config{.cpus = 4}) {}
};

double stress_seconds()
{
	const char *s = std::getenv("ZQV_STRESS_SECONDS");
	return s ? std::atof(s) : 0.5;
}

TEST_F(Stress, FramesWhileEverythingChanges)
{
	constexpr u32 remote = 0xc0000201;
	ASSERT_EQ(tunnel(10, ZQV_ENCAP_VLAN), 0);
	ASSERT_EQ(tunnel(20, ZQV_ENCAP_VXLAN, remote), 0);
	ASSERT_EQ(tunnel(30, ZQV_ENCAP_SOFTGRE, remote, 5), 0);
	struct net_device *ap10 = access("phy0-ap0-v10");
	struct net_device *ap20 = access("phy0-ap0-v20");
	struct net_device *ap30 = access("phy0-ap0-v30");
	struct net_device *lan = access("lan1");
	ASSERT_EQ(ctl.request(ZQV_CMD_ADD_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "lan1"), nl_attr<u16>(ZQV_ATTR_VLAN_ID, 20)}), 0);
	m.set_discard_transmitted(true);

	Ip4 small;
	small.payload = pattern(200);
	Ip4 big;
	big.payload = pattern(2600);
	auto client = [](u8 n) { return Mac{0x02, 0xcc, 0, 0, 0, n}; };
	const Bytes up_small = ether_frame({.dst = gw_mac, .src = client(1)}, ipv4_packet(small));
	const Bytes up_big = ether_frame({.dst = gw_mac, .src = client(2)}, ipv4_packet(big));
	const Bytes vlan_down = ether_frame({.dst = client(1), .src = gw_mac, .tags = {10}}, ipv4_packet(small));
	const Bytes vlan_bcast = ether_frame({.dst = broadcast_mac, .src = gw_mac, .tags = {10}}, ipv4_packet(small));
	const Bytes vx_down = outer(remote, 17, vxlan_payload(20, ether_frame({.dst = client(2), .src = gw_mac}, ipv4_packet(big))));
	const Bytes vx_flood = outer(remote, 17, vxlan_payload(20, ether_frame({.dst = broadcast_mac, .src = gw_mac}, ipv4_packet(small))));
	// One datagram in two IPv4 fragments with id 9: 0x2000 is the more-fragments flag at offset 0,
	// and 175 is the second part's offset in 8-byte units, 1400 / 8.
	const Bytes frag1 = outer(remote, 17, slice(vxlan_payload(20, up_big), 0, 1400), 0x2000, 9);
	const Bytes frag2 = outer(remote, 17, slice(vxlan_payload(20, up_big), 1400), 175, 9);

	std::atomic<bool> stop{false};
	std::atomic<long> frames{0};
	std::vector<std::thread> senders;
	for (unsigned cpu = 1; cpu < 4; cpu++) {
		senders.emplace_back([&, cpu] {
			sim::Machine::run_on_cpu(cpu);
			while (!stop.load()) {
				// The devices may be gone and back: look them up each time.
				for (const char *name : {"phy0-ap0-v10", "phy0-ap0-v20", "phy0-ap0-v30", "lan1"}) {
					// The read section covers lookup and hold, so the device cannot be freed
					// between them; the reference then keeps it alive through both receives after
					// the section ends.
					rcu_read_lock();
					struct net_device *d = m.device(name);
					if (d)
						dev_hold(d);
					rcu_read_unlock();
					if (!d)
						continue;
					m.receive(d, up_small);
					m.receive(d, up_big);
					dev_put(d);
				}
				m.receive(eth, vlan_down);
				m.receive(eth, vlan_bcast);
				m.receive(eth, vx_down);
				m.receive(eth, vx_flood);
				m.receive(eth, frag1);
				m.receive(eth, frag2);
				// 4 names times 2 frames plus 6 upstream frames; a device that was missing is
				// still counted.
				frames += 14;
			}
		});
	}

	const auto start = std::chrono::steady_clock::now();
	const auto deadline = start + std::chrono::duration<double>(stress_seconds());
	struct net_device *alt = nullptr;
	int rounds = 0;
	// At least 28 rounds, two passes over the 14 cases, because case 13 does its two variants on
	// alternate passes: i = 13 and i = 27.
	for (int i = 0; std::chrono::steady_clock::now() < deadline || i < 28; i++, rounds++) {
		switch (i % 14) {
		case 0:
			tunnel(20, ZQV_ENCAP_VXLAN, remote, static_cast<u32>(i));
			break;
		case 1:
			ctl.request(ZQV_CMD_DEL_TUNNEL, {nl_attr<u16>(ZQV_ATTR_VLAN_ID, 30)});
			break;
		case 2:
			tunnel(30, ZQV_ENCAP_SOFTGRE, remote, 5);
			break;
		case 3:
			ctl.request(ZQV_CMD_DEL_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "lan1")});
			ctl.request(ZQV_CMD_ADD_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "lan1"), nl_attr<u16>(ZQV_ATTR_VLAN_ID, 20)});
			break;
		case 4:
			ctl.request(ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "eth0")});
			break;
		case 5:
			ctl.request(ZQV_CMD_FLUSH_MACS);
			break;
		case 6:
			// i = 6 sets 1400 and 1600, and i = 20 puts both back to 1500.
			m.set_mtu(ap20, i % 20 ? 1400 : 1500);
			m.set_mtu(eth, i % 20 ? 1600 : 1500);
			break;
		case 7:
			if (struct net_device *d = m.device("phy0-ap0-v30")) {
				m.delete_device(d);
				ap30 = access("phy0-ap0-v30");
			}
			break;
		case 8:
			// Fifteen of these add up to the default MAC timeout of 300 s, so ageing by this step
			// alone takes that many passes.
			m.advance(std::chrono::seconds(20));
			break;
		case 9:
			ctl.request(ZQV_CMD_SET_TUNNEL_MTU, {nl_attr<u32>(ZQV_ATTR_TUNNEL_MTU, i % 20 ? 1300 : 0)});
			break;
		case 10:
			// Readers of what the senders change.
			ctl.request(ZQV_CMD_GET_STATUS);
			EXPECT_TRUE(m.read_proc("/proc/net/zqv_brel").has_value());
			break;
		case 11:
			ctl.dump(ZQV_CMD_DUMP_MACS);
			ctl.dump(ZQV_CMD_LIST_TUNNELS);
			break;
		case 12:
			// The remote by a second link, whose routes and neighbours the
			// senders cache, until that link goes away under them.
			if (!alt) {
				alt = m.add_device({.name = "eth1", .mac = Mac{0x02, 0xee, 0, 0, 0, 1}});
				m.add_address(alt, "203.0.113.2/24");
				m.add_neighbour("203.0.113.1", gw_mac, alt);
			}
			// More specific than the default route through eth0, so traffic for the remote moves
			// to eth1 while this route exists.
			m.add_route("192.0.2.0/24", "203.0.113.1", alt);
			break;
		case 13:
			// First the route goes and eth1 stays; a pass later eth1 is deleted with the route
			// still on it. Clearing alt makes the next case 12 build the link anew.
			if (i % 28 == 13) {
				m.delete_route("192.0.2.0/24");
			} else {
				m.delete_device(alt);
				alt = nullptr;
			}
			break;
		}
	}
	stop = true;
	for (auto &t : senders)
		t.join();
	std::cout << "[ stress   ] "
		  << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s, "
		  << senders.size() << " sender CPUs, " << frames.load() << " frames, " << rounds
		  << " control rounds\n";
	EXPECT_GT(frames.load(), 100);
	EXPECT_EQ(m.bugs(), 0) << m.log_text();
	(void)ap10;
	(void)lan;
	(void)ap30;
}

// Two senders quietly sharing one CPU would race on its per-CPU counters,
// as the kernel never lets them: naming a CPU the machine lacks stops.
TEST(StressMachine, ACpuTheMachineLacksIsRefused)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	sim::Machine m{sim::Config{.cpus = 2}};
	sim::Machine::run_on_cpu(1);
	EXPECT_DEATH(sim::Machine::run_on_cpu(2), "no CPU 2 on a machine with 2");
	// The death happens in a child process, so this thread is still on CPU 1 and goes back to 0
	// for later tests.
	sim::Machine::run_on_cpu(0);
}

} // namespace
