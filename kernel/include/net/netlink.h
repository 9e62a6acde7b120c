// SPDX-License-Identifier: GPL-2.0-or-later
// Netlink messages and attributes: the wire structures (host byte order),
// building them in sk_buffs, strict parsing against a policy, acks, dumps
// and unicast to a user socket (kernel/netlink_socket.h).
#pragma once

#include <sys/types.h>

#include <cstring>

#include <linux/capability.h>
#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/skbuff.h>
#include <linux/types.h>

// Not in kernel/errno.h yet.
#ifndef ECONNREFUSED
#define ECONNREFUSED 111
#endif

struct net;
struct module;

struct nlmsghdr {
	__u32 nlmsg_len;
	__u16 nlmsg_type;
	__u16 nlmsg_flags;
	__u32 nlmsg_seq;
	__u32 nlmsg_pid;
};

struct nlmsgerr {
	int error;
	struct nlmsghdr msg;
};

struct nlattr {
	__u16 nla_len;
	__u16 nla_type;
};

#define NLM_F_REQUEST 0x01
#define NLM_F_MULTI 0x02
#define NLM_F_ACK 0x04
#define NLM_F_ECHO 0x08
#define NLM_F_DUMP_INTR 0x10
#define NLM_F_DUMP_FILTERED 0x20
#define NLM_F_ROOT 0x100
#define NLM_F_MATCH 0x200
#define NLM_F_ATOMIC 0x400
#define NLM_F_DUMP (NLM_F_ROOT | NLM_F_MATCH)
#define NLM_F_REPLACE 0x100
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400
#define NLM_F_APPEND 0x800
// Flags of an NLMSG_ERROR message.
#define NLM_F_CAPPED 0x100
#define NLM_F_ACK_TLVS 0x200

// The attributes an extended ack carries after the echoed request.
#define NLMSGERR_ATTR_MSG 1
#define NLMSGERR_ATTR_OFFS 2

#define NLMSG_NOOP 0x1
#define NLMSG_ERROR 0x2
#define NLMSG_DONE 0x3
#define NLMSG_OVERRUN 0x4
#define NLMSG_MIN_TYPE 0x10

#define NLMSG_ALIGNTO 4U
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN ((int)NLMSG_ALIGN(sizeof(struct nlmsghdr)))
#define NLMSG_LENGTH(len) ((len) + NLMSG_HDRLEN)
#define NLMSG_SPACE(len) NLMSG_ALIGN(NLMSG_LENGTH(len))

#define NLA_F_NESTED (1 << 15)
#define NLA_F_NET_BYTEORDER (1 << 14)
#define NLA_TYPE_MASK ~(NLA_F_NESTED | NLA_F_NET_BYTEORDER)
#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(struct nlattr)))

// One page's worth of message, as the kernel sizes its replies.
#define NLMSG_GOODSIZE ((int)(PAGE_SIZE - SKB_DATA_ALIGN(sizeof(struct skb_shared_info))))
#define NLMSG_DEFAULT_SIZE (NLMSG_GOODSIZE - NLMSG_HDRLEN)

// Attribute policy.
enum {
	NLA_UNSPEC,
	NLA_U8,
	NLA_U16,
	NLA_U32,
	NLA_U64,
	NLA_STRING,
	NLA_FLAG,
	NLA_MSECS,
	NLA_NESTED,
	NLA_NESTED_ARRAY,
	NLA_NUL_STRING,
	NLA_BINARY,
	NLA_S8,
	NLA_S16,
	NLA_S32,
	NLA_S64,
	NLA_BITFIELD32,
	NLA_REJECT,
	NLA_BE16,
	NLA_BE32,
	__NLA_TYPE_MAX,
};
#define NLA_TYPE_MAX (__NLA_TYPE_MAX - 1)

// Checks of a value beyond its type's, by validation_type.
enum nla_policy_validation {
	NLA_VALIDATE_NONE = 0,
	NLA_VALIDATE_RANGE = 1,
	NLA_VALIDATE_MIN = 3,
	NLA_VALIDATE_MAX = 4,
};

// len: the maximum for strings (without the NUL) and binary, the minimum
// for other types; nested_policy with len as its maximum type for
// NLA_NESTED. min and max: the bounds of an integer's value (of a binary
// attribute's length) that validation_type asks for; the other bound is
// the type's own. Bounds are s16, as in the kernel: a wider range is the
// handler's to check.
struct nla_policy {
	u8 type = NLA_UNSPEC;
	u8 validation_type = NLA_VALIDATE_NONE;
	u16 len = 0;
	const struct nla_policy *nested_policy = nullptr;
	s16 min = 0;
	s16 max = 0;
};

#define NLA_POLICY_NESTED(policy) \
	{ .type = NLA_NESTED, .len = ARRAY_SIZE(policy) - 1, .nested_policy = policy }

// Never defined: named where a range is put on a type it cannot apply to.
void nla_range_needs_an_integer_or_binary_type(void);

// tp, when a range applies to it; any other type does not compile.
consteval u8 nla_ensure_int_or_binary_type(int tp)
{
	switch (tp) {
	case NLA_U8:
	case NLA_U16:
	case NLA_U32:
	case NLA_U64:
	case NLA_BE16:
	case NLA_BE32:
	case NLA_S8:
	case NLA_S16:
	case NLA_S32:
	case NLA_S64:
	case NLA_MSECS:
	case NLA_BINARY:
		return static_cast<u8>(tp);
	default:
		nla_range_needs_an_integer_or_binary_type();
		return 0;
	}
}

// Refused with -ERANGE and "integer out of range" ("binary attribute size
// out of range" for NLA_BINARY, whose length is checked).
#define NLA_POLICY_RANGE(tp, _min, _max) \
	{ .type = nla_ensure_int_or_binary_type(tp), .validation_type = NLA_VALIDATE_RANGE, .min = (_min), .max = (_max) }
#define NLA_POLICY_MIN(tp, _min) \
	{ .type = nla_ensure_int_or_binary_type(tp), .validation_type = NLA_VALIDATE_MIN, .min = (_min) }
#define NLA_POLICY_MAX(tp, _max) \
	{ .type = nla_ensure_int_or_binary_type(tp), .validation_type = NLA_VALIDATE_MAX, .max = (_max) }
// Binary attributes of one length, or of at least one.
#define NLA_POLICY_EXACT_LEN(_len) NLA_POLICY_RANGE(NLA_BINARY, _len, _len)
#define NLA_POLICY_MIN_LEN(_len) NLA_POLICY_MIN(NLA_BINARY, _len)
#define NLA_POLICY_ETH_ADDR NLA_POLICY_EXACT_LEN(ETH_ALEN)

// How strictly nla_parse checks.
#define NL_VALIDATE_LIBERAL 0
#define NL_VALIDATE_TRAILING (1 << 0)
#define NL_VALIDATE_MAXTYPE (1 << 1)
#define NL_VALIDATE_UNSPEC (1 << 2)
#define NL_VALIDATE_STRICT_ATTRS (1 << 3)
#define NL_VALIDATE_NESTED (1 << 4)
#define NL_VALIDATE_DEPRECATED_STRICT (NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE)
#define NL_VALIDATE_STRICT                                                                   \
	(NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE | NL_VALIDATE_UNSPEC | NL_VALIDATE_STRICT_ATTRS | \
	 NL_VALIDATE_NESTED)

// miss_type: a required attribute that is missing, inside miss_nest (NULL
// at the top level).
struct netlink_ext_ack {
	const char *_msg;
	const struct nlattr *bad_attr;
	const struct nla_policy *policy;
	const struct nlattr *miss_nest;
	u16 miss_type;
};

#define NL_SET_ERR_MSG(extack, msg)                   \
	do {                                           \
		struct netlink_ext_ack *__extack = (extack); \
		if (__extack)                          \
			__extack->_msg = (msg);        \
	} while (0)
#define NL_SET_ERR_MSG_MOD(extack, msg) NL_SET_ERR_MSG((extack), KBUILD_MODNAME ": " msg)
#define NL_SET_BAD_ATTR(extack, attr)                 \
	do {                                           \
		struct netlink_ext_ack *__extack = (extack); \
		if (__extack)                          \
			__extack->bad_attr = (attr);   \
	} while (0)
#define NL_SET_ERR_MSG_ATTR(extack, attr, msg)   \
	do {                                      \
		NL_SET_ERR_MSG((extack), (msg));  \
		NL_SET_BAD_ATTR((extack), (attr)); \
	} while (0)
#define NL_SET_ERR_ATTR_MISS(extack, nest, type)              \
	do {                                                  \
		struct netlink_ext_ack *__extack = (extack);  \
		if (__extack) {                               \
			__extack->miss_nest = (nest);         \
			__extack->miss_type = (u16)(type);    \
		}                                             \
	} while (0)
// Non-zero, with the attribute marked missing, when tb has no type.
#define NL_REQ_ATTR_CHECK(extack, nest, tb, type)                   \
	({                                                          \
		struct nlattr **__tb = (tb);                        \
		u32 __attr = (type);                                \
		int __retval = !__tb[__attr];                       \
		if (__retval)                                       \
			NL_SET_ERR_ATTR_MISS((extack), (nest), __attr); \
		__retval;                                           \
	})

// The control block of a netlink sk_buff: who sent it.
struct netlink_skb_parms {
	__u32 portid = 0;
	__u32 dst_group = 0;
	__u32 flags = 0;
	struct sock *sk = nullptr;
	// The sender's namespace and capabilities (bit n: capability n).
	struct net *net = nullptr;
	u64 caps = 0;
};
#define NETLINK_CB(skb) (*reinterpret_cast<struct netlink_skb_parms *>(&(skb)->cb))
static_assert(sizeof(struct netlink_skb_parms) <= sizeof(((struct sk_buff *)nullptr)->cb));

// Whether the sender of skb holds cap.
bool netlink_capable(const struct sk_buff *skb, int cap);

struct netlink_callback {
	struct sk_buff *skb;
	const struct nlmsghdr *nlh;
	int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
	int (*done)(struct netlink_callback *cb);
	void *data;
	struct module *module;
	struct netlink_ext_ack *extack;
	u16 family;
	u16 answer_flags;
	u32 min_dump_alloc;
	unsigned int prev_seq, seq;
	int flags;
	bool strict_check;
	union {
		u8 ctx[48];
		long args[6];
	};
};

// Flags nlh NLM_F_DUMP_INTR when cb->seq, the generation of what the dump
// walks as its callback sets it, changed since the dump's previous message;
// 0 is no generation. The kernel flags NLMSG_DONE the same way.
static inline void nl_dump_check_consistent(struct netlink_callback *cb, struct nlmsghdr *nlh)
{
	if (cb->prev_seq && cb->seq != cb->prev_seq)
		nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
	cb->prev_seq = cb->seq;
}

struct netlink_dump_control {
	int (*start)(struct netlink_callback *) = nullptr;
	int (*dump)(struct sk_buff *skb, struct netlink_callback *) = nullptr;
	int (*done)(struct netlink_callback *) = nullptr;
	struct netlink_ext_ack *extack = nullptr;
	void *data = nullptr;
	struct module *module = nullptr;
	u32 min_dump_alloc = 0;
	int flags = 0;
};

// Starts a dump for the sender of skb (the request nlh inside it). The
// first part is made when the reader reads, each part as large as the read;
// -EINTR on success, so that no ack follows the request.
int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
			 struct netlink_dump_control *control);
static inline int netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
				     struct netlink_dump_control *control)
{
	return __netlink_dump_start(ssk, skb, nlh, control);
}

// Queues skb on the socket bound to portid (consumed either way): its
// length, or -ECONNREFUSED when there is none.
int netlink_unicast(struct sock *ssk, struct sk_buff *skb, __u32 portid, int nonblock);
// A copy of skb to every socket of the initial namespace that joined group,
// but the one bound to portid (0: none); skb is consumed. 0 when one took
// it, -ESRCH when no socket did.
int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, __u32 portid, __u32 group, gfp_t allocation);
// Whether a socket of net (nullptr: the initial one) joined group.
int netlink_has_listeners_net(const struct net *net, unsigned int group);
static inline int nlmsg_multicast(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group,
				  gfp_t flags)
{
	int err = netlink_broadcast(sk, skb, portid, group, flags);
	return err > 0 ? 0 : err;
}
#define MSG_DONTWAIT 0x40
// Every request in skb is handed to cb; an error, or NLM_F_ACK, is
// answered with NLMSG_ERROR.
int netlink_rcv_skb(struct sk_buff *skb,
		    int (*cb)(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *));
void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err,
		 const struct netlink_ext_ack *extack);

// Messages.
static inline int nlmsg_msg_size(int payload)
{
	return NLMSG_HDRLEN + payload;
}
static inline int nlmsg_total_size(int payload)
{
	return NLMSG_ALIGN(nlmsg_msg_size(payload));
}
static inline int nlmsg_padlen(int payload)
{
	return nlmsg_total_size(payload) - nlmsg_msg_size(payload);
}
static inline void *nlmsg_data(const struct nlmsghdr *nlh)
{
	return (unsigned char *)nlh + NLMSG_HDRLEN;
}
static inline int nlmsg_len(const struct nlmsghdr *nlh)
{
	return static_cast<int>(nlh->nlmsg_len) - NLMSG_HDRLEN;
}
static inline struct nlmsghdr *nlmsg_hdr(const struct sk_buff *skb)
{
	return reinterpret_cast<struct nlmsghdr *>(skb->data);
}
static inline struct nlattr *nlmsg_attrdata(const struct nlmsghdr *nlh, int hdrlen)
{
	return reinterpret_cast<struct nlattr *>(static_cast<unsigned char *>(nlmsg_data(nlh)) +
						 NLMSG_ALIGN(hdrlen));
}
static inline int nlmsg_attrlen(const struct nlmsghdr *nlh, int hdrlen)
{
	return nlmsg_len(nlh) - static_cast<int>(NLMSG_ALIGN(hdrlen));
}
static inline bool nlmsg_ok(const struct nlmsghdr *nlh, int remaining)
{
	return remaining >= static_cast<int>(sizeof(struct nlmsghdr)) &&
	       nlh->nlmsg_len >= sizeof(struct nlmsghdr) && static_cast<int>(nlh->nlmsg_len) <= remaining;
}
static inline struct nlmsghdr *nlmsg_next(const struct nlmsghdr *nlh, int *remaining)
{
	int totlen = static_cast<int>(NLMSG_ALIGN(nlh->nlmsg_len));
	*remaining -= totlen;
	return reinterpret_cast<struct nlmsghdr *>((unsigned char *)nlh + totlen);
}

// A message buffer for payload bytes of message payload.
struct sk_buff *nlmsg_new(size_t payload, gfp_t flags);
static inline void nlmsg_free(struct sk_buff *skb)
{
	kfree_skb(skb);
}
// Appends a header with room for payload bytes; NULL when it does not fit.
struct nlmsghdr *nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int payload, int flags);
struct nlmsghdr *nlmsg_put_answer(struct sk_buff *skb, struct netlink_callback *cb, int type, int payload,
				  int flags);
static inline void nlmsg_end(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	nlh->nlmsg_len = static_cast<u32>(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(nlh));
}
static inline void nlmsg_trim(struct sk_buff *skb, const void *mark)
{
	if (mark)
		skb_trim(skb, static_cast<unsigned>(static_cast<const unsigned char *>(mark) - skb->data));
}
static inline void nlmsg_cancel(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	nlmsg_trim(skb, nlh);
}
static inline int nlmsg_unicast(struct sock *sk, struct sk_buff *skb, u32 portid)
{
	int err = netlink_unicast(sk, skb, portid, MSG_DONTWAIT);
	return err > 0 ? 0 : err;
}

// Attributes.
static inline int nla_attr_size(int payload)
{
	return NLA_HDRLEN + payload;
}
static inline int nla_total_size(int payload)
{
	return NLA_ALIGN(nla_attr_size(payload));
}
static inline int nla_padlen(int payload)
{
	return nla_total_size(payload) - nla_attr_size(payload);
}
static inline int nla_type(const struct nlattr *nla)
{
	return nla->nla_type & NLA_TYPE_MASK;
}
static inline void *nla_data(const struct nlattr *nla)
{
	return (unsigned char *)nla + NLA_HDRLEN;
}
static inline int nla_len(const struct nlattr *nla)
{
	return nla->nla_len - NLA_HDRLEN;
}
static inline bool nla_ok(const struct nlattr *nla, int remaining)
{
	return remaining >= static_cast<int>(sizeof(*nla)) && nla->nla_len >= sizeof(*nla) &&
	       nla->nla_len <= remaining;
}
static inline struct nlattr *nla_next(const struct nlattr *nla, int *remaining)
{
	unsigned int totlen = NLA_ALIGN(nla->nla_len);
	*remaining -= static_cast<int>(totlen);
	return reinterpret_cast<struct nlattr *>((unsigned char *)nla + totlen);
}
#define nla_for_each_attr(pos, head, len, rem) \
	for (pos = head, rem = len; nla_ok(pos, rem); pos = nla_next(pos, &(rem)))
#define nla_for_each_nested(pos, nla, rem) nla_for_each_attr(pos, (struct nlattr *)nla_data(nla), nla_len(nla), rem)
#define nlmsg_for_each_attr(pos, nlh, hdrlen, rem) \
	nla_for_each_attr(pos, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), rem)

// True when a 64-bit payload put now would not be 8-byte aligned in the
// datagram the reader gets: the 32-bit target has no efficient unaligned
// access, so a zero-length pad attribute goes first.
static inline bool nla_need_padding_for_64bit(const struct sk_buff *skb)
{
	return ((skb_tail_pointer(skb) - skb->data) & 7) == 0;
}
static inline int nla_total_size_64bit(int payload)
{
	return NLA_ALIGN(nla_attr_size(payload)) + NLA_ALIGN(nla_attr_size(0));
}

struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
// 0, or -EMSGSIZE when the attribute does not fit (the message unchanged).
int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
int nla_align_64bit(struct sk_buff *skb, int padattr);

static inline int nla_put_u8(struct sk_buff *skb, int attrtype, u8 value)
{
	return nla_put(skb, attrtype, sizeof(u8), &value);
}
static inline int nla_put_u16(struct sk_buff *skb, int attrtype, u16 value)
{
	return nla_put(skb, attrtype, sizeof(u16), &value);
}
static inline int nla_put_be16(struct sk_buff *skb, int attrtype, __be16 value)
{
	return nla_put(skb, attrtype, sizeof(__be16), &value);
}
static inline int nla_put_u32(struct sk_buff *skb, int attrtype, u32 value)
{
	return nla_put(skb, attrtype, sizeof(u32), &value);
}
static inline int nla_put_be32(struct sk_buff *skb, int attrtype, __be32 value)
{
	return nla_put(skb, attrtype, sizeof(__be32), &value);
}
static inline int nla_put_in_addr(struct sk_buff *skb, int attrtype, __be32 addr)
{
	return nla_put_be32(skb, attrtype, addr);
}
static inline int nla_put_s32(struct sk_buff *skb, int attrtype, s32 value)
{
	return nla_put(skb, attrtype, sizeof(s32), &value);
}
static inline int nla_put_u64_64bit(struct sk_buff *skb, int attrtype, u64 value, int padattr)
{
	return nla_put_64bit(skb, attrtype, sizeof(u64), &value, padattr);
}
static inline int nla_put_string(struct sk_buff *skb, int attrtype, const char *str)
{
	return nla_put(skb, attrtype, static_cast<int>(std::strlen(str)) + 1, str);
}
static inline int nla_put_flag(struct sk_buff *skb, int attrtype)
{
	return nla_put(skb, attrtype, 0, nullptr);
}

template <typename T>
static inline T nla_get_value(const struct nlattr *nla)
{
	T v;
	std::memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}
static inline u8 nla_get_u8(const struct nlattr *nla)
{
	return nla_get_value<u8>(nla);
}
static inline u16 nla_get_u16(const struct nlattr *nla)
{
	return nla_get_value<u16>(nla);
}
static inline __be16 nla_get_be16(const struct nlattr *nla)
{
	return nla_get_value<__be16>(nla);
}
static inline u32 nla_get_u32(const struct nlattr *nla)
{
	return nla_get_value<u32>(nla);
}
static inline __be32 nla_get_be32(const struct nlattr *nla)
{
	return nla_get_value<__be32>(nla);
}
static inline __be32 nla_get_in_addr(const struct nlattr *nla)
{
	return nla_get_be32(nla);
}
static inline s32 nla_get_s32(const struct nlattr *nla)
{
	return nla_get_value<s32>(nla);
}
static inline u64 nla_get_u64(const struct nlattr *nla)
{
	return nla_get_value<u64>(nla);
}
static inline bool nla_get_flag(const struct nlattr *nla)
{
	return nla != nullptr;
}
// Copies a string attribute into dst (always NUL-terminated): the length
// copied, or -E2BIG when it had to be cut.
ssize_t nla_strscpy(char *dst, const struct nlattr *nla, size_t dstsize);
// Copies at most count bytes of payload; the number copied.
int nla_memcpy(void *dest, const struct nlattr *src, int count);
int nla_strcmp(const struct nlattr *nla, const char *str);

static inline struct nlattr *nla_nest_start_noflag(struct sk_buff *skb, int attrtype)
{
	auto *start = reinterpret_cast<struct nlattr *>(skb_tail_pointer(skb));
	if (nla_put(skb, attrtype, 0, nullptr) < 0)
		return nullptr;
	return start;
}
static inline struct nlattr *nla_nest_start(struct sk_buff *skb, int attrtype)
{
	return nla_nest_start_noflag(skb, attrtype | NLA_F_NESTED);
}
static inline int nla_nest_end(struct sk_buff *skb, struct nlattr *start)
{
	start->nla_len = static_cast<u16>(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(start));
	return static_cast<int>(skb->len);
}
static inline void nla_nest_cancel(struct sk_buff *skb, struct nlattr *start)
{
	nlmsg_trim(skb, start);
}

// Parses attributes into tb[0..maxtype] (NULL where absent), checking each
// against policy as validate asks: 0 or -EINVAL.
int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
		const struct nla_policy *policy, unsigned int validate, struct netlink_ext_ack *extack);
static inline int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
			    const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	return __nla_parse(tb, maxtype, head, len, policy, NL_VALIDATE_STRICT, extack);
}
static inline int nla_parse_nested(struct nlattr **tb, int maxtype, const struct nlattr *nla,
				   const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	if (!(nla->nla_type & NLA_F_NESTED)) {
		NL_SET_ERR_MSG_ATTR(extack, nla, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	return __nla_parse(tb, maxtype, static_cast<struct nlattr *>(nla_data(nla)), nla_len(nla), policy,
			   NL_VALIDATE_STRICT, extack);
}
static inline int nlmsg_parse(const struct nlmsghdr *nlh, int hdrlen, struct nlattr **tb, int maxtype,
			      const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(hdrlen)))
		return -EINVAL;
	return __nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy,
			   NL_VALIDATE_STRICT, extack);
}

namespace kern {
// Ends the running dumps that match, calling their done callbacks, so that
// no dump outlives what it calls into.
void netlink_end_dumps(bool (*match)(const struct netlink_callback *cb, const void *arg), const void *arg);
// Takes every socket out of group, as a family's groups go with it.
void netlink_clear_multicast_users(unsigned int group);
} // namespace kern
