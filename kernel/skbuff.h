// Socket buffers. (First cut: descriptor and data only.)
#pragma once

#include "kernel/gfp.h"
#include "kernel/types.h"

struct net_device;

struct sk_buff {
	unsigned char *head;
	unsigned char *data;
	unsigned int len;
	struct net_device *dev;
};

struct sk_buff *alloc_skb(unsigned int size, gfp_t priority);
void kfree_skb(struct sk_buff *skb);
void consume_skb(struct sk_buff *skb);
