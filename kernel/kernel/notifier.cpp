// SPDX-License-Identifier: GPL-2.0-or-later
// The netdevice notifier chain. It is changed and called only under RTNL,
// which is what keeps a walk and a registration apart.
#include <linux/notifier.h>

#include <vector>

#include <linux/errno.h>
#include "kernel/fault.h"
#include <linux/netdevice.h>

namespace {

// Keeps a linked list of notifier blocks, highest priority first, and calls them in that order for
// device events. A block that joins late is told of the devices already there, and one that leaves
// is told they are going, so each sees a matched pair of events per device. Registration and
// removal take RTNL themselves; callers of the chain must already hold it.
struct notifier_block *netdev_chain;

int call_one(struct notifier_block *nb, unsigned long val, struct net_device *dev)
{
	struct netdev_notifier_info info = {dev, nullptr};
	return nb->notifier_call(nb, val, &info);
}

// What a device looks like to a notifier that arrives after it.
int replay_register(struct notifier_block *nb, struct net_device *dev)
{
	// Only the answer to NETDEV_REGISTER can refuse a device; the result of NETDEV_UP is dropped.
	int err = notifier_to_errno(call_one(nb, NETDEV_REGISTER, dev));
	if (err)
		return err;
	if (dev->flags & IFF_UP)
		call_one(nb, NETDEV_UP, dev);
	return 0;
}

void replay_unregister(struct notifier_block *nb, struct net_device *dev)
{
	if (dev->flags & IFF_UP) {
		call_one(nb, NETDEV_GOING_DOWN, dev);
		call_one(nb, NETDEV_DOWN, dev);
	}
	call_one(nb, NETDEV_UNREGISTER, dev);
}

void chain_insert(struct notifier_block *nb)
{
	struct notifier_block **p = &netdev_chain;
	// Passing equal priorities keeps registration order: a new 5 in a chain of 10, 5, 1 lands
	// between 5 and 1.
	while (*p && (*p)->priority >= nb->priority)
		p = &(*p)->next;
	nb->next = *p;
	*p = nb;
}

bool chain_remove(struct notifier_block *nb)
{
	for (struct notifier_block **p = &netdev_chain; *p; p = &(*p)->next) {
		if (*p == nb) {
			*p = nb->next;
			nb->next = nullptr;
			return true;
		}
	}
	return false;
}

} // namespace

int register_netdevice_notifier(struct notifier_block *nb)
{
	if (kern::should_fail_op("register_netdevice_notifier"))
		return -ENOMEM;

	rtnl_lock();
	for (struct notifier_block *p = netdev_chain; p; p = p->next) {
		// Inserting a block twice would overwrite its next pointer and corrupt the list.
		if (p == nb) {
			rtnl_unlock();
			return -EEXIST;
		}
	}
	chain_insert(nb);

	std::vector<struct net_device *> replayed;
	struct net *net;
	struct net_device *dev;
	int err = 0;
	for_each_net(net) {
		for_each_netdev(net, dev) {
			err = replay_register(nb, dev);
			// The refusing device is not yet in replayed, so the rollback sends it no unregister.
			// The earlier ones are undone newest first.
			if (err)
				goto rollback;
			replayed.push_back(dev);
		}
	}
	rtnl_unlock();
	return 0;

rollback:
	for (auto it = replayed.rbegin(); it != replayed.rend(); ++it)
		replay_unregister(nb, *it);
	chain_remove(nb);
	rtnl_unlock();
	return err;
}

int unregister_netdevice_notifier(struct notifier_block *nb)
{
	rtnl_lock();
	// Already off the chain when the replay starts; replay_unregister calls the block directly, so
	// it still gets its farewell events.
	if (!chain_remove(nb)) {
		rtnl_unlock();
		return -ENOENT;
	}
	struct net *net;
	struct net_device *dev;
	for_each_net(net) {
		for_each_netdev(net, dev)
			replay_unregister(nb, dev);
	}
	rtnl_unlock();
	return 0;
}

int call_netdevice_notifiers_info(unsigned long val, struct netdev_notifier_info *info)
{
	ASSERT_RTNL();
	int ret = NOTIFY_DONE;
	for (struct notifier_block *nb = netdev_chain; nb; nb = nb->next) {
		// Each result replaces the one before, so the caller gets that of the last block called,
		// or NOTIFY_DONE from an empty chain.
		ret = nb->notifier_call(nb, val, info);
		if (ret & NOTIFY_STOP_MASK)
			break;
	}
	return ret;
}

int call_netdevice_notifiers(unsigned long val, struct net_device *dev)
{
	struct netdev_notifier_info info = {dev, nullptr};
	return call_netdevice_notifiers_info(val, &info);
}
