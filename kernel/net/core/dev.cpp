// The receive path up to the netdev-ingress hooks and the host's own stack,
// and the transmit entry point. Frames arrive from the machine as a NIC
// driver would hand them over, in softirq context.
#include <algorithm>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "kernel/accounting.h"
#include <asm/byteorder.h>
#include <linux/err.h>
#include <linux/etherdevice.h>
#include <net/checksum.h>
#include <net/gso.h>
#include <linux/in.h>
#include <net/ip.h>
#include <linux/ipv6.h>
#include <linux/tcp.h>
#include <linux/if_vlan.h>
#include "kernel/netdev_platform.h"
#include <linux/netdevice.h>
#include <linux/netfilter.h>
#include "kernel/platform.h"
#include <linux/rcupdate.h>
#include <linux/skbuff.h>

namespace {

constexpr u16 eth_p_802_3_min = 0x0600;
constexpr u16 eth_p_802_3 = 0x0001;
constexpr u16 eth_p_802_2 = 0x0004;

// Softirq context for the thread that runs the receive path.
struct Softirq {
	Softirq() { kern::atomic_enter(); }
	~Softirq() { kern::atomic_exit(); }
	Softirq(const Softirq &) = delete;
	Softirq &operator=(const Softirq &) = delete;
};

bool usable(const struct net_device *dev)
{
	return dev && READ_ONCE(dev->reg_state) == NETREG_REGISTERED && netif_running(dev);
}

// What eth_type_trans leaves: MAC header at the frame start, data after the
// Ethernet header, pkt_type from the destination, protocol from the type
// (or the 802.3/802.2 pseudo types for length fields).
__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	skb->dev = dev;
	skb_reset_mac_header(skb);
	const struct ethhdr *eth = reinterpret_cast<const struct ethhdr *>(skb->data);
	skb_pull(skb, ETH_HLEN);

	if (is_multicast_ether_addr(eth->h_dest))
		skb->pkt_type = ether_addr_equal(eth->h_dest, dev->broadcast) ? PACKET_BROADCAST
									  : PACKET_MULTICAST;
	else if (!ether_addr_equal(eth->h_dest, dev->dev_addr))
		skb->pkt_type = PACKET_OTHERHOST;
	else
		skb->pkt_type = PACKET_HOST;

	if (ntohs(eth->h_proto) >= eth_p_802_3_min)
		return eth->h_proto;
	u16 first;
	if (skb->len >= 2 && skb_copy_bits(skb, 0, &first, 2) == 0 && first == 0xFFFF)
		return htons(eth_p_802_3);
	return htons(eth_p_802_2);
}

// The core's untagging: the tag goes out of band, the protocol becomes the
// type behind it, and the addresses move up over the tag so that the 14
// bytes before the network header read destination, source, inner type.
struct sk_buff *vlan_untag(struct sk_buff *skb)
{
	if (skb_vlan_tag_present(skb))
		return skb;
	if (!pskb_may_pull(skb, VLAN_HLEN + 2)) {
		kfree_skb(skb);
		return nullptr;
	}
	struct vlan_hdr vhdr;
	std::memcpy(&vhdr, skb->data, sizeof(vhdr));
	__vlan_hwaccel_put_tag(skb, skb->protocol, ntohs(vhdr.h_vlan_TCI));
	skb_pull_rcsum(skb, VLAN_HLEN);
	if (ntohs(vhdr.h_vlan_encapsulated_proto) >= eth_p_802_3_min)
		skb->protocol = vhdr.h_vlan_encapsulated_proto;
	else
		skb->protocol = htons(eth_p_802_2);

	if (skb_cow(skb, skb_headroom(skb)) < 0) {
		kfree_skb(skb);
		return nullptr;
	}
	unsigned char *mac = skb_mac_header(skb);
	std::memmove(mac + VLAN_HLEN, mac, 2 * ETH_ALEN);
	skb->mac_header = static_cast<u16>(skb->mac_header + VLAN_HLEN);
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	skb_reset_mac_len(skb);
	return skb;
}

// Calls fn with the frame as Ethernet bytes from offset `from` (relative to
// data), an out-of-band tag written back in behind the addresses, as a NIC
// reads it for the wire. A linear untagged frame is handed over in place.
template <typename Fn>
void with_wire_bytes(const struct sk_buff *skb, int from, Fn &&fn)
{
	bool tag = skb_vlan_tag_present(skb);
	auto len = static_cast<size_t>(static_cast<int>(skb->len) - from);
	if (!tag && !skb->data_len) {
		fn(std::span<const unsigned char>(skb->data + from, len));
		return;
	}
	size_t size = len + (tag && len >= 2 * ETH_ALEN ? VLAN_HLEN : 0);
	unsigned char local[2048];
	std::vector<unsigned char> large;
	unsigned char *out = local;
	if (size > sizeof(local)) {
		large.resize(size);
		out = large.data();
	}
	if (size == len) {
		if (skb_copy_bits(skb, from, out, static_cast<int>(len))) {
			kern::report_bug("frame shorter than its length");
			std::memset(out, 0, len);
		}
		fn(std::span<const unsigned char>(out, len));
		return;
	}
	if (skb_copy_bits(skb, from, out, 2 * ETH_ALEN) ||
	    skb_copy_bits(skb, from + 2 * ETH_ALEN, out + 2 * ETH_ALEN + VLAN_HLEN,
			  static_cast<int>(len) - 2 * ETH_ALEN)) {
		kern::report_bug("frame shorter than its length");
		std::memset(out, 0, size);
	}
	out[2 * ETH_ALEN] = static_cast<unsigned char>(ntohs(skb->vlan_proto) >> 8);
	out[2 * ETH_ALEN + 1] = static_cast<unsigned char>(ntohs(skb->vlan_proto));
	out[2 * ETH_ALEN + 2] = static_cast<unsigned char>(skb->vlan_tci >> 8);
	out[2 * ETH_ALEN + 3] = static_cast<unsigned char>(skb->vlan_tci);
	fn(std::span<const unsigned char>(out, size));
}

// The host's own stack takes the frame, as it stands after the hooks.
void deliver_local(struct sk_buff *skb)
{
	int from = skb_mac_header_was_set(skb) ? std::min(skb_mac_offset(skb), 0) : 0;
	if (host::Host *h = kern::current_host())
		with_wire_bytes(skb, from, [&](std::span<const unsigned char> frame) {
			h->deliver_local(skb->dev->ifindex, frame);
		});
	consume_skb(skb);
}

std::function<void(const struct sk_buff *)> xmit_tap;

int xmit_one(struct sk_buff *skb, struct net_device *dev)
{
	if (xmit_tap)
		xmit_tap(skb);
	if (host::Host *h = kern::current_host())
		with_wire_bytes(skb, 0, [&](std::span<const unsigned char> frame) { h->transmit(dev->ifindex, frame); });
	consume_skb(skb);
	return NET_XMIT_SUCCESS;
}

} // namespace

int dev_queue_xmit(struct sk_buff *skb)
{
	Softirq bh;
	struct net_device *dev = skb->dev;
	if (!usable(dev)) {
		kfree_skb(skb);
		return NET_XMIT_DROP;
	}
	// The devices here have no offloads: GSO frames are cut in software and
	// checksums completed, as the kernel's transmit validation does.
	if (skb_is_gso(skb)) {
		struct sk_buff *segs = skb_gso_segment(skb, 0);
		if (IS_ERR_OR_NULL(segs)) {
			kfree_skb(skb);
			return NET_XMIT_DROP;
		}
		consume_skb(skb);
		while (segs) {
			struct sk_buff *next = segs->next;
			segs->next = segs->prev = nullptr;
			xmit_one(segs, dev);
			segs = next;
		}
		return NET_XMIT_SUCCESS;
	}
	if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_help(skb)) {
		kfree_skb(skb);
		return NET_XMIT_DROP;
	}
	return xmit_one(skb, dev);
}

namespace kern {

// A merged TCP packet becomes a GSO frame: the segment size and count, and
// the checksum left to complete over the pseudo-header. Only headers GRO
// could have merged qualify; anything else is dropped.
static bool mark_gso(struct sk_buff *skb, unsigned int mss)
{
	unsigned int nh = static_cast<unsigned int>(skb_network_offset(skb));
	unsigned int l3_len, l4_off, payload;
	u16 proto = ntohs(skb->protocol);
	struct tcphdr *th;

	if (!mss || !pskb_may_pull(skb, nh + 40))
		return false;
	if (proto == ETH_P_IP) {
		struct iphdr *iph = ip_hdr(skb);
		if (iph->protocol != IPPROTO_TCP || ip_is_fragment(iph) || iph->ihl < 5 ||
		    ntohs(iph->tot_len) < iph->ihl * 4u || ntohs(iph->tot_len) > skb->len - nh)
			return false;
		l4_off = nh + iph->ihl * 4u;
		l3_len = ntohs(iph->tot_len) - iph->ihl * 4u;
		if (!pskb_may_pull(skb, l4_off + sizeof(struct tcphdr)))
			return false;
		iph = ip_hdr(skb);
		skb_set_transport_header(skb, static_cast<int>(l4_off));
		th = tcp_hdr(skb);
		th->check = ~csum_tcpudp_magic(iph->saddr, iph->daddr, l3_len, IPPROTO_TCP, 0);
		skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	} else if (proto == ETH_P_IPV6) {
		struct ipv6hdr *ip6 = ipv6_hdr(skb);
		if (ip6->nexthdr != IPPROTO_TCP || ntohs(ip6->payload_len) > skb->len - nh - sizeof(*ip6))
			return false;
		l4_off = nh + sizeof(struct ipv6hdr);
		l3_len = ntohs(ip6->payload_len);
		if (!pskb_may_pull(skb, l4_off + sizeof(struct tcphdr)))
			return false;
		ip6 = ipv6_hdr(skb);
		skb_set_transport_header(skb, static_cast<int>(l4_off));
		th = tcp_hdr(skb);
		th->check = ~csum_ipv6_magic(&ip6->saddr, &ip6->daddr, l3_len, IPPROTO_TCP, 0);
		skb_shinfo(skb)->gso_type = SKB_GSO_TCPV6;
	} else {
		return false;
	}
	if (th->doff < 5 || l3_len <= th->doff * 4u)
		return false;
	payload = l3_len - th->doff * 4u;
	skb_shinfo(skb)->gso_size = static_cast<unsigned short>(mss);
	skb_shinfo(skb)->gso_segs = static_cast<unsigned short>((payload + mss - 1) / mss);
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
	skb->csum_offset = offsetof(struct tcphdr, check);
	return true;
}

static int receive(struct net_device *dev, std::span<const std::uint8_t> frame, unsigned int mss)
{
	Softirq bh;
	if (!usable(dev) || frame.size() < ETH_HLEN)
		return NF_DROP;
	struct sk_buff *skb = netdev_alloc_skb(dev, static_cast<unsigned int>(frame.size()));
	if (!skb)
		return NF_DROP;
	skb_put_data(skb, frame.data(), static_cast<unsigned int>(frame.size()));
	skb->skb_iif = dev->ifindex;
	skb->protocol = eth_type_trans(skb, dev);
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	skb_reset_mac_len(skb);

	u16 proto = ntohs(skb->protocol);
	if (proto == ETH_P_8021Q || proto == ETH_P_8021AD) {
		skb = vlan_untag(skb);
		if (!skb)
			return NF_DROP;
	}
	if (mss && !mark_gso(skb, mss)) {
		kfree_skb(skb);
		return NF_DROP;
	}

	rcu_read_lock();
	unsigned int verdict = nf_hook_ingress(skb);
	if (verdict == NF_ACCEPT)
		deliver_local(skb);
	rcu_read_unlock();
	return static_cast<int>(verdict);
}

int netdev_receive(struct net_device *dev, std::span<const std::uint8_t> frame)
{
	return receive(dev, frame, 0);
}

int netdev_receive_gso(struct net_device *dev, std::span<const std::uint8_t> frame, unsigned int mss)
{
	return receive(dev, frame, mss);
}

void set_xmit_tap(std::function<void(const struct sk_buff *)> tap)
{
	xmit_tap = std::move(tap);
}

} // namespace kern
