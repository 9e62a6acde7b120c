// SPDX-License-Identifier: GPL-2.0-or-later
#include "fuzz/gateway.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <asm/byteorder.h>
#include <net/genetlink.h>
#include <linux/netdevice.h>
#include <net/netlink.h>
#include <linux/rcupdate.h>
#include "module/zqv_brel_uapi.h"
#include "support/nl.h"

namespace zqvfuzz {

using namespace zqvtest;

namespace {

// Builds the one simulated gateway that the fuzz targets share, feeds it control messages and
// checks it between inputs. gateway() runs build() on its first call and registers final_check()
// for process exit; build() configures the module through must(), over the same control socket
// that exchange() uses later. Tunnels, learned clients and queues live on from one input to the
// next, while after_input() drops the captured frames and the log. A failed check ends in die(),
// whose abort() is what a fuzzer records as a crash.
[[noreturn]] void die(const std::string &what, const sim::Machine &m)
{
	std::fprintf(stderr, "fuzz gateway: %s\n%s", what.c_str(), m.log_text().c_str());
	std::abort();
}

// Sends one command and treats a nonzero error reply as fatal. With NLM_F_ACK set, success also
// comes back as NLMSG_ERROR, carrying error 0, so the type alone does not mean failure.
void must(Gateway &g, std::uint8_t cmd, const std::vector<NlAttr> &attrs)
{
	Bytes req = nl_message(static_cast<std::uint16_t>(g.family), NLM_F_REQUEST | NLM_F_ACK, 1, cmd, attrs);
	if (g.ctl->send(req) < 0)
		die("send failed", *g.m);
	Bytes d = g.ctl->recv(65536);
	for (const NlMsg &msg : nl_parse(d))
		if (msg.type == NLMSG_ERROR && msg.error())
			die("command " + std::to_string(cmd) + ": " + std::to_string(msg.error()), *g.m);
	// Empties the socket, so that the next command does not read this one's leftovers as its own
	// reply.
	while (!g.ctl->recv(65536).empty()) {
	}
}

Gateway *build()
{
	auto *g = new Gateway{};
	g->m = new sim::Machine();
	sim::Machine &m = *g->m;
	if (m.load())
		die("load failed", m);
	g->ctl = new kern::NetlinkSocket(0, nullptr, true);
	Control probe;
	g->family = probe.family();
	if (g->family < 0)
		die("no family", m);

	const Mac gw_mac = {0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
	g->eth = m.add_device({.name = "eth0", .mtu = 1400, .mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}});
	m.add_address(g->eth, "198.51.100.2/24");
	m.add_route("0.0.0.0/0", "198.51.100.1", g->eth);
	m.add_route("192.0.2.0/24", "198.51.100.1", g->eth, "", 1200);
	m.add_neighbour("198.51.100.1", gw_mac, g->eth);
	const char *names[] = {"phy0-ap0-v10", "phy0-ap0-v100", "phy0-ap0-v200", "phy0-ap0-v201", "phy0-ap0-v300"};
	unsigned mtu = 600;
	for (const char *n : names) {
		// The MTU's low byte doubles as the MAC seed: 600 to 1000 in steps of 100 give 0x58, 0xbc,
		// 0x20, 0x84 and 0xe8, all distinct and none equal to lan1's 0x13.
		g->access.push_back(m.add_device({.name = n, .mtu = mtu, .mac = mac_of(static_cast<std::uint8_t>(mtu), 0x06)}));
		mtu += 100;
	}
	g->access.push_back(m.add_device({.name = "lan1", .mac = mac_of(0x13, 0x06)}));

	auto vlan = [](std::uint16_t v) { return nl_attr<std::uint16_t>(ZQV_ATTR_VLAN_ID, v); };
	auto type = [](std::uint8_t t) { return nl_attr<std::uint8_t>(ZQV_ATTR_ENCAP_TYPE, t); };
	auto remote = [](std::uint32_t ip) { return nl_attr(ZQV_ATTR_REMOTE_IP, htonl(ip)); };
	must(*g, ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "eth0")});
	must(*g, ZQV_CMD_ADD_TUNNEL, {vlan(10), type(ZQV_ENCAP_VLAN)});
	must(*g, ZQV_CMD_ADD_TUNNEL, {vlan(100), type(ZQV_ENCAP_VXLAN), remote(0xc0000201)});
	must(*g, ZQV_CMD_ADD_TUNNEL,
	     {vlan(200), type(ZQV_ENCAP_SOFTGRE), remote(0xc0000202), nl_attr<std::uint32_t>(ZQV_ATTR_TUNNEL_KEY, 200)});
	must(*g, ZQV_CMD_ADD_TUNNEL, {vlan(201), type(ZQV_ENCAP_SOFTGRE), remote(0xc0000202)});
	must(*g, ZQV_CMD_ADD_TUNNEL,
	     {vlan(300), type(ZQV_ENCAP_GRE_UDP), remote(0xc0000203), nl_attr(ZQV_ATTR_DST_PORT, htons(4754))});
	must(*g, ZQV_CMD_ADD_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "lan1"), vlan(10)});
	must(*g, ZQV_CMD_SET_TUNNEL_MTU, {nl_attr<std::uint32_t>(ZQV_ATTR_TUNNEL_MTU, 900)});

	// Learned clients on every access interface.
	for (std::size_t i = 0; i < g->access.size(); i++) {
		// Client i has the MAC mac_of(0xc0 + i). make_corpus addresses its return frames to the
		// same MACs, so the two must change together.
		Bytes f = ether_frame({.dst = gw_mac, .src = mac_of(static_cast<std::uint8_t>(0xc0 + i))}, pattern(60));
		m.receive(g->access[i], f);
	}
	m.clear_frames();
	m.clear_log();
	if (m.bugs())
		die("kernel bug while setting up", m);
	return g;
}

// At exit: unload leaves nothing behind.
void final_check()
{
	Gateway &g = gateway();
	// The socket goes before the module is unloaded, and rcu_barrier() waits for pending RCU
	// callbacks before the count, so that objects they free are not reported as left behind.
	delete g.ctl;
	g.ctl = nullptr;
	g.m->fail_off();
	g.m->unload();
	g.m->flush_ip_state();
	rcu_barrier();
	kern::Snapshot live = g.m->live();
	if (!live.empty() || g.m->bugs())
		die("after unload: " + live.describe() + ", bugs " + std::to_string(g.m->bugs()), *g.m);
	std::fprintf(stderr, "fuzz gateway: unload left nothing behind\n");
}

} // namespace

Gateway &gateway()
{
	// The pointer is not deleted at exit, so the machine still exists when final_check() calls
	// gateway() again.
	static Gateway *g = [] {
		Gateway *b = build();
		std::atexit(final_check);
		return b;
	}();
	return *g;
}

void after_input()
{
	Gateway &g = gateway();
	if (g.m->bugs())
		die("kernel bug", *g.m);
	// Queues may hold some skbs across inputs, so a nonzero count is normal; growth past 4096 is
	// taken as a leak.
	if (g.m->live().live[static_cast<std::size_t>(kern::Kind::skb)] > 4096)
		die("skbs pile up: " + g.m->live().describe(), *g.m);
	g.m->clear_frames();
	g.m->clear_log();
	g.m->advance(std::chrono::milliseconds(10));
}

void exchange(const std::uint8_t *data, std::size_t size)
{
	Gateway &g = gateway();
	if (g.ctl->send({data, size}) < 0)
		return;
	// Stops at the first empty read, or after 10000 reads if replies keep coming.
	for (int i = 0; i < 10000 && !g.ctl->recv(65536).empty(); i++) {
	}
}

} // namespace zqvfuzz
