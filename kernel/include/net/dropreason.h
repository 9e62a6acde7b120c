// SPDX-License-Identifier: GPL-2.0-or-later
// Why a frame was freed, as kfree_skb_reason tells the drop tracepoint.
// The names are the kernel's; only those this tree can meet are here,
// in the kernel's order.
#pragma once

enum skb_drop_reason {
	// Not dropped: consumed, or not freed yet.
	SKB_NOT_DROPPED_YET = 0,
	// Drop reason is not specified.
	SKB_DROP_REASON_NOT_SPECIFIED,
	// Socket not found.
	SKB_DROP_REASON_NO_SOCKET,
	// Packet size is too small.
	SKB_DROP_REASON_PKT_TOO_SMALL,
	// UDP checksum error.
	SKB_DROP_REASON_UDP_CSUM,
	// Dropped by netfilter.
	SKB_DROP_REASON_NETFILTER_DROP,
	// Packet not for this host.
	SKB_DROP_REASON_OTHERHOST,
	// IP checksum error.
	SKB_DROP_REASON_IP_CSUM,
	// There is something wrong with the IP header.
	SKB_DROP_REASON_IP_INHDR,
	// No support for the IP protocol.
	SKB_DROP_REASON_IP_NOPROTO,
	// An IP unicast packet in a link-layer multicast or broadcast frame.
	SKB_DROP_REASON_UNICAST_IN_L2_MULTICAST,
	// No route to the destination on output.
	SKB_DROP_REASON_IP_OUTNOROUTES,
	// The neighbour entry could not be created.
	SKB_DROP_REASON_NEIGH_CREATEFAIL,
	// Neighbour resolution failed.
	SKB_DROP_REASON_NEIGH_FAILED,
	// The neighbour's pending queue is full.
	SKB_DROP_REASON_NEIGH_QUEUEFULL,
	// The neighbour entry is dead.
	SKB_DROP_REASON_NEIGH_DEAD,
	// Dropped by the queueing discipline.
	SKB_DROP_REASON_QDISC_DROP,
	// Protocol not implemented or not supported.
	SKB_DROP_REASON_UNHANDLED_PROTO,
	// Checksum computation failed.
	SKB_DROP_REASON_SKB_CSUM,
	// GSO segmentation failed.
	SKB_DROP_REASON_SKB_GSO_SEG,
	// The device driver found the header invalid.
	SKB_DROP_REASON_DEV_HDR,
	// The device is not up or its carrier is off.
	SKB_DROP_REASON_DEV_READY,
	// Out of memory.
	SKB_DROP_REASON_NOMEM,
	// The header is truncated.
	SKB_DROP_REASON_HDR_TRUNC,
	// The protocol field does not match the packet.
	SKB_DROP_REASON_INVALID_PROTO,
	// The packet exceeds the MTU and cannot be fragmented.
	SKB_DROP_REASON_PKT_TOO_BIG,
	SKB_DROP_REASON_MAX,
};
