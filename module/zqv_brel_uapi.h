/* SPDX-License-Identifier: GPL-2.0-or-later WITH Linux-syscall-note */
/* zqv_brel control interface shared with user space (C and C++). */
#ifndef ZQV_BREL_UAPI_H
#define ZQV_BREL_UAPI_H

#define ZQV_GENL_NAME "zqv_brel"
#define ZQV_GENL_VERSION 3

enum zqv_encap_type {
	ZQV_ENCAP_NONE = 0,
	ZQV_ENCAP_VLAN = 1,
	ZQV_ENCAP_VXLAN = 2,
	ZQV_ENCAP_GRE_UDP = 3,
	ZQV_ENCAP_SOFTGRE = 4,
};

enum zqv_cmd {
	ZQV_CMD_UNSPEC = 0,
	ZQV_CMD_GET_STATUS = 1,
	ZQV_CMD_DUMP_MACS = 2,
	ZQV_CMD_FLUSH_MACS = 3,
	ZQV_CMD_SET_TIMEOUT = 4,
	ZQV_CMD_ADD_TUNNEL = 5,
	ZQV_CMD_DEL_TUNNEL = 6,
	ZQV_CMD_LIST_TUNNELS = 7,
	ZQV_CMD_SET_ETH = 8,
	/* 9: reserved, a bridge command that never had a handler. */
	ZQV_CMD_CREATE_DIAG = 10,
	ZQV_CMD_DESTROY_DIAG = 11,
	ZQV_CMD_ADD_PORT = 12,
	ZQV_CMD_DEL_PORT = 13,
	ZQV_CMD_SET_TUNNEL_MTU = 14,
	/* A dump of the hooked interfaces, access and wired. */
	ZQV_CMD_LIST_HOOKS = 15,
	/* Notifications to the ZQV_MCGRP_EVENTS group; never requests. */
	ZQV_CMD_TUNNEL_NTF = 16,
	ZQV_CMD_HOOK_NTF = 17,
	ZQV_CMD_UPSTREAM_NTF = 18,
	ZQV_CMD_MAC_NTF = 19,
	__ZQV_CMD_MAX,
};
#define ZQV_CMD_MAX (__ZQV_CMD_MAX - 1)

enum zqv_attr {
	ZQV_ATTR_UNSPEC = 0,
	ZQV_ATTR_WLAN_IFNAME = 1,
	ZQV_ATTR_MAC_ADDR = 2,
	ZQV_ATTR_MAC_AGE = 3,
	ZQV_ATTR_MAC_TIMEOUT = 4,
	ZQV_ATTR_MAC_ENTRY = 5,
	ZQV_ATTR_NUM_MACS = 6,
	ZQV_ATTR_PKT_COUNT = 7,
	ZQV_ATTR_BYTE_COUNT = 8,
	ZQV_ATTR_VLAN_ID = 9,
	ZQV_ATTR_ENCAP_TYPE = 10,
	ZQV_ATTR_REMOTE_IP = 11,
	ZQV_ATTR_LOCAL_IP = 12,
	ZQV_ATTR_TUNNEL_KEY = 13,
	ZQV_ATTR_DST_PORT = 14,
	ZQV_ATTR_ETH_IFNAME = 15,
	/* 16: reserved, a bridge name no command read; refused since. */
	ZQV_ATTR_NUM_TUNNELS = 17,
	ZQV_ATTR_NUM_HOOKS = 18,
	ZQV_ATTR_TUNNEL_TX_PKTS = 19,
	ZQV_ATTR_TUNNEL_TX_BYTES = 20,
	ZQV_ATTR_PORT_IFNAME = 21,
	ZQV_ATTR_ABI_VERSION = 22,
	ZQV_ATTR_LINK_MTU = 23,
	ZQV_ATTR_TUNNEL_MTU = 24,
	ZQV_ATTR_EFFECTIVE_MTU = 25,
	ZQV_ATTR_MODULE_VERSION = 26,
	ZQV_ATTR_MODULE_GIT_HASH = 27,
	ZQV_ATTR_MAC_REFUSED = 28,
	ZQV_ATTR_DECAP_PKTS = 29,
	ZQV_ATTR_DECAP_BYTES = 30,
	ZQV_ATTR_FLOOD_PKTS = 31,
	ZQV_ATTR_DELIVER_PKTS = 32,
	/* Nested, enum zqv_drop: frames dropped, by reason. */
	ZQV_ATTR_DROPS = 33,
	ZQV_ATTR_TUNNEL_RX_PKTS = 34,
	ZQV_ATTR_TUNNEL_RX_BYTES = 35,
	/* u8, enum zqv_hook_kind. */
	ZQV_ATTR_HOOK_KIND = 36,
	/* u8, enum zqv_event. */
	ZQV_ATTR_EVENT = 37,
	/* u64: events the module could not send (rate limit or no memory). */
	ZQV_ATTR_EVENTS_LOST = 38,
	/* The upstream interface's name while it is gone, to bind it again. */
	ZQV_ATTR_ETH_WANTED = 39,
	/* u64: frames and bytes a client sent, in a DUMP_MACS reply. */
	ZQV_ATTR_MAC_PKTS = 40,
	ZQV_ATTR_MAC_BYTES = 41,
	__ZQV_ATTR_MAX,
};
#define ZQV_ATTR_MAX (__ZQV_ATTR_MAX - 1)

/* Members of ZQV_ATTR_DROPS, each a u64. */
enum zqv_drop {
	ZQV_DROP_UNSPEC = 0,
	/* No tunnel for the frame's VLAN, or its tunnel forwards nothing. */
	ZQV_DROP_NO_TUNNEL = 1,
	/* An outer packet whose source is not the tunnel's remote. */
	ZQV_DROP_WRONG_REMOTE = 2,
	/* A header that does not parse or breaks a rule. */
	ZQV_DROP_BAD_HEADER = 3,
	ZQV_DROP_NO_ROUTE = 4,
	ZQV_DROP_NO_MEMORY = 5,
	/* Larger than the path takes, and not to be fragmented. */
	ZQV_DROP_TOO_BIG = 6,
	/* No upstream interface bound. */
	ZQV_DROP_NO_UPSTREAM = 7,
	/* The device refused it on transmit. */
	ZQV_DROP_XMIT = 8,
	/* No access interface to deliver it to. */
	ZQV_DROP_NO_DEST = 9,
	__ZQV_DROP_MAX,
};
#define ZQV_DROP_MAX (__ZQV_DROP_MAX - 1)

enum zqv_hook_kind {
	ZQV_HOOK_ACCESS = 1,
	ZQV_HOOK_PORT = 2,
};

/* ZQV_ATTR_EVENT: what happened to the object a notification names. */
enum zqv_event {
	ZQV_EVENT_NEW = 1,
	ZQV_EVENT_CHANGE = 2,
	ZQV_EVENT_DEL = 3,
	/* MAC entries only: the entry aged out. */
	ZQV_EVENT_AGED = 4,
	/* MAC entries only: the table was flushed (no address). */
	ZQV_EVENT_FLUSH = 5,
};

#define ZQV_MCGRP_EVENTS "events"

#endif /* ZQV_BREL_UAPI_H */
