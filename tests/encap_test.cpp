// SPDX-License-Identifier: GPL-2.0-or-later
// VXLAN and SoftGRE encapsulation: outer headers, the MTU decision, inner
// fragmentation and GSO frames.
#include <gtest/gtest.h>

#include "support/gateway.h"

using namespace zqvtest;

namespace {

// The 0x02 first octet makes both addresses locally administered unicast ones; client is the
// source the gateway sees and server the inner destination.
const Mac client = {0x02, 0xc1, 0x00, 0x00, 0x00, 0x01};
const Mac server = {0x02, 0x5e, 0x00, 0x00, 0x00, 0x09};

// Fixture for the encapsulation path: a client frame goes in at an access interface, or straight
// into the encap function, and the tests compare the bytes that sent() hands back. The VLAN in the
// interface's name picks the tunnel, so ap100 leads to VXLAN and ap200 to SoftGRE. ap0 has no VLAN
// in its name and belongs to VLAN 0, which has no tunnel until a test adds one. sent() also
// empties the list, so a test calls it after each frame to keep one frame's output apart from the
// next.
class Encap : public Gateway {
protected:
	void SetUp() override
	{
		// The base fixture comes first, because tunnel(), access() and m all work on the gateway
		// it sets up.
		Gateway::SetUp();
		// VLAN, mode, then the remote address as a number: 0xc0000201 is 192.0.2.1. With no key
		// and no source given, the defaults apply.
		ASSERT_EQ(tunnel(100, ZQV_ENCAP_VXLAN, 0xc0000201), 0);
		ASSERT_EQ(tunnel(200, ZQV_ENCAP_SOFTGRE, 0xc0000202), 0);
		ap100 = access("phy0-ap0-v100");
		ap200 = access("phy0-ap0-v200");
		ap0 = access("wlan0");
		m.clear_log();
	}

	static Bytes client_frame(const Ip4 &ip, std::vector<u16> tags = {})
	{
		// Tags sit between the addresses and the EtherType, outermost first, 4 bytes each: {200}
		// turns the 14-byte header into 18 bytes.
		return ether_frame({.dst = server, .src = client, .type = 0x0800, .tags = tags}, ipv4_packet(ip));
	}

	// An IPv4 client frame of exactly len bytes (Ethernet header included).
	static Bytes sized_frame(std::size_t len, u16 frag = 0)
	{
		Ip4 ip;
		ip.frag = frag;
		// len must be at least 34, since the subtraction is unsigned and would wrap. A len of 1464
		// gives 1430 bytes of payload behind 14 of Ethernet and 20 of IPv4.
		ip.payload = pattern(len - 14 - 20);
		return client_frame(ip);
	}

	struct net_device *ap100, *ap200, *ap0;
};

// An access interface takes what a switch's access port takes: a client's
// own tag is dropped and counted, never sent towards the underlay; a
// priority tag is the client's untagged frame.
TEST_F(Encap, ClientTagsNeverReachTheUnderlay)
{
	// inner_off is where the client's frame starts in the outer one; inner_tags are the tags it
	// must carry there.
	struct Case {
		const char *what;
		struct net_device *ap;
		std::size_t inner_off;
		std::vector<u16> inner_tags;
	};
	// VXLAN has 14 + 20 + 8 + 8 = 50 bytes in front and carries the VLAN as its VNI, so the inner
	// frame is untagged. SoftGRE has 38 in front, and its tunnel puts tag 200 on the inner frame.
	const Case cases[] = {
		{"vxlan", ap100, 14 + 20 + 8 + 8, {}},
		{"softgre", ap200, 14 + 20 + 4, {200}},
	};
	Ip4 ip;
	ip.payload = pattern(100);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// The counter belongs to the device and keeps running, so the check is on its growth, not
		// on its value.
		unsigned long dropped = c.ap->stats.rx_dropped;
		// The second list hides tag 5 behind a priority tag: removing the outer tag 0 must not let
		// the real one through. Each list costs one drop, hence the + 2 below.
		for (const std::vector<u16> &tags : {std::vector<u16>{5}, std::vector<u16>{0, 5}}) {
			EXPECT_EQ(m.receive(c.ap, client_frame(ip, tags)), sim::Verdict::dropped);
			EXPECT_TRUE(sent().empty());
		}
		EXPECT_EQ(c.ap->stats.rx_dropped, dropped + 2);

		// With VLAN 0 alone the frame is accepted, and the tag itself has to go: the inner frame
		// is compared with one built without it.
		EXPECT_EQ(m.receive(c.ap, client_frame(ip, {0})), sim::Verdict::stolen);
		auto out = sent();
		ASSERT_EQ(out.size(), 1u);
		EXPECT_EQ(get16(out[0], 12), 0x0800) << "no tag on the outer frame";
		EXPECT_EQ(slice(out[0], c.inner_off), client_frame(ip, c.inner_tags));
	}
}

TEST_F(Encap, VxlanOuterHeadersByteForByte)
{
	Ip4 ip;
	// Both values differ from what the outer header must hold, TOS 0 and TTL 64, so a header
	// copied from the inner packet would be noticed.
	ip.tos = 0x10;
	ip.ttl = 33;
	ip.payload = pattern(50);
	const Bytes inner = client_frame(ip);
	ASSERT_EQ(m.receive(ap100, inner), sim::Verdict::stolen);
	auto out = sent();
	ASSERT_EQ(out.size(), 1u);
	const Bytes &f = out[0];
	// 36 is the outer IPv4 header (20), UDP (8) and VXLAN (8); the outer Ethernet header is
	// counted apart, because MTUs leave it out too.
	ASSERT_EQ(f.size(), 14 + 36 + inner.size());

	// The remote is reached through the gateway, so the outer frame is addressed to the next hop's
	// MAC and not to anything of the tunnel's.
	EXPECT_EQ(slice(f, 0, 14), ether_frame({.dst = gw_mac, .src = eth_mac, .type = 0x0800}, {}));
	EXPECT_EQ(f[outer_ip], 0x45);
	EXPECT_EQ(f[outer_ip + 1], 0) << "TOS 0 whatever the inner packet carries";
	// The total length starts at the outer IP header: the inner frame is 14 + 20 + 50 = 84 bytes,
	// so 120 is expected.
	EXPECT_EQ(get16(f, outer_ip + 2), inner.size() + 36);
	EXPECT_EQ(get16(f, outer_ip + 6), 0x4000) << "DF through the neighbour";
	EXPECT_EQ(f[outer_ip + 8], 64);
	EXPECT_EQ(f[outer_ip + 9], 17);
	EXPECT_TRUE(ipv4_checksum_ok(f, outer_ip));
	EXPECT_EQ(get32(f, outer_ip + 12), eth_ip) << "the source routing chose";
	EXPECT_EQ(get32(f, outer_ip + 16), 0xc0000201u);
	const std::size_t udp = outer_ip + 20;
	EXPECT_EQ(get16(f, udp), vxlan_port_for(ip));
	// 49152 is where the dynamic port range starts.
	EXPECT_GE(get16(f, udp), 49152);
	EXPECT_EQ(get16(f, udp + 2), 4789);
	// The UDP length covers its own header and the VXLAN header: 84 + 16 = 100.
	EXPECT_EQ(get16(f, udp + 4), inner.size() + 16);
	EXPECT_EQ(get16(f, udp + 6), 0) << "no UDP checksum";
	// Flag 0x08 says that a VNI is present. The VNI is the three bytes 00 00 64, which is 100,
	// followed by a reserved byte.
	EXPECT_EQ(slice(f, udp + 8, 8), (Bytes{0x08, 0, 0, 0, 0x00, 0x00, 0x64, 0x00}));
	EXPECT_EQ(slice(f, udp + 16), inner);

	u64 tp, tb;
	counters(&tp, &tb);
	EXPECT_EQ(tp, 1u);
	// The Ethernet header is already pulled when the hook gets the frame, so this 84-byte frame
	// adds 70 bytes.
	EXPECT_EQ(tb, inner.size() - 14) << "counted as the hook received it";
}

TEST_F(Encap, VxlanSourcePort)
{
	struct Case {
		const char *what;
		Bytes frame;
		u16 port;
	};
	Ip4 a;
	a.payload = pattern(40);
	// b keeps the addresses and protocol of a and changes only the identification and the payload,
	// so the port expected for it is that of a: datagrams between two hosts stay on one path.
	Ip4 b = a;
	b.id = 99;
	b.payload = pattern(300, 5);
	Ip4 tiny;
	tiny.tot_len = 19;
	const Bytes arp = ether_frame({.dst = broadcast_mac, .src = client, .type = 0x0806}, pattern(28));
	// 14 + 19 = 33 bytes, one less than an Ethernet and a full IPv4 header need. The EtherType
	// says IPv4, but the addresses cannot all be read, so the source MAC decides.
	Bytes short_ip = ether_frame({.dst = server, .src = client, .type = 0x0800}, pattern(19));
	const Case cases[] = {
		{"IPv4 by addresses and protocol", client_frame(a), vxlan_port_for(a)},
		{"same hosts and protocol, same port", client_frame(b), vxlan_port_for(a)},
		{"non-IPv4 by source MAC", arp, vxlan_port_for_mac(client)},
		{"IPv4 shorter than 34 bytes by source MAC", short_ip, vxlan_port_for_mac(client)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(m.receive(ap100, c.frame), sim::Verdict::stolen);
		auto out = sent();
		ASSERT_EQ(out.size(), 1u);
		EXPECT_EQ(get16(out[0], outer_ip + 20), c.port);
	}
}

TEST_F(Encap, SoftGreHeadersKeyAndTag)
{
	ASSERT_EQ(tunnel(0, ZQV_ENCAP_SOFTGRE, 0xc0000203, 7, 0, 0xcb007101), 0);
	Ip4 ip;
	ip.payload = pattern(64);
	const Bytes inner = client_frame(ip);
	// gre holds the whole GRE header expected; its length, 4 or 8, also tells where the inner
	// frame starts.
	struct Case {
		const char *what;
		struct net_device *dev;
		u32 dst;
		u32 src;
		Bytes gre;
		Bytes inner_sent;
	};
	// 0x6558 is the GRE protocol number for bridged Ethernet. Bit 0x20 of the first byte announces
	// a key, which adds four bytes, here 0 0 0 7.
	const Case cases[] = {
		{"no key, tagged with the tunnel's VLAN", ap200, 0xc0000202, eth_ip, {0, 0, 0x65, 0x58},
		 client_frame(ip, {200})},
		{"key, VLAN 0 untagged, configured source", ap0, 0xc0000203, 0xcb007101,
		 {0x20, 0, 0x65, 0x58, 0, 0, 0, 7}, inner},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(m.receive(c.dev, inner), sim::Verdict::stolen);
		auto out = sent();
		ASSERT_EQ(out.size(), 1u);
		const Bytes &f = out[0];
		EXPECT_EQ(f[outer_ip], 0x45);
		EXPECT_EQ(f[outer_ip + 9], 47);
		EXPECT_EQ(f[outer_ip + 8], 64);
		EXPECT_EQ(get16(f, outer_ip + 6), 0x4000);
		EXPECT_TRUE(ipv4_checksum_ok(f, outer_ip));
		EXPECT_EQ(get32(f, outer_ip + 12), c.src);
		EXPECT_EQ(get32(f, outer_ip + 16), c.dst);
		// Both cases come to 126: 20 + 4 + 102 with the tag inside, 20 + 8 + 98 with the key and
		// no tag.
		EXPECT_EQ(get16(f, outer_ip + 2), 20 + c.gre.size() + c.inner_sent.size());
		EXPECT_EQ(slice(f, outer_ip + 20, c.gre.size()), c.gre);
		EXPECT_EQ(slice(f, outer_ip + 20 + c.gre.size()), c.inner_sent);
	}
}

// The MTU decision: what fits goes whole with DF; one byte more is
// oversized and goes by inner fragments (IPv4 without DF) or by outer
// fragmentation (anything else).
TEST_F(Encap, MtuBoundaries)
{
	// cap is the tunnel MTU set by hand, 0 for none. fits is the largest client frame, Ethernet
	// header included, that still goes in one outer packet.
	struct Case {
		const char *what;
		u8 encap;
		u32 key;
		u16 vlan;
		u32 cap;
		std::size_t fits;
	};
	// The limit is the smaller of the cap and the link's 1500, less the outer headers. A tag is
	// added to the client's frame before it goes out, so it uses up room too: 1500 - 24 - 4 =
	// 1472.
	const Case cases[] = {
		{"VXLAN, 1500", ZQV_ENCAP_VXLAN, 0, 100, 1500, 1500 - 36},
		{"SoftGRE without key or tag", ZQV_ENCAP_SOFTGRE, 0, 0, 1500, 1500 - 24},
		{"SoftGRE with key", ZQV_ENCAP_SOFTGRE, 5, 0, 1500, 1500 - 28},
		{"SoftGRE with tag", ZQV_ENCAP_SOFTGRE, 0, 200, 1500, 1500 - 24 - 4},
		{"cap 1400", ZQV_ENCAP_VXLAN, 0, 100, 1400, 1400 - 36},
		{"cap 9000 above the link", ZQV_ENCAP_VXLAN, 0, 100, 9000, 1500 - 36},
		{"no cap", ZQV_ENCAP_VXLAN, 0, 100, 0, 1500 - 36},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Adding a tunnel for a VLAN that has one replaces it, so each case sets its own key and
		// mode.
		ASSERT_EQ(tunnel(c.vlan, c.encap, 0xc0000201 + c.vlan, c.key), 0);
		ASSERT_EQ(set_tunnel_mtu(c.cap), 0);
		struct net_device *dev = c.vlan == 100 ? ap100 : c.vlan == 200 ? ap200 : ap0;

		ASSERT_EQ(m.receive(dev, sized_frame(c.fits)), sim::Verdict::stolen);
		auto out = sent();
		ASSERT_EQ(out.size(), 1u) << "fits";
		EXPECT_EQ(get16(out[0], outer_ip + 6), 0x4000);

		ASSERT_EQ(m.receive(dev, sized_frame(c.fits + 1)), sim::Verdict::stolen);
		out = sent();
		// For VXLAN at 1500 the frame is 1465 bytes with 1431 of payload. Fragments carry
		// multiples of 8, so it splits into 1424 and 7, and each part then fits with the outer DF
		// set.
		ASSERT_EQ(out.size(), 2u) << "inner fragments";
		for (const Bytes &f : out)
			EXPECT_EQ(get16(f, outer_ip + 6), 0x4000);

		// The IP layer fragments by the route's MTU (1500), not the cap.
		ASSERT_EQ(m.receive(dev, sized_frame(c.fits + 1, 0x4000)), sim::Verdict::stolen);
		out = sent();
		// With the cap at 1400 the outer packet has 1401 bytes: too big for the cap, but not for
		// the route, so it leaves whole with DF clear. In the other cases it has 1501 bytes and is
		// cut in two, the first with the more-fragments bit 0x2000.
		bool beyond_route = c.cap == 0 || c.cap >= 1500;
		ASSERT_EQ(out.size(), beyond_route ? 2u : 1u) << "outer fragmentation";
		EXPECT_EQ(get16(out[0], outer_ip + 6), beyond_route ? 0x2000 : 0) << "no outer DF";
	}

	// Neither the link nor the cap: the route's MTU decides.
	ASSERT_EQ(m.delete_route("0.0.0.0/0"), 0);
	// The route is made again with an MTU of 1300, below the link's.
	ASSERT_EQ(m.add_route("0.0.0.0/0", "198.51.100.1", eth, "", 1300), 0);
	// A route looked up before the change must not be used any longer, or the old MTU would still
	// decide.
	ZQV(zqv_tunnel_invalidate_routes)();
	// Zero takes the link out of the decision, as zero takes out the cap on the next line.
	ZQV(zqv_ctx)->eth_mtu = 0;
	ASSERT_EQ(set_tunnel_mtu(0), 0);
	ASSERT_EQ(tunnel(100, ZQV_ENCAP_VXLAN, 0xc0000201), 0);
	// 1264 bytes and the 36 of overhead make exactly 1300; one byte more has to be split.
	ASSERT_EQ(m.receive(ap100, sized_frame(1300 - 36)), sim::Verdict::stolen);
	EXPECT_EQ(sent().size(), 1u);
	ASSERT_EQ(m.receive(ap100, sized_frame(1300 - 35)), sim::Verdict::stolen);
	EXPECT_EQ(sent().size(), 2u);
}

TEST_F(Encap, OversizedNonIpv4GoesWithoutDfAndIsFragmentedOuter)
{
	// The EtherType alone makes this a non-IPv4 frame; the payload is a plain pattern. It cannot
	// be fragmented inside, so the outer packet is.
	const Bytes ipv6 = ether_frame({.dst = server, .src = client, .type = 0x86dd}, pattern(1500));
	ASSERT_EQ(m.receive(ap100, ipv6), sim::Verdict::stolen);
	auto out = sent();
	ASSERT_EQ(out.size(), 2u);
	EXPECT_EQ(get16(out[0], outer_ip + 6), 0x2000);
	// The outer packet has 1514 + 36 = 1550 bytes, 1530 of them payload. The first fragment takes
	// 1480, so the second starts at 1480 / 8 = 185, with no more-fragments bit.
	EXPECT_EQ(get16(out[1], outer_ip + 6), (1500 - 20) / 8);
	EXPECT_EQ(get16(out[0], outer_ip + 4), get16(out[1], outer_ip + 4)) << "one identification";
}

// One inner fragment: the IPv4 fields as numbers, the Ethernet header with its tag if there is
// one, and the bytes after the IP header.
struct Frag {
	u16 tot_len, frag, id;
	Bytes l2;
	Bytes payload;
};

// The inner fragments carried in the frames sent out of eth0.
std::vector<Frag> inner_fragments(const std::vector<Bytes> &out, std::size_t encap, std::size_t l2_hlen,
				  std::size_t iph_len = 20)
{
	std::vector<Frag> frags;
	for (const Bytes &f : out) {
		// encap counts the outer headers without the outer Ethernet one. For VXLAN, 36 and 14 put
		// the inner IP header 50 bytes after the outer one.
		std::size_t in = outer_ip + encap;
		std::size_t ip = in + l2_hlen;
		EXPECT_TRUE(ipv4_checksum_ok(f, ip));
		// The payload's length comes from the fragment's own total length, so a wrong length field
		// shows up when the payloads are joined. iph_len has to match the header really sent, 24
		// with four bytes of options.
		u16 tot = get16(f, ip + 2);
		frags.push_back({tot, get16(f, ip + 6), get16(f, ip + 4), slice(f, in, l2_hlen),
				 slice(f, ip + iph_len, tot - iph_len)});
	}
	return frags;
}

TEST_F(Encap, InnerFragmentationOfTheVxlanExample)
{
	Ip4 ip;
	ip.payload = pattern(3000, 9);
	const Bytes frame = client_frame(ip);
	ASSERT_EQ(m.receive(ap100, frame), sim::Verdict::stolen);
	auto out = sent();
	ASSERT_EQ(out.size(), 3u);
	auto frags = inner_fragments(out, 36, 14);
	// The room is 1500 - 36 - 14 - 20 = 1430, rounded down to 1424, as offsets count in units of
	// 8. Two of these leave 3000 - 2848 = 152.
	const u16 sizes[] = {1424, 1424, 152};
	// 1424 / 8 = 178 is the step between offsets; the last fragment has the offset alone, without
	// 0x2000.
	const u16 fields[] = {0x2000 | 0, 0x2000 | 178, 356};
	Bytes joined;
	for (size_t i = 0; i < 3; i++) {
		EXPECT_EQ(frags[i].tot_len, 20 + sizes[i]);
		EXPECT_EQ(frags[i].frag, fields[i]);
		EXPECT_EQ(frags[i].id, 0x1234);
		// Each fragment is a complete Ethernet frame to the far end, so it needs the client's
		// header again.
		EXPECT_EQ(frags[i].l2, slice(frame, 0, 14));
		EXPECT_EQ(get16(out[i], outer_ip + 6), 0x4000);
		joined.insert(joined.end(), frags[i].payload.begin(), frags[i].payload.end());
	}
	EXPECT_EQ(joined, ip.payload);
	u64 tp, tb;
	counters(&tp, &tb);
	// Three outer packets went out, but the counter follows client frames.
	EXPECT_EQ(tp, 1u);
}

TEST_F(Encap, InnerFragmentationCases)
{
	// The key raises the outer headers from 24 to 28 bytes, and the tag makes the inner Ethernet
	// header 18.
	ASSERT_EQ(tunnel(200, ZQV_ENCAP_SOFTGRE, 0xc0000202, 9), 0);
	struct Case {
		const char *what;
		Ip4 ip;
		std::vector<u16> sizes;
		std::vector<u16> fields;
		std::size_t iph_len;
	};
	Ip4 plain;
	plain.payload = pattern(3000, 1);
	Ip4 middle = plain;
	// This packet is itself a fragment, 800 bytes into its datagram and with more to follow.
	middle.frag = 0x2000 | 100;
	Ip4 opts = plain;
	opts.options = {0x01, 0x01, 0x01, 0x00};
	// Here the room is 1500 - 28 - 18 - 20 = 1434, so 1432, or 179 units. For the middle fragment
	// the offsets go on from 100 (279, 458), and the last piece keeps the more-fragments bit,
	// since the datagram does not end there. Four bytes of options leave 1430, so 1424.
	const Case cases[] = {
		{"tagged SoftGRE with key", plain, {1432, 1432, 136}, {0x2000, 0x2000 | 179, 358}, 20},
		{"an inner middle fragment", middle, {1432, 1432, 136}, {0x2000 | 100, 0x2000 | 279, 0x2000 | 458}, 20},
		{"options (IHL 6)", opts, {1424, 1424, 152}, {0x2000, 0x2000 | 178, 356}, 24},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const Bytes frame = client_frame(c.ip);
		ASSERT_EQ(m.receive(ap200, frame), sim::Verdict::stolen);
		auto frags = inner_fragments(sent(), 28, 18, c.iph_len);
		ASSERT_EQ(frags.size(), c.sizes.size());
		for (size_t i = 0; i < frags.size(); i++) {
			// The options lengthen the header of each fragment, not just of the first.
			EXPECT_EQ(frags[i].tot_len, c.iph_len + c.sizes[i]);
			EXPECT_EQ(frags[i].frag, c.fields[i]);
			// The expected header is taken from a frame built with tag 200: 12 bytes of addresses,
			// 4 of tag, 2 of EtherType.
			EXPECT_EQ(frags[i].l2, slice(client_frame(c.ip, {200}), 0, 18));
		}
	}
}

TEST_F(Encap, InnerIdentificationZeroIsReplacedAndShared)
{
	Ip4 ip;
	// The receiver puts fragments together by their identification, so fragments of different
	// datagrams that all had 0 could be mixed up.
	ip.id = 0;
	ip.payload = pattern(2000);
	ASSERT_EQ(m.receive(ap100, client_frame(ip)), sim::Verdict::stolen);
	auto frags = inner_fragments(sent(), 36, 14);
	ASSERT_EQ(frags.size(), 2u);
	EXPECT_NE(frags[0].id, 0);
	// The new value is chosen once per datagram; a different one in each fragment would make
	// reassembly impossible.
	EXPECT_EQ(frags[0].id, frags[1].id);
}

TEST_F(Encap, InnerFragmentationRefusals)
{
	// All three frames are over 2000 bytes, so they reach the fragmentation code, where their
	// headers cannot be relied on to cut them. They are consumed and nothing is sent.
	struct Case {
		const char *what;
		Ip4 ip;
	};
	Ip4 ihl4;
	// IHL 4 means a 16-byte header, below IPv4's minimum of 20.
	ihl4.ihl = 4;
	ihl4.payload = pattern(2000);
	Ip4 truncated;
	truncated.payload = pattern(2000);
	// The packet really has 2020 bytes; following a length of 2100 would read past its end.
	truncated.tot_len = 2100;
	Ip4 below;
	below.payload = pattern(2000);
	// 16 is less than the header itself, so the payload length would come out negative.
	below.tot_len = 16;
	const Case cases[] = {
		{"IHL 4", ihl4},
		{"total length beyond the frame", truncated},
		{"total length below the header", below},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(m.receive(ap100, client_frame(c.ip)), sim::Verdict::stolen);
		EXPECT_TRUE(sent().empty());
	}
	u64 tp, tb;
	counters(&tp, &tb);
	EXPECT_EQ(tp, 0u) << "refused frames are not counted";
}

TEST_F(Encap, TooSmallForAnyFragmentGoesWholeWithOuterFragmentation)
{
	// No cap this small is taken; an upstream link of the IPv4 minimum is.
	ZQV(zqv_ctx)->eth_mtu = 68;
	Ip4 ip;
	// 68 - 36 - 14 - 20 is below zero, so not even 8 bytes of payload fit in an inner fragment.
	// The frame goes out as one outer packet of 2070 bytes, which the IP layer cuts to 1480 and
	// 570 bytes of payload.
	ip.payload = pattern(2000);
	ASSERT_EQ(m.receive(ap100, client_frame(ip)), sim::Verdict::stolen);
	auto out = sent();
	ASSERT_EQ(out.size(), 2u) << "fragmented to the route's 1500";
	EXPECT_EQ(get16(out[0], outer_ip + 6), 0x2000);
}

TEST_F(Encap, AFailingFragmentStopsTheRest)
{
	Ip4 ip;
	ip.payload = pattern(3000, 2);
	const Bytes frame = client_frame(ip);
	ASSERT_EQ(m.receive(ap100, frame), sim::Verdict::stolen);
	// Called only to throw away the frames of this first, undisturbed pass; the loop must count
	// its own.
	sent();
	// Each allocation in turn: one of them is the second fragment's buffer.
	bool seen_one = false;
	// Which allocation belongs to the second fragment is not fixed here, so n moves on until a
	// failure leaves exactly one frame sent.
	for (unsigned long n = 1; n < 12 && !seen_one; n++) {
		m.fail_alloc(n);
		m.receive(ap100, frame);
		// Tells a real failure from an n beyond the last allocation, where nothing fails.
		bool injected = m.faults_injected() > 0;
		m.fail_off();
		auto out = sent();
		if (injected && out.size() == 1) {
			seen_one = true;
			auto frags = inner_fragments(out, 36, 14);
			// Offset 0 with more to follow: the frame that got out is the first fragment, and the
			// third was not sent after the second failed.
			EXPECT_EQ(frags[0].frag, 0x2000);
		}
	}
	EXPECT_TRUE(seen_one);
}

TEST_F(Encap, GsoFramesAreSegmentedWithOuterDf)
{
	Ip4 ip;
	ip.proto = 6;
	const Bytes data = pattern(3000, 4);
	// One TCP header with sequence number 1000 and flags PSH and ACK in front of 3000 bytes, to be
	// cut into three segments of 1000.
	ip.payload = tcp_segment_summed(ip.src, ip.dst, 1000, 0x18, data);
	const Bytes frame = client_frame(ip);

	for (struct net_device *dev : {ap100, ap200}) {
		SCOPED_TRACE(dev->name);
		ASSERT_EQ(m.receive_gso(dev, frame, 1000), sim::Verdict::stolen);
		auto out = sent();
		ASSERT_EQ(out.size(), 3u);
		// The offsets differ by tunnel: 36 bytes of outer headers and an untagged frame for VXLAN,
		// 24 and a tagged one for SoftGRE.
		std::size_t inner = dev == ap100 ? outer_ip + 36 : outer_ip + 24;
		std::size_t l2 = dev == ap100 ? 14 : 18;
		Bytes joined;
		for (size_t i = 0; i < out.size(); i++) {
			const Bytes &f = out[i];
			EXPECT_EQ(get16(f, outer_ip + 6), 0x4000);
			if (dev == ap200) {
				EXPECT_EQ(slice(f, inner + 12, 4), (Bytes{0x81, 0x00, 0x00, 0xc8})) << "tag on every segment";
			}
			std::size_t ipo = inner + l2;
			EXPECT_TRUE(ipv4_checksum_ok(f, ipo));
			EXPECT_EQ(get32(f, ipo + 20 + 4), 1000 + i * 1000) << "sequence numbers";
			// 40 is the IPv4 and TCP headers without options; what is left of the total length is
			// the segment's data.
			Bytes seg = slice(f, ipo + 40, get16(f, ipo + 2) - 40);
			joined.insert(joined.end(), seg.begin(), seg.end());
		}
		EXPECT_EQ(joined, data);
	}
}

// A TSO client's frame as receive offload hands it over: TCP segments of
// mss bytes merged, with opt_len bytes of TCP options.
Bytes tso_frame(bool v6, const Bytes &data, std::size_t opt_len = 0)
{
	// 0x01 is TCP's no-operation option. opt_len must be a multiple of 4, because the header
	// length is counted in 32-bit words.
	Bytes opts(opt_len, 0x01);
	Bytes l4 = tcp_segment(1000, 0x18, opts);
	// The options were passed as payload, so the header length has to be corrected: with 12 bytes
	// of them, 32 / 4 = 8, stored in the high four bits as 0x80.
	l4[12] = static_cast<u8>((20 + opt_len) / 4 << 4);
	l4.insert(l4.end(), data.begin(), data.end());
	Ip4 ip;
	ip.proto = 6;
	// With DF set the inner packet may not be fragmented, so only smaller segments can make it
	// fit.
	ip.frag = 0x4000;
	Bytes l3 = v6 ? ipv6_packet(6, l4) : ipv4_packet(ip, l4);
	return ether_frame({.dst = server, .src = client, .type = static_cast<u16>(v6 ? 0x86dd : 0x0800)}, l3);
}

// One TCP segment carried in an outer packet sent out of eth0.
struct TcpInner {
	// The outer IP total length, without the outer Ethernet header, so it compares directly with
	// an MTU.
	std::size_t outer_len;
	u16 outer_frag;
	u32 seq;
	// Also false when the inner packet does not end exactly where the frame ends.
	bool checksums_ok;
	Bytes payload;
};

TcpInner tcp_inner(const Bytes &f, std::size_t encap, std::size_t l2_hlen, bool v6)
{
	std::size_t ip = outer_ip + encap + l2_hlen;
	std::size_t th = ip + (v6 ? 40 : (f.at(ip) & 0x0f) * 4u);
	// The IPv6 length field leaves out the 40-byte header, while the IPv4 one includes its own.
	std::size_t end = v6 ? ip + 40 + get16(f, ip + 4) : ip + get16(f, ip + 2);
	std::size_t data = th + (f.at(th + 12) >> 4) * 4u;
	bool ok = ipv4_checksum_ok(f, outer_ip) &&
		  (v6 ? l4_over_ipv6_ok(f, ip) : ipv4_checksum_ok(f, ip) && l4_over_ipv4_ok(f, ip));
	return {get16(f, outer_ip + 2), get16(f, outer_ip + 6), get32(f, th + 4), ok && end == f.size(),
		slice(f, data, end - data)};
}

// A TSO client at MTU 1500 sends frames of 1460-byte segments (1514 bytes
// each), too big for any tunnel at 1500: the stream is cut so that every
// outer packet fits with DF, the full ones exactly.
TEST_F(Encap, TcpGsoIsCutToFitTheTunnel)
{
	struct Case {
		const char *what;
		u8 encap;
		u16 vlan;
		u32 key;
		u32 cap;
		bool v6;
		std::size_t opt_len;
		// encap_len is the outer headers from IP on; l2_hlen is the inner Ethernet header as sent,
		// 18 with a tag.
		std::size_t encap_len, l2_hlen;
	};
	const Case cases[] = {
		{"VXLAN", ZQV_ENCAP_VXLAN, 100, 0, 1500, false, 0, 36, 14},
		{"VXLAN, cap 1400", ZQV_ENCAP_VXLAN, 100, 0, 1400, false, 0, 36, 14},
		{"VXLAN, TCP options", ZQV_ENCAP_VXLAN, 100, 0, 1500, false, 12, 36, 14},
		{"VXLAN, IPv6", ZQV_ENCAP_VXLAN, 100, 0, 1500, true, 12, 36, 14},
		{"SoftGRE plain", ZQV_ENCAP_SOFTGRE, 0, 0, 1500, false, 0, 24, 14},
		{"SoftGRE keyed", ZQV_ENCAP_SOFTGRE, 0, 7, 1500, false, 0, 28, 14},
		{"SoftGRE tagged", ZQV_ENCAP_SOFTGRE, 200, 0, 1500, false, 0, 24, 18},
		{"SoftGRE keyed and tagged, cap 1400", ZQV_ENCAP_SOFTGRE, 200, 9, 1400, false, 12, 28, 18},
	};
	const Bytes data = pattern(5000, 7);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(tunnel(c.vlan, c.encap, 0xc0000201, c.key), 0);
		ASSERT_EQ(set_tunnel_mtu(c.cap), 0);
		struct net_device *dev = c.vlan == 100 ? ap100 : c.vlan == 200 ? ap200 : ap0;
		ASSERT_EQ(m.receive_gso(dev, tso_frame(c.v6, data, c.opt_len), 1460), sim::Verdict::stolen);

		const std::size_t hlen = c.l2_hlen + (c.v6 ? 40 : 20) + 20 + c.opt_len;
		// What is left for TCP data in one outer packet. Plain VXLAN at 1500: 1500 - 36 - 54 =
		// 1410.
		const std::size_t mss = c.cap - c.encap_len - hlen;
		auto out = sent();
		// Rounded up: 5000 bytes at 1410 make three full segments and one of 770.
		ASSERT_EQ(out.size(), (data.size() + mss - 1) / mss);
		Bytes joined;
		for (size_t i = 0; i < out.size(); i++) {
			SCOPED_TRACE(i);
			TcpInner s = tcp_inner(out[i], c.encap_len, c.l2_hlen, c.v6);
			EXPECT_EQ(s.outer_frag, 0x4000);
			if (i + 1 < out.size()) {
				EXPECT_EQ(s.outer_len, c.cap) << "a full segment fills the MTU";
			}
			EXPECT_LE(s.outer_len, c.cap);
			EXPECT_TRUE(s.checksums_ok);
			// The joined bytes so far are the distance from the first sequence number, so a gap or
			// an overlap between segments fails here.
			EXPECT_EQ(s.seq, 1000 + joined.size());
			joined.insert(joined.end(), s.payload.begin(), s.payload.end());
		}
		EXPECT_EQ(joined, data);
	}
	u64 tp, tb;
	counters(&tp, &tb);
	EXPECT_EQ(tp, std::size(cases)) << "one GSO frame counts once";
}

// Around the smallest MTU that still carries one byte of TCP payload per
// segment (36 + 14 + 20 + 20 + 1 = 91 for VXLAN); below it the segments
// keep their size and go as oversized frames do. No cap goes that low, so
// the upstream link's MTU is the one.
TEST_F(Encap, TcpGsoTooBigForAnyCut)
{
	const Bytes data = {0xd0, 0xd1, 0xd2};
	ASSERT_EQ(set_tunnel_mtu(0), 0);

	// 91 - 36 - 14 - 20 - 20 leaves one byte, so the segment size of 2 is cut to 1 and three bytes
	// make three segments.
	ASSERT_EQ(m.set_mtu(eth, 91), 0);
	ASSERT_EQ(m.receive_gso(ap100, tso_frame(false, data), 2), sim::Verdict::stolen);
	auto out = sent();
	ASSERT_EQ(out.size(), 3u) << "cut to one byte each";
	Bytes joined;
	for (const Bytes &o : out) {
		TcpInner s = tcp_inner(o, 36, 14, false);
		EXPECT_EQ(s.payload.size(), 1u);
		EXPECT_EQ(s.outer_frag, 0x4000) << "DF when it fits";
		EXPECT_TRUE(s.checksums_ok);
		joined.insert(joined.end(), s.payload.begin(), s.payload.end());
	}
	EXPECT_EQ(joined, data);

	// No byte is left at 90, so the size stays at 2. The segments of 2 and 1 bytes make outer
	// packets of 92 and 91, both too long for the link.
	ASSERT_EQ(m.set_mtu(eth, 90), 0);
	ASSERT_EQ(m.receive_gso(ap100, tso_frame(false, data), 2), sim::Verdict::stolen);
	out = sent();
	ASSERT_GE(out.size(), 2u);
	for (const Bytes &o : out) {
		EXPECT_LE(o.size(), 14u + 90u);
		// Only the DF bit is tested, as the offset and the more-fragments bit differ between the
		// pieces.
		EXPECT_EQ(get16(o, 14 + 6) & 0x4000, 0) << "no DF: fragmented on the way";
	}
}

// A GSO frame made by hand as the access hook gets it: data after the
// Ethernet header, network and transport headers set, a partial checksum.
struct sk_buff *gso_skb(const Bytes &frame, struct net_device *dev, unsigned gso_type, unsigned mss,
			unsigned headroom = 64)
{
	struct sk_buff *skb = skb_of(frame, headroom);
	skb->dev = dev;
	skb_reset_mac_header(skb);
	// The MAC header's position is recorded before the pull; afterwards data points at the IP
	// header, but the Ethernet header can still be found.
	skb_pull(skb, ETH_HLEN);
	skb_reset_network_header(skb);
	// The IHL counts 32-bit words. This reads an IPv4 header, so the frame must not be IPv6.
	skb_set_transport_header(skb, (skb->data[0] & 0x0f) * 4);
	skb->protocol = htons(ETH_P_IP);
	skb->ip_summed = CHECKSUM_PARTIAL;
	// With a partial checksum the start is an offset from head, not from data, so it includes the
	// headroom.
	skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
	// Where the checksum sits in its header: byte 6 for UDP, byte 16 for TCP.
	skb->csum_offset = gso_type & SKB_GSO_UDP_L4 ? 6 : 16;
	skb_shinfo(skb)->gso_type = gso_type;
	skb_shinfo(skb)->gso_size = static_cast<unsigned short>(mss);
	return skb;
}

int encap(struct sk_buff *skb, u16 vlan)
{
	// The tunnel found is only sure to exist inside the read section, so the lock spans the lookup
	// and the use. The call takes over skb whatever it returns; callers free nothing afterwards.
	rcu_read_lock();
	int err = ZQV(zqv_tunnel_encap)(skb, ZQV(zqv_tunnel_find)(vlan));
	rcu_read_unlock();
	return err;
}

// A TCP sender keeps the original of each frame it sends until it is
// acknowledged; the gateway cuts a clone and leaves the original as it
// was, whether the frame is copied for its headroom or uncloned in place.
TEST_F(Encap, TcpGsoCloneIsCutWithoutTouchingTheOriginal)
{
	const Bytes data = pattern(4000, 3);
	// The smaller headroom leads to the copy and the larger to the work in place.
	for (unsigned headroom : {64u, 256u}) {
		SCOPED_TRACE(headroom);
		struct sk_buff *orig = gso_skb(tso_frame(false, data), ap100, SKB_GSO_TCPV4, 1460, headroom);
		const Bytes before = bytes_of(orig);
		// A clone shares its data and its shared info, gso_size included, with the original, so
		// writing the smaller size without a private copy would change both.
		struct sk_buff *clone = skb_clone(orig, GFP_ATOMIC);
		ASSERT_EQ(encap(clone, 100), 0);
		EXPECT_EQ(skb_shinfo(orig)->gso_size, 1460);
		EXPECT_EQ(bytes_of(orig), before);
		kfree_skb(orig);

		auto out = sent();
		// 4000 bytes at 1410 per segment: 1410, 1410 and 1180.
		ASSERT_EQ(out.size(), 3u);
		Bytes joined;
		for (const Bytes &f : out) {
			TcpInner s = tcp_inner(f, 36, 14, false);
			EXPECT_LE(s.outer_len, 1500u);
			EXPECT_EQ(s.outer_frag, 0x4000);
			EXPECT_TRUE(s.checksums_ok);
			joined.insert(joined.end(), s.payload.begin(), s.payload.end());
		}
		EXPECT_EQ(joined, data);
	}

	// Whichever allocation fails on the way, the original stays whole and
	// nothing is left behind (the fixture checks).
	for (unsigned long n = 1; n < 16; n++) {
		SCOPED_TRACE(n);
		struct sk_buff *orig = gso_skb(tso_frame(false, data), ap100, SKB_GSO_TCPV4, 1460);
		const Bytes before = bytes_of(orig);
		struct sk_buff *clone = skb_clone(orig, GFP_ATOMIC);
		// Armed only after the original and its clone exist, so that n counts allocations of the
		// encapsulation alone.
		m.fail_alloc(n);
		// The result is left unchecked: it depends on which allocation fails, and n may lie beyond
		// the last one.
		encap(clone, 100);
		m.fail_off();
		EXPECT_EQ(skb_shinfo(orig)->gso_size, 1460);
		EXPECT_EQ(bytes_of(orig), before);
		kfree_skb(orig);
		for (const Bytes &f : sent())
			EXPECT_LE(get16(f, outer_ip + 2), 1500);
	}
}

// UDP datagrams may not be cut: a UDP GSO frame keeps its segment size, and
// each segment goes as a single frame of its size would.
TEST_F(Encap, UdpGsoSegmentsGoTheWaysOfTheirSize)
{
	// With the key and the tag, SoftGRE adds 28 + 4 bytes to a client frame.
	ASSERT_EQ(tunnel(200, ZQV_ENCAP_SOFTGRE, 0xc0000202, 9), 0);
	struct Case {
		const char *what;
		u16 vlan;
		unsigned mss;
		u16 inner_df;
		// per_segment is the number of outer packets one datagram becomes; outer_frags has their
		// fragment fields in order.
		std::size_t per_segment;
		std::vector<u16> outer_frags;
	};
	// A datagram of 1472 bytes makes a frame of 1514 and an outer packet of 1550, over 1500. With
	// 1460 in tagged SoftGRE it is 1506 + 28 = 1534, also too big. The inner DF then decides
	// between the two ways of fragmenting.
	const Case cases[] = {
		{"VXLAN, segments fit", 100, 1000, 0, 1, {0x4000}},
		{"VXLAN, too big, inner DF clear: inner fragments", 100, 1472, 0, 2, {0x4000, 0x4000}},
		{"VXLAN, too big, inner DF: outer fragments", 100, 1472, 0x4000, 2, {0x2000, (1500 - 20) / 8}},
		{"SoftGRE tagged, too big, inner DF clear: inner fragments", 200, 1460, 0, 2, {0x4000, 0x4000}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Three datagrams' worth of data behind a single UDP header, as a GSO frame carries it.
		const Bytes data = pattern(c.mss * 3, 5);
		Ip4 ip;
		ip.frag = c.inner_df;
		ip.payload = udp_datagram(data);
		struct sk_buff *skb = gso_skb(client_frame(ip), c.vlan == 100 ? ap100 : ap200, SKB_GSO_UDP_L4,
					      c.mss);
		ASSERT_EQ(encap(skb, c.vlan), 0);
		auto out = sent();
		ASSERT_EQ(out.size(), 3 * c.per_segment);
		for (size_t i = 0; i < out.size(); i++) {
			SCOPED_TRACE(i);
			EXPECT_LE(get16(out[i], outer_ip + 2), 1500);
			EXPECT_EQ(get16(out[i], outer_ip + 6), c.outer_frags[i % c.per_segment]);
		}
		// Outer fragments after the first do not begin with the inner headers, so the parsing
		// below would not work on them.
		if (c.outer_frags[0] != 0x4000)
			continue;
		// What the inner packets carry: whole datagrams of mss bytes, or
		// fragments of them.
		std::size_t encap_len = c.vlan == 100 ? 36 : 28, l2 = c.vlan == 100 ? 14 : 18;
		auto frags = inner_fragments(out, encap_len, l2);
		Bytes joined;
		for (size_t i = 0; i < frags.size(); i++) {
			bool first = i % c.per_segment == 0, last = i % c.per_segment == c.per_segment - 1;
			EXPECT_EQ(frags[i].frag & 0x2000, last ? 0 : 0x2000);
			// The 8-byte UDP header is in the first fragment of a datagram only; it is cut off so
			// that the joined bytes compare with the data.
			Bytes payload = first ? slice(frags[i].payload, 8) : frags[i].payload;
			if (first) {
				// The UDP length speaks of the whole datagram, 1480 for 1472 bytes of data, even
				// if this fragment holds less of it.
				EXPECT_EQ(get16(frags[i].payload, 4), 8 + c.mss) << "UDP length of one segment";
			}
			joined.insert(joined.end(), payload.begin(), payload.end());
		}
		EXPECT_EQ(joined, data);
	}
}

TEST_F(Encap, DebugTracesAndNeighbourWarnings)
{
	ASSERT_EQ(m.write_param("debug", "1"), 0);
	m.clear_log();
	const Bytes v6 = ether_frame({.dst = server, .src = client, .type = 0x86dd}, pattern(1500));
	ASSERT_EQ(m.receive(ap200, v6), sim::Verdict::stolen);
	// 1514 bytes and the tag make len 1518, and with 24 of outer headers 1542. A non-IPv4 frame
	// has no inner DF to look at, so the line about it is absent.
	EXPECT_EQ(m.log_text(), "zqv_brel: encap_gre: len=1518 encap_oh=24 mtu=1500 oversized\n"
				"zqv_brel: gre_xmit: outer_frag len=1542 dst_mtu=1500\n");
	m.clear_log();
	ASSERT_EQ(m.receive(ap200, sized_frame(1600, 0x4000)), sim::Verdict::stolen);
	// 1600 + 4 = 1604, then 1628 with the outer headers.
	EXPECT_EQ(m.log_text(), "zqv_brel: encap_gre: len=1604 encap_oh=24 mtu=1500 oversized\n"
				"zqv_brel: encap_gre: oversized inner_proto=0x0800 DF=1 -> outer_frag\n"
				"zqv_brel: gre_xmit: outer_frag len=1628 dst_mtu=1500\n");
	m.clear_log();
	ASSERT_EQ(m.receive(ap200, sized_frame(100)), sim::Verdict::stolen);
	EXPECT_EQ(m.log_text(), "zqv_brel: encap_gre: len=104 encap_oh=24 mtu=1500 fits\n");
	ASSERT_EQ(m.write_param("debug", "0"), 0);
	sent();

	// No neighbour entry can be made: the warning, 10 per 5 s per site.
	ASSERT_EQ(m.delete_route("0.0.0.0/0"), 0);
	// The new next hop has no neighbour entry yet, so sending has to create one, and that is made
	// to fail below.
	ASSERT_EQ(m.add_route("0.0.0.0/0", "198.51.100.77", eth), 0);
	ZQV(zqv_tunnel_invalidate_routes)();
	m.fail_op("neigh_create");
	m.clear_log();
	// Two more than the limit at each site, in turn. The clock is not moved, so all calls fall
	// into one 5 s window, and a limit shared by both sites would show as 10 warnings, not 20.
	for (int i = 0; i < 12; i++) {
		m.receive(ap100, sized_frame(100));
		m.receive(ap200, sized_frame(100));
	}
	m.fail_off();
	size_t vx = 0, gre = 0;
	for (const auto &l : m.log()) {
		// Level 4 is the kernel's warning level.
		vx += l == sim::LogLine{4, "zqv_brel: neigh lookup failed for VXLAN xmit\n"};
		gre += l == sim::LogLine{4, "zqv_brel: neigh lookup failed for GRE xmit\n"};
	}
	EXPECT_EQ(vx, 10u);
	EXPECT_EQ(gre, 10u);
	// Nothing else may be logged, so the suppressed calls leave no line of their own.
	EXPECT_EQ(m.log().size(), 20u);
	u64 tp, tb;
	counters(&tp, &tb);
	EXPECT_EQ(tp, 3u) << "only the frames sent before";
	EXPECT_TRUE(sent().empty());
}

} // namespace
