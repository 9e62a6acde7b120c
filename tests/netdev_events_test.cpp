// SPDX-License-Identifier: GPL-2.0-or-later
// Interface events and tunnel application: hooks follow interfaces as they
// come and go, and tunnels as they are added and removed.
#include <gtest/gtest.h>

#include <linux/netdevice.h>
#include "support/frames.h"
#include "support/module_test.h"

using namespace zqvtest;

namespace {

// Adds, renames, resizes and deletes simulated devices around configured tunnels, then compares
// the module's hook list, MAC table, upstream fields and log text with what is expected. The
// helpers take the lock for each call: RTNL around hook changes and upstream binding, hooks_lock
// around hook reads, RCU around tunnel lookup. A hook leads to its tunnel through its VLAN id, so
// hook_tunnel gives null when either the hook or the tunnel is absent. Tunnels and interfaces may
// arrive in either order, and the tests use both.
class Events : public ModuleTest {
protected:
	int add_tunnel(u16 vlan, u8 encap)
	{
		int err = ZQV(zqv_tunnel_add)(vlan, encap, encap >= ZQV_ENCAP_VXLAN ? sim::Machine::ipv4("10.0.0.1") : 0, 0, 0, 0);
		if (!err) {
			rtnl_lock();
			ZQV(zqv_hook_apply_tunnel)(vlan, encap);
			rtnl_unlock();
		}
		return err;
	}

	// Runs the steps of add_tunnel backwards: the hooks let go under RTNL while the tunnel is
	// still recorded, and only then is the record deleted.
	void del_tunnel(u16 vlan)
	{
		rtnl_lock();
		ZQV(zqv_hook_unapply_tunnel)(vlan);
		rtnl_unlock();
		ZQV(zqv_tunnel_del)(vlan);
	}

	// Copies the names into strings under the lock, so a caller can go on using the result after
	// the hooks are gone. The order is that of the list.
	std::vector<std::string> hooked()
	{
		std::vector<std::string> names;
		struct zqv_iface_hook *h;
		spin_lock_bh(&ZQV(zqv_ctx)->hooks_lock);
		list_for_each_entry(h, &ZQV(zqv_ctx)->hooks, list)
			names.push_back(h->dev->name);
		spin_unlock_bh(&ZQV(zqv_ctx)->hooks_lock);
		return names;
	}

	// The lock covers the lookup alone. Look the hook up again after a step that can remove it, as
	// the tests do.
	struct zqv_iface_hook *hook_of(struct net_device *d)
	{
		spin_lock_bh(&ZQV(zqv_ctx)->hooks_lock);
		struct zqv_iface_hook *h = ZQV(zqv_hook_find_dev)(d);
		spin_unlock_bh(&ZQV(zqv_ctx)->hooks_lock);
		return h;
	}

	// The read section ends before the return, so the result serves for comparing pointers; the
	// tests do not look inside it.
	struct zqv_tunnel *tunnel(u16 vlan)
	{
		rcu_read_lock();
		struct zqv_tunnel *t = ZQV(zqv_tunnel_find)(vlan);
		rcu_read_unlock();
		return t;
	}

	// The tunnel a hooked interface's frames take: its record's VLAN's.
	struct zqv_tunnel *hook_tunnel(struct net_device *d)
	{
		struct zqv_iface_hook *h = hook_of(d);
		return h ? tunnel(h->vlan_id) : nullptr;
	}

	// The reference taken here passes to the binding, so no test puts it. The result is checked
	// after RTNL is released, because a failing ASSERT returns from the function at once and would
	// leave the lock held.
	void bind_upstream(struct net_device *eth)
	{
		dev_hold(eth);
		{
			rtnl_lock();
			int err_ = ZQV(zqv_eth_bind)(eth);
			rtnl_unlock();
			ASSERT_EQ(err_, 0);
		}
	}
};

TEST_F(Events, RegistrationHooksConfiguredVlansOnly)
{
	ASSERT_EQ(add_tunnel(20, ZQV_ENCAP_SOFTGRE), 0);
	// VLAN 30 has a tunnel record, but with ZQV_ENCAP_NONE it must count as unconfigured, just
	// like VLAN 21, which has no record.
	ASSERT_EQ(add_tunnel(30, ZQV_ENCAP_NONE), 0);
	struct Case {
		const char *name;
		const char *log;
	};
	const Case cases[] = {
		{"phy0-ap0-v20", "zqv_brel: wlan interface phy0-ap0-v20 registered (vlan 20)\n"
				 "zqv_brel: ingress hook registered on phy0-ap0-v20 (vlan 20, mtu 1500)\n"},
		{"phy0-ap0-v21", "zqv_brel: wlan interface phy0-ap0-v21 registered (vlan 21)\n"
				 "zqv_brel: phy0-ap0-v21 (vlan 21) unconfigured, traffic will be dropped\n"},
		{"wlan1-v30", "zqv_brel: wlan interface wlan1-v30 registered (vlan 30)\n"
			      "zqv_brel: wlan1-v30 (vlan 30) unconfigured, traffic will be dropped\n"},
		{"eth1-v20", ""},
	};
	for (const Case &c : cases) {
		m.clear_log();
		m.add_device({.name = c.name});
		EXPECT_EQ(m.log_text(), c.log) << c.name;
	}
	EXPECT_EQ(hooked(), std::vector<std::string>{"phy0-ap0-v20"});
	EXPECT_EQ(hook_tunnel(m.device("phy0-ap0-v20")), tunnel(20));
}

TEST_F(Events, UnregistrationRemovesHookAndMacs)
{
	ASSERT_EQ(add_tunnel(5, ZQV_ENCAP_VLAN), 0);
	struct net_device *ap = m.add_device({.name = "phy0-ap0-v5"});
	const Mac client = mac_of(0x55);
	rcu_read_lock();
	ZQV(zqv_mac_learn)(client.data(), ap, 5);
	rcu_read_unlock();
	m.clear_log();
	ASSERT_TRUE(m.delete_device(ap));
	EXPECT_EQ(m.log_text(), "zqv_brel: ingress hook removed from phy0-ap0-v5\n");
	EXPECT_TRUE(hooked().empty());
	EXPECT_EQ(ZQV(zqv_mac_lookup)(client.data(), nullptr), nullptr);
}

TEST_F(Events, UpstreamUnregistrationTearsTheBindingDown)
{
	struct net_device *eth = m.add_device({.name = "eth0"});
	bind_upstream(eth);
	m.clear_log();
	// Deletion succeeds only once no references remain, and bind_upstream left one, so the
	// teardown must have put it during the unregister event.
	ASSERT_TRUE(m.delete_device(eth)) << "the binding's reference was released";
	EXPECT_EQ(m.log_text(), "zqv_brel: upstream eth0 unregistering, tearing down\n"
				"zqv_brel: eth ingress hook unregistered\n"
				"zqv_brel: upstream eth0 will be bound again when it comes back\n");
	EXPECT_EQ(ZQV(zqv_ctx)->eth_dev, nullptr);
	EXPECT_EQ(ZQV(zqv_ctx)->eth_mtu, 0u);
	EXPECT_FALSE(ZQV(zqv_ctx)->eth_hook_registered);
	EXPECT_EQ(m.live().live[static_cast<size_t>(kern::Kind::dev_ref)], 0);
}

TEST_F(Events, MtuChangesAreLoggedOnlyWhenTheyChange)
{
	ASSERT_EQ(add_tunnel(0, ZQV_ENCAP_VLAN), 0);
	struct net_device *ap = m.add_device({.name = "wlan0"});
	struct net_device *eth = m.add_device({.name = "eth0"});
	// Neither hooked nor bound, so its MTU change must leave the log empty.
	struct net_device *other = m.add_device({.name = "eth9"});
	bind_upstream(eth);

	struct Step {
		struct net_device *dev;
		unsigned mtu;
		const char *log;
	};
	const Step steps[] = {
		{ap, 1400, "zqv_brel: wlan0 mtu changed 1500 -> 1400\n"},
		{eth, 9000, "zqv_brel: eth eth0 mtu changed 1500 -> 9000\n"},
		{other, 1200, ""},
	};
	for (const Step &s : steps) {
		m.clear_log();
		ASSERT_EQ(m.set_mtu(s.dev, s.mtu), 0);
		EXPECT_EQ(m.log_text(), s.log) << s.dev->name;
	}
	// The hook and the context keep their own copies of the MTU, which must follow the device and
	// not just be logged.
	EXPECT_EQ(hook_of(ap)->mtu, 1400u);
	EXPECT_EQ(ZQV(zqv_ctx)->eth_mtu, 9000u);

	// The device's field decides, whatever a file under /sys says.
	m.set_sysfs("wlan0", "mtu", std::string("1400\n"));
	m.clear_log();
	ASSERT_EQ(m.set_mtu(ap, 1300), 0);
	EXPECT_EQ(m.log_text(), "zqv_brel: wlan0 mtu changed 1400 -> 1300\n");
	EXPECT_EQ(hook_of(ap)->mtu, 1300u);
	m.reset_sysfs("wlan0", "mtu");
}

// Every access interface of a VLAN is hooked and unhooked, however many,
// including those hooked one by one as they appeared.
TEST_F(Events, ApplyAndUnapplyHandleEveryInterface)
{
	// These 40 exist before the tunnel and are hooked when it is applied; the 5 added after it are
	// hooked on registration, which makes 45. The interface of VLAN 41 must stay out of that
	// count.
	for (int i = 0; i < 40; i++)
		m.add_device({.name = "phy" + std::to_string(i) + "-ap0-v40"});
	m.add_device({.name = "phy0-ap0-v41"});
	m.clear_log();
	ASSERT_EQ(add_tunnel(40, ZQV_ENCAP_VXLAN), 0);
	for (int i = 40; i < 45; i++)
		m.add_device({.name = "phy" + std::to_string(i) + "-ap0-v40"});
	std::vector<std::string> names = hooked();
	ASSERT_EQ(names.size(), 45u);
	EXPECT_EQ(names.front(), "phy0-ap0-v40");
	EXPECT_EQ(m.log_text().find("matching ifaces"), std::string::npos) << "no interface is left out";
	for (const std::string &n : names)
		EXPECT_EQ(hook_tunnel(m.device(n)), tunnel(40)) << n;

	m.clear_log();
	del_tunnel(40);
	EXPECT_TRUE(hooked().empty());
	EXPECT_NE(m.log_text().find("zqv_brel: unapplied tunnel config from 45 interface(s) for vlan 40\n"),
		  std::string::npos)
		<< m.log_text();
	for (const std::string &n : names)
		EXPECT_EQ(m.device(n)->promiscuity, 0u) << n;
	EXPECT_EQ(m.live().live[static_cast<size_t>(kern::Kind::dev_ref)], 0);
}

TEST_F(Events, UnapplyKeepsWiredPortsButClearsTheirTunnel)
{
	struct net_device *ap = m.add_device({.name = "phy0-ap0-v8"});
	struct net_device *port = m.add_device({.name = "lan4"});
	ASSERT_EQ(add_tunnel(8, ZQV_ENCAP_VLAN), 0);
	{
		rtnl_lock();
		// The port is named by an explicit call, since "lan4" carries no VLAN; the access
		// interface was hooked by add_tunnel through its name.
		int err_ = ZQV(zqv_hook_add_port)(port, 8);
		rtnl_unlock();
		ASSERT_EQ(err_, 0);
	}
	EXPECT_EQ(hook_tunnel(port), tunnel(8));

	m.clear_log();
	del_tunnel(8);
	EXPECT_EQ(hook_of(ap), nullptr);
	ASSERT_NE(hook_of(port), nullptr);
	// The port still has its hook, so this null comes from the second half of hook_tunnel: the
	// VLAN no longer leads to a tunnel. The count of 1 in the log is the access interface alone.
	EXPECT_EQ(hook_tunnel(port), nullptr);
	EXPECT_NE(m.log_text().find("zqv_brel: unapplied tunnel config from 1 interface(s) for vlan 8\n"),
		  std::string::npos);
}

TEST_F(Events, ApplyAgainRepointsWithoutRehooking)
{
	m.add_device({.name = "wlan0"});
	m.add_device({.name = "phy0-ap3"});
	ASSERT_EQ(add_tunnel(0, ZQV_ENCAP_VLAN), 0);
	EXPECT_EQ(hooked(), (std::vector<std::string>{"wlan0", "phy0-ap3"}))
		<< "VLAN 0 takes the names without a suffix";
	struct zqv_tunnel *before = tunnel(0);
	m.clear_log();
	// Adding VLAN 0 a second time replaces its tunnel record. The hooks must reach the new record
	// without being registered again, which the missing log line shows.
	ASSERT_EQ(add_tunnel(0, ZQV_ENCAP_VXLAN), 0);
	EXPECT_EQ(m.log_text().find("ingress hook registered"), std::string::npos);
	struct zqv_tunnel *after = tunnel(0);
	EXPECT_NE(after, before);
	for (const char *n : {"wlan0", "phy0-ap3"})
		EXPECT_EQ(hook_tunnel(m.device(n)), after) << n;
}

TEST_F(Events, UnloadWithHooksAndUpstream)
{
	ASSERT_EQ(add_tunnel(0, ZQV_ENCAP_VLAN), 0);
	m.add_device({.name = "wlan0"});
	struct net_device *eth = m.add_device({.name = "eth0"});
	bind_upstream(eth);
	m.clear_log();
	m.unload();
	std::string log = m.log_text();
	EXPECT_NE(log.find("zqv_brel: ingress hook removed from wlan0\n"), std::string::npos);
	// Nothing deletes eth0 here; unloading alone has to release the upstream, with the same
	// message as a deletion.
	EXPECT_NE(log.find("zqv_brel: upstream eth0 unregistering, tearing down\n"), std::string::npos);
	EXPECT_NE(log.find("zqv_brel: hooks removed\n"), std::string::npos);
	EXPECT_TRUE(machine_clean(m));
}

// A new name is a new interface: the old one's hook, VLAN and clients go,
// and the name decides anew. A wired port is the device the command named.
TEST_F(Events, RenameIsLeavingAndArriving)
{
	ASSERT_EQ(add_tunnel(100, ZQV_ENCAP_VXLAN), 0);
	ASSERT_EQ(add_tunnel(200, ZQV_ENCAP_VXLAN), 0);
	struct net_device *ap = m.add_device({.name = "phy0-ap0-v100"});
	struct net_device *port = m.add_device({.name = "lan4"});
	rtnl_lock();
	ASSERT_EQ(ZQV(zqv_hook_add_port)(port, 100), 0);
	rtnl_unlock();
	const Mac client = mac_of(0x77);
	rcu_read_lock();
	ZQV(zqv_mac_learn)(client.data(), ap, 100);
	rcu_read_unlock();

	ASSERT_EQ(m.rename_device(ap, "phy0-ap0-v200"), 0);
	ASSERT_NE(hook_of(ap), nullptr);
	// The VLAN comes from the new suffix, so the hook moves from 100 to 200.
	EXPECT_EQ(hook_of(ap)->vlan_id, 200);
	EXPECT_EQ(hook_tunnel(ap), tunnel(200));
	EXPECT_EQ(ZQV(zqv_mac_lookup)(client.data(), nullptr), nullptr) << "learned in the old VLAN";
	EXPECT_EQ(ap->promiscuity, 1u) << "one hook, one promiscuity";

	// Removing tunnel 100 would unhook the interface if anything still tied it to its old VLAN.
	del_tunnel(100);
	EXPECT_NE(hook_of(ap), nullptr) << "the old VLAN's tunnel no longer reaches it";

	ASSERT_EQ(m.rename_device(ap, "eth7"), 0);
	EXPECT_EQ(hook_of(ap), nullptr) << "no access name, no hook";
	EXPECT_EQ(ap->promiscuity, 0u);

	// Unlike an access interface, a port has no name to match, so its hook must survive the rename
	// with is_port still set.
	ASSERT_EQ(m.rename_device(port, "lan5"), 0);
	ASSERT_NE(hook_of(port), nullptr);
	EXPECT_TRUE(hook_of(port)->is_port);
}

// Only the initial namespace's devices belong to the gateway: another
// namespace's owner chooses its names and sends what it likes.
TEST_F(Events, OtherNamespacesAreNotTheGateways)
{
	ASSERT_EQ(add_tunnel(100, ZQV_ENCAP_VLAN), 0);
	struct net *ns = m.add_namespace("user");
	// The same name in the initial namespace would be hooked at once, as a tunnel for VLAN 100
	// exists. Only the namespace makes the difference.
	struct net_device *intruder = m.add_device({.name = "phy0-ap0-v100", .net = ns});
	EXPECT_EQ(hook_of(intruder), nullptr);
	const Mac victim = mac_of(0x55);
	EXPECT_EQ(m.receive(intruder, ether_frame({.dst = mac_of(1), .src = victim}, pattern(60))),
		  sim::Verdict::accepted);
	EXPECT_EQ(ZQV(zqv_mac_lookup)(victim.data(), nullptr), nullptr);
	ASSERT_EQ(m.rename_device(intruder, "wlan0-v100"), 0);
	EXPECT_EQ(hook_of(intruder), nullptr);
	rtnl_lock();
	// Asking for the hook directly is refused as well, so the namespace rule does not depend on
	// the event path.
	EXPECT_EQ(ZQV(zqv_hook_add_ingress)(intruder, 100, false), -ENODEV);
	rtnl_unlock();
}

} // namespace
