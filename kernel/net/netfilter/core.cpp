// SPDX-License-Identifier: GPL-2.0-or-later
// Netdev-ingress hooks. Each device carries an immutable, RCU-published array
// of its hooks; registration builds a new array and the old one is freed
// once no receive path can still be walking it.
#include <linux/netfilter.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "kernel/accounting.h"
#include <linux/errno.h>
#include <linux/lockdep.h>
#include "kernel/fault.h"
#include <linux/mutex.h>
#include "kernel/netdev_platform.h"
#include <linux/netdevice.h>
#include <linux/rcupdate.h>
#include <linux/skbuff.h>

// Keeps each device's ingress hooks sorted by priority and runs them over received packets.
// Registering and unregistering share one pattern under nf_hook_mutex: copy the current array,
// edit the copy, and let replace publish it. nf_hook_ingress takes no lock and walks whichever
// array it finds. nf_ingress_release empties a device in one step. The accounting follows the
// arrays, with one nf_hook taken per installed hook and given back when it is removed.
struct nf_hook_entries {
	struct entry {
		nf_hookfn *hook;
		void *priv;
		// Serves only as the identity for unregistering, which therefore needs the same object,
		// not an equal copy. Walks use the copied fields beside it.
		const struct nf_hook_ops *ops;
		int priority;
	};
	std::vector<entry> hooks;
};

namespace {

DEFINE_MUTEX(nf_hook_mutex);
std::atomic<bool> ingress_supported{true};

using Entries = std::unique_ptr<nf_hook_entries>;

Entries copy_of(const nf_hook_entries *old)
{
	auto n = std::make_unique<nf_hook_entries>();
	if (old)
		n->hooks = old->hooks;
	return n;
}

// The array a writer copies from, under nf_hook_mutex.
nf_hook_entries *current_hooks(struct net_device *dev)
{
	return rcu_dereference_protected(dev->nf_hooks_ingress, lockdep_is_held(&nf_hook_mutex));
}

// Publishes the new array and frees the old one after a grace period.
void replace(struct net_device *dev, Entries next)
{
	nf_hook_entries *old = current_hooks(dev);
	// An empty array is published as null, which lets nf_hook_ingress return at once; next then
	// still owns the array and frees it.
	rcu_assign_pointer(dev->nf_hooks_ingress, next && !next->hooks.empty() ? next.release() : nullptr);
	if (old) {
		// Sleeps until running walks are over, with nf_hook_mutex still held, so no caller may be
		// in atomic context or an RCU read section.
		synchronize_net();
		Entries gone(old);
	}
}

} // namespace

int nf_register_net_hook(struct net *net, const struct nf_hook_ops *ops)
{
	might_sleep();
	if (ops->pf != NFPROTO_NETDEV || ops->hooknum != NF_NETDEV_INGRESS)
		return -EOPNOTSUPP;
	if (!ingress_supported.load())
		return -EOPNOTSUPP;
	if (kern::should_fail_op("nf_register_net_hook"))
		return -ENOMEM;
	struct net_device *dev = ops->dev;
	if (!dev || READ_ONCE(dev->reg_state) != NETREG_REGISTERED || !net_eq(dev_net(dev), net))
		return -EINVAL;

	mutex_lock(&nf_hook_mutex);
	Entries next = copy_of(current_hooks(dev));
	auto &h = next->hooks;
	// Stops at the first strictly greater priority, so equals run in order of registration: a new
	// 0 among -10, 0 and 10 goes between 0 and 10.
	auto pos = std::find_if(h.begin(), h.end(),
				[ops](const auto &e) { return ops->priority < e.priority; });
	h.insert(pos, {ops->hook, ops->priv, ops, ops->priority});
	replace(dev, std::move(next));
	kern::acct_get(kern::Kind::nf_hook);
	mutex_unlock(&nf_hook_mutex);
	return 0;
}

void nf_unregister_net_hook(struct net *net, const struct nf_hook_ops *ops)
{
	might_sleep();
	struct net_device *dev = ops->dev;
	if (ops->pf != NFPROTO_NETDEV || ops->hooknum != NF_NETDEV_INGRESS || !dev ||
	    !net_eq(dev_net(dev), net)) {
		kern::report_bug("nf_unregister_net_hook: hook not found");
		return;
	}

	mutex_lock(&nf_hook_mutex);
	Entries next = copy_of(current_hooks(dev));
	auto &h = next->hooks;
	auto it = std::find_if(h.begin(), h.end(), [ops](const auto &e) { return e.ops == ops; });
	if (it == h.end()) {
		mutex_unlock(&nf_hook_mutex);
		kern::report_bug("nf_unregister_net_hook: hook not found");
		return;
	}
	h.erase(it);
	replace(dev, std::move(next));
	kern::acct_put(kern::Kind::nf_hook);
	mutex_unlock(&nf_hook_mutex);
}

int nf_register_net_hooks(struct net *net, const struct nf_hook_ops *reg, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		int err = nf_register_net_hook(net, &reg[i]);
		if (err) {
			// Entry i failed and is not installed, so only those before it are undone: a failure
			// at 2 removes 1, then 0.
			nf_unregister_net_hooks(net, reg, i);
			return err;
		}
	}
	return 0;
}

void nf_unregister_net_hooks(struct net *net, const struct nf_hook_ops *reg, unsigned int n)
{
	while (n-- > 0)
		nf_unregister_net_hook(net, &reg[n]);
}

namespace kern {

// The caller must be in an RCU read section. After NF_ACCEPT it still owns skb; after NF_DROP the
// skb is freed and after NF_STOLEN it belongs to the hook, so neither may be touched.
unsigned int nf_hook_ingress(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	const nf_hook_entries *e = rcu_dereference(dev->nf_hooks_ingress);
	if (!e)
		return NF_ACCEPT;
	const struct nf_hook_state state = {NF_NETDEV_INGRESS, NFPROTO_NETDEV, dev, nullptr,
					    dev_net(dev)};
	for (const auto &h : e->hooks) {
		unsigned int verdict = h.hook(h.priv, skb, &state);
		switch (verdict & NF_VERDICT_MASK) {
		case NF_ACCEPT:
			// Moves on to the next hook, as continue applies to the loop and not to the switch.
			continue;
		case NF_DROP:
			kfree_skb(skb);
			return NF_DROP;
		case NF_STOLEN:
			return NF_STOLEN;
		default:
			// No queue handler or repeat support: the kernel would drop.
			report_bug("netdev ingress hook returned an unsupported verdict");
			kfree_skb(skb);
			return NF_DROP;
		}
	}
	return NF_ACCEPT;
}

unsigned int nf_ingress_release(struct net_device *dev)
{
	mutex_lock(&nf_hook_mutex);
	const nf_hook_entries *e = current_hooks(dev);
	// Counted before replace, which frees the array. Unregistering one of these hooks later is
	// reported as a bug, since it is no longer found.
	unsigned int n = e ? static_cast<unsigned int>(e->hooks.size()) : 0;
	replace(dev, nullptr);
	acct_put(Kind::nf_hook, n);
	mutex_unlock(&nf_hook_mutex);
	return n;
}

void set_netfilter_ingress(bool supported)
{
	// Consulted only when a hook is registered; those already installed keep running.
	ingress_supported.store(supported);
}

bool netfilter_ingress_supported()
{
	return ingress_supported.load();
}

} // namespace kern
