// SPDX-License-Identifier: GPL-2.0-or-later
// Fault-injection sweeps: for each scenario, the 1st, 2nd, ... allocation,
// and then the 1st, 2nd, ... named operation (hook and family
// registration, table set-up and insertion, neighbour creation, helper
// programs, /proc entries), fails in turn until a run goes clean. Every run must leave nothing behind
// after unload, report no kernel bug, and produce either nothing or exactly
// what a clean run produces; a refused command changes nothing.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

#include <asm/byteorder.h>
#include "kernel/fault.h"
#include <net/genetlink.h>
#include <linux/netdevice.h>
#include <linux/types.h>
#include <linux/rcupdate.h>
#include "module/zqv_brel_uapi.h"
#include "support/frames.h"
#include "support/machine_test.h"
#include "support/nl.h"
#include "support/packets.h"
#include "support/upstream.h"

using namespace zqvtest;

namespace {

const Mac client = {0x02, 0xc1, 0, 0, 0, 1};
const Mac server = {0x02, 0x5e, 0, 0, 0, 9};
constexpr u32 vx_remote = 0xc0000201;
constexpr u32 gre_remote = 0xc0000202;

NlAttr vlan_attr(u16 v)
{
	return nl_attr<u16>(ZQV_ATTR_VLAN_ID, v);
}

// A gateway on a fresh machine: upstream eth0 bound, a VLAN-mode tunnel on
// VLAN 10, VXLAN on 100, SoftGRE on 200, their access interfaces, a port.
struct Env {
	sim::Machine m;
	std::optional<Control> ctl;
	struct net_device *eth = nullptr, *ap10 = nullptr, *ap100 = nullptr, *ap200 = nullptr;
	// What loading and configuring logged.
	std::string setup_log;

	// Loads and configures; false (with the reason in *why) if that failed.
	bool up(std::string *why)
	{
		try {
			return configure(why);
		} catch (const std::exception &x) {
			*why = x.what();
			return false;
		}
	}

	bool configure(std::string *why)
	{
		if (int err = m.load()) {
			*why = "load: " + std::to_string(err);
			return false;
		}
		ctl.emplace();
		eth = m.add_device({.name = "eth0", .mac = eth_mac});
		m.add_address(eth, "198.51.100.2/24");
		m.add_route("0.0.0.0/0", "198.51.100.1", eth);
		m.add_neighbour("198.51.100.1", gw_mac, eth);
		ap10 = m.add_device({.name = "phy0-ap0-v10", .mac = mac_of(0x10, 0x06)});
		ap100 = m.add_device({.name = "phy0-ap0-v100", .mac = mac_of(0x11, 0x06)});
		ap200 = m.add_device({.name = "phy0-ap0-v200", .mac = mac_of(0x12, 0x06)});
		// Not hooked until a command gives their VLANs a tunnel.
		m.add_device({.name = "phy0-ap0-v300", .mac = mac_of(0x15, 0x06)});
		m.add_device({.name = "phy0-ap0-v302", .mac = mac_of(0x16, 0x06)});
		m.add_device({.name = "lan1", .mac = mac_of(0x13, 0x06)});
		m.add_device({.name = "lan2", .mac = mac_of(0x14, 0x06)});
		const std::pair<u8, std::vector<NlAttr>> cmds[] = {
			{ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "eth0")}},
			{ZQV_CMD_ADD_TUNNEL, {vlan_attr(10), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, ZQV_ENCAP_VLAN)}},
			{ZQV_CMD_ADD_TUNNEL,
			 {vlan_attr(100), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, ZQV_ENCAP_VXLAN),
			  nl_attr(ZQV_ATTR_REMOTE_IP, htonl(vx_remote))}},
			{ZQV_CMD_ADD_TUNNEL,
			 {vlan_attr(200), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, ZQV_ENCAP_SOFTGRE),
			  nl_attr(ZQV_ATTR_REMOTE_IP, htonl(gre_remote))}},
			{ZQV_CMD_ADD_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "lan1"), vlan_attr(10)}},
			{ZQV_CMD_SET_TUNNEL_MTU, {nl_attr<u32>(ZQV_ATTR_TUNNEL_MTU, 1000)}},
		};
		for (const auto &[cmd, attrs] : cmds)
			if (int err = ctl->request(cmd, attrs)) {
				*why = "command " + std::to_string(cmd) + ": " + std::to_string(err);
				return false;
			}
		setup_log = m.log_text();
		m.clear_frames();
		m.clear_log();
		return true;
	}

	// A command's errno; INT_MIN when no answer came back.
	int request(u8 cmd, const std::vector<NlAttr> &attrs)
	{
		try {
			return ctl->request(cmd, attrs);
		} catch (const std::exception &) {
			return INT_MIN;
		}
	}

	// Everything the control interface and /proc show, and the devices.
	std::string state()
	{
		std::string s;
		ctl->request(ZQV_CMD_GET_STATUS);
		for (const NlMsg &r : ctl->replies())
			s += hex(r.payload) + "\n";
		for (u8 cmd : {ZQV_CMD_LIST_TUNNELS, ZQV_CMD_DUMP_MACS})
			for (const NlMsg &r : ctl->dump(cmd))
				s += hex(r.payload) + "\n";
		s += m.read_proc("/proc/net/zqv_brel").value_or("(no proc)");
		for (const char *n : {"zqv-v5", "zqv-ns-v5"})
			if (m.device(n))
				s += std::string(" dev ") + n;
		return s;
	}

	// Every frame any device sent, by device name, in order.
	std::vector<std::pair<std::string, Bytes>> sent()
	{
		std::vector<std::pair<std::string, Bytes>> out;
		for (struct net_device *d : {eth, ap10, ap100, ap200})
			for (Bytes &f : m.transmitted(d))
				out.emplace_back(d->name, std::move(f));
		m.clear_frames();
		return out;
	}

	// Unload and check that nothing is left.
	::testing::AssertionResult down()
	{
		m.fail_off();
		ctl.reset();
		if (m.loaded())
			m.unload();
		m.flush_ip_state();
		rcu_barrier();
		return machine_clean(m);
	}
};

struct Totals {
	unsigned long runs = 0, faults = 0;
};

enum class Fault { allocation, operation };
constexpr Fault fault_kinds[] = {Fault::allocation, Fault::operation};

const char *name_of(Fault f)
{
	return f == Fault::allocation ? "allocation" : "named operation";
}

void arm(sim::Machine &m, Fault f, unsigned long n)
{
	if (f == Fault::allocation)
		m.fail_alloc(n);
	else
		m.fail_nth_op(n);
}

void report(const std::string &what, Fault f, const Totals &t)
{
	std::cout << "[ sweep    ] " << what << ", " << name_of(f) << "s: " << t.runs << " runs, " << t.faults
		  << " faults injected\n";
}

// Runs `act` on a configured gateway with the nth allocation of the act
// failing, for n = 1, 2, ... until no fault was injected. `act` returns
// what it produced; each faulted run's product must be allowed by `ok`
// against the clean run's.
using Act = std::function<std::vector<std::pair<std::string, Bytes>>(Env &)>;
using Ok = std::function<bool(const std::vector<std::pair<std::string, Bytes>> &got,
			      const std::vector<std::pair<std::string, Bytes>> &clean)>;

// Every frame got is one the clean run sent, at most as often.
bool subset(const std::vector<std::pair<std::string, Bytes>> &got,
	    const std::vector<std::pair<std::string, Bytes>> &clean)
{
	std::map<std::pair<std::string, Bytes>, int> left;
	for (const auto &f : clean)
		left[f]++;
	for (const auto &f : got)
		if (--left[f] < 0)
			return false;
	return true;
}

Totals sweep_frames(const char *what, const Act &act, std::size_t min_clean, const Ok &ok = subset)
{
	std::vector<std::pair<std::string, Bytes>> clean;
	{
		Env e;
		std::string why;
		if (!e.up(&why)) {
			ADD_FAILURE() << what << ": " << why;
			return {};
		}
		clean = act(e);
		EXPECT_GE(clean.size(), min_clean) << what << ": the clean run sends what it should";
		EXPECT_TRUE(e.down()) << what;
	}
	Totals all;
	for (Fault f : fault_kinds) {
	Totals t;
	for (unsigned long n = 1;; n++) {
		SCOPED_TRACE(std::string(what) + ", " + name_of(f) + " " + std::to_string(n));
		Env e;
		std::string why;
		if (!e.up(&why)) {
			ADD_FAILURE() << why;
			return all;
		}
		arm(e.m, f, n);
		auto got = act(e);
		unsigned long injected = e.m.faults_injected();
		e.m.fail_off();
		t.runs++;
		t.faults += injected;
		EXPECT_TRUE(ok(got, clean)) << "sent what a clean run does not";
		// Nothing is stuck: the same act runs clean afterwards.
		if (injected) {
			auto again = act(e);
			EXPECT_GE(again.size(), min_clean) << "after the fault";
		} else {
			EXPECT_EQ(got, clean);
		}
		EXPECT_TRUE(e.down());
		if (!injected || ::testing::Test::HasFatalFailure())
			break;
		if (n > 2000) {
			ADD_FAILURE() << "sweep does not end";
			break;
		}
	}
	report(what, f, t);
	all.runs += t.runs;
	all.faults += t.faults;
	}
	return all;
}

Bytes gre_payload(u32 key, const Bytes &inner)
{
	Bytes b;
	put16(b, 0x2000);
	put16(b, 0x6558);
	put32(b, key);
	b.insert(b.end(), inner.begin(), inner.end());
	return b;
}

Bytes client_frame(std::size_t payload, u8 seed)
{
	Ip4 ip;
	ip.payload = pattern(payload, seed);
	return ether_frame({.dst = server, .src = client}, ipv4_packet(ip));
}

// A large client frame out through a tunnel (inner fragments at the tunnel
// MTU), then a return frame to that client arriving in two outer fragments.
std::vector<std::pair<std::string, Bytes>> tunnel_round_trip(Env &e, struct net_device *ap, u32 remote, u8 proto,
							      const Bytes &to_client_payload)
{
	static u16 id = 900;
	e.m.receive(ap, client_frame(2500, 1));
	Bytes p = to_client_payload;
	std::size_t half = (p.size() / 2) & ~std::size_t(7);
	// Each run uses fresh ids: a queue a fault left behind is not completed.
	id++;
	e.m.receive(e.eth, outer(remote, proto, slice(p, 0, half), 0x2000, id));
	e.m.receive(e.eth, outer(remote, proto, slice(p, half), static_cast<u16>(half / 8), id));
	return e.sent();
}

Bytes to_client(std::size_t len)
{
	return ether_frame({.dst = client, .src = server}, pattern(len, 5));
}

// The sweeps count on the injector failing exactly the Nth named
// operation, whatever its name, alongside the named and allocation modes.
TEST(FaultInjector, NthNamedOperationFailsOnceWhicheverItIs)
{
	kern::fault_fail_nth_op(3);
	const bool got[] = {kern::should_fail_op("a"), kern::should_fail_op("b"), kern::should_fail_op("a"),
			    kern::should_fail_op("c"), kern::should_fail_op("a")};
	EXPECT_EQ(std::vector<bool>(std::begin(got), std::end(got)),
		  (std::vector<bool>{false, false, true, false, false}));
	EXPECT_EQ(kern::fault_failed_op(), "a");
	EXPECT_EQ(kern::fault_injected(), 1u);
	EXPECT_EQ(kern::fault_op_count(), 5u);
	EXPECT_FALSE(kern::should_fail_alloc(kern::Kind::kmalloc)) << "only operations are armed";
	kern::fault_fail_op("c");
	EXPECT_TRUE(kern::should_fail_op("c"));
	EXPECT_FALSE(kern::should_fail_op("b"));
	kern::fault_off();
	EXPECT_FALSE(kern::should_fail_op("c"));
	EXPECT_EQ(kern::fault_failed_op(), "");
}

// A named operation failing during load or configuration has the outcome
// the design gives it: the load stops and unwinds, or the gateway goes on
// without the piece, saying so.
void expect_failure_row(Env &e, bool up, const std::string &why)
{
	const std::string op = e.m.failed_op();
	const std::string log = up ? e.setup_log : e.m.log_text();
	SCOPED_TRACE(op);
	auto has = [&](const std::string &text) { return log.find(text) != std::string::npos; };
	if (op == "rhashtable_init") {
		EXPECT_EQ(why, "load: -12");
		EXPECT_EQ(log, "");
	} else if (op == "genl_register_family") {
		// The family comes last: what came before is taken down again.
		EXPECT_EQ(why, "load: -12");
		EXPECT_EQ(log, "zqv_brel: hooks initialized (unified ingress)\nzqv_brel: hooks removed\n");
	} else if (op == "register_netdevice_notifier") {
		EXPECT_EQ(why, "load: -12");
		EXPECT_EQ(log, "zqv_brel: failed to register netdev notifier: -12\n");
	} else if (op == "proc_create") {
		EXPECT_TRUE(up) << why;
		EXPECT_FALSE(e.m.read_proc("/proc/net/zqv_brel").has_value());
	} else if (op == "nf_register_net_hook") {
		// A tunnel's interface stays unhooked; a port or an upstream
		// that cannot be hooked is refused.
		EXPECT_TRUE(up || why == "command " + std::to_string(ZQV_CMD_ADD_PORT) + ": -12" ||
			    why == "command " + std::to_string(ZQV_CMD_SET_ETH) + ": -12")
			<< why;
		EXPECT_TRUE(has("ingress hook on ") && has(": -12 (kernel/module header mismatch?)\n")) << log;
	} else if (op == "neigh_create") {
		// The machine's own set-up of the next hop, before any traffic.
		EXPECT_TRUE(up) << why;
	} else {
		ADD_FAILURE() << "no outcome known for this operation; log: " << log;
	}
}

TEST(FaultSweep, LoadConfigureUnload)
{
	for (Fault f : fault_kinds) {
	Totals t;
	for (unsigned long n = 1;; n++) {
		SCOPED_TRACE(std::string(name_of(f)) + " " + std::to_string(n));
		Env e;
		arm(e.m, f, n);
		std::string why;
		bool up = e.up(&why);
		unsigned long injected = e.m.faults_injected();
		if (f == Fault::operation && injected)
			expect_failure_row(e, up, why);
		e.m.fail_off();
		t.runs++;
		t.faults += injected;
		if (!up) {
			EXPECT_TRUE(injected) << why;
		}
		EXPECT_TRUE(e.down());
		if (!injected)
			break;
		ASSERT_LT(n, 2000u);
	}
	EXPECT_GT(t.faults, f == Fault::allocation ? 10u : 4u);
	report("load, configure, unload", f, t);
	}
}

TEST(FaultSweep, VlanModeRoundTrip)
{
	Totals t = sweep_frames(
		"VLAN mode round trip",
		[](Env &e) {
			e.m.receive(e.ap10, ether_frame({.dst = server, .src = client}, pattern(300, 2)));
			e.m.receive(e.eth, ether_frame({.dst = client, .src = server, .tags = {10}}, pattern(300, 3)));
			return e.sent();
		},
		2);
	EXPECT_GT(t.faults, 0u);
}

TEST(FaultSweep, TunnelsBothWaysWithFragments)
{
	struct Case {
		const char *what;
		struct net_device *Env::*ap;
		u32 remote;
		u8 proto;
		Bytes to_client;
	};
	const Case cases[] = {
		{"VXLAN both ways", &Env::ap100, vx_remote, 17, vxlan_payload(100, to_client(1400))},
		{"SoftGRE both ways", &Env::ap200, gre_remote, 47, gre_payload(200, to_client(1400))},
	};
	for (const Case &c : cases) {
		Totals t = sweep_frames(
			c.what,
			[&c](Env &e) { return tunnel_round_trip(e, e.*c.ap, c.remote, c.proto, c.to_client); }, 4);
		EXPECT_GT(t.faults, 0u) << c.what;
	}
}

struct Command {
	const char *what;
	u8 cmd;
	std::vector<NlAttr> attrs;
	// Run before the command, unfaulted.
	std::function<void(Env &)> setup = {};
	bool dump = false;
};

TEST(FaultSweep, EveryControlCommand)
{
	auto learn = [](Env &e) {
		e.m.receive(e.ap100, client_frame(100, 1));
		e.m.clear_frames();
	};
	const Command cmds[] = {
		{"GET_STATUS", ZQV_CMD_GET_STATUS, {}, learn},
		{"DUMP_MACS", ZQV_CMD_DUMP_MACS, {}, learn, true},
		{"FLUSH_MACS", ZQV_CMD_FLUSH_MACS, {}, learn},
		{"SET_TIMEOUT", ZQV_CMD_SET_TIMEOUT, {nl_attr<u32>(ZQV_ATTR_MAC_TIMEOUT, 45)}},
		{"ADD_TUNNEL VXLAN", ZQV_CMD_ADD_TUNNEL,
		 {vlan_attr(300), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, ZQV_ENCAP_VXLAN),
		  nl_attr(ZQV_ATTR_REMOTE_IP, htonl(0xc0000203))}},
		{"ADD_TUNNEL GRE over UDP", ZQV_CMD_ADD_TUNNEL,
		 {vlan_attr(301), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, ZQV_ENCAP_GRE_UDP),
		  nl_attr(ZQV_ATTR_REMOTE_IP, htonl(0xc0000204)), nl_attr(ZQV_ATTR_DST_PORT, htons(4754))}},
		{"ADD_TUNNEL SoftGRE keyed", ZQV_CMD_ADD_TUNNEL,
		 {vlan_attr(302), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, ZQV_ENCAP_SOFTGRE),
		  nl_attr(ZQV_ATTR_REMOTE_IP, htonl(0xc0000205)), nl_attr<u32>(ZQV_ATTR_TUNNEL_KEY, 302)}},
		{"ADD_TUNNEL replacing", ZQV_CMD_ADD_TUNNEL,
		 {vlan_attr(100), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, ZQV_ENCAP_SOFTGRE),
		  nl_attr(ZQV_ATTR_REMOTE_IP, htonl(0xc0000206))}},
		{"DEL_TUNNEL", ZQV_CMD_DEL_TUNNEL, {vlan_attr(200)}},
		{"LIST_TUNNELS", ZQV_CMD_LIST_TUNNELS, {}, {}, true},
		{"SET_ETH", ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "lan2")}},
		{"ADD_PORT", ZQV_CMD_ADD_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "lan2"), vlan_attr(100)}},
		{"DEL_PORT", ZQV_CMD_DEL_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "lan1")}},
		{"SET_TUNNEL_MTU", ZQV_CMD_SET_TUNNEL_MTU, {nl_attr<u32>(ZQV_ATTR_TUNNEL_MTU, 1200)}},
		{"CREATE_DIAG", ZQV_CMD_CREATE_DIAG, {vlan_attr(5)}},
		{"DESTROY_DIAG", ZQV_CMD_DESTROY_DIAG, {vlan_attr(5)},
		 [](Env &e) { ASSERT_EQ(e.ctl->request(ZQV_CMD_CREATE_DIAG, {vlan_attr(5)}), 0); }},
	};
	Totals all;
	for (const Command &c : cmds) {
		SCOPED_TRACE(c.what);
		auto run = [&](Env &e, std::string *before) {
			std::string why;
			if (!e.up(&why)) {
				ADD_FAILURE() << why;
				return false;
			}
			if (c.setup)
				c.setup(e);
			e.ctl->family();
			*before = e.state();
			return true;
		};
		auto issue = [&](Env &e) -> std::optional<int> {
			try {
				if (!c.dump)
					return e.ctl->request(c.cmd, c.attrs);
				int err = 0;
				e.ctl->dump(c.cmd, 32768, &err, c.attrs);
				return err;
			} catch (const std::exception &) {
				return std::nullopt; // no answer came back
			}
		};
		std::string clean_before, clean_after;
		int clean_err = 0;
		{
			Env e;
			if (!run(e, &clean_before))
				return;
			std::optional<int> r = issue(e);
			ASSERT_TRUE(r.has_value());
			clean_err = *r;
			clean_after = e.state();
			EXPECT_TRUE(e.down());
		}
		for (Fault f : fault_kinds) {
		Totals t;
		for (unsigned long n = 1;; n++) {
			SCOPED_TRACE(std::string(name_of(f)) + " " + std::to_string(n));
			Env e;
			std::string before;
			if (!run(e, &before))
				return;
			EXPECT_EQ(before, clean_before);
			arm(e.m, f, n);
			std::optional<int> r = issue(e);
			unsigned long injected = e.m.faults_injected();
			const std::string op = e.m.failed_op();
			e.m.fail_off();
			t.runs++;
			t.faults += injected;
			const std::string log = e.m.log_text();
			std::string after = e.state();
			if (!injected) {
				EXPECT_EQ(r, clean_err);
				EXPECT_EQ(after, clean_after);
			} else if (r && *r != clean_err && *r != 0) {
				if (f == Fault::allocation) {
					EXPECT_EQ(*r, -ENOMEM);
				}
				EXPECT_EQ(after, before) << "a refused command changed state";
			} else {
				// Where the design goes on without a piece (a tunnel in place
				// but an interface unhooked, a binding without its hook), the
				// log says so; any other mix of before and after is half a
				// command.
				auto has = [&](const char *text) { return log.find(text) != std::string::npos; };
				bool partial = has("failed to apply tunnel hook on ") ||
					       (has("ingress hook on ") && has(": -12 (kernel/module header mismatch?)\n"));
				if (op == "nf_register_net_hook") {
					EXPECT_TRUE(partial) << log;
				}
				EXPECT_TRUE(after == clean_after || after == before || partial) << "half a command: " << log;
			}
			EXPECT_TRUE(e.down());
			if (!injected)
				break;
			ASSERT_LT(n, 500u);
		}
		all.runs += t.runs;
		all.faults += t.faults;
		report(c.what, f, t);
		}
	}
	std::cout << "[ sweep    ] every control command: " << all.runs << " runs, " << all.faults
		  << " faults injected\n";
	EXPECT_GT(all.faults, 0u);
}

TEST(FaultSweep, DiagnosticPairCreateAndDestroy)
{
	Totals t = sweep_frames(
		"diagnostic pair",
		[](Env &e) {
			// A refused destroy leaves the pair; the clean rerun starts from none.
			if (e.m.device("zqv-v5"))
				e.request(ZQV_CMD_DESTROY_DIAG, {vlan_attr(5)});
			auto pair = [&] { return e.m.device("zqv-v5") && e.m.device("zqv-ns-v5"); };
			auto none = [&] { return !e.m.device("zqv-v5") && !e.m.device("zqv-ns-v5"); };
			std::vector<std::pair<std::string, Bytes>> out;
			int c = e.request(ZQV_CMD_CREATE_DIAG, {vlan_attr(5)});
			// Without an answer (the ack could not be allocated) either is right.
			if (c == INT_MIN ? pair() || none() : c == 0 ? pair() : none())
				out.push_back({"create: all or nothing", {}});
			if (!pair())
				return out;
			int d = e.request(ZQV_CMD_DESTROY_DIAG, {vlan_attr(5)});
			if (d == INT_MIN ? pair() || none() : d == 0 ? none() : pair())
				out.push_back({"destroy: all or nothing", {}});
			return out;
		},
		2,
		[](const auto &got, const auto &) {
			return got.size() == 2 || (got.size() == 1 && got[0].first == "create: all or nothing");
		});
	EXPECT_GT(t.faults, 0u);
}

} // namespace
