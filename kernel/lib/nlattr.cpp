// SPDX-License-Identifier: GPL-2.0-or-later
#include <algorithm>
#include <limits>

#include <net/netlink.h>

namespace {

// Checks and reads netlink attributes, and appends new ones to socket buffers. On the read side
// __nla_parse walks a run of attributes, holds each known type to its policy and files a pointer
// to it in tb; a nested attribute with a policy of its own leads from validate_nla back into
// validate_parse, one level deeper. The validate flags decide which deviations are refused. On the
// write side the nla_put calls check the tailroom first, then have __nla_reserve lay out the
// header, the payload room and the zeroed padding.
constexpr int max_policy_depth = 10;

// Payload size of the fixed-size types; 0 for the others.
constexpr u8 exact_len(u8 type)
{
	switch (type) {
	case NLA_U8:
	case NLA_S8:
		return 1;
	case NLA_U16:
	case NLA_S16:
	case NLA_BE16:
		return 2;
	case NLA_U32:
	case NLA_S32:
	case NLA_BE32:
		return 4;
	case NLA_U64:
	case NLA_S64:
	case NLA_MSECS:
		return 8;
	default:
		return 0;
	}
}

int validate_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
		   const struct nla_policy *policy, unsigned int validate, struct netlink_ext_ack *extack,
		   int depth);

// Goes through memcpy because the payload may not be aligned for T. The caller must have checked
// that it holds sizeof(T) bytes.
template <typename T> T value_of(const struct nlattr *nla)
{
	T v;
	std::memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}

// Builds the value byte by byte, whatever the CPU's order: bytes 01 02 give 1, then 1 << 8 | 2 =
// 258.
template <typename T> T big_endian_of(const struct nlattr *nla)
{
	const auto *b = static_cast<const u8 *>(nla_data(nla));
	T v = 0;
	for (size_t i = 0; i < sizeof(T); i++)
		v = static_cast<T>(v << 8 | b[i]);
	return v;
}

// The bounds a policy sets, within those of its type.
template <typename T> void policy_range(const struct nla_policy *pt, T *min, T *max)
{
	if (pt->validation_type == NLA_VALIDATE_RANGE || pt->validation_type == NLA_VALIDATE_MIN)
		*min = static_cast<T>(pt->min);
	if (pt->validation_type == NLA_VALIDATE_RANGE || pt->validation_type == NLA_VALIDATE_MAX)
		*max = static_cast<T>(pt->max);
}

// Values (lengths for NLA_BINARY) outside the policy's bounds: -ERANGE, as
// the kernel answers.
int validate_range(const struct nla_policy *pt, const struct nlattr *nla, struct netlink_ext_ack *extack)
{
	// Signed and unsigned values are compared apart, since -1 held in a u64 would look like the
	// largest value. The limits start as those of the type and the policy replaces the ones it
	// names: an NLA_U8 with only a maximum of 10 keeps 0 as its minimum, so 10 passes and 11 gives
	// -ERANGE.
	bool is_signed = false;
	u64 uval = 0, umax = 0;
	s64 sval = 0, smin = 0, smax = 0;
	switch (pt->type) {
	case NLA_U8:
		uval = value_of<u8>(nla);
		umax = std::numeric_limits<u8>::max();
		break;
	case NLA_U16:
		uval = value_of<u16>(nla);
		umax = std::numeric_limits<u16>::max();
		break;
	case NLA_U32:
		uval = value_of<u32>(nla);
		umax = std::numeric_limits<u32>::max();
		break;
	case NLA_U64:
	case NLA_MSECS:
		uval = value_of<u64>(nla);
		umax = std::numeric_limits<u64>::max();
		break;
	case NLA_BE16:
		uval = big_endian_of<u16>(nla);
		umax = std::numeric_limits<u16>::max();
		break;
	case NLA_BE32:
		uval = big_endian_of<u32>(nla);
		umax = std::numeric_limits<u32>::max();
		break;
	case NLA_BINARY:
		uval = static_cast<u64>(nla_len(nla));
		umax = std::numeric_limits<u16>::max();
		break;
	case NLA_S8:
		is_signed = true;
		sval = value_of<s8>(nla);
		smin = std::numeric_limits<s8>::min();
		smax = std::numeric_limits<s8>::max();
		break;
	case NLA_S16:
		is_signed = true;
		sval = value_of<s16>(nla);
		smin = std::numeric_limits<s16>::min();
		smax = std::numeric_limits<s16>::max();
		break;
	case NLA_S32:
		is_signed = true;
		sval = value_of<s32>(nla);
		smin = std::numeric_limits<s32>::min();
		smax = std::numeric_limits<s32>::max();
		break;
	case NLA_S64:
		is_signed = true;
		sval = value_of<s64>(nla);
		smin = std::numeric_limits<s64>::min();
		smax = std::numeric_limits<s64>::max();
		break;
	default:
		return -EINVAL;
	}
	bool out;
	if (is_signed) {
		policy_range(pt, &smin, &smax);
		out = sval < smin || sval > smax;
	} else {
		u64 umin = 0;
		policy_range(pt, &umin, &umax);
		out = uval < umin || uval > umax;
	}
	if (!out)
		return 0;
	NL_SET_ERR_MSG_ATTR(extack, nla,
			    pt->type == NLA_BINARY ? "binary attribute size out of range" : "integer out of range");
	if (extack)
		extack->policy = pt;
	return -ERANGE;
}

// A violation of the type's own rules is -EINVAL: a refused request reads
// the same whatever rule it broke (Linux answers -ERANGE for some length
// violations); one of a policy's bounds is -ERANGE, as in Linux.
int validate_nla(const struct nlattr *nla, int maxtype, const struct nla_policy *policy,
		 unsigned int validate, struct netlink_ext_ack *extack, int depth)
{
	int type = nla_type(nla);
	int attrlen = nla_len(nla);
	if (type <= 0 || type > maxtype)
		return 0;
	const struct nla_policy *pt = &policy[type];
	auto fail = [&](const char *msg) {
		NL_SET_ERR_MSG_ATTR(extack, nla, msg);
		if (extack)
			extack->policy = pt;
		return -EINVAL;
	};

	// Without the strict flag the switch below only asks for a minimum: an NLA_U16 of 4 bytes
	// whose policy sets no len then passes, while one of 1 byte fails either way.
	if (u8 want = exact_len(pt->type); want && attrlen != want && (validate & NL_VALIDATE_STRICT_ATTRS))
		return fail("invalid attribute length");
	if (validate & NL_VALIDATE_NESTED) {
		bool nested_type = pt->type == NLA_NESTED || pt->type == NLA_NESTED_ARRAY;
		bool flagged = nla->nla_type & NLA_F_NESTED;
		if (nested_type && !flagged)
			return fail("NLA_F_NESTED is missing");
		if (!nested_type && pt->type != NLA_UNSPEC && flagged)
			return fail("NLA_F_NESTED not expected");
	}

	const char *data = static_cast<const char *>(nla_data(nla));
	switch (pt->type) {
	case NLA_REJECT:
		return fail("Attribute rejected");
	case NLA_FLAG:
		if (attrlen > 0)
			return fail("Attribute failed policy validation");
		break;
	case NLA_NUL_STRING: {
		// The NUL must come within the first len + 1 bytes: with len 15, among the first 16. An
		// empty payload is refused. The string checks that follow still apply.
		int minlen = pt->len ? std::min<int>(attrlen, pt->len + 1) : attrlen;
		if (!minlen || !std::memchr(data, '\0', static_cast<size_t>(minlen)))
			return fail("Attribute failed policy validation");
	}
		[[fallthrough]];
	case NLA_STRING:
		if (attrlen < 1)
			return fail("Attribute failed policy validation");
		// One trailing NUL is not counted, so len 15 admits 15 characters with or without it, but
		// not 16 characters.
		if (pt->len) {
			if (data[attrlen - 1] == '\0')
				attrlen--;
			if (attrlen > pt->len)
				return fail("Attribute failed policy validation");
		}
		break;
	case NLA_BINARY:
		// Here len is a maximum, and 0 means no limit.
		if (pt->len && attrlen > pt->len)
			return fail("Attribute failed policy validation");
		break;
	case NLA_NESTED:
		if (attrlen == 0)
			break;
		if (attrlen < NLA_HDRLEN)
			return fail("Attribute failed policy validation");
		// For a nested attribute len is the highest type allowed inside. The null tb means that
		// the contents are only checked, not filed.
		if (pt->nested_policy)
			return validate_parse(nullptr, pt->len, static_cast<const struct nlattr *>(nla_data(nla)),
					      attrlen, pt->nested_policy, validate, extack, depth + 1);
		break;
	case NLA_UNSPEC:
		if (validate & NL_VALIDATE_UNSPEC)
			return fail("Unsupported attribute");
		if (attrlen < pt->len)
			return fail("Attribute failed policy validation");
		break;
	default:
		// Here len is a minimum, and when set it replaces the size of the type.
		if (attrlen < (pt->len ? pt->len : exact_len(pt->type)))
			return fail("Attribute failed policy validation");
		break;
	}

	switch (pt->validation_type) {
	case NLA_VALIDATE_RANGE:
	case NLA_VALIDATE_MIN:
	case NLA_VALIDATE_MAX:
		return validate_range(pt, nla, extack);
	default:
		return 0;
	}
}

int validate_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
		   const struct nla_policy *policy, unsigned int validate, struct netlink_ext_ack *extack,
		   int depth)
{
	if (depth >= max_policy_depth) {
		NL_SET_ERR_MSG(extack, "allowed policy recursion depth exceeded");
		return -EINVAL;
	}
	// Slots 0 to maxtype are cleared, so tb needs maxtype + 1 entries and an absent attribute
	// reads as null.
	if (tb)
		std::fill_n(tb, maxtype + 1, nullptr);
	const struct nlattr *nla;
	int rem;
	nla_for_each_attr(nla, head, len, rem) {
		int type = nla_type(nla);
		if (type == 0 || type > maxtype) {
			if (validate & NL_VALIDATE_MAXTYPE) {
				NL_SET_ERR_MSG_ATTR(extack, nla, "Unknown attribute type");
				return -EINVAL;
			}
			continue;
		}
		if (policy) {
			int err = validate_nla(nla, maxtype, policy, validate, extack, depth);
			if (err < 0)
				return err;
		}
		// A repeated type overwrites the earlier entry, so the last one wins. The pointer leads
		// into the message itself, which must outlive tb.
		if (tb)
			tb[type] = const_cast<struct nlattr *>(nla);
	}
	// The message is set even when the leftover bytes are tolerated; only the trailing flag turns
	// them into an error.
	if (rem > 0) {
		NL_SET_ERR_MSG(extack, "bytes leftover after parsing attributes");
		if (validate & NL_VALIDATE_TRAILING)
			return -EINVAL;
	}
	return 0;
}

} // namespace

int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
		const struct nla_policy *policy, unsigned int validate, struct netlink_ext_ack *extack)
{
	return validate_parse(tb, maxtype, head, len, policy, validate, extack, 0);
}

// The caller must have checked the tailroom. nla_len leaves out the padding: a payload of 5 gives
// nla_len 9 in 12 bytes, and the last 3 are zeroed so that no old buffer contents go out. The
// payload itself is left for the caller to fill.
struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	auto *nla = static_cast<struct nlattr *>(skb_put(skb, static_cast<unsigned>(nla_total_size(attrlen))));
	nla->nla_type = static_cast<u16>(attrtype);
	nla->nla_len = static_cast<u16>(nla_attr_size(attrlen));
	std::memset(reinterpret_cast<unsigned char *>(nla) + nla->nla_len, 0,
		    static_cast<size_t>(nla_padlen(attrlen)));
	return nla;
}

struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	if (skb_tailroom(skb) < nla_total_size(attrlen))
		return nullptr;
	return __nla_reserve(skb, attrtype, attrlen);
}

int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	if (skb_tailroom(skb) < nla_total_size(attrlen))
		return -EMSGSIZE;
	struct nlattr *nla = __nla_reserve(skb, attrtype, attrlen);
	if (attrlen)
		std::memcpy(nla_data(nla), data, static_cast<size_t>(attrlen));
	return 0;
}

int nla_align_64bit(struct sk_buff *skb, int padattr)
{
	// An empty attribute is just a 4-byte header, which shifts the next payload onto an 8-byte
	// boundary: with the tail at 16 that payload would start at 20, and after the pad it starts at
	// 24.
	if (nla_need_padding_for_64bit(skb) && !nla_reserve(skb, padattr, 0))
		return -EMSGSIZE;
	return 0;
}

int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr)
{
	// Room for the pad and the attribute is checked together, so a failure leaves no lone pad
	// behind.
	int len = nla_need_padding_for_64bit(skb) ? nla_total_size_64bit(attrlen) : nla_total_size(attrlen);
	if (skb_tailroom(skb) < len)
		return -EMSGSIZE;
	if (nla_need_padding_for_64bit(skb))
		__nla_reserve(skb, padattr, 0);
	struct nlattr *nla = __nla_reserve(skb, attrtype, attrlen);
	std::memcpy(nla_data(nla), data, static_cast<size_t>(attrlen));
	return 0;
}

// Returns the length copied, or -E2BIG when the string and its NUL do not fit. With dstsize 4,
// "ab" fills the buffer as ab and two NULs and returns 2, while "abcdef" leaves abc and a NUL.
// With dstsize 0 nothing is written.
ssize_t nla_strscpy(char *dst, const struct nlattr *nla, size_t dstsize)
{
	if (dstsize == 0)
		return -E2BIG;
	size_t srclen = static_cast<size_t>(nla_len(nla));
	const char *src = static_cast<const char *>(nla_data(nla));
	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;
	const void *nul = std::memchr(src, '\0', srclen);
	if (nul)
		srclen = static_cast<size_t>(static_cast<const char *>(nul) - src);
	ssize_t ret = static_cast<ssize_t>(srclen);
	if (srclen >= dstsize) {
		srclen = dstsize - 1;
		ret = -E2BIG;
	}
	std::memcpy(dst, src, srclen);
	std::memset(dst + srclen, 0, dstsize - srclen);
	return ret;
}

// Returns the number of bytes taken from the attribute; the rest of dest up to count is zeroed.
int nla_memcpy(void *dest, const struct nlattr *src, int count)
{
	int minlen = std::min(count, nla_len(src));
	std::memcpy(dest, nla_data(src), static_cast<size_t>(minlen));
	if (count > minlen)
		std::memset(static_cast<char *>(dest) + minlen, 0, static_cast<size_t>(count - minlen));
	return minlen;
}

// Zero means equal, with one trailing NUL in the attribute ignored. Lengths are compared before
// contents, so the sign is not alphabetical order: "b" against "aa" gives -1.
int nla_strcmp(const struct nlattr *nla, const char *str)
{
	int len = static_cast<int>(std::strlen(str));
	const char *buf = static_cast<const char *>(nla_data(nla));
	int attrlen = nla_len(nla);
	if (attrlen > 0 && buf[attrlen - 1] == '\0')
		attrlen--;
	int d = attrlen - len;
	if (d == 0)
		d = std::memcmp(nla_data(nla), str, static_cast<size_t>(len));
	return d;
}
