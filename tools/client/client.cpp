// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/client/client.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cstring>
#include <optional>
#include <string>

#include "tools/client/error.h"

namespace client {

namespace {

// The errno carried by NLMSG_ERROR, or by NLMSG_DONE when a dump failed.
int carried_errno(const nlmsghdr *nlh, bool required)
{
	int err = 0;
	// An NLMSG_DONE may arrive without a status, which counts as success, while an NLMSG_ERROR too
	// short for its errno leaves the outcome unknown and throws.
	if (mnl_nlmsg_get_payload_len(nlh) < sizeof err) {
		if (required)
			throw Error("malformed reply", "truncated error message");
		return 0;
	}
	std::memcpy(&err, mnl_nlmsg_get_payload(nlh), sizeof err);
	// Netlink sends errors negated: -2 is ENOENT and 0 a plain acknowledgement. Callers negate the
	// result to get the errno back, so a positive value is refused here.
	if (err > 0)
		throw Error("malformed reply", "positive errno " + std::to_string(err));
	return err;
}

// The reason an extended ack carries after the error and the echoed
// request (the whole request, or its header when capped).
std::string ack_message(const nlmsghdr *nlh)
{
	if (!(nlh->nlmsg_flags & NLM_F_ACK_TLVS))
		return {};
	const std::size_t len = mnl_nlmsg_get_payload_len(nlh);
	if (len < sizeof(nlmsgerr))
		return {};
	const auto *e = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
	// The payload is the error, then the echo, then the attributes. For a 36-byte request the
	// attributes start at 4 + 36 = 40, or at 4 + 16 = 20 when the echo is capped to its header.
	std::size_t off = sizeof(int);
	off += (nlh->nlmsg_flags & NLM_F_CAPPED) ? sizeof(nlmsghdr) : e->msg.nlmsg_len;
	// The echoed length comes out of the message itself, so it is checked before any pointer is
	// built from it. A bad one only costs the text, not the error.
	if (e->msg.nlmsg_len < sizeof(nlmsghdr) || off > len)
		return {};
	const auto *tlvs = static_cast<const char *>(mnl_nlmsg_get_payload(nlh)) + off;
	int rest = static_cast<int>(len - off);
	for (const auto *attr = reinterpret_cast<const nlattr *>(tlvs); mnl_attr_ok(attr, rest);
	     attr = mnl_attr_next(attr)) {
		// Attributes are padded to 4 bytes, so one of length 13 uses up 16. rest is signed because
		// an unpadded last attribute can take it below zero, which ends the loop.
		rest -= static_cast<int>(MNL_ALIGN(attr->nla_len));
		if (mnl_attr_get_type(attr) == NLMSGERR_ATTR_MSG &&
		    mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) == 0)
			return mnl_attr_get_str(attr);
	}
	return {};
}

} // namespace

Client::Client(Transport &transport, std::size_t bufsize)
	: transport_(transport), bufsize_(bufsize)
{
}

std::uint16_t Client::resolve(std::string_view family)
{
	// Nothing is cached: each call is a full exchange with the controller, and the groups it
	// parsed are dropped.
	return lookup(family).id;
}

namespace {

// CTRL_ATTR_MCAST_GROUPS: a nest of nests, each a group's name and id.
void parse_groups(std::span<const std::uint8_t> payload, Family &f)
{
	int rest = static_cast<int>(payload.size());
	for (const auto *grp = reinterpret_cast<const nlattr *>(payload.data()); mnl_attr_ok(grp, rest);
	     grp = mnl_attr_next(grp)) {
		rest -= static_cast<int>(MNL_ALIGN(grp->nla_len));
		// Both start empty for each group, so a name can't be paired with the id of the group
		// before it.
		std::optional<std::string> name;
		std::optional<std::uint32_t> id;
		int left = static_cast<int>(mnl_attr_get_payload_len(grp));
		for (const auto *a = static_cast<const nlattr *>(mnl_attr_get_payload(grp)); mnl_attr_ok(a, left);
		     a = mnl_attr_next(a)) {
			left -= static_cast<int>(MNL_ALIGN(a->nla_len));
			if (mnl_attr_get_type(a) == CTRL_ATTR_MCAST_GRP_NAME &&
			    mnl_attr_validate(a, MNL_TYPE_NUL_STRING) == 0)
				name = mnl_attr_get_str(a);
			else if (mnl_attr_get_type(a) == CTRL_ATTR_MCAST_GRP_ID &&
				 mnl_attr_validate(a, MNL_TYPE_U32) == 0)
				id = mnl_attr_get_u32(a);
		}
		// A group lacking a valid name or id is left out without failing the lookup; a repeated
		// name keeps the last id.
		if (name && id)
			f.groups[*name] = *id;
	}
}

} // namespace

Family Client::lookup(std::string_view family)
{
	const std::string context = "family " + std::string(family);
	Request req(CTRL_CMD_GETFAMILY, 1);
	req.put_string(CTRL_ATTR_FAMILY_NAME, family);
	Reply r = request(GENL_ID_CTRL, req);
	// The controller's answer is collected before the acknowledgement that ends the request, so a
	// nonzero error here means the lookup failed. The reply holds -errno and from_errno takes it
	// positive.
	if (r.error)
		throw Error::from_errno(context, -r.error);
	for (const Message &m : r.messages) {
		auto id = m.attrs.u16(CTRL_ATTR_FAMILY_ID);
		if (!id)
			continue;
		Family f;
		f.id = *id;
		if (auto groups = m.attrs.raw(CTRL_ATTR_MCAST_GROUPS))
			parse_groups(*groups, f);
		return f;
	}
	throw Error(context, "no family id in the controller's reply");
}

void Client::join(std::uint32_t group)
{
	if (int err = transport_.join(group); err < 0)
		throw Error::from_errno("join group " + std::to_string(group), -err);
}

std::vector<Message> Client::notifications(std::uint16_t family)
{
	std::vector<Message> out;
	std::vector<std::uint8_t> buf = transport_.recv(bufsize_);
	// An empty read gives a length of 0, which fails mnl_nlmsg_ok before the header is touched, so
	// the result is simply empty.
	int len = static_cast<int>(buf.size());
	const auto *nlh = reinterpret_cast<const nlmsghdr *>(buf.data());
	for (; mnl_nlmsg_ok(nlh, len); nlh = mnl_nlmsg_next(nlh, &len))
		if (nlh->nlmsg_type == family && nlh->nlmsg_seq == 0)
			out.push_back(Message::parse(nlh));
	// Each step takes a whole aligned message off len, so anything still positive is a piece that
	// doesn't form one.
	if (len > 0)
		throw Error("malformed notification", "truncated netlink message");
	return out;
}

Reply Client::request(std::uint16_t family, Request &req)
{
	// NLM_F_ACK makes the kernel send an NLMSG_ERROR on success too, and exchange relies on it to
	// know when to stop.
	return exchange(family, req, NLM_F_REQUEST | NLM_F_ACK);
}

Reply Client::dump(std::uint16_t family, Request &req)
{
	return exchange(family, req, NLM_F_REQUEST | NLM_F_DUMP);
}

Reply Client::exchange(std::uint16_t family, Request &req, std::uint16_t flags)
{
	// Incremented before use, so the first request carries 1.
	const std::uint32_t seq = ++seq_;
	if (int err = transport_.send(req.finish(family, flags, seq)); err < 0)
		throw Error::from_errno("send", -err);
	// Asked after the send: a transport may only get its port on first use.
	const std::uint32_t portid = transport_.port_id();

	Reply reply;
	// A dump can span several reads, so the loop goes on until an NLMSG_ERROR or NLMSG_DONE
	// returns, or something throws.
	for (;;) {
		std::vector<std::uint8_t> buf = transport_.recv(bufsize_);
		if (buf.empty())
			throw Error("recv", "no reply");
		int len = static_cast<int>(buf.size());
		const auto *nlh = reinterpret_cast<const nlmsghdr *>(buf.data());
		for (; mnl_nlmsg_ok(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
			if (!mnl_nlmsg_seq_ok(nlh, seq) || !mnl_nlmsg_portid_ok(nlh, portid))
				continue;
			// Tested before the type, so the flag counts on whichever message carries it, the
			// closing NLMSG_DONE included, and stays set.
			if (nlh->nlmsg_flags & NLM_F_DUMP_INTR)
				reply.interrupted = true;
			switch (nlh->nlmsg_type) {
			case NLMSG_NOOP:
				break;
			case NLMSG_ERROR:
				reply.error = carried_errno(nlh, true);
				if (reply.error)
					reply.message = ack_message(nlh);
				return reply;
			case NLMSG_DONE:
				reply.error = carried_errno(nlh, false);
				return reply;
			case NLMSG_OVERRUN:
				throw Error("recv", "netlink overrun");
			default:
				// parse copies the attributes out, which matters because buf is replaced on each
				// round while the reply lives on.
				if (nlh->nlmsg_type == family)
					reply.messages.push_back(Message::parse(nlh));
				break;
			}
		}
		if (len > 0)
			throw Error("malformed reply", "truncated netlink message");
	}
}

} // namespace client
