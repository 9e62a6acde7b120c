// SPDX-License-Identifier: GPL-2.0-or-later
// Netfilter hooks. Only the netdev family's ingress hook exists here: hooks
// on a device, run in priority order on every frame it receives.
#pragma once

#include <linux/types.h>

struct sk_buff;
struct net_device;
struct net;

#define NF_DROP 0
#define NF_ACCEPT 1
#define NF_STOLEN 2
#define NF_QUEUE 3
#define NF_REPEAT 4
#define NF_MAX_VERDICT NF_REPEAT
#define NF_VERDICT_MASK 0x000000ff

enum {
	NFPROTO_UNSPEC = 0,
	NFPROTO_INET = 1,
	NFPROTO_IPV4 = 2,
	NFPROTO_NETDEV = 5,
};

enum nf_dev_hooks {
	NF_NETDEV_INGRESS,
	NF_NETDEV_EGRESS,
};

struct nf_hook_state {
	u8 hook;
	u8 pf;
	struct net_device *in;
	struct net_device *out;
	struct net *net;
};

typedef unsigned int nf_hookfn(void *priv, struct sk_buff *skb, const struct nf_hook_state *state);

struct nf_hook_ops {
	nf_hookfn *hook;
	struct net_device *dev;
	void *priv;
	u8 pf;
	unsigned int hooknum;
	int priority;
};

// 0, -EOPNOTSUPP (no netdev-ingress support, or another family or hook),
// -EINVAL (no device, a device that is not registered or not in net) or
// -ENOMEM. Several hooks may sit on one device; lower priorities run first,
// equal ones in registration order.
int nf_register_net_hook(struct net *net, const struct nf_hook_ops *ops);
// Returns once no invocation of the hook is still running anywhere.
void nf_unregister_net_hook(struct net *net, const struct nf_hook_ops *ops);
int nf_register_net_hooks(struct net *net, const struct nf_hook_ops *reg, unsigned int n);
void nf_unregister_net_hooks(struct net *net, const struct nf_hook_ops *reg, unsigned int n);

namespace kern {
// Runs skb->dev's ingress hooks; the caller is the receive path, inside an
// RCU read-side section. NF_ACCEPT: the frame goes on. NF_DROP: it was
// freed. NF_STOLEN: a hook took it.
unsigned int nf_hook_ingress(struct sk_buff *skb);
// Drops whatever hooks are still registered on a device being freed;
// returns how many there were.
unsigned int nf_ingress_release(struct net_device *dev);
} // namespace kern
