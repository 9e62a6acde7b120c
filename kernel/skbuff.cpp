/*
 * Allocates a buffer as two blocks, descriptor and head, and frees both together; the accounting
 * entry is taken only once both exist.
 */
#include "kernel/skbuff.h"

#include "kernel/accounting.h"
#include "kernel/fault.h"
#include "kernel/slab.h"

struct sk_buff *alloc_skb(unsigned int size, gfp_t priority)
{
	if (kern::should_fail_alloc(kern::Kind::skb))
		return nullptr;
	auto *skb = static_cast<sk_buff *>(kzalloc(sizeof(sk_buff), priority));
	if (!skb)
		return nullptr;
	// A size of 0 still asks for one byte of head.
	skb->head = static_cast<unsigned char *>(kzalloc(size ? size : 1, priority));
	if (!skb->head) {
		kfree(skb);
		return nullptr;
	}
	skb->data = skb->head;
	kern::acct_get(kern::Kind::skb);
	return skb;
}

void kfree_skb(struct sk_buff *skb)
{
	if (!skb)
		return;
	kern::acct_put(kern::Kind::skb);
	kfree(skb->head);
	kfree(skb);
}

void consume_skb(struct sk_buff *skb)
{
	kfree_skb(skb);
}
