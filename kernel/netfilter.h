// Netfilter hook declarations.
#pragma once

#include "kernel/types.h"

// Declares the verdicts, protocol families and hook points of netfilter, with nf_hook_ops
// describing a hook to attach and nf_hook_state carrying the packet's context into each call of
// its function.
struct sk_buff;
struct net_device;
struct net;

#define NF_DROP 0
#define NF_ACCEPT 1
#define NF_STOLEN 2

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
