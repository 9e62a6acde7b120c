// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/client/message.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>

#include <cstring>
#include <stdexcept>

#include "tools/client/error.h"

namespace client {

Request::Request(std::uint8_t cmd, std::uint8_t version) : buf_(max_size)
{
	// nlmsg_len tracks how much of the fixed buffer is in use: 16 bytes after this header, 20
	// after the generic one, and more with each put.
	mnl_nlmsg_put_header(buf_.data());
	auto *g = static_cast<genlmsghdr *>(mnl_nlmsg_put_extra_header(nlh(), sizeof(genlmsghdr)));
	g->cmd = cmd;
	g->version = version;
}

nlmsghdr *Request::nlh()
{
	return reinterpret_cast<nlmsghdr *>(buf_.data());
}

const nlmsghdr *Request::nlh() const
{
	return reinterpret_cast<const nlmsghdr *>(buf_.data());
}

void Request::check(bool fitted) const
{
	// The libmnl check variants return false without writing anything, so after the throw the
	// request still holds what was put before.
	if (!fitted)
		throw std::length_error("netlink request too large");
}

Request &Request::put_u8(std::uint16_t type, std::uint8_t v)
{
	// One byte of payload makes an attribute of length 5, padded to 8, so a fresh request grows
	// from 20 to 28 bytes.
	check(mnl_attr_put_u8_check(nlh(), buf_.size(), type, v));
	return *this;
}

Request &Request::put_u16(std::uint16_t type, std::uint16_t v)
{
	check(mnl_attr_put_u16_check(nlh(), buf_.size(), type, v));
	return *this;
}

Request &Request::put_u32(std::uint16_t type, std::uint32_t v)
{
	check(mnl_attr_put_u32_check(nlh(), buf_.size(), type, v));
	return *this;
}

Request &Request::put_u64(std::uint16_t type, std::uint64_t v)
{
	check(mnl_attr_put_u64_check(nlh(), buf_.size(), type, v));
	return *this;
}

Request &Request::put_be16(std::uint16_t type, std::uint16_t v)
{
	// For 0x1234 the payload bytes are 12 34 on any host.
	return put_u16(type, htons(v));
}

Request &Request::put_be32(std::uint16_t type, std::uint32_t v)
{
	return put_u32(type, htonl(v));
}

Request &Request::put_string(std::uint16_t type, std::string_view s)
{
	// mnl_attr_put_strz_check wants a C string; a view may hold no NUL.
	std::string z(s);
	// The extra byte is the NUL that c_str() supplies: "foo" has a payload of 4 bytes and an
	// attribute length of 8.
	check(mnl_attr_put_check(nlh(), buf_.size(), type, z.size() + 1, z.c_str()));
	return *this;
}

Request &Request::put_bytes(std::uint16_t type, std::span<const std::uint8_t> b)
{
	check(mnl_attr_put_check(nlh(), buf_.size(), type, b.size(), b.data()));
	return *this;
}

std::uint8_t Request::cmd() const
{
	// Reads the command back from the generic header, which sits right after the netlink header.
	return static_cast<const genlmsghdr *>(mnl_nlmsg_get_payload(nlh()))->cmd;
}

std::span<const std::uint8_t> Request::finish(std::uint16_t type, std::uint16_t flags,
					      std::uint32_t seq)
{
	nlmsghdr *h = nlh();
	h->nlmsg_type = type;
	h->nlmsg_flags = flags;
	h->nlmsg_seq = seq;
	// The span views the request's own buffer, so it must be used before the request is destroyed
	// or changed. It covers the nlmsg_len bytes in use, not the whole buffer.
	return {buf_.data(), h->nlmsg_len};
}

void Attrs::set(std::uint16_t type, std::span<const std::uint8_t> payload)
{
	// Copies the payload, so the table doesn't depend on the receive buffer. An empty payload
	// still makes an entry, which is how has() reports attributes that carry no data.
	attrs_[type].assign(payload.begin(), payload.end());
}

bool Attrs::has(std::uint16_t type) const
{
	return attrs_.contains(type);
}

std::optional<std::span<const std::uint8_t>> Attrs::raw(std::uint16_t type) const
{
	auto it = attrs_.find(type);
	if (it == attrs_.end())
		return std::nullopt;
	// Points into the table: valid until this type is set again or the table goes away. A present
	// but empty attribute gives an empty span, not nullopt.
	return std::span<const std::uint8_t>(it->second);
}

std::optional<std::span<const std::uint8_t>> Attrs::fixed(std::uint16_t type,
							  std::size_t size) const
{
	auto p = raw(type);
	// Absence passes through as nullopt; only a present attribute of another size throws, for
	// example 2 bytes where u32 wants 4.
	if (p && p->size() != size)
		throw Error("malformed reply", "attribute " + std::to_string(type) + " has " +
						       std::to_string(p->size()) + " bytes, expected " +
						       std::to_string(size));
	return p;
}

namespace {

// Payload bytes carry no alignment promise (a u64 may sit at 4 mod 8).
template <typename T> std::optional<T> load(std::optional<std::span<const std::uint8_t>> p)
{
	if (!p)
		return std::nullopt;
	T v;
	// Reads sizeof(T) bytes without checking the span, so each caller must first pass the payload
	// through fixed with that same size.
	std::memcpy(&v, p->data(), sizeof v);
	return v;
}

} // namespace

std::optional<std::uint8_t> Attrs::u8(std::uint16_t type) const
{
	return load<std::uint8_t>(fixed(type, 1));
}

std::optional<std::uint16_t> Attrs::u16(std::uint16_t type) const
{
	return load<std::uint16_t>(fixed(type, 2));
}

std::optional<std::uint32_t> Attrs::u32(std::uint16_t type) const
{
	return load<std::uint32_t>(fixed(type, 4));
}

std::optional<std::uint64_t> Attrs::u64(std::uint16_t type) const
{
	return load<std::uint64_t>(fixed(type, 8));
}

std::optional<std::uint16_t> Attrs::be16(std::uint16_t type) const
{
	// Going through u16 keeps its size check and its nullopt for an absent attribute.
	auto v = u16(type);
	return v ? std::optional<std::uint16_t>(ntohs(*v)) : std::nullopt;
}

std::optional<std::uint32_t> Attrs::be32(std::uint16_t type) const
{
	auto v = u32(type);
	return v ? std::optional<std::uint32_t>(ntohl(*v)) : std::nullopt;
}

std::optional<std::string> Attrs::str(std::uint16_t type) const
{
	auto p = raw(type);
	if (!p)
		return std::nullopt;
	std::string s(p->begin(), p->end());
	// c_str() always ends in a NUL, so this works for a payload without one. The bytes "ab", NUL,
	// "c" give "ab", and an empty payload gives an empty string.
	s.resize(std::strlen(s.c_str()));
	return s;
}

Message Message::parse(const nlmsghdr *nlh)
{
	Message m;
	m.type = nlh->nlmsg_type;
	m.flags = nlh->nlmsg_flags;
	m.seq = nlh->nlmsg_seq;
	m.portid = nlh->nlmsg_pid;
	// Must come before the header is read: the cmd and version fields lie within these 4 bytes.
	if (mnl_nlmsg_get_payload_len(nlh) < GENL_HDRLEN)
		throw Error("malformed reply", "message shorter than its generic netlink header");
	const auto *g = static_cast<const genlmsghdr *>(mnl_nlmsg_get_payload(nlh));
	m.cmd = g->cmd;
	m.version = g->version;

	// Walked by hand rather than with mnl_attr_parse, which stops silently
	// at a malformed attribute.
	const auto *tail = static_cast<const char *>(mnl_nlmsg_get_payload_tail(nlh));
	const auto *attr =
		static_cast<const nlattr *>(mnl_nlmsg_get_payload_offset(nlh, GENL_HDRLEN));
	for (;;) {
		long left = tail - reinterpret_cast<const char *>(attr);
		if (left <= 0)
			break;
		// This also refuses a length below the 4-byte attribute header, so every round moves
		// forward and the loop ends.
		if (!mnl_attr_ok(attr, static_cast<int>(left)))
			throw Error("malformed reply", "attribute overruns its message");
		// mnl_attr_get_type masks off the nested and byte-order flags, so attributes are stored
		// under their plain type number.
		if (std::uint16_t type = mnl_attr_get_type(attr)) {
			const auto *p = static_cast<const std::uint8_t *>(mnl_attr_get_payload(attr));
			m.attrs.set(type, {p, mnl_attr_get_payload_len(attr)});
		}
		attr = mnl_attr_next(attr);
	}
	return m;
}

} // namespace client
