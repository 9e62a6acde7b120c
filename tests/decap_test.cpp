// SPDX-License-Identifier: GPL-2.0-or-later
// SoftGRE and VXLAN decapsulation, and delivery to access interfaces with
// software fragmentation.
#include <gtest/gtest.h>

#include <linux/if_vlan.h>
#include <linux/skbuff.h>
#include "support/gateway.h"

using namespace zqvtest;

namespace {

const Mac client_a = {0x02, 0xaa, 0, 0, 0, 1};
const Mac client_b = {0x02, 0xbb, 0, 0, 0, 2};
const Mac far_host = {0x02, 0xfa, 0, 0, 0, 3};
const Mac client_c = {0x02, 0xcc, 0, 0, 0, 4};
// All the fixture's tunnels use remote, so what picks one is the key, tag or VNI and not the
// sender; other belongs to none until a row configures it.
constexpr u32 remote = 0xc0000201;
constexpr u32 other = 0xc0000263;

// Rows fill it in member order: {0x2000, 200} is the key flag with key 200. The default is a bare
// four-byte header with the Ethernet bridging type.
struct Gre {
	u16 flags = 0;
	u32 key = 0;
	u16 type = 0x6558;
	bool bad_csum = false;
};

Bytes gre_payload(const Gre &g, const Bytes &inner)
{
	Bytes b;
	// Flags go out as given; bits other than 0x8000, 0x2000 and 0x1000 add no word of their own.
	// The optional words follow in a fixed order, checksum, key, sequence: flags 0xb000 make a
	// header of 4 + 4 + 4 + 4 = 16 bytes.
	put16(b, g.flags);
	put16(b, g.type);
	if (g.flags & 0x8000)
		put32(b, 0);
	if (g.flags & 0x2000)
		put32(b, g.key);
	if (g.flags & 0x1000)
		put32(b, 0x01020304);
	b.insert(b.end(), inner.begin(), inner.end());
	if (g.flags & 0x8000) {
		// The checksum covers the header and the inner frame with its own field still zero, so it
		// comes last. bad_csum flips one bit in each byte.
		u16 c = static_cast<u16>(ip_checksum(b.data(), b.size()) ^ (g.bad_csum ? 0x0101 : 0));
		b[4] = static_cast<u8>(c >> 8);
		b[5] = static_cast<u8>(c);
	}
	return b;
}

class Decap : public Gateway {
protected:
	// Each VLAN has one learned client, and VLAN 30 has two access interfaces, so a flood there
	// shows as two copies. Clearing comes last, to leave out anything the setup itself sent or
	// logged.
	void SetUp() override
	{
		Gateway::SetUp();
		ASSERT_EQ(tunnel(30, ZQV_ENCAP_SOFTGRE, remote), 0);
		ASSERT_EQ(tunnel(200, ZQV_ENCAP_SOFTGRE, remote), 0);
		ASSERT_EQ(tunnel(100, ZQV_ENCAP_VXLAN, remote), 0);
		ap30 = access("phy0-ap0-v30");
		ap30b = access("phy1-ap0-v30");
		ap200 = access("phy0-ap0-v200");
		ap100 = access("phy0-ap0-v100");
		learn(client_a, ap30, 30);
		learn(client_b, ap200, 200);
		learn(client_c, ap100, 100);
		m.clear_frames();
		m.clear_log();
	}

	void learn(const Mac &mac, struct net_device *dev, u16 vlan)
	{
		rcu_read_lock();
		ZQV(zqv_mac_learn)(mac.data(), dev, vlan);
		rcu_read_unlock();
	}

	static Bytes inner_to(const Mac &dst, std::vector<u16> tags = {}, std::size_t len = 60)
	{
		// len is the payload alone: the default 60 makes a frame of 74 bytes, and each tag adds 4.
		return ether_frame({.dst = dst, .src = far_host, .type = 0x0800, .tags = tags}, pattern(len, 3));
	}

	// Which access interfaces sent what, as (name, frame) pairs.
	std::vector<std::pair<std::string, Bytes>> delivered()
	{
		std::vector<std::pair<std::string, Bytes>> out;
		// The result follows this order of interfaces and not the order of sending, so expected
		// lists must be written the same way.
		for (struct net_device *d : {ap30, ap30b, ap200, ap100})
			for (Bytes &f : m.transmitted(d))
				out.emplace_back(d->name, std::move(f));
		m.clear_frames();
		return out;
	}

	struct net_device *ap30, *ap30b, *ap200, *ap100;
};

using Sent = std::vector<std::pair<std::string, Bytes>>;

TEST_F(Decap, SoftGreSelection)
{
	struct Case {
		const char *what;
		std::function<void()> setup;
		u32 src;
		Gre gre;
		Bytes inner;
		// Accepted leaves the packet to the host; stolen means the module took it. Stolen with an
		// empty sent list therefore stands for a frame that reached no client.
		sim::Verdict verdict;
		Sent sent;
	};
	const Bytes to_b = inner_to(client_b);
	// The rows pin the order of the search: a VLAN 0 tunnel of another sender ends it, a nonzero
	// inner tag decides alone, and only without one does the key name the VLAN. So tag 31 with key
	// 30 finds nothing, while priority tag 0 with key 30 reaches VLAN 30. A keyed tunnel must
	// match its key in addition: tag 200 with key 77 passes, with 78 or no key it does not.
	const Case cases[] = {
		{"key names the VLAN", {}, remote, {0x2000, 200}, to_b, sim::Verdict::stolen, {{"phy0-ap0-v200", to_b}}},
		{"VLAN 0 tunnel of another sender stops the search",
		 [&] { ASSERT_EQ(tunnel(0, ZQV_ENCAP_SOFTGRE, other), 0); }, remote, {0x2000, 200}, to_b,
		 sim::Verdict::accepted, {}},
		{"inner tag picks the VLAN and is removed", {}, remote, {}, inner_to(client_a, {30}),
		 sim::Verdict::stolen, {{"phy0-ap0-v30", inner_to(client_a)}}},
		{"priority tag falls back to the key", {}, remote, {0x2000, 30}, inner_to(client_a, {0}),
		 sim::Verdict::stolen, {{"phy0-ap0-v30", inner_to(client_a)}}},
		{"a tag without tunnel does not try the key", {}, remote, {0x2000, 30}, inner_to(client_a, {31}),
		 sim::Verdict::accepted, {}},
		{"key 0 without other match", {}, remote, {0x2000, 0}, to_b, sim::Verdict::accepted, {}},
		{"key 4095 without other match", {}, remote, {0x2000, 4095}, to_b, sim::Verdict::accepted, {}},
		{"the VLAN's tunnel is VXLAN", {}, remote, {0x2000, 100}, to_b, sim::Verdict::accepted, {}},
		{"another sender", {}, other, {0x2000, 200}, to_b, sim::Verdict::accepted, {}},
		{"checksum and sequence words skipped", {}, remote, {0x8000 | 0x2000 | 0x1000, 200}, to_b,
		 sim::Verdict::stolen, {{"phy0-ap0-v200", to_b}}},
		{"a wrong checksum: freed", {}, remote, {0x8000 | 0x2000, 200, 0x6558, true}, to_b,
		 sim::Verdict::stolen, {}},
		{"GRE version 1 is not SoftGRE", {}, remote, {0x2000 | 1, 200}, to_b, sim::Verdict::accepted, {}},
		{"source routing is not SoftGRE", {}, remote, {0x4000 | 0x2000, 200}, to_b, sim::Verdict::accepted, {}},
		{"a keyed tunnel takes its own key", [&] { ASSERT_EQ(tunnel(200, ZQV_ENCAP_SOFTGRE, remote, 77), 0); },
		 remote, {0x2000, 77}, inner_to(client_b, {200}), sim::Verdict::stolen, {{"phy0-ap0-v200", to_b}}},
		{"a keyed tunnel refuses another key", [&] { ASSERT_EQ(tunnel(200, ZQV_ENCAP_SOFTGRE, remote, 77), 0); },
		 remote, {0x2000, 78}, inner_to(client_b, {200}), sim::Verdict::accepted, {}},
		{"a keyed tunnel refuses no key", [&] { ASSERT_EQ(tunnel(200, ZQV_ENCAP_SOFTGRE, remote, 77), 0); },
		 remote, {}, inner_to(client_b, {200}), sim::Verdict::accepted, {}},
		{"plain IPv4 over GRE", {}, remote, {0x2000, 200, 0x0800}, to_b, sim::Verdict::accepted, {}},
		{"learned on another VLAN's interface: not delivered", {}, remote, {0x2000, 30},
		 inner_to(client_b), sim::Verdict::stolen, {}},
		{"unknown destination freed", {}, remote, {0x2000, 200}, inner_to(mac_of(0x99)),
		 sim::Verdict::stolen, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.setup)
			c.setup();
		EXPECT_EQ(m.receive(eth, outer(c.src, 47, gre_payload(c.gre, c.inner))), c.verdict);
		EXPECT_EQ(delivered(), c.sent);
		// Undoes a row's setup: a VLAN 0 tunnel left behind would end the search of later rows,
		// and configuring VLAN 200 again without a key drops key 77.
		ZQV(zqv_tunnel_del)(0);
		ASSERT_EQ(tunnel(200, ZQV_ENCAP_SOFTGRE, remote), 0);
	}
}

TEST_F(Decap, SoftGreShortPacketsAndBroadcast)
{
	m.clear_log();
	// 20 bytes of IP header, 8 of GRE and 3 of data make the 31 in the log line, fewer than the 50
	// the module asks for. The packet is then left to the host and not freed.
	const Bytes shorty = outer(remote, 47, {0x20, 0x00, 0x65, 0x58, 0, 0, 0, 200, 1, 2, 3});
	EXPECT_EQ(m.receive(eth, shorty), sim::Verdict::accepted);
	EXPECT_EQ(m.log(), (std::vector<sim::LogLine>{
				   {4, "zqv_brel: GRE pskb_may_pull failed (skb_len=31 headlen=31 need=50 frag=0)\n"}}));

	learn(mac_of(0x31), ap200, 200);
	// No key is sent here, so tag 30 alone picks the VLAN; both interfaces on it get a copy with
	// the tag removed.
	const Bytes bcast = inner_to(broadcast_mac, {30});
	EXPECT_EQ(m.receive(eth, outer(remote, 47, gre_payload({}, bcast))), sim::Verdict::stolen);
	const Bytes copy = inner_to(broadcast_mac);
	EXPECT_EQ(delivered(), (Sent{{"phy0-ap0-v30", copy}, {"phy1-ap0-v30", copy}}));
	EXPECT_TRUE(m.accepted(eth).empty());
}

TEST_F(Decap, FragmentedOuterPacketsAreReassembled)
{
	struct Case {
		const char *what;
		u8 proto;
		Bytes payload;
		std::string to;
	};
	const Bytes big_a = inner_to(client_a, {}, 1200);
	const Bytes big_b = inner_to(client_b, {}, 1200);
	const Case cases[] = {
		{"SoftGRE", 47, gre_payload({0x2000, 200}, big_b), "phy0-ap0-v200"},
		{"VXLAN", 17, vxlan_payload(30, big_a), "phy0-ap0-v30"},
	};
	// Replaces VLAN 30's SoftGRE tunnel so that VNI 30 reaches client_a; the SoftGRE row uses VLAN
	// 200 and is not affected.
	ASSERT_EQ(tunnel(30, ZQV_ENCAP_VXLAN, remote), 0);
	u16 id = 500;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Bytes first = outer(remote, c.proto, slice(c.payload, 0, 800), 0x2000, id);
		// The offset counts units of 8 bytes: 100 * 8 = 800, where the first piece, marked 0x2000
		// for more fragments, ends.
		Bytes last = outer(remote, c.proto, slice(c.payload, 800), 100, id);
		id++;
		EXPECT_EQ(m.receive(eth, first), sim::Verdict::stolen) << "queued";
		EXPECT_TRUE(delivered().empty());
		EXPECT_EQ(m.receive(eth, last), sim::Verdict::stolen) << "completed and decapsulated";
		auto out = delivered();
		ASSERT_EQ(out.size(), 1u);
		EXPECT_EQ(out[0].first, c.to);
		EXPECT_EQ(out[0].second.size(), 1214u);
	}
}

// A fragmented UDP datagram that is not VXLAN is reassembled and handed to
// the host whole, instead of being kept from it.
TEST_F(Decap, FragmentedNonVxlanUdpReachesTheHostWhole)
{
	Bytes udp;
	put16(udp, 5000);
	put16(udp, 53);
	put16(udp, 8 + 1500);
	put16(udp, 0);
	Bytes body = pattern(1500, 8);
	udp.insert(udp.end(), body.begin(), body.end());
	Bytes first = outer(remote, 17, slice(udp, 0, 1000), 0x2000, 900);
	// 125 * 8 = 1000; this piece holds the other 508 of the datagram's 1508 bytes.
	Bytes last = outer(remote, 17, slice(udp, 1000), 125, 900);
	EXPECT_EQ(m.receive(eth, first), sim::Verdict::stolen);
	EXPECT_EQ(m.receive(eth, last), sim::Verdict::accepted);
	auto host = m.accepted(eth);
	ASSERT_EQ(host.size(), 1u);
	EXPECT_EQ(host[0], outer(remote, 17, udp, 0, 900)) << "the whole datagram behind its Ethernet header";
}

TEST_F(Decap, VxlanSelection)
{
	struct Case {
		const char *what;
		std::function<void()> setup;
		u32 src;
		Bytes payload;
		sim::Verdict verdict;
		Sent sent;
	};
	const Bytes to_c = inner_to(client_c);
	const Bytes tagged = inner_to(client_c, {77});
	const Bytes bcast = inner_to(broadcast_mac);
	// The VNI is tried as a VLAN first, and as a key only when that VLAN has no VXLAN tunnel or
	// one with another key. The last row is cut to 29 bytes: 8 of UDP, 8 of VXLAN and 13 of the
	// inner Ethernet header, which needs 14.
	const Case cases[] = {
		{"VNI names a VXLAN VLAN", {}, remote, vxlan_payload(100, to_c), sim::Verdict::stolen,
		 {{"phy0-ap0-v100", to_c}}},
		{"VNI 100 on a SoftGRE VLAN: by key",
		 [&] { ASSERT_EQ(tunnel(100, ZQV_ENCAP_SOFTGRE, remote), 0);
		       ASSERT_EQ(tunnel(7, ZQV_ENCAP_VXLAN, remote, 100), 0); },
		 remote, vxlan_payload(100, bcast), sim::Verdict::stolen, {}},
		{"a VNI that is another tunnel's key goes to that tunnel",
		 [&] { ASSERT_EQ(tunnel(100, ZQV_ENCAP_VXLAN, remote, 5000), 0);
		       ASSERT_EQ(tunnel(30, ZQV_ENCAP_VXLAN, remote, 100), 0); },
		 remote, vxlan_payload(100, bcast), sim::Verdict::stolen,
		 {{"phy0-ap0-v30", bcast}, {"phy1-ap0-v30", bcast}}},
		{"VNI 5000 by key floods its VLAN", [&] { ASSERT_EQ(tunnel(30, ZQV_ENCAP_VXLAN, remote, 5000), 0); },
		 remote, vxlan_payload(5000, bcast), sim::Verdict::stolen,
		 {{"phy0-ap0-v30", bcast}, {"phy1-ap0-v30", bcast}}},
		{"wrong sender for the VLAN does not try the key",
		 [&] { ASSERT_EQ(tunnel(100, ZQV_ENCAP_VXLAN, other), 0);
		       ASSERT_EQ(tunnel(9, ZQV_ENCAP_VXLAN, remote, 100), 0); },
		 remote, vxlan_payload(100, to_c), sim::Verdict::accepted, {}},
		{"source port 4789 alone is not VXLAN's", {}, remote, vxlan_payload(100, to_c, 4789, 9999),
		 sim::Verdict::accepted, {}},
		{"the tunnel's own port",
		 [&] { ASSERT_EQ(tunnel(100, ZQV_ENCAP_VXLAN, remote, 0, 8472), 0); }, remote,
		 vxlan_payload(100, to_c, 50000, 8472), sim::Verdict::stolen, {{"phy0-ap0-v100", to_c}}},
		{"another tunnel's port is not this one's",
		 [&] { ASSERT_EQ(tunnel(9, ZQV_ENCAP_VXLAN, remote, 9, 8472), 0); }, remote,
		 vxlan_payload(100, to_c, 50000, 8472), sim::Verdict::accepted, {}},
		{"I flag clear", {}, remote, vxlan_payload(100, to_c, 50000, 4789, 0x00), sim::Verdict::accepted, {}},
		{"inner tag kept", {}, remote, vxlan_payload(100, tagged), sim::Verdict::stolen,
		 {{"phy0-ap0-v100", tagged}}},
		{"learned in another VLAN: not delivered", {}, remote, vxlan_payload(100, inner_to(client_a)),
		 sim::Verdict::stolen, {}},
		{"a right UDP checksum", {}, remote, udp_summed(remote, vxlan_payload(100, to_c)),
		 sim::Verdict::stolen, {{"phy0-ap0-v100", to_c}}},
		{"a wrong UDP checksum: freed", {}, remote, udp_summed(remote, vxlan_payload(100, to_c), true),
		 sim::Verdict::stolen, {}},
		{"too short", {}, remote, slice(vxlan_payload(100, to_c), 0, 29), sim::Verdict::accepted, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// VLAN 100 is reset before each row and the other tunnels after it, so a row sees the
		// fixture's tunnels plus its own setup.
		ASSERT_EQ(tunnel(100, ZQV_ENCAP_VXLAN, remote), 0);
		if (c.setup)
			c.setup();
		m.clear_log();
		EXPECT_EQ(m.receive(eth, outer(c.src, 17, c.payload)), c.verdict);
		auto got = delivered();
		if (std::string(c.what).find("SoftGRE VLAN") != std::string::npos) {
			EXPECT_EQ(got.size(), 0u) << "VLAN 7 has no interface: flooding reaches none";
		} else {
			EXPECT_EQ(got, c.sent);
		}
		EXPECT_EQ(m.log_text(), "");
		ZQV(zqv_tunnel_del)(7);
		ZQV(zqv_tunnel_del)(9);
		ASSERT_EQ(tunnel(30, ZQV_ENCAP_SOFTGRE, remote), 0);
	}
}

// What ip_rcv checks before it trusts an outer header, and that the packet
// is this host's: a fault in any of them keeps the inner frame from clients.
TEST_F(Decap, OuterHeaderChecks)
{
	struct Case {
		const char *what;
		std::function<void(Bytes &)> spoil;
		// Asks for a new header checksum after the spoiling; without it the packet would fail on
		// the checksum, and the row would not test the field it names.
		bool resum;
		sim::Verdict verdict;
	};
	auto set16 = [](Bytes &f, std::size_t off, u16 v) {
		f[off] = static_cast<u8>(v >> 8);
		f[off + 1] = static_cast<u8>(v);
	};
	// Offsets count from the Ethernet header: the IP header starts at 14, so 16 is the total
	// length, 24 the checksum and 33 the last byte of the destination address. The MAC row needs
	// no new checksum, as its IP header is untouched.
	const Case cases[] = {
		{"as sent", [](Bytes &) {}, false, sim::Verdict::stolen},
		{"header checksum wrong", [](Bytes &f) { f[24] ^= 0x01; }, false, sim::Verdict::accepted},
		{"version 6", [](Bytes &f) { f[14] = 0x65; }, true, sim::Verdict::accepted},
		{"header length below 20", [](Bytes &f) { f[14] = 0x44; }, true, sim::Verdict::accepted},
		{"total length beyond the frame", [&](Bytes &f) { set16(f, 16, static_cast<u16>(f.size())); },
		 true, sim::Verdict::accepted},
		{"total length below the header", [&](Bytes &f) { set16(f, 16, 19); }, true, sim::Verdict::accepted},
		{"to another host's address", [](Bytes &f) { f[33] ^= 0x40; }, true, sim::Verdict::accepted},
		{"to another host's MAC", [](Bytes &f) { f[5] ^= 0x01; }, false, sim::Verdict::accepted},
		{"padding behind the packet is trimmed", [](Bytes &f) { f.resize(f.size() + 6, 0xee); }, false,
		 sim::Verdict::stolen},
	};
	const Bytes to_c = inner_to(client_c);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Bytes f = outer(remote, 17, vxlan_payload(100, to_c));
		c.spoil(f);
		if (c.resum) {
			f[24] = f[25] = 0;
			// The length comes from the spoiled header, so 0x44 sums 4 * 4 = 16 bytes. The field
			// is cleared first because the sum covers it.
			u16 sum = ip_checksum(f.data() + 14, (f[14] & 0x0f) * 4u);
			set16(f, 24, sum);
		}
		EXPECT_EQ(m.receive(eth, f), c.verdict);
		Sent want;
		if (c.verdict == sim::Verdict::stolen)
			want = {{"phy0-ap0-v100", to_c}};
		EXPECT_EQ(delivered(), want);
	}
}

// The out-of-band tag of the upstream link does not follow the inner frame.
TEST_F(Decap, UpstreamTagIsNotCarriedToTheClient)
{
	const Bytes to_c = inner_to(client_c);
	Bytes pkt = outer(remote, 17, vxlan_payload(100, to_c));
	// Builds the same packet with a tag for VLAN 42 behind the two addresses. The tunnel must
	// still be found, and the client's frame must come out without the 42.
	Bytes tagged(pkt.begin(), pkt.begin() + 12);
	put16(tagged, 0x8100);
	put16(tagged, 42);
	tagged.insert(tagged.end(), pkt.begin() + 12, pkt.end());
	EXPECT_EQ(m.receive(eth, tagged), sim::Verdict::stolen);
	EXPECT_EQ(delivered(), (Sent{{"phy0-ap0-v100", to_c}}));
}

class Delivery : public Decap {
protected:
	// Inner IPv4 ip for client_a through VLAN 30's SoftGRE tunnel; with
	// tags, for client_c through VXLAN, which keeps them in the frame.
	Sent deliver_ip(const Ip4 &ip, std::vector<u16> tags = {})
	{
		const Mac &dst = tags.empty() ? client_a : client_c;
		Bytes inner = ether_frame({.dst = dst, .src = far_host, .type = 0x0800, .tags = tags},
					  ipv4_packet(ip));
		Bytes pkt = tags.empty() ? outer(remote, 47, gre_payload({0x2000, 30}, inner))
					 : outer(remote, 17, vxlan_payload(100, inner));
		EXPECT_EQ(m.receive(eth, pkt), sim::Verdict::stolen);
		return delivered();
	}
};

TEST_F(Delivery, WholeOrCutToTheInterfaceMtu)
{
	Ip4 ip;
	ip.frag = 0x4000;
	// 1480 + 20 = 1500 fills the MTU exactly; the Ethernet header's 14 bytes are not counted
	// against it.
	ip.payload = pattern(1480);
	auto out = deliver_ip(ip);
	ASSERT_EQ(out.size(), 1u) << "1514 bytes go whole";
	EXPECT_EQ(out[0].second.size(), 1514u);

	// One byte over. The don't-fragment bit is set, yet the packet is cut and the bit cleared; the
	// second piece starts at 185 * 8 = 1480.
	ip.payload = pattern(1481);
	out = deliver_ip(ip);
	ASSERT_EQ(out.size(), 2u);
	struct Want {
		std::size_t payload;
		u16 frag;
	};
	const Want want[] = {{1480, 0x2000}, {1, 185}};
	Bytes joined;
	for (size_t i = 0; i < 2; i++) {
		const Bytes &f = out[i].second;
		EXPECT_EQ(get16(f, 14 + 2), 20 + want[i].payload);
		EXPECT_EQ(get16(f, 14 + 6), want[i].frag) << "DF cleared, MF on the first";
		EXPECT_EQ(get16(f, 14 + 4), 0x1234);
		EXPECT_TRUE(ipv4_checksum_ok(f, 14));
		EXPECT_EQ(f.size(), 14 + 20 + want[i].payload);
		Bytes p = slice(f, 34);
		joined.insert(joined.end(), p.begin(), p.end());
	}
	EXPECT_EQ(joined, ip.payload);
}

TEST_F(Delivery, FragmentationCases)
{
	struct Case {
		const char *what;
		Ip4 ip;
		std::vector<u16> tags;
		std::vector<u16> frags;
		std::size_t iph;
	};
	Ip4 middle;
	// The first piece takes 1480 of the 2000 bytes, so the second starts at 100 + 185 = 285. It
	// keeps MF because the packet was not itself the last fragment.
	middle.frag = 0x2000 | 100;
	middle.payload = pattern(2000);
	Ip4 opts;
	// Four bytes of options make a 24-byte header: 1500 - 24 = 1476 is rounded down to 1472, a
	// multiple of 8, hence the second offset 184.
	opts.options = {0x01, 0x01, 0x01, 0x00};
	opts.payload = pattern(2000);
	Ip4 tagged;
	tagged.payload = pattern(1481);
	const Case cases[] = {
		{"a middle fragment keeps MF throughout", middle, {}, {0x2000 | 100, 0x2000 | 285}, 20},
		{"options on every fragment", opts, {}, {0x2000, 184}, 24},
		{"tagged in its data", tagged, {5}, {0x2000, 185}, 20},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		auto out = deliver_ip(c.ip, c.tags);
		ASSERT_EQ(out.size(), c.frags.size());
		// The tag does not count against the MTU: a tagged piece may be 18 + 1500 bytes long.
		std::size_t l2 = c.tags.empty() ? 14 : 18;
		for (size_t i = 0; i < out.size(); i++) {
			const Bytes &f = out[i].second;
			EXPECT_EQ(get16(f, l2 + 6), c.frags[i]);
			EXPECT_EQ((f[l2] & 0x0f) * 4u, c.iph);
			EXPECT_LE(f.size(), l2 + 1500);
			if (!c.tags.empty()) {
				EXPECT_EQ(slice(f, 12, 4), (Bytes{0x81, 0x00, 0x00, 0x05}));
			}
		}
	}

	// Identification 0 gets one fresh identification for all fragments.
	Ip4 zero;
	zero.id = 0;
	zero.payload = pattern(2000);
	auto out = deliver_ip(zero);
	ASSERT_EQ(out.size(), 2u);
	EXPECT_NE(get16(out[0].second, 18), 0);
	EXPECT_EQ(get16(out[0].second, 18), get16(out[1].second, 18));
}

TEST_F(Delivery, OversizeNonIpv4IsFreed)
{
	// 1600 bytes of payload exceed the MTU and cutting is for IPv4 alone, so the frame is taken
	// and nothing goes out.
	Bytes inner = ether_frame({.dst = client_a, .src = far_host, .type = 0x86dd}, pattern(1600));
	EXPECT_EQ(m.receive(eth, outer(remote, 47, gre_payload({0x2000, 30}, inner))), sim::Verdict::stolen);
	EXPECT_TRUE(delivered().empty());
}

TEST_F(Delivery, MtuFromTheHookRecordWhenTheDeviceReadsZero)
{
	ASSERT_EQ(m.set_mtu(ap30, 1400), 0);
	// Written directly after the regular change, so the device reads zero while the hook record
	// still holds 1400.
	ap30->mtu = 0;
	Ip4 ip;
	ip.payload = pattern(1400);
	auto out = deliver_ip(ip);
	// Put back before the first ASSERT, which could otherwise end the test with the device still
	// at zero.
	ap30->mtu = 1400;
	ASSERT_EQ(out.size(), 2u);
	// 1400 - 20 = 1380 is rounded down to 1376 = 172 * 8.
	EXPECT_EQ(get16(out[0].second, 14 + 2), 20 + 1376);
	EXPECT_EQ(ZQV(zqv_hook_cached_mtu)(ap100), 1500u);
}

TEST_F(Delivery, OversizeGsoPassesWithTheTunnelBitsCleared)
{
	Ip4 ip;
	ip.proto = 6;
	const Bytes data = pattern(3000);
	ip.payload = tcp_segment_summed(ip.src, ip.dst, 7, 0x10, data);
	const Bytes frame = ether_frame({.dst = client_a, .src = far_host}, ipv4_packet(ip));
	struct sk_buff *skb = alloc_skb(static_cast<unsigned>(frame.size()) + 64, GFP_ATOMIC);
	skb_reserve(skb, 64);
	skb_put_data(skb, frame.data(), static_cast<unsigned>(frame.size()));
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, 14);
	skb_set_transport_header(skb, 34);
	skb->protocol = htons(ETH_P_IP);
	skb_shinfo(skb)->gso_size = 1000;
	skb_shinfo(skb)->gso_segs = 3;
	// These bits and the encapsulation flag describe a frame still in its tunnel. The one built
	// here has no outer header, so segmenting it with them left on would rely on inner headers
	// that are not set.
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | SKB_GSO_UDP_TUNNEL | SKB_GSO_GRE;
	skb->encapsulation = 1;
	// The partial checksum a GSO frame carries.
	struct sk_buff *probe = skb;
	probe->ip_summed = CHECKSUM_PARTIAL;
	// Counted from the buffer's head and not from its data: 64 reserved bytes + 34 = 98. The
	// transport header must be set before this.
	probe->csum_start = static_cast<u16>(skb_transport_header(probe) - probe->head);
	probe->csum_offset = 16;
	Bytes pseudo;
	put32(pseudo, ip.src);
	put32(pseudo, ip.dst);
	put16(pseudo, 6);
	put16(pseudo, static_cast<u16>(ip.payload.size()));
	// ip_checksum returns the complemented sum, while a partial checksum field holds the plain sum
	// of the pseudo header, hence the second complement. The two bytes written below replace the
	// full checksum already in the segment.
	u16 ph = static_cast<u16>(~ip_checksum(pseudo.data(), pseudo.size()));
	skb->data[34 + 16] = static_cast<u8>(ph >> 8);
	skb->data[34 + 17] = static_cast<u8>(ph);

	rcu_read_lock();
	// The call hands the buffer over: the test neither uses nor frees it afterwards.
	ZQV(zqv_deliver_skb)(skb, ap30);
	rcu_read_unlock();
	auto out = delivered();
	ASSERT_EQ(out.size(), 3u) << "segmented by the transmit path, not fragmented";
	for (const auto &[dev, f] : out)
		EXPECT_EQ(get16(f, 14 + 6) & 0x3fff, 0) << "segments, not fragments";
}

TEST_F(Delivery, FloodingSkipsAnUnregisteringInterface)
{
	// The state is set by hand and put back before the result is checked, so teardown finds the
	// interface registered.
	ap30b->reg_state = NETREG_UNREGISTERING;
	const Bytes bcast = inner_to(broadcast_mac);
	EXPECT_EQ(m.receive(eth, outer(remote, 47, gre_payload({0x2000, 30}, bcast))), sim::Verdict::stolen);
	ap30b->reg_state = NETREG_REGISTERED;
	EXPECT_EQ(delivered(), (Sent{{"phy0-ap0-v30", bcast}}));
}

TEST_F(Delivery, DebugTraceLines)
{
	ASSERT_EQ(m.write_param("debug", "1"), 0);
	const Bytes to_b = inner_to(client_b);
	m.clear_log();
	EXPECT_EQ(m.receive(eth, outer(remote, 47, gre_payload({0x2000, 200}, to_b))), sim::Verdict::stolen);
	// 20 bytes of IP header, 8 of GRE and the 74-byte inner frame make the 102 of the first line.
	EXPECT_EQ(m.log_text(),
		  "zqv_brel: decap_gre: len=102 headlen=102 frag_off=0x0000 src=192.0.2.1\n"
		  "zqv_brel: decap_gre: inner dst=02:bb:00:00:00:02 src=02:fa:00:00:00:03 proto=0x0800 len=74 vlan=200\n"
		  "zqv_brel: deliver: dev=phy0-ap0-v200 len=74 mtu=1500\n");
	m.clear_log();
	EXPECT_EQ(m.receive(eth, outer(remote, 47, gre_payload({0x2000, 201}, to_b))), sim::Verdict::accepted);
	EXPECT_EQ(m.log_text(), "zqv_brel: decap_gre: len=102 headlen=102 frag_off=0x0000 src=192.0.2.1\n"
				"zqv_brel: decap_gre: tunnel lookup failed vlan=201 key=201 src=192.0.2.1\n");
	m.clear_log();
	EXPECT_EQ(m.receive(eth, outer(remote, 47, gre_payload({0x2000, 200}, inner_to(mac_of(0x44))))),
		  sim::Verdict::stolen);
	EXPECT_NE(m.log_text().find("zqv_brel: decap_gre: MAC lookup failed for 02:00:5e:10:00:44 (dev=none)\n"),
		  std::string::npos);
}

} // namespace
