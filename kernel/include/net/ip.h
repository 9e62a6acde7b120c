// SPDX-License-Identifier: GPL-2.0-or-later
// IPv4: the header, identification, local output with fragmentation, and
// reassembly.
#pragma once

#include <asm/byteorder.h>
#include <net/checksum.h>
#include <net/gso.h>
#include <linux/in.h>
#include <linux/skbuff.h>
#include <linux/ip.h>
#include <linux/types.h>

struct net;
struct sock;


// frag_off, host order.
#define IP_CE 0x8000
#define IP_DF 0x4000
#define IP_MF 0x2000
#define IP_OFFSET 0x1FFF

#define IPV4_MIN_MTU 68
#define IP_MAX_MTU 0xFFFFU

// Options: the copied flag and the two one-byte kinds.
#define IPOPT_COPY 0x80
#define IPOPT_END 0
#define IPOPT_NOOP 1

// The IPv4 layer's part of skb->cb; whoever hands a packet to it clears it.
struct ip_options {
	__be32 faddr;
	__be32 nexthop;
	unsigned char optlen;
	unsigned char srr;
	unsigned char rr;
	unsigned char ts;
	unsigned char is_strictroute : 1, srr_is_hit : 1, is_changed : 1, rr_needaddr : 1,
		ts_needtime : 1, ts_needaddr : 1;
	unsigned char router_alert;
	unsigned char cipso;
	unsigned char __pad2;
};

struct inet_skb_parm {
	int iif;
	struct ip_options opt;
	u16 flags;
	u16 frag_max_size;
};

#define IPCB(skb) ((struct inet_skb_parm *)((skb)->cb))

static inline unsigned int ip_hdrlen(const struct sk_buff *skb)
{
	return ip_hdr(skb)->ihl * 4u;
}

static inline void ip_send_check(struct iphdr *iph)
{
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
}

static inline bool ip_is_fragment(const struct iphdr *iph)
{
	return (iph->frag_off & htons(IP_MF | IP_OFFSET)) != 0;
}

// Reserves segs consecutive identifications for packets from iph->saddr to
// iph->daddr with iph->protocol and writes the first to iph->id. Counters
// are per bucket of a keyed hash over those fields, start at random values
// and jump ahead by a random amount below the ticks since the bucket was
// last used, all from the machine's randomness.
void __ip_select_ident(struct net *net, struct iphdr *iph, int segs);

// Sends a built IPv4 packet along its route (skb_dst, an rtable): sets the
// total length and header checksum, the protocol and the route's device,
// then hands it to the route's next hop (ip_neigh_for_gw, neigh_output).
// A packet longer than the route's MTU is cut into fragments when DF is
// clear or skb->ignore_df is set; with DF set it is dropped (-EMSGSIZE).
// Options are not copied into later fragments unless their copied flag is
// set; the others become no-ops there, so all fragments share one header
// length. GSO packets go out whole, to be segmented on transmit. No
// netfilter output hooks run. The packet is consumed; the result is the
// neighbour output's (0 or a NET_XMIT_* code) or a negative errno: -EINVAL
// without a route or next hop, -ENOMEM when a fragment cannot be made.
int ip_local_out(struct net *net, struct sock *sk, struct sk_buff *skb);

// Reassembly users: a queue belongs to one user; any u32 works.
enum ip_defrag_users {
	IP_DEFRAG_LOCAL_DELIVER,
	IP_DEFRAG_CALL_RA_CHAIN,
	IP_DEFRAG_CONNTRACK_IN,
	__IP_DEFRAG_CONNTRACK_IN_END = IP_DEFRAG_CONNTRACK_IN + 0xFFFF,
	IP_DEFRAG_CONNTRACK_OUT,
	__IP_DEFRAG_CONNTRACK_OUT_END = IP_DEFRAG_CONNTRACK_OUT + 0xFFFF,
	IP_DEFRAG_CONNTRACK_BRIDGE_IN,
	__IP_DEFRAG_CONNTRACK_BRIDGE_IN = IP_DEFRAG_CONNTRACK_BRIDGE_IN + 0xFFFF,
	IP_DEFRAG_VS_IN,
	IP_DEFRAG_VS_OUT,
	IP_DEFRAG_VS_FWD,
	IP_DEFRAG_AF_PACKET,
	IP_DEFRAG_MACVLAN,
};

// Seconds an incomplete datagram waits for its missing fragments.
#define IP_FRAG_TIME 30
// Bytes of queued fragments per namespace above which new ones are dropped.
#define IPFRAG_HIGH_THRESH (4 * 1024 * 1024)

// Takes a fragment whose IPv4 header is at the network header. Queues are
// per namespace and keyed by source, destination, identification, protocol
// and user. When the fragment completes its datagram, returns 0 and skb is
// the whole datagram: linear, data, network and MAC header at the IPv4
// header, total length set, fragment field 0, checksum recomputed,
// CHECKSUM_NONE; the frame keeps its device and route. Otherwise the
// fragment is taken (queued or freed) and the result is -EINPROGRESS
// (queued), -EINVAL (malformed, a duplicate, or an overlap, which drops
// the whole datagram) or -ENOMEM (over the memory bound, or no memory).
int ip_defrag(struct net *net, struct sk_buff *skb, u32 user);

namespace kern {

// Machine face. Reassembly queues and identification state of one
// namespace go when it is destroyed; inet_reset drops them everywhere
// (machine shutdown, or a test's final check).
void inet_net_exit(struct net *net);
void inet_reset();
// Queues pending and their memory in a namespace.
unsigned int ipfrag_queue_count(struct net *net);
long ipfrag_mem(struct net *net);

} // namespace kern
