// SPDX-License-Identifier: GPL-2.0-or-later
// The receive path as ingress hooks see it, the host stack behind them, and
// the transmit entry point with its wire bytes.
#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include <asm/byteorder.h>
#include <linux/if_vlan.h>
#include <linux/netdevice.h>
#include <linux/netfilter.h>
#include "kernel/platform.h"
#include "support/module_test.h"
#include "support/packets.h"

using namespace zqvtest;

namespace {

using Mac = std::array<u8, 6>;
const Mac dev_mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const Mac client = {0x02, 0xc1, 0x1e, 0x47, 0x00, 0x07};
const Mac bcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// rest starts with the EtherType or the tag. Nothing is padded to the Ethernet minimum, so the
// tests can compute exact lengths from f.size().
sim::Frame frame(const Mac &dst, const Mac &src, std::initializer_list<u8> rest)
{
	sim::Frame f(dst.begin(), dst.end());
	f.insert(f.end(), src.begin(), src.end());
	f.insert(f.end(), rest);
	return f;
}

// What a hook saw of the frame it was handed.
struct Seen {
	unsigned int len = 0;
	unsigned int mac_offset_from_head = 0;
	int mac_offset = 0;
	int network_offset = 0;
	u16 mac_len = 0;
	u16 protocol = 0;
	u8 pkt_type = 0;
	bool vlan_present = false;
	u16 vlan_proto = 0;
	u16 vlan_tci = 0;
	unsigned short gso_size = 0;
	int skb_iif = 0;
	struct net_device *dev = nullptr;
	std::vector<u8> l2;   // the 14 bytes before the network header
	std::vector<u8> data; // from data to the end
	bool atomic = false, rcu = false;
	// 99 is a CPU number no test runs on, so it shows that no hook stored one.
	unsigned cpu = 99;
	const struct nf_hook_state *state = nullptr;
	struct net_device *state_in = nullptr;
	struct net *state_net = nullptr;
};

// Copies what it needs into the Seen passed as priv, because the skb moves on after the return:
// NF_ACCEPT lets the frame go to later hooks and the host stack.
unsigned int record_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	Seen &s = *static_cast<Seen *>(priv);
	s.len = skb->len;
	// mac_header is an offset from skb->head, while the two offsets below are relative to
	// skb->data, so -14 means the header lies just before data.
	s.mac_offset_from_head = skb->mac_header;
	s.mac_offset = skb_mac_offset(skb);
	s.network_offset = skb_network_offset(skb);
	s.mac_len = skb->mac_len;
	s.protocol = ntohs(skb->protocol);
	s.pkt_type = skb->pkt_type;
	s.vlan_present = skb_vlan_tag_present(skb);
	s.vlan_proto = ntohs(skb->vlan_proto);
	s.vlan_tci = skb_vlan_tag_get(skb);
	s.gso_size = skb_shinfo(skb)->gso_size;
	s.skb_iif = skb->skb_iif;
	s.dev = skb->dev;
	s.l2.assign(skb_network_header(skb) - ETH_HLEN, skb_network_header(skb));
	s.data.assign(skb->data, skb->data + skb_headlen(skb));
	s.atomic = kern::in_atomic_context();
	s.rcu = rcu_read_lock_held();
	s.cpu = kern::this_cpu();
	s.state_in = state->in;
	s.state_net = state->net;
	// EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
	// function that returns one.
	EXPECT_EQ(state->hook, NF_NETDEV_INGRESS);
	EXPECT_EQ(state->pf, NFPROTO_NETDEV);
	return NF_ACCEPT;
}

// Puts a recording hook on the ingress of eth0. A test hands a frame to m.receive(), and the hook
// fills seen before the verdict comes back; what reached the host stack is read with m.accepted()
// and what was sent with m.transmitted(). A frame dropped before the hooks leaves seen as it was,
// so a test that expects a drop first resets it or plants a marker.
class RxPath : public MachineTest {
protected:
	void SetUp() override
	{
		dev = m.add_device({.name = "eth0", .mac = dev_mac});
		// INT_MIN is the lowest priority value and runs first, so the record shows the frame
		// before a hook such as forward_hook, at 0, changes it.
		ops = {record_hook, dev, &seen, NFPROTO_NETDEV, NF_NETDEV_INGRESS, INT_MIN};
		ASSERT_EQ(nf_register_net_hook(&init_net, &ops), 0);
	}
	void TearDown() override
	{
		// The hook refers to dev, ops and seen, so it goes before the machine is torn down.
		nf_unregister_net_hook(&init_net, &ops);
		MachineTest::TearDown();
	}

	struct net_device *dev = nullptr;
	struct nf_hook_ops ops = {};
	Seen seen;
};

TEST_F(RxPath, EthernetHeaderIsConsumedAndPacketTypeSet)
{
	const struct {
		const char *what;
		Mac dst;
		u8 pkt_type;
	} cases[] = {
		{"to the device", dev_mac, PACKET_HOST},
		{"broadcast", bcast, PACKET_BROADCAST},
		{"multicast", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, PACKET_MULTICAST},
		{"someone else", {0x02, 0x00, 0x00, 0x00, 0x00, 0x02}, PACKET_OTHERHOST},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		seen = {};
		sim::Frame f = frame(c.dst, client, {0x08, 0x00, 0x45, 0x00, 0xaa, 0xbb});
		EXPECT_EQ(m.receive(dev, f), sim::Verdict::accepted);
		EXPECT_EQ(seen.pkt_type, c.pkt_type);
		EXPECT_EQ(seen.protocol, ETH_P_IP);
		EXPECT_EQ(seen.len, f.size() - ETH_HLEN);
		EXPECT_EQ(seen.mac_offset, -ETH_HLEN);
		EXPECT_EQ(seen.network_offset, 0);
		EXPECT_EQ(seen.mac_len, ETH_HLEN);
		EXPECT_FALSE(seen.vlan_present);
		EXPECT_EQ(seen.l2, std::vector<u8>(f.begin(), f.begin() + ETH_HLEN));
		EXPECT_EQ(seen.data, (std::vector<u8>{0x45, 0x00, 0xaa, 0xbb}));
		EXPECT_EQ(seen.dev, dev);
		EXPECT_EQ(seen.skb_iif, dev->ifindex);
		EXPECT_EQ(seen.state_in, dev);
		EXPECT_EQ(seen.state_net, &init_net);
	}
	// An 802.3 length field is no EtherType.
	EXPECT_EQ(m.receive(dev, frame(dev_mac, client, {0x00, 0x10, 0xaa, 0xaa, 0x03})),
		  sim::Verdict::accepted);
	// 0x0010 is below 0x0600, where EtherTypes begin, so it is a length of 16 and the protocol
	// becomes the 802.2 value 0x0004.
	EXPECT_EQ(seen.protocol, 0x0004);
}

TEST_F(RxPath, ReceivedTagIsMovedOutOfBand)
{
	const struct {
		const char *what;
		std::initializer_list<u8> rest;
		// tci is the whole 16-bit field, not just the VLAN ID: 0x2064 is priority 1 with VLAN 100.
		u16 vlan_proto, tci, protocol;
		std::vector<u8> data;
	} cases[] = {
		{"802.1Q", {0x81, 0x00, 0x20, 0x64, 0x08, 0x00, 0x45, 0x01}, ETH_P_8021Q, 0x2064, ETH_P_IP,
		 {0x45, 0x01}},
		{"802.1ad", {0x88, 0xa8, 0x00, 0x05, 0x86, 0xdd, 0x60, 0x00}, ETH_P_8021AD, 5, ETH_P_IPV6,
		 {0x60, 0x00}},
		// Only the outer tag of two: the inner one stays in the data.
		{"QinQ", {0x88, 0xa8, 0x00, 0x0a, 0x81, 0x00, 0x00, 0x14, 0x08, 0x00}, ETH_P_8021AD, 10,
		 ETH_P_8021Q, {0x00, 0x14, 0x08, 0x00}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		seen = {};
		sim::Frame f = frame(dev_mac, client, c.rest);
		EXPECT_EQ(m.receive(dev, f), sim::Verdict::accepted);
		EXPECT_TRUE(seen.vlan_present);
		EXPECT_EQ(seen.vlan_proto, c.vlan_proto);
		EXPECT_EQ(seen.vlan_tci, c.tci);
		EXPECT_EQ(seen.protocol, c.protocol);
		EXPECT_EQ(seen.data, c.data);
		// The 802.1Q case leaves 20 - 18 = 2 bytes. QinQ leaves 22 - 18 = 4: the TCI of the inner
		// tag and the type after it.
		EXPECT_EQ(seen.len, f.size() - VLAN_ETH_HLEN);
		// The addresses moved up over the tag, next to the inner type.
		std::vector<u8> l2(f.begin(), f.begin() + 2 * ETH_ALEN);
		// Bytes 12 to 15 are the tag taken out; 16 and 17 hold the type that followed it.
		l2.insert(l2.end(), f.begin() + 16, f.begin() + 18);
		EXPECT_EQ(seen.l2, l2);
		EXPECT_EQ(seen.mac_offset, -ETH_HLEN);
		EXPECT_EQ(seen.mac_len, ETH_HLEN);
		EXPECT_EQ(seen.mac_offset_from_head, NET_SKB_PAD + VLAN_HLEN);
		// The host stack gets it as it came: the tag written back in.
		EXPECT_EQ(m.accepted(dev).back(), f);
	}
}

TEST_F(RxPath, FramesThatCannotBeReceivedAreDroppedBeforeTheHooks)
{
	// A marker longer than the frames sent here; it must still be there at the end.
	seen.len = 12345;
	EXPECT_EQ(m.receive(dev, frame(dev_mac, client, {0x81, 0x00, 0x00})), sim::Verdict::dropped)
		<< "a tag cut short";
	EXPECT_EQ(m.receive(dev, sim::Frame(13, 0)), sim::Verdict::dropped) << "no Ethernet header";
	m.set_up(dev, false);
	EXPECT_EQ(m.receive(dev, frame(dev_mac, client, {0x08, 0x00})), sim::Verdict::dropped)
		<< "a device that is down";
	EXPECT_EQ(seen.len, 12345u) << "a hook ran";
	EXPECT_TRUE(m.accepted(dev).empty());
}

// A frame handed in as merged TCP becomes a GSO frame only when its headers
// are ones GRO could have merged; outside input must not make a GSO frame
// whose lengths run past its data.
TEST_F(RxPath, MergedTcpBecomesGsoOnlyWithSoundHeaders)
{
	// 20 bytes of IP header, 20 of TCP and 3000 of payload; with IPv6 the first part is 40. The
	// offsets in the cases follow from this: the TCP data offset sits at 20 + 12 = 32, or 40 + 12
	// = 52.
	Bytes v4 = ipv4_packet(Ip4{.proto = 6}, tcp_segment(1, 0x18, pattern(3000)));
	Bytes v6 = ipv6_packet(6, tcp_segment(1, 0x18, pattern(3000)));
	// Writes a big-endian field into its own copy, so v4 and v6 stay intact for the other cases.
	auto set16 = [](Bytes b, std::size_t at, std::size_t v) {
		b[at] = static_cast<u8>(v >> 8);
		b[at + 1] = static_cast<u8>(v);
		return b;
	};
	// The bytes set with this carry a header length in 32-bit words: 0x44 at 0 gives an IP header
	// of 4 * 4 = 16 bytes and 0x40 at 32 the same for TCP, both under the minimum of 20.
	auto set8 = [](Bytes b, std::size_t at, u8 v) {
		b[at] = v;
		return b;
	};
	const struct {
		const char *what;
		bool ipv6;
		Bytes l3;
		sim::Verdict verdict;
	} cases[] = {
		{"IPv4", false, v4, sim::Verdict::accepted},
		{"IPv6", true, v6, sim::Verdict::accepted},
		{"IPv4 header length below 5", false, set8(v4, 0, 0x44), sim::Verdict::dropped},
		{"total length past the frame", false, set16(v4, 2, v4.size() + 1), sim::Verdict::dropped},
		{"total length inside the IP header", false, set16(v4, 2, 12), sim::Verdict::dropped},
		{"total length ends with the TCP header", false, set16(v4, 2, 40), sim::Verdict::dropped},
		{"TCP data offset below 5", false, set8(v4, 32, 0x40), sim::Verdict::dropped},
		{"IPv6 payload length past the frame", true, set16(v6, 4, v6.size()), sim::Verdict::dropped},
		{"IPv6 data offset below 5", true, set8(v6, 52, 0x00), sim::Verdict::dropped},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		seen = {};
		sim::Frame f = c.ipv6 ? frame(dev_mac, client, {0x86, 0xdd}) : frame(dev_mac, client, {0x08, 0x00});
		f.insert(f.end(), c.l3.begin(), c.l3.end());
		EXPECT_EQ(m.receive_gso(dev, f, 1000), c.verdict);
		// A rejected frame reaches no hook, so the 0 from the reset remains.
		EXPECT_EQ(seen.gso_size, c.verdict == sim::Verdict::accepted ? 1000 : 0);
	}
}

TEST_F(RxPath, HooksRunInSoftirqOnTheDeliveringCpu)
{
	std::thread t([&] {
		// This thread plays CPU 1. The checks around receive() show that the atomic context is
		// entered for the hooks and left again.
		sim::Machine::run_on_cpu(1);
		EXPECT_FALSE(kern::in_atomic_context());
		EXPECT_EQ(m.receive(dev, frame(bcast, client, {0x08, 0x06})), sim::Verdict::accepted);
		EXPECT_FALSE(kern::in_atomic_context());
	});
	t.join();
	EXPECT_TRUE(seen.atomic);
	EXPECT_TRUE(seen.rcu);
	EXPECT_EQ(seen.cpu, 1u);
}

// A hook that forwards: the frame leaves another device, its out-of-band
// tag written into the wire bytes as a NIC does.
struct Forward {
	struct net_device *out;
	u16 vid;
	// -1 is neither NET_XMIT_SUCCESS nor NET_XMIT_DROP, so it shows that nothing was sent yet.
	int result = -1;
};

unsigned int forward_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *)
{
	Forward &f = *static_cast<Forward *>(priv);
	// At ingress, data points past the Ethernet header. skb_vlan_push() and dev_queue_xmit() need
	// it at the start of that header, so step back 14 bytes first.
	skb_push(skb, ETH_HLEN);
	skb_reset_mac_header(skb);
	// A tag already out of band is written into the frame and the new one takes its place, so the
	// old tag ends up inside. On failure the hook still owns the skb and has to free it.
	if (skb_vlan_push(skb, htons(ETH_P_8021Q), f.vid)) {
		kfree_skb(skb);
		return NF_STOLEN;
	}
	skb->dev = f.out;
	// Consumes the skb whatever it returns, so it must not be touched afterwards; NF_STOLEN tells
	// the receive path the same.
	f.result = dev_queue_xmit(skb);
	return NF_STOLEN;
}

TEST_F(RxPath, TransmitWritesTheOutOfBandTagIntoTheFrame)
{
	struct net_device *up = m.add_device({.name = "eth1"});
	Forward fwd{up, 100};
	struct nf_hook_ops fops = {forward_hook, dev, &fwd, NFPROTO_NETDEV, NF_NETDEV_INGRESS, 0};
	ASSERT_EQ(nf_register_net_hook(&init_net, &fops), 0);

	// Arrives tagged 7, leaves with 100 outside and 7 inside.
	sim::Frame in = frame(bcast, client, {0x81, 0x00, 0x00, 0x07, 0x08, 0x00, 0x45, 0x00});
	EXPECT_EQ(m.receive(dev, in), sim::Verdict::stolen);
	EXPECT_EQ(fwd.result, NET_XMIT_SUCCESS);
	EXPECT_EQ(m.transmitted(up), std::vector<sim::Frame>{frame(bcast, client,
		{0x81, 0x00, 0x00, 0x64, 0x81, 0x00, 0x00, 0x07, 0x08, 0x00, 0x45, 0x00})});
	EXPECT_TRUE(m.accepted(dev).empty());
	EXPECT_TRUE(m.transmitted(dev).empty());

	// Nothing goes out of a device that is down.
	m.clear_frames();
	m.set_up(up, false);
	EXPECT_EQ(m.receive(dev, in), sim::Verdict::stolen);
	EXPECT_EQ(fwd.result, NET_XMIT_DROP);
	EXPECT_TRUE(m.transmitted(up).empty());
	// fops and fwd are locals, so the hook has to go before they leave scope.
	nf_unregister_net_hook(&init_net, &fops);
}

TEST_F(RxPath, TransmitSendsLinearAndPagedBytesFromProcessContext)
{
	struct net_device *out = m.add_device({.name = "eth1"});
	sim::Frame head = frame(client, dev_mac, {0x08, 0x00});
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	skb_put_data(skb, head.data(), static_cast<unsigned int>(head.size()));
	const u8 paged[] = {1, 2, 3, 4, 5};
	// These 5 bytes go into a page fragment, so transmit has to gather 14 linear and 5 paged
	// bytes.
	ASSERT_EQ(skb_add_data_frag(skb, paged, sizeof(paged), GFP_KERNEL), 0);
	skb->dev = out;
	EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
	sim::Frame want = head;
	want.insert(want.end(), paged, paged + sizeof(paged));
	EXPECT_EQ(m.transmitted(out), std::vector<sim::Frame>{want});
}

// During its unregistration a device sends nothing.
TEST_F(RxPath, TransmitOnAnUnregisteringDeviceDrops)
{
	struct Probe {
		// Has to stay the first member: the callback gets a pointer to nb and casts it back to
		// Probe.
		struct notifier_block nb;
		int result = -1;
	} probe{};
	// notifier_call is a plain function pointer, so the lambda can capture nothing and reaches
	// result through nb.
	probe.nb.notifier_call = [](struct notifier_block *nb, unsigned long event, void *ptr) {
		struct net_device *d = netdev_notifier_info_to_dev(ptr);
		if (event == NETDEV_UNREGISTER && std::string(d->name) == "eth1") {
			struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
			skb_put_zero(skb, 60);
			skb->dev = d;
			reinterpret_cast<Probe *>(nb)->result = dev_queue_xmit(skb);
		}
		return NOTIFY_DONE;
	};
	struct net_device *out = m.add_device({.name = "eth1", .up = false});
	m.set_up(out, true);
	ASSERT_EQ(register_netdevice_notifier(&probe.nb), 0);
	// Saved now because out must not be dereferenced after delete_device(); the frames are then
	// looked up by index.
	int ifindex = out->ifindex;
	EXPECT_TRUE(m.delete_device(out));
	EXPECT_EQ(probe.result, NET_XMIT_DROP);
	EXPECT_TRUE(m.transmitted(ifindex).empty());
	ASSERT_EQ(unregister_netdevice_notifier(&probe.nb), 0);
}

} // namespace
