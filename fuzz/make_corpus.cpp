// SPDX-License-Identifier: GPL-2.0-or-later
// Writes the seed corpora: control messages for every command, and frames
// of each kind for the upstream and access interfaces. Usage: DIR.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/gateway.h"
#include <asm/byteorder.h>
#include <net/genetlink.h>
#include <net/netlink.h>
#include "module/zqv_brel_uapi.h"
#include "support/nl.h"
#include "support/packets.h"

using namespace zqvtest;

namespace {

// Writes one seed per file into the subdirectories control, upstream, access and commands of the
// given directory. main() assembles most seeds with the netlink and packet helpers, wraps tunnel
// traffic with outer() and stores each through put(). The seeds lean on the setup of
// zqvfuzz::gateway(): the family id is read from it, while addresses, VLAN ids, tunnel keys and
// client MACs repeat its values and must follow a change there. Malformed seeds mostly come from
// patching a few bytes of a well-formed frame.
const Mac gw_mac = {0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
const Mac eth_mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Creates the directory when needed. A second seed with the same name in the same directory
// replaces the first, so names must be unique there.
void put(const std::filesystem::path &dir, const std::string &name, const Bytes &b)
{
	std::filesystem::create_directories(dir);
	std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
							   static_cast<std::streamsize>(b.size()));
}

Bytes outer(std::uint32_t src, std::uint8_t proto, const Bytes &payload, std::uint16_t frag = 0)
{
	Ip4 ip;
	ip.src = src;
	ip.dst = 0xc6336402;
	ip.proto = proto;
	ip.frag = frag;
	ip.payload = payload;
	return ether_frame({.dst = eth_mac, .src = gw_mac}, ipv4_packet(ip));
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: make_corpus DIR\n");
		return 2;
	}
	std::filesystem::path top = argv[1];
	// Generic netlink assigns family ids at registration, so the gateway is built here to learn
	// the id; a message with another id would not reach the module.
	auto fam = static_cast<std::uint16_t>(zqvfuzz::gateway().family);
	auto vlan = [](std::uint16_t v) { return nl_attr<std::uint16_t>(ZQV_ATTR_VLAN_ID, v); };

	struct Msg {
		const char *name;
		std::uint8_t cmd;
		std::vector<NlAttr> attrs;
		// The dump entries override this default, as a dump is requested with NLM_F_DUMP.
		std::uint16_t flags = NLM_F_REQUEST | NLM_F_ACK;
	};
	const Msg msgs[] = {
		{"status", ZQV_CMD_GET_STATUS, {}},
		{"dump_macs", ZQV_CMD_DUMP_MACS, {}, NLM_F_REQUEST | NLM_F_DUMP},
		{"list_tunnels", ZQV_CMD_LIST_TUNNELS, {}, NLM_F_REQUEST | NLM_F_DUMP},
		{"flush", ZQV_CMD_FLUSH_MACS, {nl_attr<std::uint16_t>(ZQV_ATTR_VLAN_ID, 100)}},
		{"timeout", ZQV_CMD_SET_TIMEOUT, {nl_attr<std::uint32_t>(ZQV_ATTR_MAC_TIMEOUT, 45)}},
		{"add_vxlan", ZQV_CMD_ADD_TUNNEL,
		 {vlan(400), nl_attr<std::uint8_t>(ZQV_ATTR_ENCAP_TYPE, ZQV_ENCAP_VXLAN),
		  nl_attr(ZQV_ATTR_REMOTE_IP, htonl(0xc0000209)),
		  nl_attr(ZQV_ATTR_LOCAL_IP, htonl(0xc6336402))}},
		{"add_gre_udp", ZQV_CMD_ADD_TUNNEL,
		 {vlan(401), nl_attr<std::uint8_t>(ZQV_ATTR_ENCAP_TYPE, ZQV_ENCAP_GRE_UDP),
		  nl_attr(ZQV_ATTR_REMOTE_IP, htonl(0xc000020a)),
		  nl_attr(ZQV_ATTR_DST_PORT, htons(4754)),
		  nl_attr<std::uint32_t>(ZQV_ATTR_TUNNEL_KEY, 9)}},
		{"del_tunnel", ZQV_CMD_DEL_TUNNEL, {vlan(400)}},
		{"set_eth", ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "eth0")}},
		// The retired bridge command (9) and attribute (16).
		{"reserved_9_16", 9, {nl_str(16, "br0")}},
		{"create_diag", ZQV_CMD_CREATE_DIAG, {vlan(5)}},
		{"destroy_diag", ZQV_CMD_DESTROY_DIAG, {vlan(5)}},
		{"add_port", ZQV_CMD_ADD_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "lan1"), vlan(100)}},
		{"del_port", ZQV_CMD_DEL_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "lan1")}},
		{"tunnel_mtu", ZQV_CMD_SET_TUNNEL_MTU, {nl_attr<std::uint32_t>(ZQV_ATTR_TUNNEL_MTU, 576)}},
		// VLAN ids beyond 802.1Q's.
		{"add_vlan_4095", ZQV_CMD_ADD_TUNNEL, {vlan(4095), nl_attr<std::uint8_t>(ZQV_ATTR_ENCAP_TYPE, ZQV_ENCAP_VLAN)}},
		{"add_port_5000", ZQV_CMD_ADD_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "lan1"), vlan(5000)}},
		{"create_diag_65535", ZQV_CMD_CREATE_DIAG, {vlan(65535)}},
	};
	for (const Msg &m : msgs)
		put(top / "control", m.name, nl_message(fam, m.flags, 1, m.cmd, m.attrs));
	// This one goes to the generic netlink controller instead of the module and asks for the
	// family by name.
	put(top / "control", "getfamily",
	    nl_message(GENL_ID_CTRL, NLM_F_REQUEST, 1, CTRL_CMD_GETFAMILY, {nl_str(CTRL_ATTR_FAMILY_NAME, "zqv_brel")}, 1));

	// Return traffic to the learned clients of each tunnel.
	auto client = [](std::size_t i) { return mac_of(static_cast<std::uint8_t>(0xc0 + i)); };
	// i is the position in the gateway's access list, which also picks the client: 1 is VLAN 100,
	// 2 is VLAN 200 and 3 is VLAN 201.
	auto inner = [&](std::size_t i, std::size_t len) {
		return ether_frame({.dst = client(i), .src = gw_mac}, pattern(len, 3));
	};
	// Puts a UDP and a VXLAN header, 8 bytes each, before the inner frame. The UDP length covers
	// both, so an inner frame of 1214 bytes gives 1230. Checksum 0 means none was computed, 0x08
	// marks the VNI as valid, and the VNI is 100.
	auto vxlan = [](const Bytes &in) {
		Bytes vx;
		put16(vx, 50000);
		put16(vx, 4789);
		put16(vx, static_cast<std::uint16_t>(16 + in.size()));
		put16(vx, 0);
		vx.insert(vx.end(), {0x08, 0, 0, 0, 0, 0, 100, 0});
		vx.insert(vx.end(), in.begin(), in.end());
		return vx;
	};
	auto softgre = [](const Bytes &in) {
		// 0x20 says that a key follows, 0x6558 is Ethernet over GRE, and the key 200 is the one
		// configured for VLAN 200.
		Bytes gre = {0x20, 0x00, 0x65, 0x58, 0, 0, 0, 200};
		gre.insert(gre.end(), in.begin(), in.end());
		return gre;
	};
	Bytes vx = vxlan(inner(1, 1200));
	Bytes gre = softgre(inner(2, 300));
	Bytes flood = ether_frame({.dst = broadcast_mac, .src = gw_mac}, pattern(90, 5));
	put(top / "upstream", "vxlan_flood", outer(0xc0000201, 17, vxlan(flood)));
	put(top / "upstream", "softgre_flood", outer(0xc0000202, 47, softgre(flood)));
	put(top / "upstream", "vlan", ether_frame({.dst = client(0), .src = gw_mac, .tags = {10}}, pattern(200)));
	put(top / "upstream", "vxlan", outer(0xc0000201, 17, vx));
	// The two fragments carry bytes 0 to 799 and the rest; offset 100 in units of 8 bytes is 800.
	// Since reassembly queues persist across inputs, running one after the other can complete the
	// datagram.
	put(top / "upstream", "vxlan_first", outer(0xc0000201, 17, slice(vx, 0, 800), 0x2000));
	put(top / "upstream", "vxlan_last", outer(0xc0000201, 17, slice(vx, 800), 100));
	put(top / "upstream", "softgre", outer(0xc0000202, 47, gre));
	put(top / "upstream", "softgre_tagged",
	    outer(0xc0000202, 47, [&] {
		    Bytes b = {0x00, 0x00, 0x65, 0x58};
		    Bytes t = ether_frame({.dst = client(3), .src = gw_mac, .tags = {201}}, pattern(100));
		    b.insert(b.end(), t.begin(), t.end());
		    return b;
	    }()));
	put(top / "upstream", "broadcast", ether_frame({.dst = broadcast_mac, .src = gw_mac, .tags = {10}}, pattern(80)));

	// Outer headers with one fault each, to the learned client of VLAN 100.
	struct Spoil {
		const char *name;
		// Counted from the start of the Ethernet header, so the outer IPv4 header begins at 14.
		std::size_t off;
		std::uint8_t value;
	};
	// Offset 24 is the header checksum, 14 holds version and header length, 16 and 17 the total
	// length, 33 the last byte of the destination address and 5 that of the destination MAC. 0x44
	// thus claims a header of 4 words, 16 bytes, below IPv4's minimum of 20.
	const Spoil spoils[] = {
		{"outer_bad_csum", 24, 0x5a}, {"outer_version6", 14, 0x65}, {"outer_ihl4", 14, 0x44},
		{"outer_long_tot_len", 16, 0x7f}, {"outer_short_tot_len", 17, 0x08}, {"outer_other_dst", 33, 0x99},
		{"outer_other_mac", 5, 0x56},
	};
	for (const Spoil &sp : spoils) {
		Bytes f = outer(0xc0000201, 17, vx);
		f[sp.off] = sp.value;
		put(top / "upstream", sp.name, f);
	}
	Bytes vx_csum = vx;
	// Bytes 6 and 7 are the UDP checksum. A nonzero value replaces the "none" of the original,
	// which gives the receiver something to verify.
	vx_csum[6] = 0x12;
	vx_csum[7] = 0x34;
	put(top / "upstream", "vxlan_bad_udp_csum", outer(0xc0000201, 17, vx_csum));
	Bytes vx_port = vx;
	// Source port 0x12b5 is 4789 and destination port 0x15b3 is 5555, so the VXLAN port stands on
	// the wrong side.
	vx_port[0] = 0x12;
	vx_port[1] = 0xb5;
	vx_port[2] = 0x15;
	vx_port[3] = 0xb3;
	put(top / "upstream", "vxlan_sport_4789", outer(0xc0000201, 17, vx_port));
	Bytes gre_v1 = gre;
	// The low three bits of the second byte are the GRE version.
	gre_v1[1] = 0x01;
	put(top / "upstream", "softgre_version1", outer(0xc0000202, 47, gre_v1));
	// 0xa0 announces a checksum and a key, so four bytes of checksum field come before the key.
	// The copy below skips the 8-byte header of the original.
	Bytes gre_csum = {0xa0, 0x00, 0x65, 0x58, 0xde, 0xad, 0, 0, 0, 0, 0, 200};
	gre_csum.insert(gre_csum.end(), gre.begin() + 8, gre.end());
	put(top / "upstream", "softgre_bad_csum", outer(0xc0000202, 47, gre_csum));

	// Client frames on every access interface: small, large (fragmented),
	// TCP, and tagged.
	for (std::uint8_t i = 0; i < 6; i++) {
		Ip4 ip;
		// Even i gives 100 bytes and odd i 1800, which with the IP header exceeds even eth0's MTU
		// of 1400.
		ip.payload = pattern(i % 2 ? 1800 : 100, i);
		// An access seed starts with the index of the interface that receives the frame; the frame
		// itself follows.
		Bytes f = {i};
		Bytes e = ether_frame({.dst = gw_mac, .src = client(i)}, ipv4_packet(ip));
		f.insert(f.end(), e.begin(), e.end());
		put(top / "access", "ipv4_" + std::to_string(i), f);
		ip.proto = 6;
		ip.payload = tcp_segment_summed(ip.src, ip.dst, 1, 0x18, pattern(200));
		f = {i};
		e = ether_frame({.dst = gw_mac, .src = client(i), .tags = {10}}, ipv4_packet(ip));
		f.insert(f.end(), e.begin(), e.end());
		put(top / "access", "tcp_tagged_" + std::to_string(i), f);
		// Merged TCP, segment size 1400.
		ip.payload = tcp_segment_summed(ip.src, ip.dst, 1, 0x18, pattern(4000, i));
		// The top bit of the first byte marks a merged frame, and two more bytes then carry the
		// segment size, high byte first: 0x0578 is 1400.
		f = {static_cast<std::uint8_t>(0x80 | i), 0x05, 0x78};
		e = ether_frame({.dst = gw_mac, .src = client(i)}, ipv4_packet(ip));
		f.insert(f.end(), e.begin(), e.end());
		put(top / "access", "gso_" + std::to_string(i), f);
	}
	// A client's own tag, and one behind a priority tag.
	for (const std::vector<std::uint16_t> &tags : {std::vector<std::uint16_t>{0}, std::vector<std::uint16_t>{0, 99},
						      std::vector<std::uint16_t>{4095}}) {
		Ip4 ip;
		ip.payload = pattern(120);
		Bytes f = {1};
		Bytes e = ether_frame({.dst = gw_mac, .src = client(1), .tags = tags}, ipv4_packet(ip));
		f.insert(f.end(), e.begin(), e.end());
		// The name joins the last tag and the tag count: {0, 99} becomes client_tag_99_2.
		put(top / "access", "client_tag_" + std::to_string(tags.back()) + "_" + std::to_string(tags.size()), f);
	}
	Bytes arp = {0};
	// 28 bytes is the length of an ARP body for IPv4 over Ethernet, though the content here is a
	// filler pattern.
	Bytes a = ether_frame({.dst = broadcast_mac, .src = client(0), .type = 0x0806}, pattern(28));
	arp.insert(arp.end(), a.begin(), a.end());
	put(top / "access", "arp", arp);

	// Command sequences: step kind, command, presence bits, values.
	put(top / "commands", "add_del", {1, 4, 0x0f, 0x01, 2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1, 5, 0, 0x01});
	put(top / "commands", "eth_port_frames", {1, 7, 0, 0, 0, 0, 1, 11, 0, 1, 0x02, 0, 3, 0x10, 2, 1, 9, 12});
	put(top / "commands", "diag", {1, 9, 0, 0x05, 1, 10, 0, 0x05, 0, 2, 7, 20});
	put(top / "commands", "ageing", {0, 0, 1, 0, 0, 2, 2, 0, 2, 200, 2, 200});
	return 0;
}
