// SPDX-License-Identifier: GPL-2.0-or-later
// Ethernet constants and header.
#pragma once

#include <linux/types.h>

#define ETH_ALEN 6
#define ETH_HLEN 14
#define ETH_ZLEN 60
#define ETH_DATA_LEN 1500
#define ETH_FRAME_LEN 1514
#define VLAN_HLEN 4
#define VLAN_ETH_HLEN 18

#define ETH_P_IP 0x0800
#define ETH_P_ARP 0x0806
#define ETH_P_8021Q 0x8100
#define ETH_P_8021AD 0x88A8
#define ETH_P_IPV6 0x86DD
#define ETH_P_TEB 0x6558

// 2-byte aligned as the IP headers are (linux/ip.h): a frame starts at an
// even address here, and its type field is then an aligned __be16.
struct ethhdr {
	u8 h_dest[ETH_ALEN];
	u8 h_source[ETH_ALEN];
	__be16 h_proto;
} __attribute__((packed, aligned(2)));
