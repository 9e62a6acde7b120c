// SPDX-License-Identifier: GPL-2.0-or-later
// Software fallbacks for transmit offloads: segmentation of GSO frames and
// completion of CHECKSUM_PARTIAL checksums.
#pragma once

#include <linux/netdev_features.h>
#include <linux/skbuff.h>

// Cuts a GSO frame (TCP over IPv4 or IPv6, UDP over IPv4 or IPv6 with
// SKB_GSO_UDP_L4) into a list of complete packets linked through next, the
// first one's prev pointing at the last. Whatever lies between skb->data
// and the network header (a link-layer header pushed in front) is repeated
// in every segment; each segment's data starts there too. Every segment
// carries its own IP length, identification (IPv4: one more per segment
// unless SKB_GSO_TCP_FIXEDID), header checksum and a complete TCP or UDP
// checksum (CHECKSUM_NONE): offload features are ignored, as with 0.
//
// A tunnel GSO frame (skb->encapsulation set, SKB_GSO_UDP_TUNNEL[_CSUM] or
// SKB_GSO_GRE[_CSUM]) is an outer IPv4 header at the network header, then
// UDP (with what follows it) or GRE up to the inner mac header, and an
// Ethernet frame of
// inner_protocol ETH_P_TEB, possibly 802.1Q-tagged, carrying one of the
// above. The inner packet is cut as above; each segment's outer header gets
// its total length, one more identification per segment (always: FIXEDID
// is the inner header's) and its checksum, the UDP header its length; the
// outer UDP or GRE checksum is computed only with a _CSUM type, else left
// as it was (0 for none). Segments keep their inner header offsets and
// have encapsulation clear, nothing being left to offload.
//
// The frame itself stays the caller's. ERR_PTR(-EINVAL) for a frame that is
// not GSO, has inconsistent headers or fits one segment, -EPROTONOSUPPORT
// for other protocols or GSO types, -ENOMEM when a segment cannot be
// allocated.
struct sk_buff *skb_gso_segment(struct sk_buff *skb, netdev_features_t features);

// Writes the folded checksum of a CHECKSUM_PARTIAL frame at
// csum_start + csum_offset; ip_summed becomes CHECKSUM_NONE. 0, or -EINVAL
// for a GSO frame or a checksum outside the linear part, -ENOMEM when the
// header cannot be made private. Frames in any other state are left as
// they are (CHECKSUM_COMPLETE becomes CHECKSUM_NONE).
int skb_checksum_help(struct sk_buff *skb);
