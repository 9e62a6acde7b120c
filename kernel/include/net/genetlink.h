// SPDX-License-Identifier: GPL-2.0-or-later
// Generic netlink: families with operations (small ones too), dispatched with strict
// validation under one global mutex, and the controller (nlctrl) that
// resolves family names to ids.
#pragma once

#include <net/netlink.h>

#define GENL_NAMSIZ 16
#define GENL_MIN_ID NLMSG_MIN_TYPE
#define GENL_MAX_ID 1023
#define GENL_ID_CTRL NLMSG_MIN_TYPE
#define GENL_ID_VFS_DQUOT (NLMSG_MIN_TYPE + 1)
#define GENL_ID_PMCRAID (NLMSG_MIN_TYPE + 2)
#define GENL_START_ALLOC (NLMSG_MIN_TYPE + 3)

struct genlmsghdr {
	__u8 cmd;
	__u8 version;
	__u16 reserved;
};
#define GENL_HDRLEN NLMSG_ALIGN(sizeof(struct genlmsghdr))

// Operation flags.
#define GENL_ADMIN_PERM 0x01
#define GENL_CMD_CAP_DO 0x02
#define GENL_CMD_CAP_DUMP 0x04
#define GENL_CMD_CAP_HASPOL 0x08
#define GENL_UNS_ADMIN_PERM 0x10

// Validation an operation opts out of.
#define GENL_DONT_VALIDATE_STRICT 0x1
#define GENL_DONT_VALIDATE_DUMP 0x2
#define GENL_DONT_VALIDATE_DUMP_STRICT 0x4

enum {
	CTRL_CMD_UNSPEC,
	CTRL_CMD_NEWFAMILY,
	CTRL_CMD_DELFAMILY,
	CTRL_CMD_GETFAMILY,
	CTRL_CMD_NEWOPS,
	CTRL_CMD_DELOPS,
	CTRL_CMD_GETOPS,
	CTRL_CMD_NEWMCAST_GRP,
	CTRL_CMD_DELMCAST_GRP,
	CTRL_CMD_GETMCAST_GRP,
	CTRL_CMD_GETPOLICY,
	__CTRL_CMD_MAX,
};
#define CTRL_CMD_MAX (__CTRL_CMD_MAX - 1)

enum {
	CTRL_ATTR_UNSPEC,
	CTRL_ATTR_FAMILY_ID,
	CTRL_ATTR_FAMILY_NAME,
	CTRL_ATTR_VERSION,
	CTRL_ATTR_HDRSIZE,
	CTRL_ATTR_MAXATTR,
	CTRL_ATTR_OPS,
	CTRL_ATTR_MCAST_GROUPS,
	CTRL_ATTR_POLICY,
	CTRL_ATTR_OP_POLICY,
	CTRL_ATTR_OP,
	__CTRL_ATTR_MAX,
};
#define CTRL_ATTR_MAX (__CTRL_ATTR_MAX - 1)

enum {
	CTRL_ATTR_OP_UNSPEC,
	CTRL_ATTR_OP_ID,
	CTRL_ATTR_OP_FLAGS,
	__CTRL_ATTR_OP_MAX,
};
#define CTRL_ATTR_OP_MAX (__CTRL_ATTR_OP_MAX - 1)

enum {
	CTRL_ATTR_MCAST_GRP_UNSPEC,
	CTRL_ATTR_MCAST_GRP_NAME,
	CTRL_ATTR_MCAST_GRP_ID,
	__CTRL_ATTR_MCAST_GRP_MAX,
};
#define CTRL_ATTR_MCAST_GRP_MAX (__CTRL_ATTR_MCAST_GRP_MAX - 1)

struct genl_family;

struct genl_info {
	u32 snd_seq;
	u32 snd_portid;
	const struct genl_family *family;
	const struct nlmsghdr *nlhdr;
	struct genlmsghdr *genlhdr;
	struct nlattr **attrs;
	struct net *_net;
	void *user_ptr[2];
	struct netlink_ext_ack *extack;
};

static inline struct net *genl_info_net(const struct genl_info *info)
{
	return info->_net;
}

// The module alias by which the kernel loads the module that serves a
// family it is asked for by name (<linux/genetlink.h> in the kernel, a
// name here taken by the uapi header that user-space tests include). The
// layer loads no module on demand: the alias is only checked to be a name.
#define MODULE_ALIAS_GENL_FAMILY(family) \
	static_assert(sizeof("" family) > 1, "a generic netlink family needs a name")

#define GENL_SET_ERR_MSG(info, msg) NL_SET_ERR_MSG((info)->extack, msg)
#define GENL_REQ_ATTR_CHECK(info, attr)                                          \
	({                                                                       \
		struct genl_info *__info = (info);                               \
		NL_REQ_ATTR_CHECK(__info->extack, NULL, __info->attrs, (attr));  \
	})

// Members in this order, so that designated initializers can name them.
struct genl_small_ops {
	u8 cmd = 0;
	u8 internal_flags = 0;
	u8 flags = 0;
	u8 validate = 0;
	int (*doit)(struct sk_buff *skb, struct genl_info *info) = nullptr;
	int (*dumpit)(struct sk_buff *skb, struct netlink_callback *cb) = nullptr;
};

// An operation with all its parts. start runs once before the dump's
// first part, done once after its last or when it is abandoned, both
// under genl_lock unless the family has parallel_ops; a failed start ends
// the dump before it began, without done. A policy here takes the place of
// the family's. Members in this order, so that designated initializers can
// name them.
struct genl_ops {
	u8 cmd = 0;
	u8 internal_flags = 0;
	u8 flags = 0;
	u8 validate = 0;
	int (*doit)(struct sk_buff *skb, struct genl_info *info) = nullptr;
	int (*start)(struct netlink_callback *cb) = nullptr;
	int (*dumpit)(struct sk_buff *skb, struct netlink_callback *cb) = nullptr;
	int (*done)(struct netlink_callback *cb) = nullptr;
	const struct nla_policy *policy = nullptr;
	unsigned int maxattr = 0;
};

// A multicast group of a family, known to user space by its name; its
// number is the family's mcgrp_offset plus its index.
struct genl_multicast_group {
	char name[GENL_NAMSIZ] = {};
	u8 flags = 0;
};

// Members in this order, so that designated initializers can name them;
// id and mcgrp_offset are assigned at registration.
struct genl_family {
	char name[GENL_NAMSIZ] = {};
	unsigned int version = 0;
	unsigned int hdrsize = 0;
	unsigned int maxattr = 0;
	const struct nla_policy *policy = nullptr;
	u8 netnsok : 1 = 0;
	u8 parallel_ops : 1 = 0;
	u8 resv_start_op = 0;
	// A command is in one of the two tables.
	const struct genl_ops *ops = nullptr;
	u8 n_ops = 0;
	const struct genl_small_ops *small_ops = nullptr;
	u8 n_small_ops = 0;
	const struct genl_multicast_group *mcgrps = nullptr;
	u8 n_mcgrps = 0;
	struct module *module = nullptr;
	int id = 0;
	unsigned int mcgrp_offset = 0;
};

// What a dump callback of a family finds in cb->data: its operation, with
// the family's policy filled in where the operation has none.
struct genl_dumpit_info {
	const struct genl_family *family;
	struct genl_ops op;
	struct genl_info info;
};

static inline const struct genl_dumpit_info *genl_dumpit_info(struct netlink_callback *cb)
{
	return static_cast<const struct genl_dumpit_info *>(cb->data);
}
static inline const struct genl_info *genl_info_dump(struct netlink_callback *cb)
{
	return &genl_dumpit_info(cb)->info;
}

// 0, -EINVAL (operations without handlers or twice, a bad name), -EEXIST
// (the name is taken) or -ENOMEM.
int genl_register_family(struct genl_family *family);
// Once it returns no handler or dump of the family runs; 0 or -ENOENT.
int genl_unregister_family(const struct genl_family *family);
void genl_lock(void);
void genl_unlock(void);

// The generic netlink input: every message of skb, from a user socket.
void genl_rcv(struct sk_buff *skb);

static inline int genlmsg_msg_size(int payload)
{
	return static_cast<int>(GENL_HDRLEN) + payload;
}
static inline int genlmsg_total_size(int payload)
{
	return NLMSG_ALIGN(genlmsg_msg_size(payload));
}
static inline struct sk_buff *genlmsg_new(size_t payload, gfp_t flags)
{
	return nlmsg_new(static_cast<size_t>(genlmsg_total_size(static_cast<int>(payload))), flags);
}
static inline void *genlmsg_data(const struct genlmsghdr *gnlh)
{
	return (unsigned char *)gnlh + GENL_HDRLEN;
}
static inline int genlmsg_len(const struct genlmsghdr *gnlh)
{
	auto *nlh = reinterpret_cast<const struct nlmsghdr *>((const unsigned char *)gnlh - NLMSG_HDRLEN);
	return static_cast<int>(nlh->nlmsg_len) - static_cast<int>(GENL_HDRLEN) - NLMSG_HDRLEN;
}

// Starts a message of the family; the user header (after the generic
// one), or NULL when it does not fit.
void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, const struct genl_family *family, int flags,
		  u8 cmd);
static inline void *genlmsg_put_reply(struct sk_buff *skb, struct genl_info *info,
				      const struct genl_family *family, int flags, u8 cmd)
{
	return genlmsg_put(skb, info->snd_portid, info->snd_seq, family, flags, cmd);
}
static inline struct nlmsghdr *genlmsg_nlhdr(void *user_hdr)
{
	return reinterpret_cast<struct nlmsghdr *>(static_cast<unsigned char *>(user_hdr) - GENL_HDRLEN -
						   NLMSG_HDRLEN);
}
// Flags the message NLM_F_DUMP_INTR when cb->seq changed since the dump's
// previous message; user_hdr as genlmsg_put returned it.
static inline void genl_dump_check_consistent(struct netlink_callback *cb, void *user_hdr)
{
	nl_dump_check_consistent(cb, genlmsg_nlhdr(user_hdr));
}
static inline void genlmsg_end(struct sk_buff *skb, void *hdr)
{
	nlmsg_end(skb, genlmsg_nlhdr(hdr));
}
static inline void genlmsg_cancel(struct sk_buff *skb, void *hdr)
{
	if (hdr)
		nlmsg_cancel(skb, genlmsg_nlhdr(hdr));
}
static inline int genlmsg_unicast(struct net *net, struct sk_buff *skb, u32 portid)
{
	(void)net;
	return nlmsg_unicast(nullptr, skb, portid);
}
static inline int genlmsg_reply(struct sk_buff *skb, struct genl_info *info)
{
	return genlmsg_unicast(genl_info_net(info), skb, info->snd_portid);
}

// Whether a socket of net joined the family's group (its index); -EINVAL
// for a group the family does not have.
int genl_has_listeners(const struct genl_family *family, struct net *net, unsigned int group);
// Sends skb to the family's group (its index) in the initial namespace,
// skipping the socket bound to portid; skb is consumed. 0, -ESRCH when no
// one listens, -EINVAL for a group the family does not have.
int genlmsg_multicast(const struct genl_family *family, struct sk_buff *skb, u32 portid, unsigned int group,
		      gfp_t flags);
