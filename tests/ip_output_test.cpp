// SPDX-License-Identifier: GPL-2.0-or-later
// IPv4 local output: fragmentation to the route's MTU with the header
// rules for options, DF and fragments of fragments, the hand-over to the
// next hop; and the identification generator.
#include <gtest/gtest.h>

#include <map>

#include <linux/err.h>
#include <linux/errno.h>
#include <linux/if_ether.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <net/route.h>
#include "support/module_test.h"
#include "support/packets.h"

using namespace zqvtest;
using sim::Frame;

namespace {

// Sends hand-built IPv4 packets through ip_local_out on a simulated machine and inspects the
// frames that leave eth0, then checks how __ip_select_ident hands out identifications. The
// IpOutput tests share one setup: a device, routes through a gateway and that gateway's neighbour
// entry. A packet normally gets its route from routed() before it is sent, and the live object
// counts afterwards show whether the output path released buffers and routes. The identification
// tests need no device, as they work on a bare header.
constexpr Mac dev_mac = mac_of(0x10);
constexpr Mac gw_mac = mac_of(0x01, 0x06);

class IpOutput : public MachineTest {
protected:
	void SetUp() override
	{
		eth0 = m.add_device({.name = "eth0", .mtu = 1500, .mac = dev_mac});
		ASSERT_EQ(m.add_address(eth0, "192.0.2.10/24"), 0);
		ASSERT_EQ(m.add_route("0.0.0.0/0", "192.0.2.1", eth0), 0);
		// The last argument gives this route an MTU of 576, below the device's 1500, so a packet
		// to it shows which limit counts.
		ASSERT_EQ(m.add_route("198.51.100.0/24", "192.0.2.1", eth0, "", 576), 0);
		// With the gateway already resolved, frames leave at once and can be read straight after
		// the send.
		ASSERT_EQ(m.add_neighbour("192.0.2.1", gw_mac, eth0), 0);
	}

	// The packet with a route to dst attached, data at its IPv4 header.
	struct sk_buff *routed(const Bytes &pkt, std::uint32_t dst_host_order)
	{
		struct flowi4 fl = {};
		fl.daddr = htonl(dst_host_order);
		struct rtable *rt = ip_route_output_key(&init_net, &fl);
		EXPECT_FALSE(IS_ERR(rt));
		struct sk_buff *skb = skb_of(pkt, 64);
		skb_reset_network_header(skb);
		// The skb takes over the route reference here, so freeing the skb must release the route
		// too; the rt_ref counts check this.
		skb_dst_set(skb, &rt->dst);
		return skb;
	}

	long live(kern::Kind k) { return m.live().live[static_cast<size_t>(k)]; }

	struct net_device *eth0 = nullptr;
};

// What one expected frame carries: payload bytes without headers, the offset in units of 8 bytes
// as in the header, and the more-fragments flag.
struct Fragment {
	size_t payload;
	unsigned offset8;
	bool mf;
};

TEST_F(IpOutput, FragmentsToTheRouteMtu)
{
	const Bytes ra = {0x94, 0x04, 0x00, 0x00};                         // copied
	const Bytes rr = {0x07, 0x07, 0x04, 0x00, 0x00, 0x00, 0x00};       // not copied
	Bytes opts = ra;
	opts.insert(opts.end(), rr.begin(), rr.end());
	opts.push_back(0x00); // end of options
	Bytes opts_later = ra;
	// Seven no-operation bytes stand where the uncopied option was, so later fragments keep the 12
	// option bytes and the header length of the first.
	opts_later.insert(opts_later.end(), 7, 0x01);
	opts_later.push_back(0x00);

	struct Case {
		const char *name;
		std::uint32_t dst;
		size_t payload;
		std::uint16_t frag;
		bool ignore_df;
		Bytes options;
		std::vector<Fragment> want;
	};
	// A 1500-byte MTU less 20 header bytes leaves 1480, or 185 units of 8; 576 less a 32-byte
	// header leaves 544, or 68 units. The packet that is already a fragment starts at 100, so its
	// second piece sits at 100 + 185 = 285 and keeps MF, because more data follows the original.
	const Case cases[] = {
		{"device mtu", 0xcb007109, 3000, 0, false, {},
		 {{1480, 0, true}, {1480, 185, true}, {40, 370, false}}},
		{"exactly the mtu", 0xcb007109, 1480, 0, false, {}, {{1480, 0, false}}},
		{"route mtu and options", 0xc6336407, 1200, 0, false, opts,
		 {{544, 0, true}, {544, 68, true}, {112, 136, false}}},
		{"a fragment cut again", 0xcb007109, 2000, IP_MF | 100, false, {},
		 {{1480, 100, true}, {520, 285, true}}},
		{"DF with ignore_df", 0xcb007109, 2000, IP_DF, true, {},
		 {{1480, 0, true}, {520, 185, false}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		m.clear_frames();
		Ip4 h;
		h.dst = c.dst;
		h.frag = c.frag;
		h.options = c.options;
		Bytes payload = pattern(c.payload, 3);
		Bytes pkt = ipv4_packet(h, payload);
		struct sk_buff *skb = routed(pkt, c.dst);
		skb->ignore_df = c.ignore_df;
		EXPECT_EQ(ip_local_out(&init_net, nullptr, skb), 0);

		std::vector<Frame> out = m.transmitted(eth0);
		// Fatal on a mismatch, since the loop below indexes want by frame number.
		ASSERT_EQ(out.size(), c.want.size());
		size_t hlen = 20 + c.options.size();
		Bytes joined(c.payload, 0);
		for (size_t i = 0; i < out.size(); i++) {
			SCOPED_TRACE(i);
			const Frame &f = out[i];
			const Fragment &w = c.want[i];
			EXPECT_EQ(hex(Bytes(f.begin(), f.begin() + 14)), hex(ether_frame({gw_mac, dev_mac, 0x0800}, {})));
			EXPECT_TRUE(ipv4_header_ok(f, 14));
			EXPECT_EQ(f.size(), 14 + hlen + w.payload);
			EXPECT_EQ(get16(f, 14 + 2), hlen + w.payload);
			EXPECT_EQ(get16(f, 14 + 4), h.id) << "one identification for all";
			std::uint16_t field = get16(f, 14 + 6);
			EXPECT_EQ(field & IP_OFFSET, w.offset8);
			EXPECT_EQ((field & IP_MF) != 0, w.mf);
			EXPECT_EQ((field & IP_DF) != 0, (c.frag & IP_DF) != 0);
			EXPECT_EQ(f[14] & 0x0f, hlen / 4);
			if (!c.options.empty()) {
				EXPECT_EQ(hex(Bytes(f.begin() + 34, f.begin() + 14 + static_cast<long>(hlen))),
					  hex(i == 0 ? opts : opts_later));
			}
			// The offset the packet came with is taken off first: the piece at 285 of a packet
			// starting at 100 lands at 185 * 8 = 1480.
			size_t at = (w.offset8 - (c.frag & IP_OFFSET)) * 8;
			ASSERT_LE(at + w.payload, joined.size());
			std::copy(f.begin() + 14 + static_cast<long>(hlen), f.end(), joined.begin() + static_cast<long>(at));
		}
		EXPECT_EQ(hex(joined), hex(payload));
	}
	EXPECT_EQ(live(kern::Kind::skb), 0);
	EXPECT_EQ(live(kern::Kind::rt_ref), 0);
}

TEST_F(IpOutput, DontFragmentTooLongIsDropped)
{
	Ip4 h;
	h.dst = 0xcb007109;
	h.frag = IP_DF;
	// 1481 bytes and a 20-byte header make 1501, one above the MTU. The skb is consumed on this
	// failure as well, so the caller must not free it.
	EXPECT_EQ(ip_local_out(&init_net, nullptr, routed(ipv4_packet(h, pattern(1481)), h.dst)), -EMSGSIZE);
	EXPECT_TRUE(m.transmitted(eth0).empty());
	EXPECT_EQ(live(kern::Kind::skb), 0);

	// One byte less fits and goes out whole.
	EXPECT_EQ(ip_local_out(&init_net, nullptr, routed(ipv4_packet(h, pattern(1480)), h.dst)), 0);
	ASSERT_EQ(m.transmitted(eth0).size(), 1u);
	EXPECT_EQ(get16(m.transmitted(eth0)[0], 14 + 6), IP_DF);
}

TEST_F(IpOutput, LengthAndChecksumAreSetOnTheWayOut)
{
	Ip4 h;
	h.dst = 0xcb007109;
	Bytes pkt = ipv4_packet(h, pattern(100));
	pkt[2] = pkt[3] = 0;   // total length left to the IP layer
	// A wrong checksum on entry must not survive; the expected frame comes from the same header
	// with both fields filled in.
	pkt[10] = pkt[11] = 0x5a;
	EXPECT_EQ(ip_local_out(&init_net, nullptr, routed(pkt, h.dst)), 0);
	std::vector<Frame> out = m.transmitted(eth0);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(hex(out[0]), hex(ether_frame({gw_mac, dev_mac, 0x0800}, ipv4_packet(h, pattern(100)))));
}

TEST_F(IpOutput, FailuresFreeTheRest)
{
	Ip4 h;
	h.dst = 0xcb007109;
	// Without a route there is nowhere to send.
	struct sk_buff *bare = skb_of(ipv4_packet(h, pattern(10)));
	skb_reset_network_header(bare);
	EXPECT_EQ(ip_local_out(&init_net, nullptr, bare), -EINVAL);

	// The second fragment cannot be allocated: the first stays sent.
	struct sk_buff *skb = routed(ipv4_packet(h, pattern(4000)), h.dst);
	// Armed only once the packet and its route exist, so that the failure falls inside
	// ip_local_out.
	m.fail_alloc(3);
	EXPECT_EQ(ip_local_out(&init_net, nullptr, skb), -ENOMEM);
	m.fail_off();
	EXPECT_EQ(m.transmitted(eth0).size(), 1u);
	EXPECT_EQ(live(kern::Kind::skb), 0);
	EXPECT_EQ(live(kern::Kind::rt_ref), 0);
}

TEST_F(IpOutput, FragmentsWaitForTheNextHopLikeAnyFrame)
{
	// This route is more specific than the default one and its gateway has no neighbour entry yet,
	// so both fragments must be held until the entry is added.
	ASSERT_EQ(m.add_route("203.0.113.0/24", "192.0.2.2", eth0), 0);
	Ip4 h;
	h.dst = 0xcb007109;
	EXPECT_EQ(ip_local_out(&init_net, nullptr, routed(ipv4_packet(h, pattern(2000)), h.dst)), 0);
	EXPECT_TRUE(m.transmitted(eth0).empty());
	ASSERT_EQ(m.add_neighbour("192.0.2.2", gw_mac, eth0), 0);
	EXPECT_EQ(m.transmitted(eth0).size(), 2u);
}

TEST_F(IpOutput, GsoPacketsLeaveWholeToBeSegmentedOnTransmit)
{
	Ip4 h;
	h.dst = 0xcb007109;
	h.proto = IPPROTO_TCP;
	h.frag = IP_DF;
	struct sk_buff *skb = routed(ipv4_packet(h, tcp_segment(1, 0x10, pattern(4000))), h.dst);
	skb_set_transport_header(skb, 20);
	// The packet is far above the MTU with DF set; marking it as GSO is what spares it both
	// fragmentation and -EMSGSIZE.
	skb_shinfo(skb)->gso_size = 1460;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	EXPECT_EQ(ip_local_out(&init_net, nullptr, skb), 0);
	std::vector<Frame> out = m.transmitted(eth0);
	ASSERT_EQ(out.size(), 3u);
	for (const Frame &f : out) {
		EXPECT_EQ(get16(f, 14 + 6), IP_DF) << "segments, not fragments";
		EXPECT_TRUE(l4_over_ipv4_ok(f, 14));
	}
	// Two full segments leave 4000 - 2920 = 1080 bytes, so the last frame has 14 + 40 + 1080 =
	// 1134.
	EXPECT_EQ(out[2].size(), 14 + 40 + 4000 - 2 * 1460);
}

class Ident : public MachineTest {
protected:
	// Reserves segs consecutive identifications and returns the first in host order.
	std::uint16_t select(std::uint32_t dst, int segs, std::uint8_t proto = IPPROTO_UDP)
	{
		struct iphdr iph = {};
		iph.saddr = htonl(0xc000020a);
		iph.daddr = htonl(dst);
		iph.protocol = proto;
		__ip_select_ident(&init_net, &iph, segs);
		return ntohs(iph.id);
	}
};

TEST_F(Ident, RunsAreReservedPerDestination)
{
	std::uint16_t a = select(0xcb007109, 5);
	std::uint16_t b = select(0xc6336407, 1);
	// Five were reserved from a, so the next is a + 5 whatever the other destination took in
	// between. The casts keep the sums right when 16 bits wrap.
	EXPECT_EQ(select(0xcb007109, 1), static_cast<std::uint16_t>(a + 5));
	EXPECT_EQ(select(0xc6336407, 2), static_cast<std::uint16_t>(b + 1));
	EXPECT_EQ(select(0xcb007109, 1), static_cast<std::uint16_t>(a + 6));

	// Left alone for 50 ticks, a counter moves on by less than 50 extra.
	m.advance_ticks(50);
	// Without the pause this would be a + 7; the 16-bit difference below is the extra step, 0 to
	// 49.
	std::uint16_t c = select(0xcb007109, 1);
	EXPECT_LT(static_cast<std::uint16_t>(c - (a + 7)), 50);
}

// Builds its own machine on each call, so equal seeds must give equal identifications even after
// an earlier call has used some.
std::vector<std::uint16_t> idents_with_seed(std::uint64_t seed)
{
	sim::Config config;
	config.seed = seed;
	sim::Machine m(config);
	std::vector<std::uint16_t> ids;
	for (std::uint32_t dst : {0xcb007109u, 0xc6336407u, 0x0a000001u}) {
		struct iphdr iph = {};
		iph.daddr = htonl(dst);
		iph.protocol = IPPROTO_TCP;
		__ip_select_ident(&init_net, &iph, 1);
		ids.push_back(ntohs(iph.id));
	}
	return ids;
}

TEST(IdentSeed, TheMachineSeedDecides)
{
	EXPECT_EQ(idents_with_seed(1), idents_with_seed(1));
	EXPECT_NE(idents_with_seed(1), idents_with_seed(2));
}

} // namespace
