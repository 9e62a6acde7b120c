// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/nl.h"

#include <stdexcept>

#include <net/genetlink.h>
#include <net/netlink.h>

namespace zqvtest {

namespace {

// Encodes generic netlink requests as raw bytes, decodes the answers, and drives the module's
// control interface over a simulated socket. Control looks up the family id, then request and dump
// build a message with nl_message, pass it through exchange and read the parsed replies. Error
// codes from the kernel side come back as values, whereas malformed messages or a missing
// acknowledgement throw. Header integers are in host byte order, as netlink defines them.
template <typename T>
void put(Bytes &b, T v)
{
	const auto *p = reinterpret_cast<const std::uint8_t *>(&v);
	b.insert(b.end(), p, p + sizeof(T));
}

template <typename T>
T get(const Bytes &b, std::size_t off)
{
	T v;
	if (off + sizeof(T) > b.size())
		throw std::runtime_error("netlink message cut short");
	std::memcpy(&v, b.data() + off, sizeof(T));
	return v;
}

void align4(Bytes &b)
{
	while (b.size() % 4)
		b.push_back(0);
}

} // namespace

// The payload of NLMSG_ERROR starts with a signed code: 0 is an acknowledgement, negative an
// errno. dump relies on NLMSG_DONE starting with an int as well.
int NlMsg::error() const
{
	return get<std::int32_t>(payload, 0);
}

std::vector<NlAttr> NlMsg::attrs() const
{
	std::vector<NlAttr> out;
	std::size_t off = 4; // generic netlink header
	while (off + 4 <= payload.size()) {
		auto len = get<std::uint16_t>(payload, off);
		auto type = get<std::uint16_t>(payload, off + 2);
		// len includes the 4-byte attribute header; refusing less also stops a zero length from
		// looping here for ever.
		if (len < 4 || off + len > payload.size())
			throw std::runtime_error("malformed attribute");
		out.push_back({type, Bytes(payload.begin() + off + 4, payload.begin() + off + len)});
		// Lengths exclude padding: an attribute with a 2-byte value has len 6 and the next starts
		// 8 bytes on.
		off += (len + 3u) & ~3u;
	}
	return out;
}

bool NlMsg::find(std::uint16_t type, Bytes *out) const
{
	for (const NlAttr &a : attrs()) {
		if (a.type == type) {
			*out = a.payload;
			return true;
		}
	}
	return false;
}

Bytes nl_message(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, std::uint8_t cmd,
		 const std::vector<NlAttr> &attrs, std::uint8_t version, std::uint16_t reserved)
{
	Bytes b;
	// Total length, unknown until the attributes are in; these first 4 bytes are overwritten at
	// the end.
	put<std::uint32_t>(b, 0);
	put<std::uint16_t>(b, type);
	put<std::uint16_t>(b, flags);
	put<std::uint32_t>(b, seq);
	put<std::uint32_t>(b, 0);
	b.push_back(cmd);
	b.push_back(version);
	put<std::uint16_t>(b, reserved);
	for (const NlAttr &a : attrs) {
		put<std::uint16_t>(b, static_cast<std::uint16_t>(4 + a.payload.size()));
		put<std::uint16_t>(b, a.type);
		b.insert(b.end(), a.payload.begin(), a.payload.end());
		align4(b);
	}
	std::uint32_t len = static_cast<std::uint32_t>(b.size());
	std::memcpy(b.data(), &len, 4);
	return b;
}

std::vector<NlMsg> nl_parse(const Bytes &d)
{
	std::vector<NlMsg> out;
	std::size_t off = 0;
	while (off + 16 <= d.size()) {
		auto len = get<std::uint32_t>(d, off);
		if (len < 16 || off + len > d.size())
			throw std::runtime_error("malformed netlink message");
		NlMsg m;
		m.type = get<std::uint16_t>(d, off + 4);
		m.flags = get<std::uint16_t>(d, off + 6);
		m.seq = get<std::uint32_t>(d, off + 8);
		m.pid = get<std::uint32_t>(d, off + 12);
		m.payload.assign(d.begin() + off + 16, d.begin() + off + len);
		m.raw.assign(d.begin() + off, d.begin() + off + len);
		out.push_back(std::move(m));
		off += (len + 3u) & ~3u;
	}
	return out;
}

Control::Control(bool admin, struct net *net, std::uint32_t portid) : sock_(portid, net, admin) {}

std::vector<NlMsg> Control::exchange(const Bytes &request, std::size_t bufsize)
{
	std::vector<NlMsg> out;
	int sent = sock_.send(request);
	if (sent < 0)
		throw std::runtime_error("netlink send failed: " + std::to_string(sent));
	for (;;) {
		Bytes d = sock_.recv(bufsize);
		// An empty read ends the exchange, so answers must already be queued when send returns.
		if (d.empty())
			break;
		for (NlMsg &m : nl_parse(d))
			out.push_back(std::move(m));
	}
	return out;
}

int Control::family()
{
	// Only a successful lookup is cached; after an error the next call asks again.
	if (family_ > 0)
		return family_;
	auto msgs = exchange(nl_message(GENL_ID_CTRL, NLM_F_REQUEST, seq_++, CTRL_CMD_GETFAMILY,
					{nl_str(CTRL_ATTR_FAMILY_NAME, "zqv_brel")}, 1));
	for (const NlMsg &m : msgs) {
		// An error message with code 0 is an acknowledgement, so the search goes on.
		if (m.type == NLMSG_ERROR && m.error())
			return m.error();
		Bytes id;
		if (m.type == GENL_ID_CTRL && m.find(CTRL_ATTR_FAMILY_ID, &id))
			return family_ = get<std::uint16_t>(id, 0);
	}
	return -ENOENT;
}

int Control::request(std::uint8_t cmd, const std::vector<NlAttr> &attrs)
{
	// Cleared before anything can fail, so replies_ never holds those of an earlier request.
	replies_.clear();
	int fam = family();
	if (fam < 0)
		return fam;
	auto msgs = exchange(nl_message(static_cast<std::uint16_t>(fam), NLM_F_REQUEST | NLM_F_ACK,
					seq_++, cmd, attrs));
	for (NlMsg &m : msgs) {
		// The acknowledgement ends the request; replies that came before it are already in
		// replies_.
		if (m.type == NLMSG_ERROR)
			return m.error();
		replies_.push_back(std::move(m));
	}
	throw std::runtime_error("no acknowledgement");
}

std::vector<NlMsg> Control::dump(std::uint8_t cmd, std::size_t bufsize, int *error,
				 const std::vector<NlAttr> &attrs)
{
	std::vector<NlMsg> out;
	if (error)
		*error = 0;
	int fam = family();
	if (fam < 0) {
		if (error)
			*error = fam;
		return out;
	}
	for (NlMsg &m : exchange(nl_message(static_cast<std::uint16_t>(fam), NLM_F_REQUEST | NLM_F_DUMP,
					    seq_++, cmd, attrs),
				 bufsize)) {
		if (m.type == NLMSG_DONE || m.type == NLMSG_ERROR) {
			if (error)
				*error = m.error();
			break;
		}
		out.push_back(std::move(m));
	}
	return out;
}

} // namespace zqvtest
