// SPDX-License-Identifier: GPL-2.0-or-later
// The traffic and drop counters: each kind of lost frame moves one drop
// reason, globally and in its tunnel's figures, and the traffic figures
// equal what was sent.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <linux/skbuff.h>
#include "kernel/fault.h"
#include "support/gateway.h"

using namespace zqvtest;

namespace {

const Mac client = {0x02, 0xaa, 0, 0, 0, 1};
const Mac far_host = {0x02, 0xfa, 0, 0, 0, 3};
// The remote of the tunnels that have an outer header; stranger is the remote of none of them, so
// a packet from it fails the source check.
constexpr u32 remote = 0xc0000201;
constexpr u32 stranger = 0xc0000263;

// The figures a test compares before and after.
struct Figures {
	struct zqv_stats_sum global;
	struct zqv_tunnel_sum tunnel;
};

class TrafficFigures : public Gateway {
protected:
	// VLAN 400 gets a tunnel type that can be configured but forwards nothing, which the no-tunnel
	// row relies on. Recorded frames are cleared last, so each test starts without any.
	void SetUp() override
	{
		Gateway::SetUp();
		ASSERT_EQ(tunnel(100, ZQV_ENCAP_VXLAN, remote), 0);
		ASSERT_EQ(tunnel(200, ZQV_ENCAP_SOFTGRE, remote), 0);
		ASSERT_EQ(tunnel(300, ZQV_ENCAP_VLAN), 0);
		ASSERT_EQ(tunnel(400, ZQV_ENCAP_GRE_UDP, remote), 0);
		ap100 = access("phy0-ap0-v100");
		ap200 = access("phy0-ap0-v200");
		ap300 = access("phy0-ap0-v300");
		ap400 = access("phy0-ap0-v400");
		m.clear_frames();
	}

	void TearDown() override
	{
		// Fault injection lives outside the fixture object, so a fault left armed by a test could
		// make allocations fail in the base teardown and beyond.
		kern::fault_off();
		Gateway::TearDown();
	}

	Figures figures(u16 vlan)
	{
		// Zeroed first, so a VLAN without a tunnel reads as zeros in the tunnel part; the global
		// part is filled whatever the VLAN.
		Figures f{};
		ZQV(zqv_sum_stats)(&f.global);
		// The read lock keeps the tunnel that was found from being freed until its sums are copied
		// out.
		rcu_read_lock();
		if (struct zqv_tunnel *t = ZQV(zqv_tunnel_find)(vlan))
			ZQV(zqv_tunnel_sum_stats)(t, &f.tunnel);
		rcu_read_unlock();
		return f;
	}

	// A client frame as the access interface receives it.
	static Bytes from_client(std::size_t len = 100, const Mac &src = client, u16 type = 0x0800)
	{
		// len is the whole frame with its 14-byte Ethernet header: 100 gives 86 bytes of payload.
		// A len below 14 would wrap the unsigned subtraction.
		return ether_frame({.dst = far_host, .src = src, .type = type}, pattern(len - 14, 1));
	}

	static Bytes to_client(const Mac &dst, std::size_t len = 100, u16 type = 0x0800)
	{
		return ether_frame({.dst = dst, .src = far_host, .type = type}, pattern(len - 14, 2));
	}

	// GRE with the key flag, and a checksum (a wrong one when bad).
	static Bytes gre_payload(u32 key, const Bytes &inner, bool csum = false, bool bad = false)
	{
		Bytes b;
		put16(b, static_cast<u16>(0x2000 | (csum ? 0x8000 : 0)));
		put16(b, 0x6558);
		// The checksum is computed with its own field zero, so the word is reserved here and
		// filled in once the whole payload is in place.
		if (csum)
			put32(b, 0);
		put32(b, key);
		b.insert(b.end(), inner.begin(), inner.end());
		if (csum) {
			u16 c = static_cast<u16>(ip_checksum(b.data(), b.size()) ^ (bad ? 0x0101 : 0));
			b[4] = static_cast<u8>(c >> 8);
			b[5] = static_cast<u8>(c);
		}
		return b;
	}

	void learn(const Mac &mac, struct net_device *dev, u16 vlan)
	{
		// Entering the address directly avoids sending a client frame, which would move the
		// traffic figures as well.
		rcu_read_lock();
		ZQV(zqv_mac_learn)(mac.data(), dev, vlan);
		rcu_read_unlock();
	}

	struct net_device *ap100, *ap200, *ap300, *ap400;
};

u64 moved(u64 before, u64 after)
{
	return after - before;
}

// One situation per row, each undone after it (the upstream goes last);
// the reason it must count once, in the tunnel of `vlan` too unless the
// frame has no tunnel yet. No other reason moves.
TEST_F(TrafficFigures, EachLostFrameCountsUnderOneReason)
{
	struct Case {
		const char *what;
		u16 vlan;
		// False when the frame is refused before a tunnel is chosen; the figures of vlan are still
		// read, and must not move.
		bool per_tunnel;
		enum zqv_drop why;
		sim::Verdict verdict;
		std::function<void()> setup;
		std::function<sim::Verdict()> send;
		std::function<void()> undo = {};
	};
	// Two rows share it. The first deletes the device and clears eth, so the second finds null and
	// does nothing. Rows that receive on eth must come before both.
	auto drop_upstream = [&] {
		if (eth && m.delete_device(eth))
			eth = nullptr;
	};
	const Case cases[] = {
		{"a tunnel type that forwards nothing", 400, true, ZQV_DROP_NO_TUNNEL, sim::Verdict::stolen, {},
		 [&] { return m.receive(ap400, from_client()); }},
		{"VXLAN from another source: left to the host", 100, true, ZQV_DROP_WRONG_REMOTE,
		 sim::Verdict::accepted, {},
		 [&] { return m.receive(eth, outer(stranger, 17, vxlan_payload(100, to_client(client)))); }},
		{"SoftGRE from another source: left to the host", 200, true, ZQV_DROP_WRONG_REMOTE,
		 sim::Verdict::accepted, {},
		 [&] { return m.receive(eth, outer(stranger, 47, gre_payload(200, to_client(client)))); }},
		{"VXLAN with a wrong UDP checksum", 100, true, ZQV_DROP_BAD_HEADER, sim::Verdict::stolen, {},
		 [&] {
			 return m.receive(eth, outer(remote, 17, udp_summed(remote, vxlan_payload(100, to_client(client)), true)));
		 }},
		{"SoftGRE with a wrong checksum", 200, true, ZQV_DROP_BAD_HEADER, sim::Verdict::stolen, {},
		 [&] { return m.receive(eth, outer(remote, 47, gre_payload(200, to_client(client), true, true))); }},
		{"a client's own tag", 100, false, ZQV_DROP_BAD_HEADER, sim::Verdict::dropped, {},
		 [&] {
			 return m.receive(ap100, ether_frame({.dst = far_host, .src = client, .type = 0x0800, .tags = {5}},
							     pattern(60, 1)));
		 }},
		{"no route to the remote", 100, true, ZQV_DROP_NO_ROUTE, sim::Verdict::stolen,
		 [&] { ASSERT_EQ(m.delete_route("0.0.0.0/0"), 0); }, [&] { return m.receive(ap100, from_client()); },
		 [&] { ASSERT_EQ(m.add_route("0.0.0.0/0", "198.51.100.1", eth), 0); }},
		{"not IPv4 and larger than the client's MTU", 100, true, ZQV_DROP_TOO_BIG, sim::Verdict::stolen,
		 [&] {
			 // Learning the client first gets the frame past the destination lookup to the MTU
			 // check: 1200 - 14 = 1186 bytes against 1000, with the IPv6 type, so cutting it as
			 // IPv4 is no way out.
			 learn(client, ap100, 100);
			 ASSERT_EQ(m.set_mtu(ap100, 1000), 0);
		 },
		 [&] { return m.receive(eth, outer(remote, 17, vxlan_payload(100, to_client(client, 1200, 0x86dd)))); },
		 [&] { ASSERT_EQ(m.set_mtu(ap100, 1500), 0); }},
		{"no memory for a flooded copy", 100, true, ZQV_DROP_NO_MEMORY, sim::Verdict::stolen, {},
		 [&] {
			 const Bytes pkt = outer(remote, 17, vxlan_payload(100, to_client(broadcast_mac)));
			 // The frame's descriptor and data, then the copy.
			 kern::fault_fail_nth(3);
			 sim::Verdict v = m.receive(eth, pkt);
			 kern::fault_off();
			 return v;
		 }},
		{"the client's interface is down", 100, true, ZQV_DROP_XMIT, sim::Verdict::stolen,
		 [&] {
			 // The lookup must succeed, or the row would count a missing destination and not a
			 // failed transmit.
			 learn(client, ap100, 100);
			 ASSERT_EQ(m.set_up(ap100, false), 0);
		 },
		 [&] { return m.receive(eth, outer(remote, 17, vxlan_payload(100, to_client(client)))); },
		 [&] { ASSERT_EQ(m.set_up(ap100, true), 0); }},
		{"a destination learned on another VLAN", 200, true, ZQV_DROP_NO_DEST, sim::Verdict::stolen,
		 [&] { learn(client, ap100, 100); },
		 [&] { return m.receive(eth, outer(remote, 47, gre_payload(200, to_client(client)))); }},
		{"a destination not learned", 200, true, ZQV_DROP_NO_DEST, sim::Verdict::stolen, {},
		 [&] { return m.receive(eth, outer(remote, 47, gre_payload(200, to_client(far_host)))); }},
		{"VXLAN without an upstream", 100, true, ZQV_DROP_NO_UPSTREAM, sim::Verdict::stolen, drop_upstream,
		 [&] { return m.receive(ap100, from_client()); }},
		{"VLAN mode without an upstream", 300, true, ZQV_DROP_NO_UPSTREAM, sim::Verdict::dropped,
		 drop_upstream, [&] { return m.receive(ap300, from_client()); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// A failed ASSERT in a setup lambda leaves only the lambda, so the row still sends and
		// checks.
		if (c.setup)
			c.setup();
		// Taken after the setup, so that only what send does lies between the two snapshots.
		Figures before = figures(c.vlan);
		EXPECT_EQ(c.send(), c.verdict);
		Figures after = figures(c.vlan);
		for (int why = ZQV_DROP_NO_TUNNEL; why <= ZQV_DROP_MAX; why++) {
			SCOPED_TRACE(why);
			u64 want = why == c.why ? 1 : 0;
			EXPECT_EQ(moved(before.global.drops[why], after.global.drops[why]), want);
			// For the row with the client's own tag, every tunnel reason must stay still, the
			// row's own included.
			EXPECT_EQ(moved(before.tunnel.drops[why], after.tunnel.drops[why]), c.per_tunnel ? want : 0);
		}
		if (c.undo)
			c.undo();
		m.clear_frames();
	}
}

// The kernel learns why from kfree_skb_reason.
TEST_F(TrafficFigures, DropsTellTheKernelWhy)
{
	m.receive(eth, outer(remote, 47, gre_payload(200, to_client(client), true, true)));
	// Just the last reason is kept, so it is read right after each frame, before the next drop
	// replaces it.
	EXPECT_EQ(kern::skb_last_drop_reason(), SKB_DROP_REASON_SKB_CSUM);
	m.receive(ap400, from_client());
	EXPECT_EQ(kern::skb_last_drop_reason(), SKB_DROP_REASON_UNHANDLED_PROTO);
	learn(client, ap100, 100);
	ASSERT_EQ(m.set_mtu(ap100, 1000), 0);
	m.receive(eth, outer(remote, 17, vxlan_payload(100, to_client(client, 1200, 0x86dd))));
	EXPECT_EQ(kern::skb_last_drop_reason(), SKB_DROP_REASON_PKT_TOO_BIG);
}

// Out and back through each kind of tunnel: the figures are what went.
TEST_F(TrafficFigures, TrafficFiguresEqualWhatWasSent)
{
	struct Case {
		const char *what;
		u16 vlan;
		struct net_device **ap;
		// Bytes the tunnel counts for a client frame of 100 bytes (the
		// encapsulations count it from its network header).
		u64 out_len;
		std::function<Bytes(const Bytes &inner)> wrap;
		// VLAN mode carries no outer header, so its frames must leave the decapsulation figures
		// alone.
		bool decap;
	};
	const Case cases[] = {
		{"VXLAN", 100, &ap100, 86,
		 [](const Bytes &in) { return outer(remote, 17, vxlan_payload(100, in)); }, true},
		{"SoftGRE", 200, &ap200, 86,
		 [](const Bytes &in) { return outer(remote, 47, gre_payload(200, in)); }, true},
		{"VLAN", 300, &ap300, 100,
		 [](const Bytes &in) {
			 Bytes b = in;
			 // The tag goes behind the two MAC addresses, 12 bytes in: type 0x8100, then 0x012c =
			 // 300. An 80-byte frame is 84 on the wire, yet counts as 80.
			 b.insert(b.begin() + 12, {0x81, 0x00, 0x01, 0x2c});
			 return b;
		 },
		 false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct net_device *ap = *c.ap;
		Figures before = figures(c.vlan);
		// These frames also teach the module where the client is on this VLAN; without that, the
		// two unicast frames back would have no learned destination.
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(m.receive(ap, from_client()), sim::Verdict::stolen);
		// Two back to the client, one broadcast.
		EXPECT_EQ(m.receive(eth, c.wrap(to_client(client, 80))), sim::Verdict::stolen);
		EXPECT_EQ(m.receive(eth, c.wrap(to_client(client, 80))), sim::Verdict::stolen);
		m.receive(eth, c.wrap(to_client(broadcast_mac, 90)));
		Figures after = figures(c.vlan);

		EXPECT_EQ(moved(before.tunnel.tx_pkts, after.tunnel.tx_pkts), 3u);
		EXPECT_EQ(moved(before.tunnel.tx_bytes, after.tunnel.tx_bytes), 3 * c.out_len);
		EXPECT_EQ(moved(before.tunnel.rx_pkts, after.tunnel.rx_pkts), 3u);
		EXPECT_EQ(moved(before.tunnel.rx_bytes, after.tunnel.rx_bytes), 80u + 80u + 90u);
		EXPECT_EQ(moved(before.global.deliver_pkts, after.global.deliver_pkts), 2u);
		EXPECT_EQ(moved(before.global.flood_pkts, after.global.flood_pkts), 1u);
		EXPECT_EQ(moved(before.global.decap_pkts, after.global.decap_pkts), c.decap ? 3u : 0u);
		EXPECT_EQ(moved(before.global.decap_bytes, after.global.decap_bytes), c.decap ? 250u : 0u);
		for (int why = ZQV_DROP_NO_TUNNEL; why <= ZQV_DROP_MAX; why++)
			EXPECT_EQ(after.global.drops[why], before.global.drops[why]) << "reason " << why;
	}
}

// Replacing a tunnel keeps its figures; deleting and adding it again
// starts from zero.
TEST_F(TrafficFigures, AReplacedTunnelKeepsItsFigures)
{
	EXPECT_EQ(m.receive(ap100, from_client()), sim::Verdict::stolen);
	ASSERT_EQ(tunnel(100, ZQV_ENCAP_VXLAN, remote, 7), 0);
	EXPECT_EQ(m.receive(ap100, from_client()), sim::Verdict::stolen);
	// Compared as a total and not as a difference: one frame before the replacement and one after
	// it, though the key changed to 7.
	EXPECT_EQ(figures(100).tunnel.tx_pkts, 2u);

	ASSERT_EQ(ctl.request(ZQV_CMD_DEL_TUNNEL, {nl_attr<u16>(ZQV_ATTR_VLAN_ID, 100)}), 0);
	ASSERT_EQ(tunnel(100, ZQV_ENCAP_VXLAN, remote), 0);
	// The figures are zero for a missing tunnel too, so the ASSERT above is what shows that a new
	// tunnel stands here.
	EXPECT_EQ(figures(100).tunnel.tx_pkts, 0u);
}

} // namespace
