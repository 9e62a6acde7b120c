// SPDX-License-Identifier: GPL-2.0-or-later
// A TSO client's GSO frames through the tunnels, left whole for the stack
// at the upstream device to cut (soft_gso 0) or cut by the module
// (soft_gso 1): the same packets on the wire either way, and the frames
// that cannot go whole taking the module's way.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "kernel/netdev_platform.h"
#include "support/gateway.h"

using namespace zqvtest;

namespace {

const Mac client = {0x02, 0xc1, 0x00, 0x00, 0x00, 0x01};
const Mac server = {0x02, 0x5e, 0x00, 0x00, 0x00, 0x09};

// What the upstream device was handed as a GSO frame.
struct Handed {
	unsigned gso_type, gso_size, gso_segs;
	bool encapsulation;
	unsigned len;
};

class GsoEncap : public Gateway {
protected:
	void SetUp() override
	{
		Gateway::SetUp();
		ap100 = access("phy0-ap0-v100");
		ap200 = access("phy0-ap0-v200");
		ap0 = access("wlan0");
		kern::set_gso_tap([this](const struct sk_buff *skb) {
			if (skb->dev == eth)
				handed.push_back({skb_shinfo(skb)->gso_type, skb_shinfo(skb)->gso_size,
						  skb_shinfo(skb)->gso_segs, skb->encapsulation != 0, skb->len});
		});
	}

	void TearDown() override
	{
		kern::set_gso_tap({});
		Gateway::TearDown();
	}

	void soft_gso(bool on) { ASSERT_EQ(m.write_param("soft_gso", on ? "1" : "0"), 0); }

	std::vector<Handed> take_handed()
	{
		std::vector<Handed> out;
		out.swap(handed);
		return out;
	}

	struct net_device *ap100, *ap200, *ap0;
	std::vector<Handed> handed;
};

// A TSO client's frame: TCP segments of its MSS merged, as receive offload
// hands them over, with opt_len bytes of TCP options.
Bytes tso_frame(bool v6, const Bytes &data, std::size_t opt_len = 0)
{
	Bytes opts(opt_len, 0x01);
	Bytes l4 = tcp_segment(1000, 0x19, opts);
	l4[12] = static_cast<u8>((20 + opt_len) / 4 << 4);
	l4.insert(l4.end(), data.begin(), data.end());
	Ip4 ip;
	ip.proto = 6;
	ip.frag = 0x4000;
	ip.id = 0x7000;
	Bytes l3 = v6 ? ipv6_packet(6, l4) : ipv4_packet(ip, l4);
	return ether_frame({.dst = server, .src = client, .type = static_cast<u16>(v6 ? 0x86dd : 0x0800)}, l3);
}

struct Tunnel {
	const char *what;
	u8 encap;
	u16 vlan;
	u32 key;
	u32 cap;
	bool v6;
	std::size_t data, opt_len;

	std::size_t encap_len() const
	{
		return encap == ZQV_ENCAP_VXLAN ? 36 : key ? 28 : 24;
	}
	std::size_t l2_hlen() const { return encap == ZQV_ENCAP_SOFTGRE && vlan ? 18 : 14; }
};

// The outer fields the two ways must agree on, by offset from the outer
// IPv4 header; the identification and, with it, the header checksum may
// differ in their base only.
struct Field {
	const char *name;
	std::size_t off, len;
};
const Field outer_fields[] = {
	{"version, header length", 0, 1}, {"TOS", 1, 1}, {"total length", 2, 2}, {"flags, offset", 6, 2},
	{"TTL", 8, 1}, {"protocol", 9, 1}, {"source", 12, 4}, {"destination", 16, 4},
};
const Field vxlan_fields[] = {
	{"UDP source port", 20, 2}, {"UDP destination port", 22, 2}, {"UDP length", 24, 2},
	{"UDP checksum", 26, 2}, {"VXLAN flags", 28, 4}, {"VNI", 32, 4},
};
const Field gre_fields[] = {{"GRE flags, version", 20, 2}, {"GRE type", 22, 2}, {"GRE key", 24, 4}};

class GsoEncapWays : public GsoEncap, public ::testing::WithParamInterface<Tunnel> {};

TEST_P(GsoEncapWays, SamePacketsOnTheWire)
{
	const Tunnel &c = GetParam();
	ASSERT_EQ(tunnel(c.vlan, c.encap, 0xc0000201, c.key), 0);
	ASSERT_EQ(set_tunnel_mtu(c.cap), 0);
	struct net_device *dev = c.vlan == 100 ? ap100 : c.vlan == 200 ? ap200 : ap0;
	const Bytes data = pattern(c.data, 11);
	const Bytes frame = tso_frame(c.v6, data, c.opt_len);
	const std::size_t hlen = c.l2_hlen() + (c.v6 ? 40 : 20) + 20 + c.opt_len;
	const std::size_t mss = c.cap - c.encap_len() - hlen;
	const std::size_t n = (c.data + mss - 1) / mss;

	std::vector<Bytes> out[2];
	for (bool soft : {false, true}) {
		SCOPED_TRACE(soft ? "soft_gso=1" : "soft_gso=0");
		soft_gso(soft);
		ASSERT_EQ(m.receive_gso(dev, frame, 1460), sim::Verdict::stolen);
		out[soft] = sent();
		std::vector<Handed> h = take_handed();
		if (soft) {
			EXPECT_TRUE(h.empty()) << "the module cuts the frame";
		} else {
			ASSERT_EQ(h.size(), 1u) << "one frame for the stack to cut";
			unsigned tunnel_type = c.encap == ZQV_ENCAP_VXLAN ? SKB_GSO_UDP_TUNNEL : SKB_GSO_GRE;
			EXPECT_EQ(h[0].gso_type, (c.v6 ? SKB_GSO_TCPV6 : SKB_GSO_TCPV4) | tunnel_type);
			EXPECT_TRUE(h[0].encapsulation);
			EXPECT_EQ(h[0].gso_size, mss);
			EXPECT_EQ(h[0].gso_segs, n);
			EXPECT_EQ(h[0].len, 14 + c.encap_len() + frame.size() + (c.l2_hlen() - 14));
		}
		ASSERT_EQ(out[soft].size(), n);

		// Each way on its own: IDs consecutive, every segment within the
		// MTU with DF and right checksums, the stream whole.
		Bytes joined;
		for (std::size_t i = 0; i < n; i++) {
			SCOPED_TRACE(i);
			const Bytes &f = out[soft][i];
			EXPECT_EQ(get16(f, outer_ip + 4), static_cast<u16>(get16(out[soft][0], outer_ip + 4) + i));
			EXPECT_LE(get16(f, outer_ip + 2), c.cap);
			if (i + 1 < n) {
				EXPECT_EQ(get16(f, outer_ip + 2), c.cap) << "a full segment fills the MTU";
			}
			EXPECT_EQ(get16(f, outer_ip + 6), 0x4000);
			EXPECT_TRUE(ipv4_checksum_ok(f, outer_ip));
			const std::size_t ip = outer_ip + c.encap_len() + c.l2_hlen();
			if (c.v6) {
				EXPECT_TRUE(l4_over_ipv6_ok(f, ip));
			} else {
				EXPECT_TRUE(ipv4_checksum_ok(f, ip));
				EXPECT_TRUE(l4_over_ipv4_ok(f, ip));
				EXPECT_EQ(get16(f, ip + 4), 0x7000 + i) << "inner ID";
			}
			const std::size_t th = ip + (c.v6 ? 40 : 20);
			EXPECT_EQ(get32(f, th + 4), 1000 + joined.size());
			EXPECT_EQ(f[th + 13], i + 1 == n ? 0x19 : 0x10) << "FIN and PSH on the last only";
			joined.insert(joined.end(), f.begin() + static_cast<long>(th + 20 + c.opt_len), f.end());
		}
		EXPECT_EQ(joined, data);
	}

	// Against each other, field by field.
	for (std::size_t i = 0; i < n; i++) {
		SCOPED_TRACE(i);
		const Bytes &w = out[0][i], &s = out[1][i];
		ASSERT_EQ(w.size(), s.size());
		EXPECT_EQ(slice(w, 0, 14), slice(s, 0, 14)) << "Ethernet header";
		for (const Field &fl : outer_fields)
			EXPECT_EQ(slice(w, outer_ip + fl.off, fl.len), slice(s, outer_ip + fl.off, fl.len)) << fl.name;
		if (c.encap == ZQV_ENCAP_VXLAN) {
			for (const Field &fl : vxlan_fields)
				EXPECT_EQ(slice(w, outer_ip + fl.off, fl.len), slice(s, outer_ip + fl.off, fl.len))
					<< fl.name;
			EXPECT_EQ(get16(w, outer_ip + 26), 0) << "no outer UDP checksum";
		} else {
			for (const Field &fl : gre_fields) {
				if (fl.off + fl.len > c.encap_len())
					continue;
				EXPECT_EQ(slice(w, outer_ip + fl.off, fl.len), slice(s, outer_ip + fl.off, fl.len))
					<< fl.name;
			}
		}
		const std::size_t inner = outer_ip + c.encap_len();
		EXPECT_EQ(hex(slice(w, inner)), hex(slice(s, inner))) << "the inner frame, byte for byte";
	}
}

const Tunnel ways[] = {
	{"Vxlan", ZQV_ENCAP_VXLAN, 100, 0, 1500, false, 5000, 0},
	{"VxlanIpv6", ZQV_ENCAP_VXLAN, 100, 0, 1500, true, 5000, 12},
	{"VxlanCap1400", ZQV_ENCAP_VXLAN, 100, 0, 1400, false, 9000, 0},
	// Every segment full: no short last one.
	{"VxlanEvenCut", ZQV_ENCAP_VXLAN, 100, 0, 1500, false, 1410 * 4, 0},
	{"SoftGrePlain", ZQV_ENCAP_SOFTGRE, 0, 0, 1500, false, 5000, 0},
	{"SoftGrePlainIpv6", ZQV_ENCAP_SOFTGRE, 0, 0, 1500, true, 5000, 0},
	{"SoftGreKeyedTagged", ZQV_ENCAP_SOFTGRE, 200, 9, 1500, false, 5000, 12},
	{"SoftGreKeyedTaggedIpv6Cap1400", ZQV_ENCAP_SOFTGRE, 200, 9, 1400, true, 7000, 0},
};
INSTANTIATE_TEST_SUITE_P(Tunnels, GsoEncapWays, ::testing::ValuesIn(ways),
			 [](const ::testing::TestParamInfo<Tunnel> &i) { return std::string(i.param.what); });

// A GSO frame made by hand as the access hook gets it: data after the
// Ethernet header, network and transport headers set, a partial checksum.
struct sk_buff *gso_skb(const Bytes &frame, struct net_device *dev, unsigned gso_type, unsigned mss)
{
	struct sk_buff *skb = skb_of(frame, 64);
	skb->dev = dev;
	skb_reset_mac_header(skb);
	skb_pull(skb, ETH_HLEN);
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, (skb->data[0] & 0x0f) * 4);
	skb->protocol = htons(ETH_P_IP);
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
	skb->csum_offset = gso_type & SKB_GSO_UDP_L4 ? 6 : 16;
	skb_shinfo(skb)->gso_type = gso_type;
	skb_shinfo(skb)->gso_size = static_cast<unsigned short>(mss);
	return skb;
}

int encap(struct sk_buff *skb, u16 vlan)
{
	rcu_read_lock();
	int err = ZQV(zqv_tunnel_encap)(skb, ZQV(zqv_tunnel_find)(vlan));
	rcu_read_unlock();
	return err;
}

// Frames the stack could not cut as the module would are cut by the
// module, with soft_gso 0: what they leave as is the module's doing.
TEST_F(GsoEncap, FramesThatCannotGoWholeAreCutHere)
{
	ASSERT_EQ(tunnel(100, ZQV_ENCAP_VXLAN, 0xc0000201), 0);
	const Bytes tcp = tso_frame(false, pattern(4000, 2));
	const Bytes short_tcp = tso_frame(false, pattern(1000, 2));
	Ip4 udp_ip;
	udp_ip.payload = udp_datagram(pattern(3000));
	const Bytes udp = ether_frame({.dst = server, .src = client, .type = 0x0800}, ipv4_packet(udp_ip));
	struct Case {
		const char *what;
		const Bytes &frame;
		unsigned type;
		std::function<void(struct sk_buff *)> spoil;
		std::size_t segments; // 0: the module drops it
	};
	const Case cases[] = {
		{"UDP GSO", udp, SKB_GSO_UDP_L4, {}, 3},
		{"already encapsulated", tcp, SKB_GSO_TCPV4, [](struct sk_buff *skb) { skb->encapsulation = 1; }, 3},
		{"a GSO type the stack would not cut behind a tunnel", tcp, SKB_GSO_TCPV4 | SKB_GSO_PARTIAL, {}, 3},
		{"checksum already complete", tcp, SKB_GSO_TCPV4,
		 [](struct sk_buff *skb) { skb->ip_summed = CHECKSUM_UNNECESSARY; }, 3},
		// Not fitted, cut by the network header alone at the size the
		// sender chose: the two full segments go out as outer fragments.
		{"no transport header", tcp, SKB_GSO_TCPV4,
		 [](struct sk_buff *skb) { skb->transport_header = static_cast<u16>(~0U); }, 5},
		{"transport header off the TCP header", tcp, SKB_GSO_TCPV4,
		 [](struct sk_buff *skb) { skb->transport_header = static_cast<u16>(skb->transport_header + 4); }, 5},
		{"TCP header length below 20", tcp, SKB_GSO_TCPV4,
		 [](struct sk_buff *skb) { skb->data[20 + 12] = 0x40; }, 0},
		{"IPv4 marked as IPv6 TCP", tcp, SKB_GSO_TCPV6, {}, 0},
		// The stack would hand it back uncut: it goes as one frame.
		{"one segment's worth", short_tcp, SKB_GSO_TCPV4, {}, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct sk_buff *skb = gso_skb(c.frame, ap100, c.type, c.type & SKB_GSO_UDP_L4 ? 1000 : 1460);
		if (c.spoil)
			c.spoil(skb);
		encap(skb, 100);
		EXPECT_TRUE(take_handed().empty());
		auto out = sent();
		EXPECT_EQ(out.size(), c.segments);
		for (const Bytes &f : out)
			EXPECT_LE(get16(f, outer_ip + 2), 1500);
	}
}

// At a link MTU that leaves no room for a byte of TCP payload, and for a
// frame whose outer packet would not fit the 16-bit IPv4 length, the
// module's way too.
TEST_F(GsoEncap, NoFitAndNoLengthGoTheSoftwareWay)
{
	ASSERT_EQ(tunnel(100, ZQV_ENCAP_VXLAN, 0xc0000201), 0);
	ASSERT_EQ(set_tunnel_mtu(0), 0);
	ASSERT_EQ(m.set_mtu(eth, 90), 0);
	ASSERT_EQ(m.receive_gso(ap100, tso_frame(false, {1, 2, 3}), 2), sim::Verdict::stolen);
	EXPECT_TRUE(take_handed().empty());
	EXPECT_FALSE(sent().empty());

	// The largest IPv4 packet a receiver merges: 65535 bytes, 65585 with
	// the tunnel around it. At 64 bytes one short of going whole.
	ASSERT_EQ(m.set_mtu(eth, 9000), 0);
	struct Size {
		std::size_t ip_len;
		bool whole;
	} sizes[] = {{65535, false}, {65535 - 50, true}, {65535 - 49, false}};
	for (const Size &z : sizes) {
		SCOPED_TRACE(z.ip_len);
		const Bytes data = pattern(z.ip_len - 40, 5);
		ASSERT_EQ(m.receive_gso(ap100, tso_frame(false, data), 8000), sim::Verdict::stolen);
		EXPECT_EQ(take_handed().size(), z.whole ? 1u : 0u);
		Bytes joined;
		for (const Bytes &f : sent()) {
			EXPECT_LE(get16(f, outer_ip + 2), 9000);
			joined.insert(joined.end(), f.begin() + outer_ip + 36 + 14 + 40, f.end());
		}
		EXPECT_EQ(joined, data);
	}
}

// A sender's segment count is not trusted: the outer IDs reserved for a
// frame are as many as it has segments, and the next packet to the remote
// end takes the one after them.
TEST_F(GsoEncap, OuterIdsReservedByTheRealSegmentCount)
{
	ASSERT_EQ(tunnel(100, ZQV_ENCAP_VXLAN, 0xc0000201), 0);
	// A segment size that fits already: the fit leaves the count alone.
	struct sk_buff *skb = gso_skb(tso_frame(false, pattern(4000)), ap100, SKB_GSO_TCPV4 | SKB_GSO_DODGY, 1000);
	skb_shinfo(skb)->gso_segs = 1;
	ASSERT_EQ(encap(skb, 100), 0);
	ASSERT_EQ(take_handed().size(), 1u);
	Ip4 ip;
	ip.payload = pattern(100);
	ASSERT_EQ(m.receive(ap100, ether_frame({.dst = server, .src = client, .type = 0x0800}, ipv4_packet(ip))),
		  sim::Verdict::stolen);
	auto out = sent();
	ASSERT_EQ(out.size(), 5u);
	for (std::size_t i = 1; i < out.size(); i++)
		EXPECT_EQ(get16(out[i], outer_ip + 4), static_cast<u16>(get16(out[0], outer_ip + 4) + i));
}

// soft_gso is a switch read per frame; it takes what a bool parameter
// takes and refuses the rest.
TEST_F(GsoEncap, SoftGsoParameter)
{
	EXPECT_EQ(m.read_param("soft_gso"), std::optional<std::string>("N\n"));
	EXPECT_NE(m.write_param("soft_gso", "2"), 0);
	EXPECT_EQ(m.write_param("soft_gso", "y"), 0);
	EXPECT_EQ(m.read_param("soft_gso"), std::optional<std::string>("Y\n"));

	ASSERT_EQ(tunnel(100, ZQV_ENCAP_VXLAN, 0xc0000201), 0);
	const Bytes frame = tso_frame(false, pattern(3000));
	ASSERT_EQ(m.receive_gso(ap100, frame, 1460), sim::Verdict::stolen);
	EXPECT_TRUE(take_handed().empty());
	EXPECT_EQ(m.write_param("soft_gso", "0"), 0);
	ASSERT_EQ(m.receive_gso(ap100, frame, 1460), sim::Verdict::stolen);
	EXPECT_EQ(take_handed().size(), 1u);
	EXPECT_EQ(sent().size(), 6u);
}

} // namespace
