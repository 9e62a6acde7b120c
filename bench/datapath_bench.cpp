// SPDX-License-Identifier: GPL-2.0-or-later
// Data-path cost per frame on a configured gateway: every frame enters
// through the simulated receive path and leaves through the device
// transmit, which discards it. Each set-up sends one frame with captures on
// and checks it took the path the benchmark is named after.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "bench_support.h"
#include <linux/jhash.h>
#include <linux/netdevice.h>
#include "support/frames.h"
#include "support/nl.h"
#include "support/packets.h"

using namespace zqvtest;
using zqvbench::check;

namespace {

const Mac gw_mac = {0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
const Mac eth_mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr u32 eth_ip = 0xc6336402; // 198.51.100.2
constexpr u32 vxlan_remote = 0xc0000201;
constexpr u32 gre_remote = 0xc0000202;
constexpr u32 gre_key_remote = 0xc0000203;
const Mac client = {0x02, 0xc1, 0x00, 0x00, 0x00, 0x01};
const Mac server = {0x02, 0x5e, 0x00, 0x00, 0x00, 0x09};
const Mac client_a = {0x02, 0xaa, 0, 0, 0, 1};
const Mac client_b = {0x02, 0xbb, 0, 0, 0, 2};
const Mac client_v = {0x02, 0xcc, 0, 0, 0, 3};
const Mac client_small = {0x02, 0xdd, 0, 0, 0, 4};
const Mac far_host = {0x02, 0xfa, 0, 0, 0, 3};

// The gateway: VXLAN on VLAN 100, SoftGRE with a tag on 200, SoftGRE with
// key 7 on VLAN 0, VLAN mode on 300, SoftGRE on 30 with four access
// interfaces to flood, VXLAN on 110 behind a 1400-byte access MTU.
struct Bed {
	sim::Machine m{sim::Config{.cpus = 8}};
	std::unique_ptr<Control> ctl;
	struct net_device *eth, *ap100, *ap200, *wlan0, *ap300, *ap110;
	struct net_device *ap30[4];
	// VXLAN on VLANs 400-407, each to a remote of its own.
	struct net_device *ap_own[8];

	Bed()
	{
		zqvbench::load(m);
		ctl = std::make_unique<Control>();
		// Room for 1500-byte client frames plus either encapsulation.
		eth = m.add_device({.name = "eth0", .mtu = 1600, .mac = eth_mac});
		check(m.add_address(eth, "198.51.100.2/24") == 0, "address");
		check(m.add_route("0.0.0.0/0", "198.51.100.1", eth) == 0, "route");
		check(m.add_neighbour("198.51.100.1", gw_mac, eth) == 0, "neighbour");
		check(ctl->request(ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "eth0")}) == 0, "SET_ETH");
		check(ctl->request(ZQV_CMD_SET_TUNNEL_MTU, {nl_attr<u32>(ZQV_ATTR_TUNNEL_MTU, 1600)}) == 0,
		      "SET_TUNNEL_MTU");
		check(tunnel(100, ZQV_ENCAP_VXLAN, vxlan_remote) == 0, "VXLAN tunnel");
		check(tunnel(110, ZQV_ENCAP_VXLAN, vxlan_remote) == 0, "VXLAN tunnel 110");
		check(tunnel(200, ZQV_ENCAP_SOFTGRE, gre_remote) == 0, "SoftGRE tunnel");
		check(tunnel(0, ZQV_ENCAP_SOFTGRE, gre_key_remote, 7) == 0, "SoftGRE key tunnel");
		check(tunnel(30, ZQV_ENCAP_SOFTGRE, gre_remote) == 0, "SoftGRE tunnel 30");
		check(tunnel(300, ZQV_ENCAP_VLAN) == 0, "VLAN-mode tunnel");
		ap100 = access("phy0-ap0-v100");
		ap110 = access("phy0-ap0-v110", 1400);
		ap200 = access("phy0-ap0-v200");
		wlan0 = access("wlan0");
		ap300 = access("phy0-ap0-v300");
		for (int i = 0; i < 4; i++)
			ap30[i] = access("phy" + std::to_string(i) + "-ap0-v30");
		for (int i = 0; i < 8; i++) {
			check(tunnel(static_cast<u16>(400 + i), ZQV_ENCAP_VXLAN, vxlan_remote + 0x100 + static_cast<u32>(i)) == 0,
			      "VXLAN tunnel of its own");
			ap_own[i] = access("phy" + std::to_string(i) + "-ap1-v" + std::to_string(400 + i));
		}
		learn(client_a, ap100, 100);
		learn(client_b, ap200, 200);
		learn(client_small, ap110, 110);
		// VLAN mode learns from the client's own frames.
		m.clear_frames();
		m.clear_log();
	}

	~Bed() { zqvbench::unload(m); }

	int tunnel(u16 vlan, u8 encap, u32 remote = 0, u32 key = 0)
	{
		std::vector<NlAttr> a = {nl_attr<u16>(ZQV_ATTR_VLAN_ID, vlan), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, encap)};
		if (remote)
			a.push_back(nl_attr(ZQV_ATTR_REMOTE_IP, htonl(remote)));
		if (key)
			a.push_back(nl_attr<u32>(ZQV_ATTR_TUNNEL_KEY, key));
		return ctl->request(ZQV_CMD_ADD_TUNNEL, a);
	}

	struct net_device *access(const std::string &name, unsigned mtu = 1500)
	{
		static u8 n = 0;
		return m.add_device({.name = name, .mtu = mtu, .mac = mac_of(++n, 0x06)});
	}

	void learn(const Mac &mac, struct net_device *dev, u16 vlan)
	{
		rcu_read_lock();
		ZQV(zqv_mac_learn)(mac.data(), dev, vlan);
		rcu_read_unlock();
	}
};

Bed *bed;

// An IPv4 client frame of exactly len bytes (Ethernet header included).
Bytes sized_frame(const Mac &dst, const Mac &src, std::size_t len, u16 frag = 0, std::vector<u16> tags = {})
{
	Ip4 ip;
	ip.frag = frag;
	ip.payload = pattern(len - 14 - 20 - 4 * tags.size());
	return ether_frame({.dst = dst, .src = src, .type = 0x0800, .tags = tags}, ipv4_packet(ip));
}

Bytes outer(u32 src, u8 proto, const Bytes &payload, u16 frag = 0)
{
	Ip4 ip;
	ip.src = src;
	ip.dst = eth_ip;
	ip.proto = proto;
	ip.frag = frag;
	ip.id = 77;
	ip.payload = payload;
	return ether_frame({.dst = eth_mac, .src = gw_mac}, ipv4_packet(ip));
}

Bytes gre_payload(u16 flags, u32 key, const Bytes &inner)
{
	Bytes b;
	put16(b, flags);
	put16(b, 0x6558);
	if (flags & 0x2000)
		put32(b, key);
	b.insert(b.end(), inner.begin(), inner.end());
	return b;
}

Bytes vxlan_payload(u32 vni, const Bytes &inner)
{
	Bytes b;
	put16(b, 50000);
	put16(b, 4789);
	put16(b, static_cast<u16>(16 + inner.size()));
	put16(b, 0);
	b.push_back(0x08);
	b.insert(b.end(), {0, 0, 0});
	put32(b, vni << 8);
	b.insert(b.end(), inner.begin(), inner.end());
	return b;
}

// One frame with captures on: the verdict, and how many frames each device
// sent, must be what the benchmark claims to measure.
void expect_path(struct net_device *in, const Bytes &frame, struct net_device *out, std::size_t frames,
		 const char *what)
{
	Bed &b = *bed;
	b.m.set_discard_transmitted(false);
	b.m.clear_frames();
	sim::Verdict v = b.m.receive(in, frame);
	check(v == sim::Verdict::stolen, std::string(what) + ": verdict " + sim::verdict_name(v));
	check(b.m.transmitted(out).size() == frames,
	      std::string(what) + ": " + std::to_string(b.m.transmitted(out).size()) + " frames sent, " +
		      std::to_string(frames) + " expected\n" + b.m.log_text());
	b.m.clear_frames();
	b.m.set_discard_transmitted(true);
}

// Threads send the same frame, each on its own CPU; thread 0 checks the
// path and warms the caches while the others wait at the start barrier.
void run(benchmark::State &state, struct net_device *in, const Bytes &frame, struct net_device *out,
	 std::size_t frames, const char *what)
{
	sim::Machine::run_on_cpu(static_cast<unsigned>(state.thread_index()));
	if (state.thread_index() == 0) {
		expect_path(in, frame, out, frames, what);
		for (int i = 0; i < 1000; i++)
			bed->m.receive(in, frame);
	}
	for (auto _ : state) {
		sim::Verdict v = bed->m.receive(in, frame);
		benchmark::DoNotOptimize(v);
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
	// A frame that went wrong mid-run would not show: check again.
	if (state.thread_index() == 0)
		expect_path(in, frame, out, frames, what);
}

void BM_VlanUpstream(benchmark::State &state)
{
	run(state, bed->ap300, sized_frame(gw_mac, client_v, static_cast<std::size_t>(state.range(0))), bed->eth,
	    1, "VLAN mode upstream");
}

void BM_VlanDownstream(benchmark::State &state)
{
	// The client is learned from its own upstream frame, as in service.
	expect_path(bed->ap300, sized_frame(gw_mac, client_v, 64), bed->eth, 1, "VLAN mode learning");
	run(state, bed->eth, sized_frame(client_v, gw_mac, static_cast<std::size_t>(state.range(0)), 0, {300}),
	    bed->ap300, 1, "VLAN mode downstream");
}

void BM_EncapVxlan(benchmark::State &state)
{
	run(state, bed->ap100, sized_frame(server, client, static_cast<std::size_t>(state.range(0))), bed->eth, 1,
	    "VXLAN encapsulation");
}

// Each thread its own tunnel: the outer headers' IP IDs come from the
// kernel's generator, one counter per destination that every CPU sending
// there shares, in the kernel's own tunnels as here.
void BM_EncapVxlanOwnTunnel(benchmark::State &state)
{
	const u8 i = static_cast<u8>(state.thread_index());
	const Mac own_client = {0x02, 0xc2, 0, 0, 0, i};
	run(state, bed->ap_own[i], sized_frame(server, own_client, static_cast<std::size_t>(state.range(0))), bed->eth,
	    1, "VXLAN encapsulation, a tunnel per thread");
}

void BM_EncapSoftGreTag(benchmark::State &state)
{
	run(state, bed->ap200, sized_frame(server, client, static_cast<std::size_t>(state.range(0))), bed->eth, 1,
	    "SoftGRE tag encapsulation");
}

void BM_EncapSoftGreKey(benchmark::State &state)
{
	run(state, bed->wlan0, sized_frame(server, client, static_cast<std::size_t>(state.range(0))), bed->eth, 1,
	    "SoftGRE key encapsulation");
}

void BM_EncapVxlanInnerFrag(benchmark::State &state)
{
	// No DF: the inner packet is cut to fit the tunnel MTU.
	run(state, bed->ap100, sized_frame(server, client, static_cast<std::size_t>(state.range(0))), bed->eth, 3,
	    "VXLAN inner fragmentation");
}

void BM_DecapVxlan(benchmark::State &state)
{
	Bytes inner = sized_frame(client_a, far_host, static_cast<std::size_t>(state.range(0)));
	run(state, bed->eth, outer(vxlan_remote, 17, vxlan_payload(100, inner)), bed->ap100, 1,
	    "VXLAN decapsulation");
}

void BM_DecapSoftGre(benchmark::State &state)
{
	// Tagged as the tunnel's own encapsulation sends it; the tag selects it.
	Bytes inner = sized_frame(client_b, far_host, static_cast<std::size_t>(state.range(0)), 0, {200});
	run(state, bed->eth, outer(gre_remote, 47, gre_payload(0, 0, inner)), bed->ap200, 1,
	    "SoftGRE decapsulation");
}

void BM_DecapVxlanDeliverFrag(benchmark::State &state)
{
	// 1514 bytes to a client behind a 1400-byte access MTU: two fragments.
	Bytes inner = sized_frame(client_small, far_host, static_cast<std::size_t>(state.range(0)));
	run(state, bed->eth, outer(vxlan_remote, 17, vxlan_payload(110, inner)), bed->ap110, 2,
	    "delivery with fragmentation");
}

void BM_DecapSoftGreFlood4(benchmark::State &state)
{
	Bytes inner = sized_frame(broadcast_mac, far_host, static_cast<std::size_t>(state.range(0)), 0, {30});
	Bytes frame = outer(gre_remote, 47, gre_payload(0, 0, inner));
	for (int i = 1; i < 4; i++)
		expect_path(bed->eth, frame, bed->ap30[i], 1, "flooding");
	run(state, bed->eth, frame, bed->ap30[0], 1, "flooding");
}

// Every VLAN a VXLAN tunnel with a key of its own: the first and the last
// of them found by their VNI (the argument is the VLAN).
void BM_DecapVxlanOf4094(benchmark::State &state)
{
	constexpr u32 key_base = 0x100000;
	Bed &b = *bed;
	static bool filled;
	if (!filled && state.thread_index() == 0) {
		for (u16 vlan = 1; vlan <= 4094; vlan++) {
			struct zqv_tunnel *t;
			rcu_read_lock();
			t = ZQV(zqv_tunnel_find)(vlan);
			rcu_read_unlock();
			if (!t)
				check(b.tunnel(vlan, ZQV_ENCAP_VXLAN, vxlan_remote, key_base + vlan) == 0, "tunnel");
		}
		filled = true;
	}
	const u16 vlan = static_cast<u16>(state.range(0));
	const Mac dst = {0x02, 0x7e, 0, 0, static_cast<u8>(vlan >> 8), static_cast<u8>(vlan)};
	b.learn(dst, b.ap100, vlan);
	Bytes inner = sized_frame(dst, far_host, 64);
	run(state, b.eth, outer(vxlan_remote, 17, vxlan_payload(key_base + vlan, inner)), b.ap100, 1,
	    "VXLAN decapsulation by key");
}

// An outer VXLAN packet in two fragments: the first is queued, the second
// completes it, and the whole is decapsulated and delivered.
void BM_DecapVxlanReassembly(benchmark::State &state)
{
	sim::Machine::run_on_cpu(0);
	const Bytes payload = vxlan_payload(100, sized_frame(client_a, far_host, static_cast<std::size_t>(state.range(0))));
	const Bytes first = outer(vxlan_remote, 17, slice(payload, 0, 800), 0x2000);
	const Bytes last = outer(vxlan_remote, 17, slice(payload, 800), 100);
	Bed &b = *bed;
	auto once = [&] {
		b.m.set_discard_transmitted(false);
		b.m.clear_frames();
		check(b.m.receive(b.eth, first) == sim::Verdict::stolen, "first fragment");
		check(b.m.transmitted(b.ap100).empty(), "first fragment delivered alone");
		check(b.m.receive(b.eth, last) == sim::Verdict::stolen, "last fragment");
		check(b.m.transmitted(b.ap100).size() == 1, "reassembled packet not delivered");
		b.m.clear_frames();
		b.m.set_discard_transmitted(true);
	};
	once();
	for (auto _ : state) {
		sim::Verdict v1 = b.m.receive(b.eth, first);
		sim::Verdict v2 = b.m.receive(b.eth, last);
		benchmark::DoNotOptimize(v1);
		benchmark::DoNotOptimize(v2);
	}
	once();
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The floor for encapsulation: the frame copied once and 50 bytes of outer
// headers written in front of it.
void BM_FloorCopyAndHeaders(benchmark::State &state)
{
	const Bytes frame = sized_frame(server, client, static_cast<std::size_t>(state.range(0)));
	std::vector<u8> buf(frame.size() + 64);
	u8 hdr[50];
	for (std::size_t i = 0; i < sizeof(hdr); i++)
		hdr[i] = static_cast<u8>(i);
	for (auto _ : state) {
		benchmark::DoNotOptimize(hdr);
		std::memcpy(buf.data() + 50, frame.data(), frame.size());
		std::memcpy(buf.data(), hdr, sizeof(hdr));
		benchmark::DoNotOptimize(buf.data());
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

} // namespace

BENCHMARK(BM_VlanUpstream)->Arg(64)->Arg(512)->Arg(1500);
BENCHMARK(BM_VlanDownstream)->Arg(64)->Arg(512)->Arg(1500);
BENCHMARK(BM_EncapVxlan)->Arg(64)->Arg(512)->Arg(1500);
BENCHMARK(BM_EncapVxlan)->Arg(64)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_EncapVxlanOwnTunnel)->Arg(64)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_EncapSoftGreTag)->Arg(64)->Arg(512)->Arg(1500);
BENCHMARK(BM_EncapSoftGreKey)->Arg(64)->Arg(512)->Arg(1500);
BENCHMARK(BM_FloorCopyAndHeaders)->Arg(64)->Arg(512)->Arg(1500);
BENCHMARK(BM_EncapVxlanInnerFrag)->Arg(4000);
BENCHMARK(BM_DecapVxlan)->Arg(64)->Arg(512)->Arg(1500);
BENCHMARK(BM_DecapVxlan)->Arg(64)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_DecapVxlanReassembly)->Arg(1200);
BENCHMARK(BM_DecapSoftGre)->Arg(64)->Arg(512)->Arg(1500);
BENCHMARK(BM_DecapVxlanDeliverFrag)->Arg(1514);
BENCHMARK(BM_DecapSoftGreFlood4)->Arg(64);
// Last: it fills every free VLAN with a tunnel.
BENCHMARK(BM_DecapVxlanOf4094)->Arg(1)->Arg(4094);

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	bed = new Bed();
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	delete bed;
	return 0;
}
