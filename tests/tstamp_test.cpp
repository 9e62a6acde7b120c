// SPDX-License-Identifier: GPL-2.0-or-later
// Receive timestamps of frames the gateway passes on: every path clears
// them, as the kernel's forwarders do, since a qdisc reads skb->tstamp as
// the time to send; a delivery time of another clock stays.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>

#include "kernel/netdev_platform.h"
#include <linux/netfilter.h>
#include "support/gateway.h"

using namespace zqvtest;

namespace {

// One client behind each access interface, so that each is learned there.
const Mac client40 = mac_of(0x40), client100 = mac_of(0x64), client200 = mac_of(0xc8);
const Mac server = {0x02, 0x5e, 0x00, 0x00, 0x00, 0x09};
constexpr u32 remote = 0xc0000201;

// The stamp a receive path puts on a frame, as the kernel's does once a
// socket asks for receive timestamps.
struct Stamp {
	ktime_t tstamp = 0;
	u8 type = SKB_CLOCK_REALTIME;
};

unsigned int stamp_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *)
{
	const Stamp &s = *static_cast<const Stamp *>(priv);
	skb->tstamp = s.tstamp;
	skb->tstamp_type = s.type;
	return NF_ACCEPT;
}

class Tstamp : public Gateway {
protected:
	// Every device gets the stamping hook before the module's: the
	// upstream before it is bound, the access interfaces before their
	// tunnels exist.
	void SetUp() override
	{
		ModuleTest::SetUp();
		eth = m.add_device({.name = "eth0", .mac = eth_mac});
		ASSERT_EQ(m.add_address(eth, "198.51.100.2/24"), 0);
		ASSERT_EQ(m.add_route("0.0.0.0/0", "198.51.100.1", eth), 0);
		ASSERT_EQ(m.add_neighbour("198.51.100.1", gw_mac, eth), 0);
		ap40 = access("phy0-ap0-v40");
		ap100 = access("phy0-ap0-v100");
		ap200 = access("phy0-ap0-v200");
		for (struct net_device *d : {eth, ap40, ap100, ap200}) {
			struct nf_hook_ops &o = ops[d];
			o = {stamp_hook, d, &stamp, NFPROTO_NETDEV, NF_NETDEV_INGRESS, INT_MIN};
			ASSERT_EQ(nf_register_net_hook(&init_net, &o), 0);
		}
		ASSERT_EQ(ctl.request(ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "eth0")}), 0);
		ASSERT_EQ(tunnel(40, ZQV_ENCAP_VLAN), 0);
		ASSERT_EQ(tunnel(100, ZQV_ENCAP_VXLAN, remote), 0);
		ASSERT_EQ(tunnel(200, ZQV_ENCAP_SOFTGRE, remote, 7), 0);
		kern::set_xmit_tap([this](const struct sk_buff *skb) {
			left.push_back({skb->dev, skb->tstamp, skb->tstamp_type});
		});
	}

	void TearDown() override
	{
		kern::set_xmit_tap({});
		for (auto &[d, o] : ops)
			nf_unregister_net_hook(&init_net, &o);
		Gateway::TearDown();
	}

	struct Left {
		struct net_device *dev;
		ktime_t tstamp;
		u8 type;
	};

	Stamp stamp;
	std::map<struct net_device *, struct nf_hook_ops> ops;
	std::vector<Left> left;
	struct net_device *ap40 = nullptr, *ap100 = nullptr, *ap200 = nullptr;
};

Bytes client_frame(const Mac &src, std::size_t payload_len, u16 frag = 0)
{
	Ip4 ip;
	ip.frag = frag;
	ip.payload = pattern(payload_len);
	return ether_frame({.dst = server, .src = src}, ipv4_packet(ip));
}

Bytes to_client(const Mac &dst, std::vector<u16> tags = {})
{
	return ether_frame({.dst = dst, .src = server, .tags = tags}, ipv4_packet(Ip4{.payload = pattern(64)}));
}

TEST_F(Tstamp, EveryPathClearsAReceiveTimeAndKeepsADeliveryTime)
{
	Ip4 tcp;
	tcp.proto = 6;
	tcp.payload = tcp_segment(1, 0x10, pattern(4000));
	const Bytes tso = ether_frame({.dst = server, .src = client100}, ipv4_packet(tcp));
	const auto vxlan_to = [&](const Mac &dst) {
		return m.receive(eth, outer(remote, 17, vxlan_payload(100, to_client(dst))));
	};
	struct Case {
		const char *what;
		std::function<sim::Verdict()> send;
		sim::Verdict verdict;
		struct net_device *out;
		std::size_t frames;
		// Built anew on the way: no stamp of their own to keep.
		bool new_frames;
	};
	const sim::Verdict stolen = sim::Verdict::stolen;
	const Case cases[] = {
		{"VLAN mode to the upstream", [&] { return m.receive(ap40, client_frame(client40, 100)); }, stolen,
		 eth, 1, false},
		{"VXLAN", [&] { return m.receive(ap100, client_frame(client100, 100)); }, stolen, eth, 1, false},
		{"SoftGRE", [&] { return m.receive(ap200, client_frame(client200, 100)); }, stolen, eth, 1, false},
		{"GSO segments", [&] { return m.receive_gso(ap100, tso, 1460); }, stolen, eth, 3, false},
		{"outer fragments", [&] { return m.receive(ap100, client_frame(client100, 2000, 0x4000)); }, stolen,
		 eth, 2, true},
		{"inner fragments", [&] { return m.receive(ap200, client_frame(client200, 2000)); }, stolen, eth, 2,
		 true},
		{"decapsulated to a client", [&] { return vxlan_to(client100); }, stolen, ap100, 1, false},
		{"decapsulated and flooded", [&] { return vxlan_to(broadcast_mac); }, stolen, ap100, 1, false},
		{"VLAN mode to a client", [&] { return m.receive(eth, to_client(client40, {40})); }, stolen, ap40, 1,
		 false},
		{"VLAN mode flooded", [&] { return m.receive(eth, to_client(broadcast_mac, {40})); },
		 sim::Verdict::accepted, ap40, 1, false},
	};
	const Stamp stamps[] = {
		{1'700'000'000'123'456'789, SKB_CLOCK_REALTIME},
		{5'000'000'000, SKB_CLOCK_MONOTONIC},
	};
	for (const Stamp &st : stamps) {
		const bool delivery = st.type != SKB_CLOCK_REALTIME;
		stamp = st;
		for (const Case &c : cases) {
			if (delivery && c.new_frames)
				continue;
			SCOPED_TRACE(std::string(c.what) + (delivery ? ", delivery time" : ", receive time"));
			left.clear();
			ASSERT_EQ(c.send(), c.verdict);
			ASSERT_EQ(left.size(), c.frames);
			for (const Left &l : left) {
				EXPECT_EQ(l.dev, c.out);
				EXPECT_EQ(l.tstamp, delivery ? st.tstamp : 0);
				EXPECT_EQ(l.type, st.type);
			}
		}
	}
}

} // namespace
