// SPDX-License-Identifier: GPL-2.0-or-later
// 802.1Q tags, in the frame and out of band.
#pragma once

#include <asm/byteorder.h>
#include <linux/if_ether.h>
#include <linux/skbuff.h>

#define VLAN_PRIO_MASK 0xe000
#define VLAN_PRIO_SHIFT 13
#define VLAN_CFI_MASK 0x1000
#define VLAN_VID_MASK 0x0fff
#define VLAN_N_VID 4096

struct vlan_hdr {
	__be16 h_vlan_TCI;
	__be16 h_vlan_encapsulated_proto;
} __attribute__((packed, aligned(2)));

struct vlan_ethhdr {
	u8 h_dest[ETH_ALEN];
	u8 h_source[ETH_ALEN];
	__be16 h_vlan_proto;
	__be16 h_vlan_TCI;
	__be16 h_vlan_encapsulated_proto;
} __attribute__((packed, aligned(2)));

struct net_device;

static inline bool eth_type_vlan(__be16 ethertype)
{
	return ethertype == htons(ETH_P_8021Q) || ethertype == htons(ETH_P_8021AD);
}

// The VLANs a device is asked to receive (its receive VLAN filter), counted
// per VLAN id; under RTNL. 0 or a negative errno.
int vlan_vid_add(struct net_device *dev, __be16 proto, u16 vid);
void vlan_vid_del(struct net_device *dev, __be16 proto, u16 vid);

namespace kern {
// How many times vid was added on dev and not deleted yet.
unsigned int vlan_vid_count(const struct net_device *dev, u16 vid);
} // namespace kern

static inline bool skb_vlan_tag_present(const struct sk_buff *skb)
{
	return skb->vlan_present;
}

static inline u16 skb_vlan_tag_get(const struct sk_buff *skb)
{
	return skb->vlan_tci;
}

static inline u16 skb_vlan_tag_get_id(const struct sk_buff *skb)
{
	return skb->vlan_tci & VLAN_VID_MASK;
}

static inline void __vlan_hwaccel_put_tag(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci)
{
	skb->vlan_proto = vlan_proto;
	skb->vlan_tci = vlan_tci;
	skb->vlan_present = 1;
}

static inline void __vlan_hwaccel_clear_tag(struct sk_buff *skb)
{
	skb->vlan_present = 0;
	skb->vlan_tci = 0;
}

// Writes the tag into the frame data behind the addresses; the frame's data
// starts at the MAC header. 0 or a negative errno (the frame stays the
// caller's).
int __vlan_insert_tag(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci);
// As __vlan_insert_tag; frees the frame and returns NULL on failure.
struct sk_buff *vlan_insert_tag(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci);
// As vlan_insert_tag, and sets skb->protocol to vlan_proto.
struct sk_buff *vlan_insert_tag_set_proto(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci);
// Moves a present out-of-band tag into the data (data must be at the MAC
// header), then sets the new one out of band. 0 or a negative errno; the
// frame stays the caller's.
int skb_vlan_push(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci);
