// SPDX-License-Identifier: GPL-2.0-or-later
// Software GSO: TCP over IPv4 and IPv6 and UDP over IPv4 cut into complete
// packets, checked against checksums recomputed here; tunnel GSO frames
// (VXLAN and GRE around an Ethernet frame) cut the same way with their outer
// headers redone per segment; the frames it refuses; segmentation and
// checksum completion on transmit.
#include <gtest/gtest.h>

#include <linux/err.h>
#include <linux/errno.h>
#include <net/gso.h>
#include <linux/if_ether.h>
#include <linux/if_vlan.h>
#include <linux/in.h>
#include <net/ip.h>
#include "support/module_test.h"
#include "support/packets.h"

using namespace zqvtest;
using sim::Frame;

namespace {

constexpr std::uint8_t FIN = 0x01, PSH = 0x08, ACK = 0x10, CWR = 0x80;

class Gso : public MachineTest {
protected:
	// A GSO frame: an Ethernet header pushed in front (data and MAC header
	// at it) when `l2`, network and transport headers set.
	struct sk_buff *gso_frame(const Bytes &l3, bool v6, unsigned l4off, unsigned mss,
				  unsigned type, bool l2 = true, size_t linear = 0)
	{
		Bytes b = l2 ? ether_frame({mac_of(2), mac_of(1), static_cast<std::uint16_t>(v6 ? 0x86dd : 0x0800)}, l3)
			     : l3;
		struct sk_buff *skb = skb_of(b, 64, linear);
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, l2 ? ETH_HLEN : 0);
		skb_set_transport_header(skb, static_cast<int>((l2 ? ETH_HLEN : 0) + l4off));
		skb->protocol = htons(v6 ? ETH_P_IPV6 : ETH_P_IP);
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb_shinfo(skb)->gso_size = static_cast<unsigned short>(mss);
		skb_shinfo(skb)->gso_type = type;
		return skb;
	}

	static std::vector<Bytes> take(struct sk_buff *segs)
	{
		std::vector<Bytes> out;
		while (segs) {
			struct sk_buff *next = segs->next;
			out.push_back(bytes_of(segs));
			EXPECT_EQ(segs->ip_summed, CHECKSUM_NONE);
			kfree_skb(segs);
			segs = next;
		}
		return out;
	}

	long live(kern::Kind k) { return m.live().live[static_cast<size_t>(k)]; }
};

TEST_F(Gso, TcpOverIpv4)
{
	Bytes payload = pattern(3500, 9);
	Ip4 h;
	h.proto = IPPROTO_TCP;
	h.frag = IP_DF;
	Bytes l3 = ipv4_packet(h, tcp_segment(1000, FIN | PSH | ACK | CWR, payload));
	// Headers linear, the payload in pages.
	struct sk_buff *skb = gso_frame(l3, false, 20, 1400, SKB_GSO_TCPV4 | SKB_GSO_TCP_ECN, true, 54);
	Bytes before = bytes_of(skb);
	struct sk_buff *segs = skb_gso_segment(skb, 0);
	ASSERT_FALSE(IS_ERR_OR_NULL(segs));
	EXPECT_EQ(hex(bytes_of(skb)), hex(before)) << "the original stays as it was";
	kfree_skb(skb);

	std::vector<Bytes> out = take(segs);
	const size_t sizes[] = {1400, 1400, 700};
	const std::uint8_t flags[] = {ACK | CWR, ACK, FIN | PSH | ACK};
	ASSERT_EQ(out.size(), 3u);
	for (size_t i = 0; i < out.size(); i++) {
		SCOPED_TRACE(i);
		const Bytes &s = out[i];
		EXPECT_EQ(hex(Bytes(s.begin(), s.begin() + 14)), hex(Bytes(before.begin(), before.begin() + 14)));
		ASSERT_EQ(s.size(), 14 + 40 + sizes[i]);
		EXPECT_EQ(get16(s, 16), 40 + sizes[i]);
		EXPECT_EQ(get16(s, 18), h.id + i);
		EXPECT_EQ(get16(s, 20), IP_DF);
		EXPECT_TRUE(ipv4_header_ok(s, 14));
		EXPECT_EQ(get16(s, 38) << 16 | get16(s, 40), 1000 + 1400 * i);
		EXPECT_EQ(s[47], flags[i]);
		EXPECT_TRUE(l4_over_ipv4_ok(s, 14));
		EXPECT_EQ(hex(Bytes(s.begin() + 54, s.end())),
			  hex(Bytes(payload.begin() + static_cast<long>(1400 * i),
				    payload.begin() + static_cast<long>(1400 * i + sizes[i]))));
	}
	EXPECT_EQ(live(kern::Kind::skb), 0);
}

TEST_F(Gso, TcpOverIpv6)
{
	Bytes payload = pattern(2500, 4);
	Bytes l3 = ipv6_packet(IPPROTO_TCP, tcp_segment(0xfffffc00, PSH | ACK, payload));
	struct sk_buff *skb = gso_frame(l3, true, 40, 1220, SKB_GSO_TCPV6);
	std::vector<Bytes> out = take(skb_gso_segment(skb, 0));
	kfree_skb(skb);
	const size_t sizes[] = {1220, 1220, 60};
	ASSERT_EQ(out.size(), 3u);
	for (size_t i = 0; i < out.size(); i++) {
		SCOPED_TRACE(i);
		const Bytes &s = out[i];
		ASSERT_EQ(s.size(), 14 + 60 + sizes[i]);
		EXPECT_EQ(get16(s, 14 + 4), 20 + sizes[i]);
		// The sequence number wraps.
		std::uint32_t seq = static_cast<std::uint32_t>(get16(s, 58) << 16 | get16(s, 60));
		EXPECT_EQ(seq, static_cast<std::uint32_t>(0xfffffc00u + 1220 * i));
		EXPECT_EQ(s[67], i == 2 ? (PSH | ACK) : ACK);
		EXPECT_TRUE(l4_over_ipv6_ok(s, 14));
	}
}

TEST_F(Gso, UdpOverIpv4WithoutALinkHeader)
{
	Bytes payload = pattern(2000, 1);
	Ip4 h;
	Bytes l3 = ipv4_packet(h, udp_datagram(payload));
	struct sk_buff *skb = gso_frame(l3, false, 20, 800, SKB_GSO_UDP_L4, false);
	std::vector<Bytes> out = take(skb_gso_segment(skb, 0));
	kfree_skb(skb);
	const size_t sizes[] = {800, 800, 400};
	ASSERT_EQ(out.size(), 3u);
	for (size_t i = 0; i < out.size(); i++) {
		SCOPED_TRACE(i);
		const Bytes &s = out[i];
		ASSERT_EQ(s.size(), 28 + sizes[i]);
		EXPECT_EQ(s[0], 0x45) << "data starts at the IPv4 header";
		EXPECT_EQ(get16(s, 2), 28 + sizes[i]);
		EXPECT_EQ(get16(s, 4), h.id + i);
		EXPECT_TRUE(ipv4_header_ok(s, 0));
		EXPECT_EQ(get16(s, 24), 8 + sizes[i]);
		EXPECT_NE(get16(s, 26), 0);
		EXPECT_TRUE(l4_over_ipv4_ok(s, 0));
	}
}

// A sender cuts its stream finer than the frame was built for: on a private
// copy of a clone's shared info, a smaller segment size, which divides
// neither the head, the pages nor the frag_list member at their seams.
// The original, and segmenting it, keep the old size.
TEST_F(Gso, SegmentSizeLoweredOnAnUnclonedClone)
{
	Bytes payload = pattern(3000, 6);
	Ip4 h;
	h.proto = IPPROTO_TCP;
	Bytes l3 = ipv4_packet(h, tcp_segment(500, PSH | ACK, payload));
	Bytes frame = ether_frame({mac_of(2), mac_of(1), 0x0800}, l3);
	// Headers and 100 bytes of payload in the head, 1900 in pages, the
	// last 1000 in a frag_list member.
	const long split = static_cast<long>(l3.size()) - 1000;
	struct sk_buff *orig = gso_frame(Bytes(l3.begin(), l3.begin() + split), false, 20, 1000, SKB_GSO_TCPV4,
					 true, 54 + 100);
	struct sk_buff *member = skb_of(Bytes(l3.begin() + split, l3.end()));
	skb_shinfo(orig)->frag_list = member;
	orig->len += member->len;
	orig->data_len += member->len;
	orig->truesize += member->truesize;
	const Bytes before = bytes_of(orig);
	ASSERT_EQ(before, frame);

	struct sk_buff *clone = skb_clone(orig, GFP_ATOMIC);
	ASSERT_EQ(skb_unclone(clone, GFP_ATOMIC), 0);
	EXPECT_FALSE(skb_cloned(orig));
	skb_shinfo(clone)->gso_size = 700;

	struct Case {
		struct sk_buff *skb;
		size_t mss;
	} cases[] = {{clone, 700}, {orig, 1000}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.mss);
		std::vector<Bytes> out = take(skb_gso_segment(c.skb, 0));
		EXPECT_EQ(skb_shinfo(c.skb)->gso_size, c.mss);
		EXPECT_EQ(bytes_of(c.skb), before);
		kfree_skb(c.skb);
		ASSERT_EQ(out.size(), (payload.size() + c.mss - 1) / c.mss);
		Bytes joined;
		for (size_t i = 0; i < out.size(); i++) {
			SCOPED_TRACE(i);
			const Bytes &seg = out[i];
			EXPECT_EQ(seg.size(), 54 + std::min(c.mss, payload.size() - i * c.mss));
			EXPECT_EQ(get16(seg, 16), seg.size() - 14);
			EXPECT_TRUE(ipv4_header_ok(seg, 14));
			EXPECT_EQ(get16(seg, 38) << 16 | get16(seg, 40), 500 + c.mss * i);
			EXPECT_TRUE(l4_over_ipv4_ok(seg, 14));
			joined.insert(joined.end(), seg.begin() + 54, seg.end());
		}
		EXPECT_EQ(joined, payload);
	}
	EXPECT_EQ(live(kern::Kind::skb), 0);
	EXPECT_EQ(live(kern::Kind::skb_data), 0);
}

TEST_F(Gso, RefusedFrames)
{
	Ip4 tcp;
	tcp.proto = IPPROTO_TCP;
	Bytes tcp3 = ipv4_packet(tcp, tcp_segment(1, ACK, pattern(3000)));
	Bytes udp3 = ipv4_packet(Ip4{}, udp_datagram(pattern(3000)));
	struct Case {
		const char *name;
		Bytes l3;
		unsigned mss, type;
		long err;
	} cases[] = {
		{"not GSO", tcp3, 0, SKB_GSO_TCPV4, -EINVAL},
		// No list, as tcp_gso_segment answers: the frame goes as it is.
		{"TCP fits one segment", tcp3, 3000, SKB_GSO_TCPV4, 0},
		{"UDP fits one segment", udp3, 3000, SKB_GSO_UDP_L4, -EINVAL},
		{"TCP marked as IPv6", tcp3, 1000, SKB_GSO_TCPV6, -EINVAL},
		{"UDP tunnel", udp3, 1000, SKB_GSO_UDP_TUNNEL, -EPROTONOSUPPORT},
		{"GRE", ipv4_packet(Ip4{.proto = IPPROTO_GRE}, pattern(3000)), 1000, SKB_GSO_GRE,
		 -EPROTONOSUPPORT},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		struct sk_buff *skb = gso_frame(c.l3, false, 20, c.mss, c.type);
		EXPECT_EQ(PTR_ERR(skb_gso_segment(skb, 0)), c.err);
		kfree_skb(skb);
	}

	// No memory for the second segment: nothing is left of the first.
	struct sk_buff *skb = gso_frame(tcp3, false, 20, 1000, SKB_GSO_TCPV4);
	m.fail_alloc(3);
	EXPECT_EQ(PTR_ERR(skb_gso_segment(skb, 0)), -ENOMEM);
	m.fail_off();
	kfree_skb(skb);
	EXPECT_EQ(live(kern::Kind::skb), 0);
	EXPECT_EQ(live(kern::Kind::skb_data), 0);
}

TEST_F(Gso, TransmitSegmentsAndCompletesChecksums)
{
	struct net_device *eth0 = m.add_device({.name = "eth0", .mtu = 1500});
	Ip4 h;
	h.proto = IPPROTO_TCP;
	struct sk_buff *skb = gso_frame(ipv4_packet(h, tcp_segment(7, ACK, pattern(2800))), false, 20,
					1400, SKB_GSO_TCPV4);
	skb->dev = eth0;
	__vlan_hwaccel_put_tag(skb, htons(ETH_P_8021Q), 42);
	EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
	std::vector<Frame> out = m.transmitted(eth0);
	ASSERT_EQ(out.size(), 2u);
	for (const Frame &f : out) {
		EXPECT_EQ(get16(f, 12), 0x8100);
		EXPECT_EQ(get16(f, 14), 42) << "the tag goes with every segment";
		EXPECT_EQ(f.size(), 18 + 40 + 1400);
		EXPECT_TRUE(l4_over_ipv4_ok(f, 18));
	}

	// A partial checksum is completed: the pseudo-header sum sits in the
	// field, csum_start and csum_offset say where.
	m.clear_frames();
	Bytes l3 = ipv4_packet(Ip4{}, udp_datagram(pattern(301)));
	Bytes frame = ether_frame({mac_of(2), mac_of(1), 0x0800}, l3);
	std::uint32_t pseudo = sum16(l3.data() + 12, 8) + 17 + (l3.size() - 20);
	std::uint16_t folded = fold(pseudo);
	frame[14 + 26] = static_cast<std::uint8_t>(folded >> 8);
	frame[14 + 27] = static_cast<std::uint8_t>(folded);
	struct sk_buff *partial = skb_of(frame);
	partial->dev = eth0;
	partial->ip_summed = CHECKSUM_PARTIAL;
	partial->csum_start = static_cast<u16>(skb_headroom(partial) + 34);
	partial->csum_offset = 6;
	EXPECT_EQ(dev_queue_xmit(partial), NET_XMIT_SUCCESS);
	out = m.transmitted(eth0);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_TRUE(l4_over_ipv4_ok(out[0], 14));
}

TEST_F(Gso, ChecksumHelpStates)
{
	Bytes l3 = ipv4_packet(Ip4{}, udp_datagram(pattern(64)));
	struct sk_buff *skb = skb_of(l3, 64, 30);
	skb->ip_summed = CHECKSUM_PARTIAL;
	// The checksum field lies in the paged part: refused.
	skb->csum_start = static_cast<u16>(skb_headroom(skb) + 20);
	skb->csum_offset = 20;
	EXPECT_EQ(skb_checksum_help(skb), -EINVAL);
	EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
	skb->csum_offset = 6;
	EXPECT_EQ(skb_checksum_help(skb), 0);
	EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
	Bytes b = bytes_of(skb);
	// Without the pseudo header in the field the result is the plain sum.
	EXPECT_EQ(fold(sum16(b.data() + 20, b.size() - 20)), 0xffff);
	kfree_skb(skb);
}


// A tunnel GSO frame as a tunnel hands it to the device: the outer Ethernet
// header the neighbour pushed, outer IPv4, UDP and VXLAN or GRE, then the
// inner Ethernet frame (802.1Q tags in it) with a TCP packet of `payload`.
struct TunnelFrame {
	bool udp = true;
	bool csum = false;	  // the _CSUM type: GRE with its C bit then
	u32 key = 0;		  // GRE only, 0 for none
	std::vector<u16> tags = {}; // inner 802.1Q tags
	bool v6 = false;
	u16 outer_id = 0x4000;
	u16 inner_id = 0x0100;
	bool fixedid = false;
	unsigned mss = 1000;

	std::size_t tnl_len() const { return udp ? 16 : 4 + (csum ? 4 : 0) + (key ? 4 : 0); }
	std::size_t inner_mac() const { return 34 + tnl_len(); }
	std::size_t inner_nh() const { return inner_mac() + 14 + 4 * tags.size(); }
	std::size_t inner_th() const { return inner_nh() + (v6 ? 40 : 20); }
	std::size_t hdr() const { return inner_th() + 20; }

	Bytes bytes(const Bytes &payload, std::uint8_t flags) const
	{
		Bytes l4 = tcp_segment(7000, flags, payload);
		Bytes l3;
		if (v6) {
			l3 = ipv6_packet(IPPROTO_TCP, l4);
		} else {
			Ip4 ip;
			ip.proto = IPPROTO_TCP;
			ip.id = inner_id;
			ip.frag = IP_DF;
			l3 = ipv4_packet(ip, l4);
		}
		Bytes inner = ether_frame({mac_of(9), mac_of(8), static_cast<u16>(v6 ? 0x86dd : 0x0800), tags}, l3);
		Bytes tnl;
		if (udp) {
			put16(tnl, 0xc123);
			put16(tnl, 4789);
			put16(tnl, static_cast<u16>(16 + inner.size()));
			put16(tnl, 0);
			put32(tnl, 0x08000000);
			put32(tnl, 0x00006400);
		} else {
			put16(tnl, static_cast<u16>((csum ? 0x8000 : 0) | (key ? 0x2000 : 0)));
			put16(tnl, 0x6558);
			if (csum)
				put32(tnl, 0);
			if (key)
				put32(tnl, key);
		}
		tnl.insert(tnl.end(), inner.begin(), inner.end());
		Ip4 outer;
		outer.proto = udp ? IPPROTO_UDP : IPPROTO_GRE;
		outer.id = outer_id;
		outer.frag = IP_DF;
		outer.src = 0xc6336402;
		outer.dst = 0xc0000201;
		return ether_frame({mac_of(1), mac_of(2), 0x0800}, ipv4_packet(outer, tnl));
	}

	unsigned gso_type() const
	{
		unsigned t = v6 ? SKB_GSO_TCPV6 : SKB_GSO_TCPV4;
		if (fixedid)
			t |= SKB_GSO_TCP_FIXEDID;
		if (udp)
			return t | (csum ? SKB_GSO_UDP_TUNNEL_CSUM : SKB_GSO_UDP_TUNNEL);
		return t | (csum ? SKB_GSO_GRE_CSUM : SKB_GSO_GRE);
	}

	// Headers in the head, the payload in pages when `paged`.
	struct sk_buff *skb(const Bytes &frame, bool paged) const
	{
		struct sk_buff *skb = skb_of(frame, 64, paged ? hdr() : 0);
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, 14);
		skb_set_transport_header(skb, 34);
		skb->inner_mac_header = static_cast<u16>(skb->mac_header + inner_mac());
		skb->inner_network_header = static_cast<u16>(skb->mac_header + inner_nh());
		skb->inner_transport_header = static_cast<u16>(skb->mac_header + inner_th());
		skb->encapsulation = 1;
		skb_set_inner_protocol(skb, htons(ETH_P_TEB));
		skb->protocol = htons(ETH_P_IP);
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb->csum_start = static_cast<u16>(skb_inner_transport_header(skb) - skb->head);
		skb->csum_offset = 16;
		skb_shinfo(skb)->gso_size = static_cast<unsigned short>(mss);
		skb_shinfo(skb)->gso_type = gso_type();
		return skb;
	}
};

TEST_F(Gso, TunnelFramesAreCutWithOuterHeadersPerSegment)
{
	struct Case {
		const char *what;
		TunnelFrame f;
		std::size_t payload;
		bool paged;
	};
	const Case cases[] = {
		{"VXLAN, TCP over IPv4", {}, 2500, false},
		{"VXLAN, payload in pages", {}, 3000, true},
		{"VXLAN, TCP over IPv6", {.v6 = true, .mss = 1200}, 2401, false},
		{"VXLAN, outer checksum, outer ID wraps", {.csum = true, .outer_id = 0xfffe}, 2999, true},
		{"VXLAN, inner ID fixed", {.fixedid = true}, 2500, false},
		{"GRE", {.udp = false}, 2500, false},
		{"GRE keyed, inner tag", {.udp = false, .key = 0x1234567, .tags = {20}}, 2500, true},
		{"GRE keyed, checksum, two inner tags",
		 {.udp = false, .csum = true, .key = 9, .tags = {20, 30}, .v6 = true}, 2100, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const TunnelFrame &f = c.f;
		const Bytes payload = pattern(c.payload, 3);
		const Bytes frame = f.bytes(payload, FIN | PSH | ACK);
		struct sk_buff *skb = f.skb(frame, c.paged);
		struct sk_buff *segs = skb_gso_segment(skb, 0);
		ASSERT_FALSE(IS_ERR_OR_NULL(segs)) << PTR_ERR(segs);
		EXPECT_EQ(bytes_of(skb), frame) << "the original stays as it was";
		kfree_skb(skb);

		const std::size_t n = (c.payload + f.mss - 1) / f.mss, nh = f.inner_nh();
		Bytes joined;
		std::size_t i = 0;
		for (struct sk_buff *seg = segs; seg; seg = seg->next, i++) {
			SCOPED_TRACE(i);
			const Bytes s = bytes_of(seg);
			const std::size_t len = std::min<std::size_t>(f.mss, c.payload - i * f.mss);
			ASSERT_EQ(s.size(), f.hdr() + len);
			EXPECT_EQ(seg->ip_summed, CHECKSUM_NONE);
			EXPECT_EQ(seg->encapsulation, 0);
			EXPECT_EQ(skb_network_offset(seg), 14);
			EXPECT_EQ(skb_transport_offset(seg), 34);
			EXPECT_EQ(skb_inner_mac_offset(seg), static_cast<int>(f.inner_mac()));
			EXPECT_EQ(skb_inner_network_offset(seg), static_cast<int>(nh));
			EXPECT_EQ(skb_inner_transport_offset(seg), static_cast<int>(f.inner_th()));

			// Outer: length, one ID each, DF kept, a right checksum.
			EXPECT_EQ(get16(s, 16), s.size() - 14);
			EXPECT_EQ(get16(s, 18), static_cast<u16>(f.outer_id + i));
			EXPECT_EQ(get16(s, 20), IP_DF);
			EXPECT_TRUE(ipv4_header_ok(s, 14));
			if (f.udp) {
				EXPECT_EQ(get16(s, 38), s.size() - 34);
				if (f.csum) {
					EXPECT_TRUE(l4_over_ipv4_ok(s, 14));
					EXPECT_NE(get16(s, 40), 0);
				} else {
					EXPECT_EQ(get16(s, 40), 0) << "no outer UDP checksum";
				}
			} else if (f.csum) {
				EXPECT_EQ(fold(sum16(s.data() + 34, s.size() - 34)), 0xffff) << "GRE checksum";
			}
			// The tunnel header past lengths and checksums, the inner
			// Ethernet header and its tags: as in the frame.
			const std::size_t fixed = f.udp ? 42 : f.csum ? 34 + 8 : 34;
			EXPECT_EQ(slice(s, fixed, nh - fixed), slice(frame, fixed, nh - fixed));
			EXPECT_EQ(slice(s, 34, 4), slice(frame, 34, 4)) << "ports, or GRE flags and type";

			// Inner: lengths, identification, sequence, flags, checksums.
			if (f.v6) {
				EXPECT_EQ(get16(s, nh + 4), 20 + len);
				EXPECT_TRUE(l4_over_ipv6_ok(s, nh));
			} else {
				EXPECT_EQ(get16(s, nh + 2), 40 + len);
				EXPECT_EQ(get16(s, nh + 4), f.fixedid ? f.inner_id : f.inner_id + i);
				EXPECT_TRUE(ipv4_header_ok(s, nh));
				EXPECT_TRUE(l4_over_ipv4_ok(s, nh));
			}
			const std::size_t th = f.inner_th();
			EXPECT_EQ(get32(s, th + 4), 7000 + i * f.mss);
			EXPECT_EQ(s[th + 13], i + 1 == n ? (FIN | PSH | ACK) : ACK);
			joined.insert(joined.end(), s.begin() + static_cast<long>(f.hdr()), s.end());
		}
		EXPECT_EQ(i, n);
		EXPECT_EQ(joined, payload);
		kfree_skb_list(segs);
	}
	EXPECT_EQ(live(kern::Kind::skb), 0);
	EXPECT_EQ(live(kern::Kind::skb_data), 0);
}

TEST_F(Gso, RefusedTunnelFrames)
{
	const Bytes payload = pattern(3000);
	struct Case {
		const char *what;
		TunnelFrame f;
		void (*spoil)(struct sk_buff *);
		long err;
	} cases[] = {
		{"UDP and GRE types at once", {},
		 [](struct sk_buff *skb) { skb_shinfo(skb)->gso_type |= SKB_GSO_GRE; }, -EINVAL},
		{"GRE type on a UDP packet", {},
		 [](struct sk_buff *skb) {
			 skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | SKB_GSO_GRE;
		 },
		 -EINVAL},
		{"inner mac header inside the UDP header", {},
		 [](struct sk_buff *skb) { skb->inner_mac_header = static_cast<u16>(skb->transport_header + 4); },
		 -EINVAL},
		{"GRE checksum type without room for it", {.udp = false},
		 [](struct sk_buff *skb) { skb_shinfo(skb)->gso_type |= SKB_GSO_GRE_CSUM; }, -EINVAL},
		{"inner protocol not an Ethernet frame", {},
		 [](struct sk_buff *skb) { skb_set_inner_protocol(skb, htons(ETH_P_IP)); }, -EPROTONOSUPPORT},
		{"inner TCP marked as IPv6", {},
		 [](struct sk_buff *skb) {
			 skb_shinfo(skb)->gso_type = SKB_GSO_TCPV6 | SKB_GSO_UDP_TUNNEL;
		 },
		 -EINVAL},
		{"inner payload fits one segment", {},
		 [](struct sk_buff *skb) { skb_shinfo(skb)->gso_size = 3000; }, 0},
		{"outer header not IPv4", {},
		 [](struct sk_buff *skb) { skb->protocol = htons(ETH_P_IPV6); }, -EPROTONOSUPPORT},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct sk_buff *skb = c.f.skb(c.f.bytes(payload, ACK), false);
		c.spoil(skb);
		EXPECT_EQ(PTR_ERR(skb_gso_segment(skb, 0)), c.err);
		kfree_skb(skb);
	}

	// A GRE type with encapsulation clear is an ordinary GSO frame of
	// another protocol.
	TunnelFrame gre{.udp = false};
	struct sk_buff *skb = gre.skb(gre.bytes(payload, ACK), false);
	skb->encapsulation = 0;
	EXPECT_EQ(PTR_ERR(skb_gso_segment(skb, 0)), -EPROTONOSUPPORT);
	kfree_skb(skb);
	EXPECT_EQ(live(kern::Kind::skb), 0);
}

// A tunnel grows the headroom of a frame whose checksum is still to be
// done: the checksum's start moves with the headers, and a clone keeps
// what the frame carries.
TEST_F(Gso, PartialChecksumAndInnerHeadersFollowTheHeadroom)
{
	TunnelFrame f;
	const Bytes frame = f.bytes(pattern(2000), ACK);
	struct sk_buff *skb = f.skb(frame, true);
	struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
	EXPECT_EQ(clone->inner_protocol, htons(ETH_P_TEB));
	EXPECT_EQ(clone->inner_protocol_type, ENCAP_TYPE_ETHER);
	EXPECT_EQ(clone->encapsulation, 1);
	EXPECT_EQ(skb_header_unclone(clone, GFP_ATOMIC), 0);
	EXPECT_FALSE(skb_header_cloned(clone));
	EXPECT_NE(clone->head, skb->head);
	EXPECT_EQ(skb_cow_head(clone, 400), 0);
	EXPECT_GE(skb_headroom(clone), 400u);
	EXPECT_EQ(skb_checksum_start_offset(clone), static_cast<int>(f.inner_th()));
	EXPECT_EQ(skb_inner_mac_offset(clone), static_cast<int>(f.inner_mac()));
	EXPECT_EQ(skb_inner_network_offset(clone), static_cast<int>(f.inner_nh()));

	// The inner checksum completed where csum_start says: the TCP header.
	clone->encapsulation = 0;
	skb_shinfo(clone)->gso_size = 0;
	EXPECT_EQ(skb_checksum_help(clone), 0);
	Bytes b = bytes_of(clone);
	EXPECT_EQ(fold(sum16(b.data() + f.inner_th(), b.size() - f.inner_th())), 0xffff);
	EXPECT_EQ(bytes_of(skb), frame);
	kfree_skb(clone);
	kfree_skb(skb);
}

} // namespace
