// SPDX-License-Identifier: GPL-2.0-or-later
// Access interface hooks and the upstream binding: names, MTUs, hook
// registration and its failures, the anchor MAC.
#include <gtest/gtest.h>

#include <linux/netdevice.h>
#include "support/frames.h"
#include "support/module_test.h"

using namespace zqvtest;

namespace {

// Drives the module's ingress hooks and its upstream binding against simulated network devices,
// then compares the kernel log, the module's context and the device counters with exact
// expectations. The fixture's helpers wrap each entry point in the lock it is called under: RTNL
// for adding, removing and binding, hooks_lock for walking the hook list. Tests share state
// through ZQV(zqv_ctx), which holds the hook list, the upstream device with its MTU, and the
// diagnostic anchor. Because log text is often compared whole, a test clears the log just before
// the step it examines. A binding made in one step stays in force, so a later bind in the same
// test replaces it.
class Hooks : public ModuleTest {
protected:
	using ModuleTest::ModuleTest;

	// Devices made with the defaults share one MAC and an MTU of 1500; a test that depends on
	// either passes its own.
	struct net_device *dev(const std::string &name, unsigned mtu = 1500, Mac mac = mac_of(1))
	{
		return m.add_device({.name = name, .mtu = mtu, .mac = mac});
	}

	// What the upstream command does: a reference for the binding, under RTNL.
	int bind_upstream(struct net_device *d)
	{
		// The reference goes to the binding, and callers of this helper never put it themselves.
		// The tests hold the module to that on both paths: the count reads 1 after a successful
		// bind and 0 after a failed one.
		dev_hold(d);
		rtnl_lock();
		int err = ZQV(zqv_eth_bind)(d);
		rtnl_unlock();
		return err;
	}

	// Returns the module's own error code, so failure tests can tell -ENOMEM from -EOPNOTSUPP. The
	// port flag adds the [port] suffix to the log line and is kept in is_port.
	int add_ingress(struct net_device *d, u16 vlan, bool port)
	{
		rtnl_lock();
		int err = ZQV(zqv_hook_add_ingress)(d, vlan, port);
		rtnl_unlock();
		return err;
	}

	// May be called for a device that has no hook; nothing then happens and nothing is logged.
	void remove_dev(struct net_device *d)
	{
		rtnl_lock();
		ZQV(zqv_hook_remove_dev)(d);
		rtnl_unlock();
	}

	// Lists the hooked device names in list order, which the tests expect to be the order of
	// registration. The names are copied into strings under the lock, so the result stays valid
	// after the hooks or their devices are gone.
	std::vector<std::string> hooked()
	{
		std::vector<std::string> names;
		struct zqv_ctx *ctx = ZQV(zqv_ctx);
		struct zqv_iface_hook *h;
		spin_lock_bh(&ctx->hooks_lock);
		list_for_each_entry(h, &ctx->hooks, list)
			names.push_back(h->dev->name);
		spin_unlock_bh(&ctx->hooks_lock);
		return names;
	}
};

// Two independent questions are asked of each name: is it a wireless access interface, and which
// VLAN does its suffix give? "zqv-ns-v30" shows that they are separate, being no access interface
// yet parsing to 30.
TEST_F(Hooks, AccessInterfaceNames)
{
	struct Case {
		const char *name;
		bool wlan;
		u16 vlan;
	};
	// Leading zeros are accepted (v0010 gives 10) and 4094 is the highest ID. 4095, trailing
	// letters and an overlong number all give 0, the same answer as no suffix. In
	// "phy0-ap0-vx-v12" the broken first suffix is not skipped in favour of the valid second one.
	const Case cases[] = {
		{"phy0-ap0", true, 0},        {"phy1-ap0-v20", true, 20},    {"phy0-sta0", false, 0},
		{"wlan0", true, 0},           {"wlan0-v7", true, 7},         {"zqv-v30", true, 30},
		{"zqv-ns-v30", false, 30},    {"phy0-ap0-v0010", true, 10},  {"phy0-ap0-v4094", true, 4094},
		{"phy0-ap0-v4095", true, 0},  {"phy0-ap0-v12a", true, 0},    {"phy0-ap0-vx-v12", true, 0},
		{"eth0", false, 0},           {"xphy0-ap0", false, 0},       {"Wlan0", false, 0},
		{"phy0-ap0-v99999999999999999999", true, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A device name must fit IFNAMSIZ with its terminating NUL, so the name with the long run
		// of nines cannot become a device. The parser takes a plain string and is still tried on
		// it.
		if (std::strlen(c.name) < IFNAMSIZ) {
			struct net_device *d = dev(c.name);
			EXPECT_EQ(ZQV(zqv_is_wlan)(d), c.wlan);
			m.delete_device(d);
		}
		EXPECT_EQ(ZQV(zqv_parse_vlan_id)(c.name), c.vlan);
	}
	EXPECT_FALSE(ZQV(zqv_is_wlan)(nullptr));
}

// The device's own field decides; a file under /sys, which a user's mount
// namespace may put there and which could block the reader, is never read.
TEST_F(Hooks, MtuResolutionIgnoresSysfs)
{
	// An empty sysfs value stands for a file that cannot be read. The resolved value follows
	// dev_mtu in each row except the last, where a device MTU of 0 falls back to 1500.
	struct Case {
		const char *what;
		std::optional<std::string> sysfs;
		unsigned dev_mtu;
		unsigned resolved;
	};
	const Case cases[] = {
		{"sysfs says otherwise", "1400\n", 9000, 9000},
		{"sysfs unreadable", std::nullopt, 1472, 1472},
		{"sysfs malformed", "15x0\n", 1460, 1460},
		{"device zero", "9000\n", 0, 1500},
	};
	struct net_device *d = dev("phy0-ap0");
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Assigning the field directly sends no change event, so the result can come only from
		// what the resolver reads when called.
		d->mtu = c.dev_mtu;
		m.set_sysfs("phy0-ap0", "mtu", c.sysfs);
		EXPECT_EQ(ZQV(zqv_resolve_mtu)(d), c.resolved);
	}
	d->mtu = 1500;
}

TEST_F(Hooks, AddLogsAndPortSuffixAndRemove)
{
	struct net_device *ap = dev("phy0-ap0-v5", 1400);
	struct net_device *port = dev("lan3");
	// Drops whatever was logged while the module loaded and the devices were added; the comparison
	// below is of the whole text.
	m.clear_log();
	ASSERT_EQ(add_ingress(ap, 5, false), 0);
	ASSERT_EQ(add_ingress(port, 7, true), 0);
	EXPECT_EQ(m.log_text(), "zqv_brel: ingress hook registered on phy0-ap0-v5 (vlan 5, mtu 1400)\n"
				"zqv_brel: ingress hook registered on lan3 (vlan 7, mtu 1500) [port]\n");
	EXPECT_EQ(hooked(), (std::vector<std::string>{"phy0-ap0-v5", "lan3"}));

	struct zqv_ctx *ctx = ZQV(zqv_ctx);
	// The lookup returns a pointer into the hook list, so the lock is held until the last field of
	// h has been read.
	spin_lock_bh(&ctx->hooks_lock);
	struct zqv_iface_hook *h = ZQV(zqv_hook_find_dev)(port);
	ASSERT_NE(h, nullptr);
	EXPECT_TRUE(h->is_port);
	EXPECT_EQ(h->vlan_id, 7);
	// Netfilter runs hooks in ascending priority, so INT_MIN puts this one ahead of others on the
	// device.
	EXPECT_EQ(h->ops.priority, INT_MIN);
	// Netfilter hands priv to the hook function, which is how a callback can reach the record of
	// its own interface.
	EXPECT_EQ(h->ops.priv, h);
	spin_unlock_bh(&ctx->hooks_lock);

	EXPECT_EQ(port->promiscuity, 1u) << "a NIC must not filter the concentrator's MACs out";
	EXPECT_TRUE(port->flags & IFF_PROMISC);

	m.clear_log();
	remove_dev(port);
	// The second removal finds no hook. It must neither log again nor lower the promiscuity count
	// a second time, which the single log line and the count of 0 below confirm.
	remove_dev(port);
	EXPECT_EQ(m.log_text(), "zqv_brel: ingress hook removed from lan3\n");
	EXPECT_EQ(port->promiscuity, 0u) << "balanced on unhook";
	EXPECT_FALSE(port->flags & IFF_PROMISC);
	EXPECT_EQ(hooked(), (std::vector<std::string>{"phy0-ap0-v5"}));
}

TEST_F(Hooks, FindOnEmptyList)
{
	struct net_device *d = dev("wlan0");
	struct zqv_ctx *ctx = ZQV(zqv_ctx);
	spin_lock_bh(&ctx->hooks_lock);
	EXPECT_EQ(ZQV(zqv_hook_find_dev)(d), nullptr);
	spin_unlock_bh(&ctx->hooks_lock);
}

// Fails the two steps of adding a hook in turn, the netfilter registration and the memory
// allocation. Both return -ENOMEM, and neither may leave an entry on the list.
TEST_F(Hooks, RegistrationFailures)
{
	struct net_device *d = dev("wlan0");
	m.clear_log();
	m.fail_op("nf_register_net_hook");
	EXPECT_EQ(add_ingress(d, 0, false), -ENOMEM);
	m.fail_off();
	// Level 3 is KERN_ERR, and the -12 in the text is the -ENOMEM that was injected.
	EXPECT_EQ(m.log(), (std::vector<sim::LogLine>{{3, "zqv_brel: failed to register ingress hook on wlan0: -12 (kernel/module header mismatch?)\n"}}));
	EXPECT_TRUE(hooked().empty());

	m.fail_kind(kern::Kind::kmalloc);
	EXPECT_EQ(add_ingress(d, 0, false), -ENOMEM);
	m.fail_off();
	EXPECT_TRUE(hooked().empty());
	// Checked once for both attempts: a count leaked by either would still show here.
	EXPECT_EQ(d->promiscuity, 0u) << "a failed hook leaves the filter as it was";
}

// Runs the same helpers on a machine without netdev ingress support. The configuration reaches the
// machine through the constructor that Hooks inherits from ModuleTest.
class NoIngress : public Hooks {
protected:
	NoIngress() : Hooks(sim::Config{.netdev_ingress = false}) {}
};

TEST_F(NoIngress, EveryHookFailsWithTheEmDashLine)
{
	struct net_device *ap = dev("phy0-ap0");
	struct net_device *eth = dev("eth0");
	m.clear_log();
	EXPECT_EQ(add_ingress(ap, 0, false), -EOPNOTSUPP);
	EXPECT_EQ(add_ingress(ap, 0, true), -EOPNOTSUPP);
	EXPECT_EQ(bind_upstream(eth), -EOPNOTSUPP);
	const std::string line_ap = "zqv_brel: NF_NETDEV_INGRESS not available on phy0-ap0 \u2014 rebuild kernel with CONFIG_NETFILTER_INGRESS=y\n";
	const std::string line_eth = "zqv_brel: NF_NETDEV_INGRESS not available on eth0 \u2014 rebuild kernel with CONFIG_NETFILTER_INGRESS=y\n";
	// Three attempts give three error lines in call order. The repeat on phy0-ap0 is not
	// suppressed, and the port attempt gets the same text, without a [port] suffix.
	EXPECT_EQ(m.log(), (std::vector<sim::LogLine>{{3, line_ap}, {3, line_ap}, {3, line_eth}}));
	EXPECT_TRUE(hooked().empty());
	EXPECT_FALSE(ZQV(zqv_ctx)->eth_hook_registered);
	EXPECT_EQ(ZQV(zqv_ctx)->eth_dev, nullptr) << "a failed binding leaves the module unbound";
	EXPECT_EQ(netdev_refcnt_read(eth), 0) << "and its reference dropped";
	EXPECT_EQ(eth->promiscuity, 0u);
	m.clear_log();
	rtnl_lock();
	ZQV(zqv_eth_unbind)();
	rtnl_unlock();
	EXPECT_EQ(m.log_text(), "") << "nothing to unregister after a failed registration";
}

TEST_F(Hooks, UpstreamLinkMtuFromTheDevice)
{
	struct Case {
		const char *what;
		unsigned dev_mtu;
		std::optional<std::string> sysfs;
		unsigned eth_mtu;
	};
	const Case cases[] = {
		{"sysfs says otherwise", 1500, "9000\n", 1500},
		{"sysfs unreadable", 1400, std::nullopt, 1400},
		{"device zero", 0, "9000\n", 1500},
	};
	struct net_device *eth = dev("eth0", 1500, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
	// Each round binds over the previous one without unbinding. From the second round on, the log
	// therefore also holds an unregister line, which is why the text is searched instead of
	// compared whole.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		eth->mtu = c.dev_mtu;
		m.set_sysfs("eth0", "mtu", c.sysfs);
		m.clear_log();
		ASSERT_EQ(bind_upstream(eth), 0);
		EXPECT_NE(m.log_text().find("zqv_brel: eth ingress hook registered on eth0 (mtu " +
					    std::to_string(c.eth_mtu) + ")\n"),
			  std::string::npos)
			<< m.log_text();
		EXPECT_EQ(ZQV(zqv_ctx)->eth_mtu, c.eth_mtu);
	}
	eth->mtu = 1500;

	// Binding the same interface again: unregistered, then registered anew.
	m.reset_sysfs("eth0", "mtu");
	m.clear_log();
	// This is the fourth bind of eth0, and bind_upstream took a reference each time. A count of 1
	// afterwards means the three earlier references were dropped on rebinding; the promiscuity
	// count must balance in the same way.
	ASSERT_EQ(bind_upstream(eth), 0);
	EXPECT_EQ(m.log_text(), "zqv_brel: eth ingress hook unregistered\n"
				"zqv_brel: eth ingress hook registered on eth0 (mtu 1500)\n"
				"zqv_brel: diag-anchor sourced from eth0 (00:11:22:33:44:55)\n");
	EXPECT_EQ(netdev_refcnt_read(eth), 1) << "the binding holds one reference";
	EXPECT_EQ(eth->promiscuity, 1u) << "VLAN-mode return traffic is for the clients' MACs";
}

TEST_F(Hooks, AnchorFromTheUpstreamAddress)
{
	struct net_device *eth = dev("eth0", 1500, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
	Mac expected;
	// Starts from the anchor in force before any bind. Expected then carries over from row to row:
	// the all-zero and multicast rows must leave 02:11:22:33:44:55 from the first row in place,
	// and the last row replaces it.
	std::copy(ZQV(zqv_ctx)->diag_anchor, ZQV(zqv_ctx)->diag_anchor + 6, expected.begin());
	const std::string warning =
		"zqv_brel: eth0 has no Ethernet address \u2014 diag MACs will use random fallback\n";
	struct Case {
		Mac addr;
		bool ok;
	};
	// The low bit of the first octet marks a multicast address, so 01:00:5e:00:00:01 is refused as
	// a station address, while 02 and 0a have it clear.
	const Case cases[] = {
		{{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, true},
		{{0, 0, 0, 0, 0, 0}, false},
		{{0x01, 0x00, 0x5e, 0, 0, 1}, false},
		{{0x0a, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, true},
	};
	for (const Case &c : cases) {
		std::copy(c.addr.begin(), c.addr.end(), eth->dev_addr);
		// A file under /sys that says otherwise is not read.
		m.set_sysfs("eth0", "address", std::string("06:00:00:00:00:01\n"));
		m.clear_log();
		ASSERT_EQ(bind_upstream(eth), 0) << "a bad address never fails the binding";
		if (c.ok)
			expected = c.addr;
		const u8 *a = ZQV(zqv_ctx)->diag_anchor;
		EXPECT_TRUE(std::equal(expected.begin(), expected.end(), a));
		// The anchor message comes after the bind's other lines, so the last entry is the one to
		// check: level 6 (info) when the address was taken, level 4 (warning) when it was not.
		auto log = m.log();
		ASSERT_FALSE(log.empty());
		if (c.ok) {
			EXPECT_EQ(log.back().level, 6);
		} else {
			EXPECT_EQ(log.back(), (sim::LogLine{4, warning}));
		}
	}
	m.reset_sysfs("eth0", "address");
}

TEST_F(Hooks, UnloadRemovesEveryHookWithItsLine)
{
	ASSERT_EQ(ZQV(zqv_tunnel_add)(0, ZQV_ENCAP_VLAN, 0, 0, 0, 0), 0);
	struct net_device *a = dev("phy0-ap0");
	struct net_device *b = dev("wlan1");
	struct net_device *eth = dev("eth0");
	ASSERT_EQ(bind_upstream(eth), 0);
	(void)a;
	(void)b;
	rtnl_lock();
	// Expected to hook the two wireless devices that already exist and to keep eth0, bound as
	// upstream, off the list.
	ZQV(zqv_hook_apply_tunnel)(0, ZQV_ENCAP_VLAN);
	rtnl_unlock();
	EXPECT_EQ(hooked(), (std::vector<std::string>{"phy0-ap0", "wlan1"}));
	m.clear_log();
	// From here on the test looks only at the machine's side, its log and devices, and no longer
	// at the module's context.
	m.unload();
	std::string text = m.log_text();
	auto pos_a = text.find("zqv_brel: ingress hook removed from phy0-ap0\n");
	auto pos_b = text.find("zqv_brel: ingress hook removed from wlan1\n");
	auto pos_end = text.find("zqv_brel: hooks removed\n");
	EXPECT_NE(pos_a, std::string::npos) << text;
	EXPECT_NE(pos_b, std::string::npos) << text;
	// Either order of the two removals is accepted, but both must come before the closing line.
	EXPECT_LT(std::max(pos_a, pos_b), pos_end) << text;
	EXPECT_EQ(netdev_refcnt_read(eth), 0);
	for (struct net_device *d : {a, b, eth})
		EXPECT_EQ(d->promiscuity, 0u) << d->name;
}

} // namespace
