// SPDX-License-Identifier: GPL-2.0-or-later
#include <linux/if_vlan.h>

#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "kernel/accounting.h"
#include <linux/errno.h>
#include <linux/netdevice.h>

int __vlan_insert_tag(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci)
{
	// Both addresses must lie in the linear area, because the move below works on skb->data
	// directly.
	if (skb_headlen(skb) < 2 * ETH_ALEN)
		return -EINVAL;
	// The push writes header bytes, so the headroom must be large enough and not shared with a
	// clone.
	if (skb_cow_head(skb, VLAN_HLEN) < 0)
		return -ENOMEM;
	skb_push(skb, VLAN_HLEN);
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
		// The old tag's type now stands where the frame's EtherType was, and the link-layer header
		// has grown by the four bytes that also go into a receive checksum.
		skb->protocol = skb->vlan_proto;
		skb->mac_len = static_cast<u16>(skb->mac_len + VLAN_HLEN);
		skb_postpush_rcsum(skb, skb->data + 2 * ETH_ALEN, VLAN_HLEN);
	}
	__vlan_hwaccel_put_tag(skb, vlan_proto, vlan_tci);
	return 0;
}

namespace {

std::mutex vid_lock;
std::map<std::pair<const struct net_device *, u16>, unsigned int> vids;

} // namespace

// Counts the users of a VLAN id per device. The protocol is checked but is not part of the key, so
// adding id 5 once as 802.1Q and once as 802.1ad gives a count of 2.
int vlan_vid_add(struct net_device *dev, __be16 proto, u16 vid)
{
	ASSERT_RTNL();
	if (proto != htons(ETH_P_8021Q) && proto != htons(ETH_P_8021AD))
		return -EPROTONOSUPPORT;
	if (vid >= VLAN_N_VID)
		return -EINVAL;
	std::lock_guard g(vid_lock);
	vids[{dev, vid}]++;
	return 0;
}

void vlan_vid_del(struct net_device *dev, __be16 proto, u16 vid)
{
	ASSERT_RTNL();
	(void)proto;
	std::lock_guard g(vid_lock);
	auto it = vids.find({dev, vid});
	if (it == vids.end()) {
		kern::report_bug("vlan_vid_del: VLAN id not added");
		return;
	}
	// The entry goes with its last user, so a missing entry means zero and one delete too many is
	// reported above.
	if (!--it->second)
		vids.erase(it);
}

namespace kern {

unsigned int vlan_vid_count(const struct net_device *dev, u16 vid)
{
	// RTNL is not asked for here, so vid_lock alone guards the map against a concurrent add or
	// delete.
	std::lock_guard g(vid_lock);
	auto it = vids.find({dev, vid});
	return it == vids.end() ? 0 : it->second;
}

} // namespace kern
