// SPDX-License-Identifier: GPL-2.0-or-later
// IPv4 local output: the last header fields, fragmentation to the route's
// MTU, and the hand-over to the next hop.
#include <algorithm>
#include <cstring>

#include <linux/err.h>
#include <linux/errno.h>
#include <linux/if_ether.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <linux/netdevice.h>
#include <linux/rcupdate.h>
#include <net/route.h>

namespace {

// Completes locally built IPv4 packets and passes them to the neighbour layer. ip_local_out checks
// the header, fills in what depends on the final length and the route, and sends the packet
// straight to ip_finish_output2 if it is GSO or fits the MTU; otherwise ip_fragment cuts it up and
// sends each piece the same way. The route attached to the skb supplies device and MTU, so it must
// be set beforehand. The caller gives up the skb even when an error comes back.
struct rtable *skb_rtable(const struct sk_buff *skb)
{
	return reinterpret_cast<struct rtable *>(skb_dst(skb));
}

int ip_finish_output2(struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct net_device *dev = rt->dst.dev;
	unsigned int hh_len = LL_RESERVED_SPACE(dev);
	if (skb_headroom(skb) < hh_len && skb_cow_head(skb, hh_len)) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	rcu_read_lock();
	bool is_v6gw = false;
	struct neighbour *n = ip_neigh_for_gw(rt, skb, &is_v6gw);
	int rc;
	if (!IS_ERR(n)) {
		rc = neigh_output(n, skb, is_v6gw);
	} else {
		kfree_skb(skb);
		rc = -EINVAL;
	}
	rcu_read_unlock();
	return rc;
}

// Options that are not to be copied become no-ops, so that the header
// left in place serves the later fragments.
void ip_options_fragment(unsigned char *opt, unsigned int len)
{
	unsigned int i = 0;
	while (i < len) {
		unsigned char type = opt[i];
		if (type == IPOPT_END)
			break;
		if (type == IPOPT_NOOP) {
			i++;
			continue;
		}
		// A length of 0 would keep the loop on the same option for ever. A malformed option ends
		// the walk and leaves the rest as it is.
		if (i + 1 >= len || opt[i + 1] < 2 || i + opt[i + 1] > len)
			break;
		unsigned int olen = opt[i + 1];
		// Overwriting in place keeps the header length, so ihl stays right: a record route option
		// of 7 bytes becomes seven no-ops.
		if (!(type & IPOPT_COPY))
			std::memset(opt + i, IPOPT_NOOP, olen);
		i += olen;
	}
}

// What a fragment inherits from the packet it was cut from.
void ip_copy_metadata(struct sk_buff *to, const struct sk_buff *from)
{
	to->pkt_type = from->pkt_type;
	to->priority = from->priority;
	to->protocol = from->protocol;
	to->dev = from->dev;
	to->mark = from->mark;
	to->hash = from->hash;
	to->l4_hash = from->l4_hash;
	to->vlan_present = from->vlan_present;
	to->vlan_proto = from->vlan_proto;
	to->vlan_tci = from->vlan_tci;
	to->skb_iif = from->skb_iif;
	std::memcpy(to->cb, from->cb, sizeof(to->cb));
	skb_dst_drop(to);
	skb_dst_set(to, dst_clone(skb_dst(from)));
}

int ip_fragment(struct sk_buff *skb, unsigned int mtu)
{
	struct iphdr *iph = ip_hdr(skb);
	unsigned int hlen = iph->ihl * 4u;
	int err = 0;

	// The transport checksum covers the whole payload, so it has to be filled in before the
	// payload is split.
	if (skb->ip_summed == CHECKSUM_PARTIAL && (err = skb_checksum_help(skb)))
		goto fail;
	// With less than one 8-byte unit of payload, room would be 0 and the loop would never advance.
	if (mtu < hlen + 8 || skb_network_offset(skb) != 0 || skb_headlen(skb) < hlen) {
		err = -EMSGSIZE;
		goto fail;
	}
	{
		// Offsets count 8-byte units, so pieces are rounded down: MTU 1500 with a 24-byte header
		// leaves 1476, hence 1472.
		unsigned int room = (mtu - hlen) & ~7u;
		unsigned int left = skb->len - hlen;
		unsigned int ptr = hlen;
		u16 frag_off = ntohs(iph->frag_off);
		// The packet may itself be a fragment; its pieces continue from its own offset, and the
		// last one keeps its MF bit.
		unsigned int offset = (frag_off & IP_OFFSET) * 8u;
		bool df = frag_off & IP_DF;
		bool not_last_frag = frag_off & IP_MF;
		unsigned int ll_rs = LL_RESERVED_SPACE(skb_rtable(skb)->dst.dev);
		bool first = true;

		while (left > 0) {
			unsigned int len = std::min(left, room);
			struct sk_buff *frag = alloc_skb(len + hlen + ll_rs, GFP_ATOMIC);
			if (!frag) {
				err = -ENOMEM;
				goto fail;
			}
			ip_copy_metadata(frag, skb);
			skb_reserve(frag, static_cast<int>(ll_rs));
			skb_put(frag, len + hlen);
			skb_reset_network_header(frag);
			skb_set_transport_header(frag, static_cast<int>(hlen));
			std::memcpy(skb_network_header(frag), skb_network_header(skb), hlen);
			if (skb_copy_bits(skb, static_cast<int>(ptr), frag->data + hlen,
					  static_cast<int>(len))) {
				kfree_skb(frag);
				err = -EINVAL;
				goto fail;
			}
			left -= len;

			struct iphdr *fiph = ip_hdr(frag);
			// 3000 payload bytes with room 1480 give the values 0, 185 and 370, the last piece
			// holding 40 bytes.
			u16 field = static_cast<u16>(offset / 8);
			if (df)
				field |= IP_DF;
			if (left > 0 || not_last_frag)
				field |= IP_MF;
			fiph->frag_off = htons(field);
			fiph->tot_len = htons(static_cast<u16>(len + hlen));
			ip_send_check(fiph);
			// The header kept for the next fragments loses what is not copied.
			if (first && hlen > sizeof(struct iphdr))
				ip_options_fragment(reinterpret_cast<unsigned char *>(iph + 1),
						    hlen - static_cast<unsigned int>(sizeof(struct iphdr)));
			first = false;
			ptr += len;
			offset += len;

			// The fragment is given away here, so the failure path frees only the original; pieces
			// sent earlier are not recalled.
			err = ip_finish_output2(frag);
			if (err)
				goto fail;
		}
	}
	consume_skb(skb);
	return 0;
fail:
	kfree_skb(skb);
	return err;
}

} // namespace

int ip_local_out(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	(void)net;
	(void)sk;
	struct rtable *rt = skb_rtable(skb);
	if (!rt || !rt->dst.dev || skb->network_header == static_cast<u16>(~0U) ||
	    skb_network_offset(skb) < 0 ||
	    skb->len < static_cast<unsigned>(skb_network_offset(skb)) + sizeof(struct iphdr)) {
		kfree_skb(skb);
		return -EINVAL;
	}
	if (skb_network_offset(skb) > 0)
		__skb_pull(skb, static_cast<unsigned int>(skb_network_offset(skb)));
	// The fixed 20 bytes must be linear before ihl is read, and ihl then tells how much more to
	// pull.
	if (!pskb_may_pull(skb, sizeof(struct iphdr)) || ip_hdr(skb)->ihl < 5 ||
	    !pskb_may_pull(skb, ip_hdrlen(skb))) {
		kfree_skb(skb);
		return -EINVAL;
	}
	struct iphdr *iph = ip_hdr(skb);
	iph->tot_len = htons(static_cast<u16>(skb->len));
	ip_send_check(iph);
	skb->protocol = htons(ETH_P_IP);
	skb->dev = rt->dst.dev;

	unsigned int mtu = dst_mtu(&rt->dst);
	if (skb_is_gso(skb) || skb->len <= mtu)
		return ip_finish_output2(skb);
	// With ignore_df set the packet is split all the same, and each piece still carries DF.
	if ((iph->frag_off & htons(IP_DF)) && !skb->ignore_df) {
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	return ip_fragment(skb, mtu);
}
