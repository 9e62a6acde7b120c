// SPDX-License-Identifier: GPL-2.0-or-later
// Netdev-ingress hook registration: errors, order, verdicts, and the grace
// period that unregistration waits for.
#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include <linux/errno.h>
#include <linux/netdevice.h>
#include <linux/netfilter.h>
#include "support/module_test.h"

using namespace zqvtest;

namespace {

// Each test registers hook operations on a simulated machine's device, feeds that device a frame,
// and compares the outcome with what the hooks recorded. In the chain tests, the operations'
// private pointer leads back to a Hook, so the callback can log its name in a trace shared by the
// fixture and answer a verdict set per case. The waiting test uses a blocking callback instead,
// steered by two atomics that must be reset before registration. Hooks are unregistered in the
// namespace they were registered in, except where a device is deleted under one.
const sim::Frame any_frame = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 7, 0x08, 0x00, 0x45};

// One hook of a chain: it logs its name and answers its verdict.
struct Hook {
	std::string name;
	unsigned int verdict = NF_ACCEPT;
	std::vector<std::string> *trace = nullptr;
	// The frame held after NF_STOLEN; the test must free it. There is one slot, so a second stolen
	// frame would overwrite the first.
	struct sk_buff *stolen = nullptr;
	// Registered by address and pointing back at this Hook, so the Hook must neither move nor die
	// before it is unregistered.
	struct nf_hook_ops ops = {};
};

unsigned int chain_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *)
{
	Hook &h = *static_cast<Hook *>(priv);
	h.trace->push_back(h.name);
	if (h.verdict == NF_STOLEN)
		h.stolen = skb;
	return h.verdict;
}

class Netfilter : public MachineTest {
protected:
	void add(Hook &h, const std::string &name, int priority, struct net_device *d = nullptr)
	{
		h.name = name;
		h.trace = &trace;
		h.ops = {chain_hook, d ? d : dev, &h, NFPROTO_NETDEV, NF_NETDEV_INGRESS, priority};
		// dev_net() reads the device from the ops filled in above, so a hook on another
		// namespace's device registers there. A failed assertion leaves only this helper, not the
		// calling test.
		ASSERT_EQ(nf_register_net_hook(dev_net(h.ops.dev), &h.ops), 0);
	}

	struct net_device *dev = m.add_device({.name = "wlan0"});
	std::vector<std::string> trace;
};

TEST_F(Netfilter, RegistrationErrors)
{
	struct net *ns = m.add_namespace("blue");
	struct net_device *other = m.add_device({.name = "veth0", .net = ns});
	const struct {
		const char *what;
		std::function<void()> arm;
		struct nf_hook_ops ops;
		struct net *net;
		int err;
	} cases[] = {
		{"no netdev-ingress support", [&] { m.set_netdev_ingress(false); },
		 {chain_hook, dev, nullptr, NFPROTO_NETDEV, NF_NETDEV_INGRESS, INT_MIN}, &init_net, -EOPNOTSUPP},
		{"injected", [&] { m.fail_op("nf_register_net_hook"); },
		 {chain_hook, dev, nullptr, NFPROTO_NETDEV, NF_NETDEV_INGRESS, INT_MIN}, &init_net, -ENOMEM},
		{"another family", [] {},
		 {chain_hook, dev, nullptr, NFPROTO_IPV4, 0, 0}, &init_net, -EOPNOTSUPP},
		{"egress", [] {},
		 {chain_hook, dev, nullptr, NFPROTO_NETDEV, NF_NETDEV_EGRESS, 0}, &init_net, -EOPNOTSUPP},
		{"no device", [] {},
		 {chain_hook, nullptr, nullptr, NFPROTO_NETDEV, NF_NETDEV_INGRESS, 0}, &init_net, -EINVAL},
		{"device of another namespace", [] {},
		 {chain_hook, other, nullptr, NFPROTO_NETDEV, NF_NETDEV_INGRESS, 0}, &init_net, -EINVAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		c.arm();
		EXPECT_EQ(nf_register_net_hook(c.net, &c.ops), c.err);
		m.set_netdev_ingress(true);
		m.fail_off();
		EXPECT_EQ(kern::acct_live(kern::Kind::nf_hook), 0);
		// The private pointer is null in these cases, so a refused hook that had still been linked
		// would crash in chain_hook here.
		EXPECT_EQ(m.receive(dev, any_frame), sim::Verdict::accepted);
	}

	// The machine can lack the support from the start.
	m.~Machine();
	// Built in the same storage, so the fixture later destroys this machine in place of the first.
	// The fixture's dev belonged to the old one, hence the new device below.
	new (&m) sim::Machine(sim::Config{.netdev_ingress = false});
	struct net_device *d = m.add_device({.name = "wlan0"});
	struct nf_hook_ops ops = {chain_hook, d, nullptr, NFPROTO_NETDEV, NF_NETDEV_INGRESS, INT_MIN};
	EXPECT_EQ(nf_register_net_hook(&init_net, &ops), -EOPNOTSUPP);
}

TEST_F(Netfilter, HooksOfANamespaceDeviceRegisterInItsNamespace)
{
	struct net *ns = m.add_namespace("blue");
	struct net_device *veth = m.add_device({.name = "zqv-ns-v5", .net = ns});
	Hook h;
	add(h, "ns", 0, veth);
	EXPECT_EQ(m.receive(veth, any_frame), sim::Verdict::accepted);
	EXPECT_EQ(trace, std::vector<std::string>{"ns"});
	nf_unregister_net_hook(ns, &h.ops);
}

TEST_F(Netfilter, HooksRunByPriorityAndVerdictsEndTheChain)
{
	struct net_device *eth = m.add_device({.name = "eth0"});
	Hook a, b, c, elsewhere;
	add(a, "a", 10);
	add(b, "b", INT_MIN);
	add(c, "c", 10); // equal priorities keep registration order
	add(elsewhere, "eth0", INT_MIN, eth);

	const struct {
		// Verdicts are listed by hook, not in running order: in the third case b runs first and
		// accepts, a steals the frame, and c never runs.
		unsigned int a, b, c;
		sim::Verdict verdict;
		std::vector<std::string> ran;
		bool to_stack;
	} cases[] = {
		{NF_ACCEPT, NF_ACCEPT, NF_ACCEPT, sim::Verdict::accepted, {"b", "a", "c"}, true},
		{NF_ACCEPT, NF_DROP, NF_ACCEPT, sim::Verdict::dropped, {"b"}, false},
		{NF_STOLEN, NF_ACCEPT, NF_ACCEPT, sim::Verdict::stolen, {"b", "a"}, false},
		{NF_ACCEPT, NF_ACCEPT, NF_DROP, sim::Verdict::dropped, {"b", "a", "c"}, false},
	};
	for (const auto &k : cases) {
		a.verdict = k.a;
		b.verdict = k.b;
		c.verdict = k.c;
		trace.clear();
		m.clear_frames();
		EXPECT_EQ(m.receive(dev, any_frame), k.verdict);
		EXPECT_EQ(trace, k.ran);
		EXPECT_EQ(m.accepted(dev).size(), k.to_stack ? 1u : 0u);
		if (a.stolen) {
			kfree_skb(a.stolen);
			// Cleared so that the next case does not free the same frame again.
			a.stolen = nullptr;
		}
	}

	nf_unregister_net_hook(&init_net, &b.ops);
	// The last case left c at NF_DROP, which would fail the accepted check below.
	a.verdict = c.verdict = NF_ACCEPT;
	trace.clear();
	EXPECT_EQ(m.receive(dev, any_frame), sim::Verdict::accepted);
	EXPECT_EQ(trace, (std::vector<std::string>{"a", "c"}));
	nf_unregister_net_hook(&init_net, &a.ops);
	nf_unregister_net_hook(&init_net, &c.ops);
	nf_unregister_net_hook(&init_net, &elsewhere.ops);
	EXPECT_EQ(kern::acct_live(kern::Kind::nf_hook), 0);
}

std::atomic<int> entered;
std::atomic<bool> release_hook;

// The first invocation blocks until released; later ones pass at once.
unsigned int blocking_hook(void *, struct sk_buff *, const struct nf_hook_state *)
{
	// fetch_add returns the count before the increment, so just the caller that sees 0 spins.
	if (entered.fetch_add(1) == 0)
		while (!release_hook.load())
			std::this_thread::yield();
	return NF_ACCEPT;
}

TEST_F(Netfilter, UnregisterWaitsForInvocationsInProgress)
{
	entered = 0;
	release_hook = false;
	struct nf_hook_ops ops = {blocking_hook, dev, nullptr, NFPROTO_NETDEV, NF_NETDEV_INGRESS, 0};
	ASSERT_EQ(nf_register_net_hook(&init_net, &ops), 0);
	std::thread rx([&] { EXPECT_EQ(m.receive(dev, any_frame), sim::Verdict::accepted); });
	// The receiving thread must be the first one in. Otherwise the probing loop below could become
	// the blocked invocation, and this thread, the one that sets release_hook, would hang.
	while (entered.load() == 0)
		std::this_thread::yield();

	std::atomic<bool> returned{false};
	std::thread unreg([&] {
		nf_unregister_net_hook(&init_net, &ops);
		returned = true;
	});
	// Once new frames no longer reach the hook, it is unpublished.
	for (;;) {
		int before = entered.load();
		m.receive(dev, any_frame);
		// With the first frame still blocked, a probe that reaches the hook raises the count, say
		// from 1 to 2; an unchanged count means the hook was not called.
		if (entered.load() == before)
			break;
	}
	EXPECT_FALSE(returned.load()) << "returned while the hook still ran";
	release_hook = true;
	rx.join();
	unreg.join();
	EXPECT_TRUE(returned.load());
}

// A device must not go away with hooks on it: that is reported, and the
// hooks are dropped with the device.
TEST(NetfilterLeak, DeviceFreedWithAHookIsAKernelBug)
{
	sim::Machine m;
	struct net_device *dev = m.add_device({.name = "wlan0"});
	// The null private pointer is harmless because no frame is received in this test, so
	// chain_hook never runs.
	struct nf_hook_ops ops = {chain_hook, dev, nullptr, NFPROTO_NETDEV, NF_NETDEV_INGRESS, 0};
	ASSERT_EQ(nf_register_net_hook(&init_net, &ops), 0);
	m.delete_device(dev);
	EXPECT_EQ(m.bugs(), 1);
	EXPECT_NE(m.log_text().find("wlan0 freed with 1 netdev-ingress hook(s) registered"),
		  std::string::npos);
	EXPECT_EQ(m.live().describe(), "none");
}

} // namespace
