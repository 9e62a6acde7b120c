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
// checksum (CHECKSUM_NONE): offload features are ignored, as with 0. The
// frame itself stays the caller's. ERR_PTR(-EINVAL) for a frame that is not
// GSO, has inconsistent headers or fits one segment, -EPROTONOSUPPORT for
// other protocols or GSO types, -ENOMEM when a segment cannot be allocated.
struct sk_buff *skb_gso_segment(struct sk_buff *skb, netdev_features_t features);

// Writes the folded checksum of a CHECKSUM_PARTIAL frame at
// csum_start + csum_offset; ip_summed becomes CHECKSUM_NONE. 0, or -EINVAL
// for a GSO frame or a checksum outside the linear part, -ENOMEM when the
// header cannot be made private. Frames in any other state are left as
// they are (CHECKSUM_COMPLETE becomes CHECKSUM_NONE).
int skb_checksum_help(struct sk_buff *skb);
