// SPDX-License-Identifier: GPL-2.0-or-later
// VLAN mode end to end: client frames leave the upstream interface tagged,
// return traffic reaches the learned client or is flooded to its VLAN.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <linux/netdevice.h>
#include "support/frames.h"
#include "support/module_test.h"

using namespace zqvtest;

namespace {

const Mac client_a = mac_of(0xa1);
const Mac client_b = mac_of(0xb2);
const Mac gateway = mac_of(0x01, 0x00);

// Fixture with VLANs 100 and 200 in VLAN mode. The ap devices are not hooked by hand: adding them
// is enough, and they serve the VLAN in the -v suffix of their names. The lan device has no suffix
// and is added as a port of VLAN 100. The upstream stays unbound until a test calls
// bind_upstream(), because one test needs it missing.
class VlanMode : public ModuleTest {
protected:
	void SetUp() override
	{
		ModuleTest::SetUp();
		ASSERT_EQ(ZQV(zqv_tunnel_add)(100, ZQV_ENCAP_VLAN, 0, 0, 0, 0), 0);
		ASSERT_EQ(ZQV(zqv_tunnel_add)(200, ZQV_ENCAP_VLAN, 0, 0, 0, 0), 0);
		eth = m.add_device({.name = "eth0", .mac = gateway});
		ap0 = m.add_device({.name = "phy0-ap0-v100", .mac = mac_of(0x10)});
		ap1 = m.add_device({.name = "phy1-ap0-v100", .mac = mac_of(0x11)});
		ap200 = m.add_device({.name = "phy0-ap1-v200", .mac = mac_of(0x20)});
		lan = m.add_device({.name = "lan1", .mac = mac_of(0x30)});
		{
			// The result is kept and checked after the unlock: a failing ASSERT returns from the
			// function at once and would otherwise leave the RTNL lock held.
			rtnl_lock();
			int err_ = ZQV(zqv_hook_add_port)(lan, 100);
			rtnl_unlock();
			ASSERT_EQ(err_, 0);
		}
	}

	void bind_upstream()
	{
		dev_hold(eth);
		{
			rtnl_lock();
			int err_ = ZQV(zqv_eth_bind)(eth);
			rtnl_unlock();
			ASSERT_EQ(err_, 0);
		}
	}

	// Copies the summed statistics into the four outputs. The hook pair counts client frames
	// forwarded in VLAN mode; the tx pair is expected to stay at zero throughout these tests.
	void counters(u64 *hp, u64 *hb, u64 *tp, u64 *tb)
	{
		struct zqv_stats_sum sum;
		ZQV(zqv_sum_stats)(&sum);
		*hp = sum.hook_pkts;
		*hb = sum.hook_bytes;
		*tp = sum.tx_pkts;
		*tb = sum.tx_bytes;
	}

	// Returns the interface on which the address was learned, or null when it is unknown. Callers
	// that do not need the VLAN leave the second argument null.
	net_device *learned(const Mac &mac, u16 *vlan = nullptr)
	{
		return ZQV(zqv_mac_lookup)(mac.data(), vlan);
	}

	struct net_device *eth, *ap0, *ap1, *ap200, *lan;
};

TEST_F(VlanMode, ClientFramesLeaveTaggedAndAreCounted)
{
	bind_upstream();
	const Bytes payload = pattern(100);
	const Bytes frame = ether_frame({.dst = gateway, .src = client_a}, payload);
	EXPECT_EQ(m.receive(ap0, frame), sim::Verdict::stolen);

	auto out = m.transmitted(eth);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0], ether_frame({.dst = gateway, .src = client_a, .tags = {100}}, payload));
	u64 hp, hb, tp, tb;
	counters(&hp, &hb, &tp, &tb);
	EXPECT_EQ(hp, 1u);
	// The bytes are those of the frame as the client sent it, without the tag added on the way
	// out.
	EXPECT_EQ(hb, frame.size());
	EXPECT_EQ(tp + tb, 0u);
	u16 vlan = 0;
	EXPECT_EQ(learned(client_a, &vlan), ap0);
	EXPECT_EQ(vlan, 100);

	// An access port takes no client tag, but a priority tag is the
	// client's own untagged frame; no source that cannot be a station's.
	struct Case {
		// The source defaults to client_b, which nothing has taught the table when the loop
		// starts.
		const char *what;
		std::vector<u16> tags;
		bool sent;
		Mac src = client_b;
	};
	// The order matters: both refused tags come before the priority tag, whose frame is forwarded
	// and teaches client_b. After that, learned(client_b) would no longer be null. The remaining
	// rows bring sources of their own.
	const Case cases[] = {
		{"a client's own tag", {5}, false},
		{"a client's tag behind a priority tag", {0, 5}, false},
		{"a priority tag", {0}, true},
		{"a zero source", {}, false, Mac{}},
		{"a group source", {}, false, Mac{0x03, 0, 0, 0, 0, 7}},
		{"the broadcast source", {}, false, broadcast_mac},
	};
	// Taken as a baseline, so that each refused frame must raise the counter by exactly one.
	unsigned long dropped = ap0->stats.rx_dropped;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		m.clear_frames();
		const Bytes tagged = ether_frame({.dst = gateway, .src = c.src, .tags = c.tags}, payload);
		EXPECT_EQ(m.receive(ap0, tagged), c.sent ? sim::Verdict::stolen : sim::Verdict::dropped);
		out = m.transmitted(eth);
		if (c.sent) {
			ASSERT_EQ(out.size(), 1u);
			EXPECT_EQ(out[0], ether_frame({.dst = gateway, .src = c.src, .tags = {100}}, payload));
		} else {
			EXPECT_TRUE(out.empty());
			EXPECT_EQ(ap0->stats.rx_dropped, ++dropped) << "counted on the access interface";
			EXPECT_EQ(learned(c.src), nullptr) << "and not learned";
		}
	}
	counters(&hp, &hb, &tp, &tb);
	// One frame from the start of the test and the priority-tagged one make 2; the five refused
	// frames add nothing.
	EXPECT_EQ(hp, 2u) << "the dropped frames are not counted as forwarded";
}

TEST_F(VlanMode, VlanZeroLeavesUntagged)
{
	ASSERT_EQ(ZQV(zqv_tunnel_add)(0, ZQV_ENCAP_VLAN, 0, 0, 0, 0), 0);
	// This name has no -v suffix, and the frames of the device are handled by the VLAN 0 tunnel
	// added just before.
	struct net_device *ap = m.add_device({.name = "wlan0", .mac = mac_of(0x40)});
	bind_upstream();
	const Bytes frame = ether_frame({.dst = gateway, .src = client_b}, pattern(60));
	for (const std::vector<u16> &tags : {std::vector<u16>{}, std::vector<u16>{0}}) {
		m.clear_frames();
		EXPECT_EQ(m.receive(ap, ether_frame({.dst = gateway, .src = client_b, .tags = tags}, pattern(60))),
			  sim::Verdict::stolen);
		auto out = m.transmitted(eth);
		ASSERT_EQ(out.size(), 1u);
		EXPECT_EQ(out[0], frame) << "untagged and priority-tagged leave untagged";
	}
	// A client's tag would be the one the trunk forwards by.
	m.clear_frames();
	EXPECT_EQ(m.receive(ap, ether_frame({.dst = gateway, .src = client_b, .tags = {9}}, pattern(60))),
		  sim::Verdict::dropped);
	EXPECT_TRUE(m.transmitted(eth).empty());
	u64 hp, hb, tp, tb;
	counters(&hp, &hb, &tp, &tb);
	// Two frames were forwarded, one untagged and one priority-tagged; the frame with tag 9 is not
	// counted.
	EXPECT_EQ(hp, 2u);
}

TEST_F(VlanMode, WithoutUpstreamFramesAreDroppedButLearned)
{
	EXPECT_EQ(m.receive(ap0, ether_frame({.dst = gateway, .src = client_a}, pattern(64))),
		  sim::Verdict::dropped);
	// Learning does not wait for a successful forward: the client is known although its frame was
	// dropped and no counter moved.
	EXPECT_EQ(learned(client_a), ap0);
	u64 hp, hb, tp, tb;
	counters(&hp, &hb, &tp, &tb);
	EXPECT_EQ(hp + hb + tp + tb, 0u);
}

TEST_F(VlanMode, TunnelTypesThatAreNotVlanMode)
{
	bind_upstream();
	struct Case {
		const char *what;
		int encap; // -1: no tunnel
		sim::Verdict verdict;
	};
	// The rows build on one another. The first runs before VLAN 300 has a tunnel, the second adds
	// one, and the third replaces that record with another type.
	const Case cases[] = {
		{"no tunnel", -1, sim::Verdict::accepted},
		{"type none", ZQV_ENCAP_NONE, sim::Verdict::accepted},
		{"gre over udp has no encapsulation", ZQV_ENCAP_GRE_UDP, sim::Verdict::stolen},
	};
	struct net_device *ap = m.add_device({.name = "phy2-ap0-v300", .mac = mac_of(0x50)});
	{
		rtnl_lock();
		int err_ = ZQV(zqv_hook_add_ingress)(ap, 300, false);
		rtnl_unlock();
		ASSERT_EQ(err_, 0);
	}
	u8 last = 0x60;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.encap >= 0) {
			ASSERT_EQ(ZQV(zqv_tunnel_add)(300, static_cast<u8>(c.encap), sim::Machine::ipv4("4.3.2.1"), 0, 0, 0), 0);
		}
		m.clear_frames();
		// A new address for each row, 0x60 to 0x62, so that finding it in the table proves that
		// this very frame was learned.
		const Mac src = mac_of(last++);
		EXPECT_EQ(m.receive(ap, ether_frame({.dst = gateway, .src = src}, pattern(80))), c.verdict);
		EXPECT_EQ(learned(src), ap);
		// This holds for the stolen frame too: the GRE over UDP row takes it from the kernel, yet
		// nothing leaves the upstream.
		EXPECT_TRUE(m.transmitted(eth).empty());
	}
	u64 hp, hb, tp, tb;
	counters(&hp, &hb, &tp, &tb);
	EXPECT_EQ(hp + hb + tp + tb, 0u);
}

TEST_F(VlanMode, ReturnTrafficReachesTheLearnedClientUntagged)
{
	bind_upstream();
	// Return traffic is delivered by what was learned, so both clients must send first: client_a
	// on VLAN 100, client_b on VLAN 200.
	ASSERT_EQ(m.receive(ap0, ether_frame({.dst = gateway, .src = client_a}, pattern(64))),
		  sim::Verdict::stolen);
	ASSERT_EQ(m.receive(ap200, ether_frame({.dst = gateway, .src = client_b}, pattern(64))),
		  sim::Verdict::stolen);
	m.clear_frames();

	const Bytes payload = pattern(200, 7);
	const Bytes to_a = ether_frame({.dst = client_a, .src = gateway, .tags = {100}}, payload);
	EXPECT_EQ(m.receive(eth, to_a), sim::Verdict::stolen);
	auto out = m.transmitted(ap0);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0], ether_frame({.dst = client_a, .src = gateway}, payload));

	struct Case {
		const char *what;
		Bytes frame;
	};
	// Each row departs from to_a in its destination or its tag. client_b, for instance, is known
	// on VLAN 200, so tag 100 does not reach it. A frame without a match is left to the kernel on
	// the upstream interface, and no client interface sends it.
	const Case accepted[] = {
		{"client learned on another VLAN",
		 ether_frame({.dst = client_b, .src = gateway, .tags = {100}}, payload)},
		{"unknown client", ether_frame({.dst = mac_of(0xee), .src = gateway, .tags = {100}}, payload)},
		{"VLAN without tunnel", ether_frame({.dst = client_a, .src = gateway, .tags = {7}}, payload)},
		{"untagged without a VLAN 0 tunnel", ether_frame({.dst = client_a, .src = gateway}, payload)},
	};
	for (const Case &c : accepted) {
		SCOPED_TRACE(c.what);
		m.clear_frames();
		EXPECT_EQ(m.receive(eth, c.frame), sim::Verdict::accepted);
		EXPECT_TRUE(m.transmitted(ap0).empty());
		EXPECT_TRUE(m.transmitted(ap200).empty());
		EXPECT_EQ(m.accepted(eth).size(), 1u);
	}

	// A client whose interface is unregistering is left to the kernel.
	m.clear_frames();
	// Only the state changes: the same frame was delivered to ap0 above. The state is put back at
	// once, so that teardown finds a registered device.
	ap0->reg_state = NETREG_UNREGISTERING;
	EXPECT_EQ(m.receive(eth, to_a), sim::Verdict::accepted);
	ap0->reg_state = NETREG_REGISTERED;
	EXPECT_TRUE(m.transmitted(ap0).empty());
}

TEST_F(VlanMode, BroadcastIsCopiedToEveryHookOfTheVlanInListOrder)
{
	bind_upstream();
	const Bytes payload = pattern(90, 3);
	const Bytes bcast = ether_frame({.dst = broadcast_mac, .src = gateway, .tags = {100}}, payload);
	// Flooding works on copies, so the verdict is accepted and not stolen as for a known client:
	// the kernel still gets the original, tag included.
	EXPECT_EQ(m.receive(eth, bcast), sim::Verdict::accepted);
	const Bytes copy = ether_frame({.dst = broadcast_mac, .src = gateway}, payload);
	for (struct net_device *d : {ap0, ap1, lan}) {
		auto out = m.transmitted(d);
		ASSERT_EQ(out.size(), 1u) << d->name;
		EXPECT_EQ(out[0], copy) << d->name;
	}
	EXPECT_TRUE(m.transmitted(ap200).empty());
	EXPECT_EQ(m.accepted(eth), std::vector<sim::Frame>{bcast}) << "the frame itself goes on";

	// Hook-list order: ap0 and ap1 by registration, then the port.
	std::vector<std::string> order;
	struct zqv_iface_hook *h;
	// The list is walked without RCU here, so the lock has to be held for the whole loop.
	spin_lock_bh(&ZQV(zqv_ctx)->hooks_lock);
	list_for_each_entry(h, &ZQV(zqv_ctx)->hooks, list)
		if (h->vlan_id == 100)
			order.push_back(h->dev->name);
	spin_unlock_bh(&ZQV(zqv_ctx)->hooks_lock);
	EXPECT_EQ(order, (std::vector<std::string>{"phy0-ap0-v100", "phy1-ap0-v100", "lan1"}));

	// A multicast on a VLAN-mode VLAN without hooked interfaces: no copy.
	ASSERT_EQ(ZQV(zqv_tunnel_add)(300, ZQV_ENCAP_VLAN, 0, 0, 0, 0), 0);
	m.clear_frames();
	const Mac mcast = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
	EXPECT_EQ(m.receive(eth, ether_frame({.dst = mcast, .src = gateway, .tags = {300}}, payload)),
		  sim::Verdict::accepted);
	for (struct net_device *d : {ap0, ap1, ap200, lan})
		EXPECT_TRUE(m.transmitted(d).empty());
}

// A tunnel replaced or deleted while frames flow: no hook keeps a pointer to
// a released record (ASan reports any use after free).
TEST_F(VlanMode, TunnelChangesWhileFramesFlow)
{
	bind_upstream();
	std::atomic<bool> stop{false};
	std::atomic<long> sent{0};
	// The verdicts are not checked, because they depend on which state of the tunnel a frame
	// happens to meet.
	std::thread sender([&] {
		sim::Machine::run_on_cpu(1);
		const Bytes frame = ether_frame({.dst = gateway, .src = client_a}, pattern(64));
		while (!stop.load()) {
			m.receive(ap0, frame);
			m.receive(lan, frame);
			sent += 2;
		}
	});
	// Wait until frames are flowing, or the changes below could be over before the sender has
	// started.
	while (sent.load() < 100)
		std::this_thread::yield();
	// The 300 rounds go 100 times through three states: a VLAN-mode record, no record, and a
	// record of type none. Each state leaves what the next step needs; the delete, for one, must
	// find the record added just before it.
	for (int i = 0; i < 300; i++) {
		switch (i % 3) {
		case 0:
			ASSERT_EQ(ZQV(zqv_tunnel_add)(100, ZQV_ENCAP_VLAN, 0, 0, 0, 0), 0);
			break;
		case 1:
			rtnl_lock();
			// The hooks give up the tunnel before the record is deleted, while frames keep
			// arriving on them.
			ZQV(zqv_hook_unapply_tunnel)(100);
			rtnl_unlock();
			ASSERT_EQ(ZQV(zqv_tunnel_del)(100), 0);
			break;
		case 2:
			ASSERT_EQ(ZQV(zqv_tunnel_add)(100, ZQV_ENCAP_NONE, 0, 0, 0, 0), 0);
			rtnl_lock();
			ZQV(zqv_hook_apply_tunnel)(100, ZQV_ENCAP_NONE);
			rtnl_unlock();
			break;
		}
	}
	// Set before the join, since the sender loops until it sees the flag.
	stop = true;
	sender.join();
	m.clear_frames();
}

// A hook removed while its interface receives: the record outlives every
// invocation that may still use it.
TEST_F(VlanMode, HookRemovedWhileFramesArrive)
{
	bind_upstream();
	std::atomic<bool> stop{false};
	std::atomic<long> sent{0};
	std::thread sender([&] {
		sim::Machine::run_on_cpu(1);
		const Bytes frame = ether_frame({.dst = gateway, .src = client_b}, pattern(64));
		while (!stop.load()) {
			m.receive(lan, frame);
			sent++;
		}
	});
	while (sent.load() < 100)
		std::this_thread::yield();
	// Each round ends with the hook in place again, so the next one has something to remove. In
	// between, frames reach an interface without a hook, which is why no verdict is checked.
	for (int i = 0; i < 200; i++) {
		rtnl_lock();
		ZQV(zqv_hook_remove_dev)(lan);
		rtnl_unlock();
		// The sender keeps teaching client_b on this device, so the learned addresses are dropped
		// along with the hook.
		ZQV(zqv_mac_remove_by_dev)(lan);
		{
			rtnl_lock();
			int err_ = ZQV(zqv_hook_add_port)(lan, 100);
			rtnl_unlock();
			ASSERT_EQ(err_, 0);
		}
	}
	stop = true;
	sender.join();
	m.clear_frames();
}

} // namespace
