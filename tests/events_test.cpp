// SPDX-License-Identifier: GPL-2.0-or-later
// The events group: what each change tells a listener, the MAC events'
// budget, the hook listing, the upstream bound again by its name, and the
// access-interface naming rule as zqvctl reads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

#include "support/gateway.h"
#include "tools/client/client.h"
#include "tools/client/kernel_transport.h"
#include "tools/zqvctl/port.h"
#include "tools/zqvctl/zqvctl.h"

using namespace zqvtest;

namespace {

// Printed as 02:00:5e:10:00:0a in the expected texts.
const Mac client_a = mac_of(0x0a);

std::string mac_str(const Bytes &b)
{
	// Six pairs of digits and five colons are 17 characters, plus the terminating zero. b must
	// hold at least six bytes.
	char buf[18];
	std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
	return buf;
}

template <typename T> T get(const NlMsg &m, u16 type)
{
	Bytes b;
	T v{};
	// An attribute that is absent or of another size leaves v at zero, so a 0 in a described event
	// can also mean that the attribute was not there.
	if (m.find(type, &b) && b.size() == sizeof(T))
		std::memcpy(&v, b.data(), sizeof(T));
	return v;
}

std::string get_str(const NlMsg &m, u16 type)
{
	Bytes b;
	if (!m.find(type, &b))
		return "-";
	return std::string(reinterpret_cast<const char *>(b.data()));
}

// "tunnel new 100 vxlan", "hook del wlan1-v100 100 access 1500",
// "eth new eth0 1500", "mac change 02:00:5e:10:00:0a lan1 100".
std::string describe(const NlMsg &m)
{
	// Indexed by the event's number. A message without the attribute reads as 0 and shows "?",
	// which is what the hook dump relies on.
	static const char *const events[] = {"?", "new", "change", "del", "aged", "flush"};
	const u8 e = get<u8>(m, ZQV_ATTR_EVENT);
	std::string s = std::string(e < 6 ? events[e] : "?");
	switch (m.cmd()) {
	case ZQV_CMD_TUNNEL_NTF:
		// The mode is shown as its number: in the expected texts 1 is VLAN and 2 is VXLAN.
		return "tunnel " + s + " " + std::to_string(get<u16>(m, ZQV_ATTR_VLAN_ID)) + " encap " +
		       std::to_string(get<u8>(m, ZQV_ATTR_ENCAP_TYPE));
	case ZQV_CMD_LIST_HOOKS:
	// A dumped hook and a hook event carry the same attributes, so both are described alike.
	case ZQV_CMD_HOOK_NTF:
		return "hook " + s + " " + get_str(m, ZQV_ATTR_WLAN_IFNAME) + " " +
		       std::to_string(get<u16>(m, ZQV_ATTR_VLAN_ID)) + " " +
		       (get<u8>(m, ZQV_ATTR_HOOK_KIND) == ZQV_HOOK_PORT ? "port" : "access") + " " +
		       std::to_string(get<u32>(m, ZQV_ATTR_LINK_MTU));
	case ZQV_CMD_UPSTREAM_NTF:
		return "eth " + s + " " + get_str(m, ZQV_ATTR_ETH_IFNAME) + " " +
		       std::to_string(get<u32>(m, ZQV_ATTR_LINK_MTU));
	case ZQV_CMD_MAC_NTF: {
		// A flush concerns the whole table, so its message is described without an address,
		// interface or VLAN.
		if (e == ZQV_EVENT_FLUSH)
			return "mac flush";
		Bytes mac;
		m.find(ZQV_ATTR_MAC_ADDR, &mac);
		// The size is checked first because mac_str() reads six bytes without looking.
		return "mac " + s + " " + (mac.size() == 6 ? mac_str(mac) : "?") + " " +
		       get_str(m, ZQV_ATTR_WLAN_IFNAME) + " " + std::to_string(get<u16>(m, ZQV_ATTR_VLAN_ID));
	}
	}
	// An unexpected command becomes a text that no expectation contains, so the comparison fails
	// and shows its number.
	return "cmd " + std::to_string(m.cmd());
}

// Fixture for what the module tells its listeners. Set-up looks up the family and the events group
// by name; a test then joins sockets to that group, makes changes through ctl or the machine, and
// reads the queued messages as short texts with events(). Reading empties the queue, so each check
// covers what happened since the one before. A socket gets only what is sent after it joins, so
// tests join before the change they watch.
class EventsGroup : public Gateway {
protected:
	void SetUp() override
	{
		Gateway::SetUp();
		// Family and group numbers are handed out when the family is registered, so they are asked
		// for and not written down.
		client::KernelTransport t(false);
		client::Client c(t);
		client::Family f = c.lookup(ZQV_GENL_NAME);
		// Checked before at(), which would throw if the group were missing.
		ASSERT_EQ(f.groups.count(ZQV_MCGRP_EVENTS), 1u);
		group = f.groups.at(ZQV_MCGRP_EVENTS);
		family = f.id;
	}

	// Everything queued on a socket, each notification described.
	std::vector<std::string> events(kern::NetlinkSocket &s)
	{
		std::vector<std::string> out;
		// One read returns one datagram, and an empty one means that the queue is drained.
		for (Bytes d = s.recv(65536); !d.empty(); d = s.recv(65536)) {
			for (const NlMsg &msg : nl_parse(d)) {
				EXPECT_EQ(msg.type, family);
				EXPECT_EQ(msg.version(), ZQV_GENL_VERSION);
				// A notification answers no request, so its sequence number is 0; anything else
				// would be a reply that strayed in.
				EXPECT_EQ(msg.seq, 0u);
				out.push_back(describe(msg));
			}
		}
		return out;
	}

	sim::Verdict send_from(struct net_device *dev, const Mac &src)
	{
		// The destination is broadcast and the packet is the same in each call: only the source
		// address matters for learning.
		return m.receive(dev, ether_frame({broadcast_mac, src}, ipv4_packet(Ip4{})));
	}

	u64 status_u64(u16 attr)
	{
		// Each call makes a fresh request, so the value is that of this moment.
		EXPECT_EQ(ctl.request(ZQV_CMD_GET_STATUS), 0);
		return get<u64>(ctl.replies().at(0), attr);
	}

	std::string status_str(u16 attr)
	{
		EXPECT_EQ(ctl.request(ZQV_CMD_GET_STATUS), 0);
		return get_str(ctl.replies().at(0), attr);
	}

	u16 family = 0;
	u32 group = 0;
};

// Each step's events, in order, to an unprivileged listener.
TEST_F(EventsGroup, EachChangeTellsTheListener)
{
	kern::NetlinkSocket listener(0, nullptr, false);
	// Joined before the first step, or that step's event would be missed.
	ASSERT_EQ(listener.add_membership(group), 0);
	struct net_device *wlan = nullptr, *lan = nullptr;
	const u32 remote = 0xc0000202;

	struct Step {
		// want lists the step's events in order; an empty list demands silence.
		const char *what;
		std::function<void()> act;
		std::vector<std::string> want;
	};
	// The steps build on each other: wlan and lan are set by earlier ones and used by later ones,
	// so the order cannot be changed freely.
	const std::vector<Step> steps = {
		{"tunnel added", [&] { ASSERT_EQ(tunnel(100, ZQV_ENCAP_VXLAN, remote), 0); },
		 {"tunnel new 100 encap 2"}},
		{"access interface created", [&] { wlan = access("wlan1-v100", 1400); },
		 {"hook new wlan1-v100 100 access 1400"}},
		{"replacing add", [&] { ASSERT_EQ(tunnel(100, ZQV_ENCAP_VXLAN, remote, 7), 0); },
		 {"tunnel change 100 encap 2"}},
		{"wired port added",
		 [&] {
			 // Creating lan1 gives no event, because its name matches no access rule; the hook
			 // comes with the request to add it as a port.
			 lan = access("lan1");
			 ASSERT_EQ(ctl.request(ZQV_CMD_ADD_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "lan1"),
								  nl_attr<u16>(ZQV_ATTR_VLAN_ID, 100)}),
				   0);
		 },
		 {"hook new lan1 100 port 1500"}},
		{"client learned", [&] { send_from(wlan, client_a); },
		 {"mac new 02:00:5e:10:00:0a wlan1-v100 100"}},
		{"client seen again", [&] { send_from(wlan, client_a); }, {}},
		{"client moved", [&] { send_from(lan, client_a); }, {"mac change 02:00:5e:10:00:0a lan1 100"}},
		{"table flushed", [&] { ASSERT_EQ(ctl.request(ZQV_CMD_FLUSH_MACS), 0); }, {"mac flush"}},
		{"client aged",
		 [&] {
			 // The flush emptied the table, so the client is new again. Nothing is sent
			 // afterwards, and after 61 simulated seconds the entry has outlived the timeout of 1.
			 send_from(wlan, client_a);
			 ASSERT_EQ(ctl.request(ZQV_CMD_SET_TIMEOUT, {nl_attr<u32>(ZQV_ATTR_MAC_TIMEOUT, 1)}), 0);
			 m.advance_ticks(61 * HZ);
		 },
		 {"mac new 02:00:5e:10:00:0a wlan1-v100 100", "mac aged 02:00:5e:10:00:0a wlan1-v100 100"}},
		{"port's client removed with the port",
		 [&] {
			 // The client moves back to the port's side, so that removing the port has an entry to
			 // take along; the hook's event comes before the client's.
			 send_from(lan, client_a);
			 ASSERT_EQ(ctl.request(ZQV_CMD_DEL_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "lan1")}), 0);
		 },
		 {"mac new 02:00:5e:10:00:0a lan1 100", "hook del lan1 100 port 1500",
		  "mac del 02:00:5e:10:00:0a lan1 100"}},
		{"tunnel deleted",
		 [&] { ASSERT_EQ(ctl.request(ZQV_CMD_DEL_TUNNEL, {nl_attr<u16>(ZQV_ATTR_VLAN_ID, 100)}), 0); },
		 {"hook del wlan1-v100 100 access 1400", "tunnel del 100 encap 2"}},
		{"upstream deleted", [&] { ASSERT_TRUE(m.delete_device(eth)); }, {"eth del eth0 1500"}},
		{"upstream back", [&] { eth = m.add_device({.name = "eth0", .mtu = 9000}); }, {"eth new eth0 9000"}},
	};
	// Joining brings nothing by itself, and what set-up did happened earlier.
	EXPECT_EQ(events(listener), std::vector<std::string>{});
	for (const Step &s : steps) {
		s.act();
		// The queue is drained after each step, so a late or extra event is reported against the
		// step that caused it.
		EXPECT_EQ(events(listener), s.want) << s.what;
	}
	EXPECT_EQ(status_u64(ZQV_ATTR_EVENTS_LOST), 0u);
}

// A rename ends an access interface's hook: the event names it as the
// listener knew it.
TEST_F(EventsGroup, RemovalAfterARenameNamesWhatWasHooked)
{
	kern::NetlinkSocket listener(0, nullptr, false);
	ASSERT_EQ(listener.add_membership(group), 0);
	ASSERT_EQ(tunnel(10, ZQV_ENCAP_VLAN), 0);
	struct net_device *ap = access("phy0-ap0-v10");
	// The new name fits no access rule, so the interface is unhooked. By then the device is
	// already called eth7, and the event must still say phy0-ap0-v10.
	ASSERT_EQ(m.rename_device(ap, "eth7"), 0);
	EXPECT_EQ(events(listener), (std::vector<std::string>{"tunnel new 10 encap 1",
							      "hook new phy0-ap0-v10 10 access 1500",
							      "hook del phy0-ap0-v10 10 access 1500"}));
}

TEST_F(EventsGroup, OnlyListenersOfTheInitialNamespaceHearAndLeavingStops)
{
	struct net *ns = m.add_namespace("other");
	// This socket is the privileged one and the other is not, so the silence below comes from the
	// namespace and not from missing rights.
	kern::NetlinkSocket outside(0, ns, true);
	kern::NetlinkSocket inside(0, nullptr, false);
	ASSERT_EQ(outside.add_membership(group), 0);
	ASSERT_EQ(inside.add_membership(group), 0);
	ASSERT_EQ(tunnel(5, ZQV_ENCAP_VLAN), 0);
	EXPECT_EQ(events(outside), std::vector<std::string>{});
	EXPECT_EQ(events(inside), std::vector<std::string>{"tunnel new 5 encap 1"});

	// After leaving, the tunnel's deletion is neither queued for this socket nor counted as lost.
	ASSERT_EQ(inside.drop_membership(group), 0);
	ASSERT_EQ(ctl.request(ZQV_CMD_DEL_TUNNEL, {nl_attr<u16>(ZQV_ATTR_VLAN_ID, 5)}), 0);
	EXPECT_EQ(events(inside), std::vector<std::string>{});
	EXPECT_EQ(status_u64(ZQV_ATTR_EVENTS_LOST), 0u) << "no listener: nothing to lose";
}

// A burst of new clients costs each listener at most a second's budget;
// the rest is counted, in the status and in the next MAC event.
TEST_F(EventsGroup, MacEventsHaveAPerSecondBudget)
{
	// budget is what the module allows per second; extra is how far the burst goes beyond it.
	constexpr unsigned budget = 1000, extra = 25;
	ASSERT_EQ(tunnel(3, ZQV_ENCAP_VLAN), 0);
	struct net_device *wlan = access("wlan0-v3");
	kern::NetlinkSocket listener(0, nullptr, false);
	ASSERT_EQ(listener.add_membership(group), 0);

	for (unsigned i = 0; i < budget + extra; i++) {
		// The counter goes into the last two bytes, so all 1025 sources differ and each is a new
		// client.
		const Mac src = {0x02, 0x11, 0, 0, static_cast<u8>(i >> 8), static_cast<u8>(i)};
		send_from(wlan, src);
	}
	std::vector<std::string> got = events(listener);
	EXPECT_EQ(got.size(), budget);
	// The events sent are the first of the burst: number 999 is 0x03e7, the last two bytes of the
	// address.
	EXPECT_EQ(got.back(), "mac new 02:11:00:00:03:e7 wlan0-v3 3");
	EXPECT_EQ(status_u64(ZQV_ATTR_EVENTS_LOST), extra);

	// A table-wide event is one message, outside the budget.
	ASSERT_EQ(ctl.request(ZQV_CMD_FLUSH_MACS), 0);
	EXPECT_EQ(events(listener), std::vector<std::string>{"mac flush"});

	// One second later there is a new budget, so the next client is announced again.
	m.advance_ticks(HZ);
	send_from(wlan, client_a);
	// Read by hand, because describe() leaves out the count of lost events that is checked below.
	Bytes d = listener.recv(65536);
	std::vector<NlMsg> next = nl_parse(d);
	ASSERT_EQ(next.size(), 1u);
	EXPECT_EQ(describe(next[0]), "mac new 02:00:5e:10:00:0a wlan0-v3 3");
	EXPECT_EQ(get<u64>(next[0], ZQV_ATTR_EVENTS_LOST), extra);
}

// Learning on both CPUs at once: the budget holds, and every event is
// either sent or counted.
TEST_F(EventsGroup, MacEventsOfEveryCpuAddUp)
{
	// Each CPU alone stays under the limit of 1000 and both together exceed it, so a budget kept
	// per CPU would let all 1600 through.
	constexpr unsigned per_cpu = 800;
	ASSERT_EQ(tunnel(3, ZQV_ENCAP_VLAN), 0);
	struct net_device *wlan = access("wlan0-v3");
	kern::NetlinkSocket listener(0, nullptr, false);
	ASSERT_EQ(listener.add_membership(group), 0);

	std::vector<std::thread> cpus;
	for (unsigned cpu = 0; cpu < 2; cpu++)
		cpus.emplace_back([&, cpu] {
			// The thread takes its simulated CPU before it sends; the number also goes into the
			// address, so that no source appears on both.
			sim::Machine::run_on_cpu(cpu);
			for (unsigned i = 0; i < per_cpu; i++)
				send_from(wlan, Mac{0x02, 0x22, static_cast<u8>(cpu), 0, static_cast<u8>(i >> 8),
						    static_cast<u8>(i)});
		});
	for (std::thread &t : cpus)
		t.join();
	// The test's own thread is put on CPU 0 before it uses the machine again.
	sim::Machine::run_on_cpu(0);
	const size_t got = events(listener).size();
	EXPECT_EQ(got, 1000u);
	// Of 1600 events 1000 are sent, so 600 must be in the count; one missing from both would mean
	// a race between the CPUs.
	EXPECT_EQ(got + status_u64(ZQV_ATTR_EVENTS_LOST), 2 * per_cpu);
}

TEST_F(EventsGroup, AnEventWithoutMemoryIsCountedLost)
{
	kern::NetlinkSocket listener(0, nullptr, false);
	ASSERT_EQ(listener.add_membership(group), 0);
	// From here on no socket buffer can be allocated, so the message for the event cannot be
	// built.
	m.fail_kind(kern::Kind::skb);
	// Called directly, since a netlink request would need buffers of its own. The tunnel is added
	// all the same: a lost event does not fail the change.
	ASSERT_EQ(ZQV(zqv_tunnel_add)(9, ZQV_ENCAP_VLAN, 0, 0, 0, 0), 0);
	m.fail_off();
	EXPECT_EQ(events(listener), std::vector<std::string>{});
	EXPECT_EQ(status_u64(ZQV_ATTR_EVENTS_LOST), 1u);
}

// One message per hooked interface, across dump parts of one message each.
TEST_F(EventsGroup, ListHooksDumpsEveryHookedInterface)
{
	ASSERT_EQ(tunnel(100, ZQV_ENCAP_VLAN), 0);
	access("wlan1-v100", 1400);
	access("phy0-ap0-v100");
	// eth1 matches no access rule, so only the request that follows hooks it.
	access("eth1");
	ASSERT_EQ(ctl.request(ZQV_CMD_ADD_PORT,
			      {nl_str(ZQV_ATTR_PORT_IFNAME, "eth1"), nl_attr<u16>(ZQV_ATTR_VLAN_ID, 20)}),
		  0);

	// The first size takes the whole list at once. With 96 bytes the dump has to stop and go on,
	// where an interface could be left out or given twice.
	for (size_t bufsize : {size_t{32768}, size_t{96}}) {
		int err = 0;
		std::vector<std::string> got;
		// Messages of another type, such as the one that ends a dump, are left out.
		for (const NlMsg &msg : ctl.dump(ZQV_CMD_LIST_HOOKS, bufsize, &err))
			if (msg.type == family)
				got.push_back(describe(msg));
		EXPECT_EQ(err, 0);
		// The dump's messages carry no event: describe() shows "?".
		EXPECT_EQ(got, (std::vector<std::string>{"hook ? wlan1-v100 100 access 1400",
							 "hook ? phy0-ap0-v100 100 access 1500",
							 "hook ? eth1 20 port 1500"}))
			<< "bufsize " << bufsize;
	}

	Control anyone(false);
	int err = 0;
	anyone.dump(ZQV_CMD_LIST_HOOKS, 32768, &err);
	EXPECT_EQ(err, 0) << "anyone may list the hooks";
}

class Rebind : public EventsGroup {
protected:
	bool bound_to(const char *name)
	{
		struct net_device *d = ZQV(zqv_ctx)->eth_dev;
		// The pointer is compared as well as the name, so an old device or one of the same name in
		// another namespace does not pass.
		return d && std::string(d->name) == name && d == m.device(name);
	}
};

// The upstream comes back under its name, by registration or by rename;
// a device of that name elsewhere, or a wired port renamed to it, is not
// taken; "eth set" replaces the name awaited.
TEST_F(Rebind, TheUpstreamIsBoundAgainByItsName)
{
	ASSERT_EQ(tunnel(7, ZQV_ENCAP_VLAN), 0);
	struct net_device *wlan = access("wlan0-v7");

	ASSERT_TRUE(m.delete_device(eth));
	// While no upstream is bound, the status gives the name waited for and shows the interface
	// itself as "(none)".
	EXPECT_EQ(status_str(ZQV_ATTR_ETH_WANTED), "eth0");
	EXPECT_EQ(status_str(ZQV_ATTR_ETH_IFNAME), "(none)");

	struct net *ns = m.add_namespace("tenant");
	m.add_device({.name = "eth0", .net = ns});
	EXPECT_EQ(ZQV(zqv_ctx)->eth_dev, nullptr) << "another namespace's device is not ours";

	struct net_device *port = access("lan9");
	ASSERT_EQ(ctl.request(ZQV_CMD_ADD_PORT,
			      {nl_str(ZQV_ATTR_PORT_IFNAME, "lan9"), nl_attr<u16>(ZQV_ATTR_VLAN_ID, 7)}),
		  0);
	ASSERT_EQ(m.rename_device(port, "eth0"), 0);
	EXPECT_EQ(ZQV(zqv_ctx)->eth_dev, nullptr) << "a wired port cannot be the upstream";
	// The name has to be free again before the next device can take it.
	ASSERT_EQ(m.rename_device(port, "lan9"), 0);

	m.clear_log();
	// Registered under another name first, so that the rename, not the registration, is what binds
	// it.
	struct net_device *up = m.add_device({.name = "up1"});
	ASSERT_EQ(m.rename_device(up, "eth0"), 0);
	EXPECT_TRUE(bound_to("eth0"));
	EXPECT_NE(m.log_text().find("zqv_brel: upstream eth0 is back, bound\n"), std::string::npos) << m.log_text();
	// "-" is get_str()'s sign for an absent attribute: once bound, no name is awaited.
	EXPECT_EQ(status_str(ZQV_ATTR_ETH_WANTED), "-");

	// Traffic resumes: a VLAN-mode frame leaves tagged on the new device.
	m.clear_frames();
	EXPECT_EQ(send_from(wlan, client_a), sim::Verdict::stolen);
	EXPECT_EQ(m.transmitted(up).size(), 1u);

	// Losing the upstream makes the module wait for eth0 again, the state that "eth set" has to
	// end.
	ASSERT_TRUE(m.delete_device(up));
	struct net_device *other = m.add_device({.name = "up2"});
	ASSERT_EQ(ctl.request(ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "up2")}), 0);
	EXPECT_EQ(status_str(ZQV_ATTR_ETH_WANTED), "-");
	m.add_device({.name = "eth0"});
	EXPECT_TRUE(bound_to("up2")) << "eth set replaced the name awaited";
	(void)other;
}

// zqvctl's reading of names is the module's.
TEST(AccessNames, TheToolReadsNamesAsTheModuleDoes)
{
	sim::Machine m;
	ASSERT_EQ(m.load(), 0);
	// Chosen around the edges of the rule: 4094 and 4095, no digits, letters after digits, a
	// second "-v", a sign, a space, and a number too large for an integer.
	const char *const names[] = {
		"wlan0",	  "wlan0-v100",	 "wlan1-v4094",	 "wlan1-v4095",	 "wlan-v0",	 "wlan-v007",
		"wlan-v",	  "wlan-vx",	 "wlan-v12a",	 "wlan-v1-v2",	 "wlan-x-v5",	 "phy0-ap0",
		"phy0-ap0-v20",	  "phy-ap",	 "phy0-v20",	 "xphy0-ap0",	 "phy0.ap",	 "zqv-v5",
		"zqv-v",	  "zqv-ns-v5",	 "zqv-v99999",	 "eth0",	 "eth0-v100",	 "lan1-v20",
		"WLAN0",	  "w-v3",	 "wlan0-v+5",	 "wlan0-v 5",	 "wlan0-v99999999999999",
	};
	for (const char *name : names) {
		struct net_device d {};
		// A device name holds 15 characters, so the longest name is cut here; the number is read
		// from the full text in both parsers below.
		std::snprintf(d.name, sizeof d.name, "%s", name);
		const zqvctl::AccessName n = zqvctl::access_name(name);
		// The module only says whether a name is an access name, so here the two are compared as
		// yes or no; which rule matched is checked after the loop.
		EXPECT_EQ(n.rule != zqvctl::AccessRule::none, ZQV(zqv_is_wlan)(&d)) << name;
		EXPECT_EQ(n.vlan, ZQV(zqv_parse_vlan_id)(name)) << name;
	}
	EXPECT_EQ(zqvctl::access_name("phy1-ap2-v3").rule, zqvctl::AccessRule::phy_ap);
	EXPECT_EQ(zqvctl::access_name("wlan0").rule, zqvctl::AccessRule::wlan);
	EXPECT_EQ(zqvctl::access_name("zqv-v9").rule, zqvctl::AccessRule::zqv_v);
	ASSERT_EQ(m.unload(), 0);
}

// "port show" and "monitor" through zqvctl's own entry point.
class ZqvctlEvents : public EventsGroup {
protected:
	struct Run {
		int status;
		std::string out, err;
	};

	// Runs the tool inside the test, over an unprivileged transport and with its output caught in
	// strings. status is its exit status, and idle is handed on to the tool's environment.
	Run zqvctl(std::vector<std::string_view> words, std::function<bool()> idle = {})
	{
		client::KernelTransport t(false);
		std::ostringstream out, err;
		zqvctl::Env env;
		env.idle = std::move(idle);
		int status = zqvctl_main(words, t, out, err, env);
		return {status, out.str(), err.str()};
	}
};

TEST_F(ZqvctlEvents, PortShowListsAndExplains)
{
	ASSERT_EQ(tunnel(100, ZQV_ENCAP_VXLAN, 0xc0000202), 0);
	// A tunnel without encapsulation hooks nothing, which gives the explanation for zqv-v30 below
	// its own reason.
	ASSERT_EQ(tunnel(30, ZQV_ENCAP_NONE), 0);
	access("wlan1-v100");
	access("eth1");
	ASSERT_EQ(ctl.request(ZQV_CMD_ADD_PORT,
			      {nl_str(ZQV_ATTR_PORT_IFNAME, "eth1"), nl_attr<u16>(ZQV_ATTR_VLAN_ID, 20)}),
		  0);

	Run r = zqvctl({"port", "show"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "wlan1-v100 vlan 100 access mtu 1500\neth1 vlan 20 port mtu 1500\n");
	r = zqvctl({"-j", "port", "show"});
	EXPECT_EQ(r.out, "[{\"dev\":\"wlan1-v100\",\"vlan\":100,\"kind\":\"access\",\"mtu\":1500},"
			 "{\"dev\":\"eth1\",\"vlan\":20,\"kind\":\"port\",\"mtu\":1500}]\n");

	struct Case {
		const char *ifname;
		std::string want;
	};
	// phy0-ap1-v40, zqv-v30 and wlan7 are not created: the tool explains a name by its text and by
	// the tunnels there are, whether or not such a device exists.
	const Case cases[] = {
		{"wlan1-v100", "wlan1-v100: access interface, name starts with \"wlan\"\n"
			       "vlan 100, the number after the name's first \"-v\"\n"
			       "hooked: access vlan 100 mtu 1500\n"},
		{"phy0-ap1-v40", "phy0-ap1-v40: access interface, name starts with \"phy\" and contains \"-ap\"\n"
				 "vlan 40, the number after the name's first \"-v\"\n"
				 "not hooked: no tunnel for vlan 40\n"},
		{"zqv-v30", "zqv-v30: access interface, name starts with \"zqv-v\"\n"
			    "vlan 30, the number after the name's first \"-v\"\n"
			    "not hooked: the tunnel of vlan 30 is encap none\n"},
		{"eth1", "eth1: not an access interface, name matches no access rule (\"phy\" with \"-ap\", "
			 "\"wlan\", \"zqv-v\")\nhooked: port vlan 20 mtu 1500\n"},
		{"wlan7", "wlan7: access interface, name starts with \"wlan\"\n"
			  "vlan 0: no \"-v\" followed by a number up to 4094 in the name\n"
			  "not hooked: no tunnel for vlan 0\n"},
	};
	for (const Case &c : cases) {
		r = zqvctl({"port", "show", c.ifname});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, c.want) << c.ifname;
	}
	// Unhooked interfaces keep the same keys in JSON, with null for what only a hook has, and the
	// reason is added.
	r = zqvctl({"-j", "port", "show", "zqv-v30"});
	EXPECT_EQ(r.out, "{\"dev\":\"zqv-v30\",\"access\":true,\"rule\":\"zqv-v\",\"vlan\":30,\"hooked\":false,"
			 "\"kind\":null,\"hook_vlan\":null,\"mtu\":null,"
			 "\"reason\":\"the tunnel of vlan 30 is encap none\"}\n");
}

// monitor prints what happens while it reads; the idle hook makes the
// changes one at a time, as another program would.
TEST_F(ZqvctlEvents, MonitorPrintsEventsUntilItsCount)
{
	struct net_device *wlan = nullptr;
	// One change each, in an order that later ones depend on: the client needs the interface,
	// which needs the tunnel.
	std::vector<std::function<void()>> actions = {
		[&] { ASSERT_EQ(tunnel(100, ZQV_ENCAP_VXLAN, 0xc0000202), 0); },
		[&] { wlan = access("wlan1-v100"); },
		[&] { send_from(wlan, client_a); },
		[&] { ASSERT_EQ(ctl.request(ZQV_CMD_FLUSH_MACS), 0); },
		[&] { ASSERT_TRUE(m.delete_device(eth)); },
		[&] { ASSERT_EQ(ctl.request(ZQV_CMD_DEL_TUNNEL, {nl_attr<u16>(ZQV_ATTR_VLAN_ID, 100)}), 0); },
	};
	size_t next = 0;
	auto idle = [&] {
		// Returning false is what ends a monitor that was given no count.
		if (next == actions.size())
			return false;
		// One action per call, so the tool prints one change before the next is made.
		actions[next++]();
		return true;
	};

	Run r = zqvctl({"monitor"}, idle);
	EXPECT_EQ(r.status, 0) << r.err;
	// The tunnel was added without a key and shows 100: for VXLAN the VLAN stands in. The
	// upstream's loss does not unhook the interface; deleting the tunnel does, and its line comes
	// first.
	EXPECT_EQ(r.out, "tunnel add vlan 100 encap vxlan remote 192.0.2.2 key 100 port 4789\n"
			 "port add wlan1-v100 vlan 100 access\n"
			 "mac learn 02:00:5e:10:00:0a dev wlan1-v100 vlan 100\n"
			 "mac flush\n"
			 "eth lost eth0\n"
			 "port del wlan1-v100 vlan 100 access\n"
			 "tunnel del vlan 100\n");

	// The first run ended by deleting tunnel 100, so starting over makes the first action an add
	// again and not a change.
	next = 0;
	// The upstream is put back before the second monitor starts, so its return is not among the
	// events read.
	eth = m.add_device({.name = "eth0"});
	r = zqvctl({"-j", "monitor", "tunnel", "count", "1"}, idle);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "{\"object\":\"tunnel\",\"event\":\"add\",\"vlan\":100,\"encap\":\"vxlan\","
			 "\"remote\":\"192.0.2.2\",\"local\":null,\"key\":100,\"port\":4789}\n");
	EXPECT_EQ(next, 1u) << "stopped after its count";

	// Exit status 2 is for wrong usage: an unknown object, and a count that could not be reached.
	EXPECT_EQ(zqvctl({"monitor", "bogus"}).status, 2);
	EXPECT_EQ(zqvctl({"monitor", "count", "0"}).status, 2);
}

} // namespace
