// SPDX-License-Identifier: GPL-2.0-or-later
// Segmentation of GSO frames and checksum completion, as the transmit path
// does them in software for a device without those offloads.
#include <net/gso.h>

#include <algorithm>
#include <cstring>

#include <asm/byteorder.h>
#include <net/checksum.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/if_ether.h>
#include <linux/if_vlan.h>
#include <linux/in.h>
#include <net/ip.h>
#include <linux/ipv6.h>
#include <net/route.h>
#include <linux/tcp.h>
#include <linux/udp.h>

namespace {

struct sk_buff *seg_error(int err)
{
	return static_cast<struct sk_buff *>(ERR_PTR(err));
}

// Where the headers of a GSO frame lie, relative to skb->data.
struct Layout {
	bool v4;
	u8 l4proto;
	unsigned int nh;   // network header
	unsigned int th;   // transport header
	unsigned int hdr;  // all headers, the payload follows
};

// The network protocol: skb->protocol, or behind 802.1Q tags kept in the
// data the type just in front of the network header.
__be16 network_protocol(const struct sk_buff *skb, unsigned int nh)
{
	__be16 type = skb->protocol;
	if ((type == htons(ETH_P_8021Q) || type == htons(ETH_P_8021AD)) && nh >= 2) {
		if (skb_copy_bits(skb, static_cast<int>(nh) - 2, &type, 2))
			return 0;
	}
	return type;
}

// The network and transport headers from nh on, a packet of the given
// EtherType, segmented as the GSO type says.
int parse_l3(struct sk_buff *skb, unsigned int nh, __be16 proto, unsigned int type, Layout *l)
{
	l->nh = nh;
	if (proto == htons(ETH_P_IP)) {
		if (!pskb_may_pull(skb, l->nh + sizeof(struct iphdr)))
			return -EINVAL;
		const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data + l->nh);
		unsigned int ihl = iph->ihl * 4u;
		if (iph->version != 4 || ihl < sizeof(struct iphdr) || ip_is_fragment(iph))
			return -EINVAL;
		l->v4 = true;
		l->l4proto = iph->protocol;
		l->th = l->nh + ihl;
	} else if (proto == htons(ETH_P_IPV6)) {
		if (!pskb_may_pull(skb, l->nh + sizeof(struct ipv6hdr)))
			return -EINVAL;
		const auto *ip6 = reinterpret_cast<const struct ipv6hdr *>(skb->data + l->nh);
		if (ip6->version != 6)
			return -EINVAL;
		// Extension headers are not walked.
		l->v4 = false;
		l->l4proto = ip6->nexthdr;
		l->th = l->nh + sizeof(struct ipv6hdr);
	} else {
		return -EPROTONOSUPPORT;
	}

	if (l->l4proto == IPPROTO_TCP) {
		if (!(type & (l->v4 ? SKB_GSO_TCPV4 : SKB_GSO_TCPV6)))
			return -EINVAL;
		if (!pskb_may_pull(skb, l->th + sizeof(struct tcphdr)))
			return -EINVAL;
		unsigned int thlen = __tcp_hdrlen(reinterpret_cast<const struct tcphdr *>(skb->data + l->th));
		if (thlen < sizeof(struct tcphdr) || !pskb_may_pull(skb, l->th + thlen))
			return -EINVAL;
		l->hdr = l->th + thlen;
	} else if (l->l4proto == IPPROTO_UDP) {
		if (!(type & SKB_GSO_UDP_L4))
			return -EPROTONOSUPPORT;
		if (!pskb_may_pull(skb, l->th + sizeof(struct udphdr)))
			return -EINVAL;
		l->hdr = l->th + sizeof(struct udphdr);
	} else {
		return -EPROTONOSUPPORT;
	}
	return 0;
}

int parse(struct sk_buff *skb, Layout *l)
{
	if (skb->network_header == static_cast<u16>(~0U) || skb_network_offset(skb) < 0)
		return -EINVAL;
	auto nh = static_cast<unsigned int>(skb_network_offset(skb));
	return parse_l3(skb, nh, network_protocol(skb, nh), skb_shinfo(skb)->gso_type, l);
}

constexpr unsigned int udp_tunnel_types = SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM;
constexpr unsigned int gre_types = SKB_GSO_GRE | SKB_GSO_GRE_CSUM;

// The outer headers of a tunnel GSO frame, relative to skb->data.
struct Tunnel {
	bool udp;
	bool csum;	   // the outer UDP or GRE checksum is computed per segment
	unsigned int nh;   // outer IPv4 header
	unsigned int th;   // UDP or GRE header
	unsigned int mac;  // inner Ethernet header
};

bool is_tunnel(const struct sk_buff *skb)
{
	return skb->encapsulation && (skb_shinfo(skb)->gso_type & (udp_tunnel_types | gre_types));
}

// Outer IPv4 and UDP or GRE up to the inner mac header, then the inner
// frame as the stack finds it: its EtherType behind up to eight tags.
int parse_tunnel(struct sk_buff *skb, Tunnel *t, Layout *inner)
{
	unsigned int type = skb_shinfo(skb)->gso_type;
	t->udp = type & udp_tunnel_types;
	if (t->udp && (type & gre_types))
		return -EINVAL;
	t->csum = type & (SKB_GSO_UDP_TUNNEL_CSUM | SKB_GSO_GRE_CSUM);
	if (skb->network_header == static_cast<u16>(~0U) || skb_network_offset(skb) < 0)
		return -EINVAL;
	t->nh = static_cast<unsigned int>(skb_network_offset(skb));
	if (network_protocol(skb, t->nh) != htons(ETH_P_IP))
		return -EPROTONOSUPPORT;
	if (!pskb_may_pull(skb, t->nh + sizeof(struct iphdr)))
		return -EINVAL;
	const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data + t->nh);
	unsigned int ihl = iph->ihl * 4u;
	if (iph->version != 4 || ihl < sizeof(struct iphdr) || ip_is_fragment(iph) ||
	    iph->protocol != (t->udp ? IPPROTO_UDP : IPPROTO_GRE))
		return -EINVAL;
	t->th = t->nh + ihl;

	// The tunnel header: UDP and what follows it, or GRE with its
	// checksum word when it is to carry one.
	unsigned int min_tnl = t->udp ? sizeof(struct udphdr) : (t->csum ? 8u : 4u);
	if (skb_inner_mac_offset(skb) < static_cast<int>(t->th + min_tnl))
		return -EINVAL;
	t->mac = static_cast<unsigned int>(skb_inner_mac_offset(skb));
	if (skb->inner_protocol_type != ENCAP_TYPE_ETHER || skb->inner_protocol != htons(ETH_P_TEB))
		return -EPROTONOSUPPORT;

	unsigned int nh = t->mac + ETH_HLEN;
	__be16 proto;
	if (skb_copy_bits(skb, static_cast<int>(nh) - 2, &proto, 2))
		return -EINVAL;
	for (int depth = 0; eth_type_vlan(proto); depth++) {
		if (depth == 8 || skb_copy_bits(skb, static_cast<int>(nh) + 2, &proto, 2))
			return -EINVAL;
		nh += VLAN_HLEN;
	}
	return parse_l3(skb, nh, proto, type, inner);
}

// What a segment inherits from the frame it was cut from.
void copy_metadata(struct sk_buff *to, const struct sk_buff *from)
{
	to->dev = from->dev;
	to->tstamp = from->tstamp;
	to->tstamp_type = from->tstamp_type;
	std::memcpy(to->cb, from->cb, sizeof(to->cb));
	skb_dst_set(to, dst_clone(skb_dst(from)));
	to->pkt_type = from->pkt_type;
	to->priority = from->priority;
	to->protocol = from->protocol;
	to->mark = from->mark;
	to->hash = from->hash;
	to->l4_hash = from->l4_hash;
	to->skb_iif = from->skb_iif;
	to->queue_mapping = from->queue_mapping;
	to->ignore_df = from->ignore_df;
	to->vlan_present = from->vlan_present;
	to->vlan_proto = from->vlan_proto;
	to->vlan_tci = from->vlan_tci;
	to->ip_summed = CHECKSUM_NONE;
}

// Fixes the headers of one segment: lengths, identification, sequence,
// flags and checksums.
void finish_segment(struct sk_buff *seg, const Layout &l, unsigned int index, bool last,
		    unsigned int mss, bool fixedid)
{
	unsigned char *d = seg->data;
	unsigned int l4len = seg->len - l.th;
	if (l.v4) {
		auto *iph = reinterpret_cast<struct iphdr *>(d + l.nh);
		iph->tot_len = htons(static_cast<u16>(seg->len - l.nh));
		if (!fixedid)
			iph->id = htons(static_cast<u16>(ntohs(iph->id) + index));
		ip_send_check(iph);
	} else {
		auto *ip6 = reinterpret_cast<struct ipv6hdr *>(d + l.nh);
		ip6->payload_len = htons(static_cast<u16>(seg->len - l.th));
	}

	__sum16 *check;
	if (l.l4proto == IPPROTO_TCP) {
		auto *th = reinterpret_cast<struct tcphdr *>(d + l.th);
		th->seq = htonl(ntohl(th->seq) + index * mss);
		if (index)
			th->cwr = 0;
		if (!last)
			th->fin = th->psh = 0;
		check = &th->check;
	} else {
		auto *uh = reinterpret_cast<struct udphdr *>(d + l.th);
		uh->len = htons(static_cast<u16>(l4len));
		check = &uh->check;
	}
	*check = 0;
	__wsum sum = csum_partial(d + l.th, static_cast<int>(l4len), 0);
	__sum16 folded;
	if (l.v4) {
		const auto *iph = reinterpret_cast<const struct iphdr *>(d + l.nh);
		folded = csum_tcpudp_magic(iph->saddr, iph->daddr, l4len, l.l4proto, sum);
	} else {
		const auto *ip6 = reinterpret_cast<const struct ipv6hdr *>(d + l.nh);
		folded = csum_ipv6_magic(&ip6->saddr, &ip6->daddr, l4len, l.l4proto, sum);
	}
	if (l.l4proto == IPPROTO_UDP && folded == 0)
		folded = CSUM_MANGLED_0;
	*check = folded;
}

// The outer headers of one segment of a tunnel GSO frame. The outer
// identification counts up whatever the GSO type: SKB_GSO_TCP_FIXEDID is
// the inner header's.
void finish_tunnel(struct sk_buff *seg, const Tunnel &t, unsigned int index)
{
	unsigned char *d = seg->data;
	auto *iph = reinterpret_cast<struct iphdr *>(d + t.nh);
	iph->tot_len = htons(static_cast<u16>(seg->len - t.nh));
	iph->id = htons(static_cast<u16>(ntohs(iph->id) + index));
	ip_send_check(iph);

	unsigned int len = seg->len - t.th;
	if (t.udp) {
		auto *uh = reinterpret_cast<struct udphdr *>(d + t.th);
		uh->len = htons(static_cast<u16>(len));
		// Without the _CSUM type the field stays as the sender wrote it.
		if (!t.csum)
			return;
		uh->check = 0;
		__sum16 folded = csum_tcpudp_magic(iph->saddr, iph->daddr, len, IPPROTO_UDP,
						   csum_partial(d + t.th, static_cast<int>(len), 0));
		uh->check = folded ? folded : CSUM_MANGLED_0;
		return;
	}
	if (!t.csum)
		return;
	// GRE: the checksum and the reserved word after the base header.
	auto *pcsum = reinterpret_cast<__sum16 *>(d + t.th + 4);
	std::memset(pcsum, 0, 4);
	*pcsum = csum_fold(csum_partial(d + t.th, static_cast<int>(len), 0));
}

void set_segment_headers(struct sk_buff *seg, const struct sk_buff *skb, const Layout &l, const Tunnel *t)
{
	// As the kernel's segmentation: whatever precedes the (outer) network
	// header in the data is the link-layer header.
	skb_reset_mac_header(seg);
	if (!t) {
		skb_set_network_header(seg, static_cast<int>(l.nh));
		skb_set_transport_header(seg, static_cast<int>(l.th));
		seg->mac_len = static_cast<u16>(l.nh);
		return;
	}
	skb_set_network_header(seg, static_cast<int>(t->nh));
	skb_set_transport_header(seg, static_cast<int>(t->th));
	seg->mac_len = static_cast<u16>(t->nh);
	seg->inner_mac_header = static_cast<u16>(seg->mac_header + t->mac);
	seg->inner_network_header = static_cast<u16>(seg->mac_header + l.nh);
	seg->inner_transport_header = static_cast<u16>(seg->mac_header + l.th);
	seg->inner_protocol = skb->inner_protocol;
	seg->inner_protocol_type = skb->inner_protocol_type;
	// Every checksum is complete: nothing is left to offload inside.
	seg->encapsulation = 0;
}

} // namespace

struct sk_buff *skb_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	(void)features;
	unsigned int mss = skb_shinfo(skb)->gso_size;
	if (!mss)
		return seg_error(-EINVAL);
	Layout l{};
	Tunnel tunnel{};
	const Tunnel *t = nullptr;
	if (is_tunnel(skb)) {
		if (int err = parse_tunnel(skb, &tunnel, &l))
			return seg_error(err);
		t = &tunnel;
	} else if (int err = parse(skb, &l)) {
		return seg_error(err);
	}

	bool fixedid = skb_shinfo(skb)->gso_type & SKB_GSO_TCP_FIXEDID;
	unsigned int headroom = skb_headroom(skb);
	unsigned int payload = skb->len - l.hdr;
	// What fits one segment is no work for the cut: tcp_gso_segment hands
	// it back as it is (no list), __udp_gso_segment refuses it.
	if (payload <= mss)
		return l.l4proto == IPPROTO_TCP ? nullptr : seg_error(-EINVAL);
	struct sk_buff *segs = nullptr;
	struct sk_buff **tail = &segs;
	struct sk_buff *last = nullptr;
	unsigned int index = 0;
	for (unsigned int off = 0; off < payload; off += mss, index++) {
		unsigned int n = std::min(mss, payload - off);
		struct sk_buff *seg = alloc_skb(headroom + l.hdr + n, GFP_ATOMIC);
		if (!seg) {
			kfree_skb_list(segs);
			return seg_error(-ENOMEM);
		}
		skb_reserve(seg, static_cast<int>(headroom));
		unsigned char *p = static_cast<unsigned char *>(skb_put(seg, l.hdr + n));
		if (skb_copy_bits(skb, 0, p, static_cast<int>(l.hdr)) ||
		    skb_copy_bits(skb, static_cast<int>(l.hdr + off), p + l.hdr, static_cast<int>(n))) {
			kfree_skb(seg);
			kfree_skb_list(segs);
			return seg_error(-EINVAL);
		}
		copy_metadata(seg, skb);
		set_segment_headers(seg, skb, l, t);
		finish_segment(seg, l, index, off + n >= payload, mss, fixedid);
		if (t)
			finish_tunnel(seg, *t, index);
		*tail = seg;
		tail = &seg->next;
		last = seg;
	}
	segs->prev = last;
	return segs;
}

int skb_checksum_help(struct sk_buff *skb)
{
	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		skb->ip_summed = CHECKSUM_NONE;
		return 0;
	}
	if (skb->ip_summed != CHECKSUM_PARTIAL)
		return 0;
	if (skb_is_gso(skb))
		return -EINVAL;
	int start = static_cast<int>(skb->csum_start) - static_cast<int>(skb_headroom(skb));
	if (start < 0 || start >= static_cast<int>(skb_headlen(skb)))
		return -EINVAL;
	__wsum csum = skb_checksum(skb, start, static_cast<int>(skb->len) - start, 0);
	int at = start + skb->csum_offset;
	if (at + static_cast<int>(sizeof(__sum16)) > static_cast<int>(skb_headlen(skb)))
		return -EINVAL;
	if (int err = skb_ensure_writable(skb, static_cast<unsigned int>(at) + sizeof(__sum16)))
		return err;
	__sum16 folded = csum_fold(csum);
	if (!folded)
		folded = CSUM_MANGLED_0;
	std::memcpy(skb->data + at, &folded, sizeof(folded));
	skb->ip_summed = CHECKSUM_NONE;
	return 0;
}
