/*
 * Writes VLAN tags into Ethernet frames. A tag lives either in the bytes behind the two addresses
 * or out of band in the skb; skb_vlan_push keeps the newest tag out of band and first writes an
 * older one into the data. The vlan_insert_tag wrappers free the frame on failure, while
 * __vlan_insert_tag and skb_vlan_push leave it with the caller.
 */
#include <linux/if_vlan.h>

#include <cstring>

#include "kernel/accounting.h"
#include <linux/errno.h>

int __vlan_insert_tag(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci)
{
	if (skb_headlen(skb) < 2 * ETH_ALEN)
		return -EINVAL;
	if (skb_cow_head(skb, VLAN_HLEN) < 0)
		return -ENOMEM;
	skb_push(skb, VLAN_HLEN);
	// Source and destination overlap, 12 bytes moved by 4, so this must be memmove.
	std::memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
	if (skb_mac_header_was_set(skb))
		skb->mac_header = static_cast<u16>(skb->mac_header - VLAN_HLEN);
	// The original EtherType now follows the tag as its encapsulated type.
	auto *veth = reinterpret_cast<struct vlan_ethhdr *>(skb->data);
	veth->h_vlan_proto = vlan_proto;
	veth->h_vlan_TCI = htons(vlan_tci);
	return 0;
}

struct sk_buff *vlan_insert_tag(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci)
{
	if (__vlan_insert_tag(skb, vlan_proto, vlan_tci)) {
		dev_kfree_skb_any(skb);
		return nullptr;
	}
	return skb;
}

struct sk_buff *vlan_insert_tag_set_proto(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci)
{
	skb = vlan_insert_tag(skb, vlan_proto, vlan_tci);
	if (skb)
		skb->protocol = vlan_proto;
	return skb;
}

int skb_vlan_push(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci)
{
	if (skb_vlan_tag_present(skb)) {
		if (!skb_mac_header_was_set(skb) || skb->data != skb_mac_header(skb)) {
			kern::report_bug("skb_vlan_push: data not at the MAC header");
			return -EINVAL;
		}
		int err = __vlan_insert_tag(skb, skb->vlan_proto, skb_vlan_tag_get(skb));
		if (err)
			return err;
		skb->protocol = skb->vlan_proto;
		skb->mac_len = static_cast<u16>(skb->mac_len + VLAN_HLEN);
		skb_postpush_rcsum(skb, skb->data + 2 * ETH_ALEN, VLAN_HLEN);
	}
	__vlan_hwaccel_put_tag(skb, vlan_proto, vlan_tci);
	return 0;
}
