// SPDX-License-Identifier: GPL-2.0-or-later
// A test's end of the control socket: raw netlink messages built and parsed
// by hand, so that tests can also send what no well-behaved client would.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/netlink_socket.h"
#include "support/frames.h"

namespace zqvtest {

struct NlAttr {
	std::uint16_t type;
	Bytes payload;
};

template <typename T>
NlAttr nl_attr(std::uint16_t type, T value)
{
	Bytes b(sizeof(T));
	std::memcpy(b.data(), &value, sizeof(T));
	return {type, b};
}

inline NlAttr nl_str(std::uint16_t type, const std::string &s)
{
	Bytes b(s.begin(), s.end());
	b.push_back(0);
	return {type, b};
}

struct NlMsg {
	std::uint16_t type = 0;
	std::uint16_t flags = 0;
	std::uint32_t seq = 0;
	std::uint32_t pid = 0;
	Bytes payload; // after the netlink header
	Bytes raw;     // the whole message

	// NLMSG_ERROR and NLMSG_DONE: the errno carried.
	int error() const;
	std::uint8_t cmd() const { return payload.at(0); }
	std::uint8_t version() const { return payload.at(1); }
	// Generic netlink attributes in wire order, padding attributes included.
	std::vector<NlAttr> attrs() const;
	// The first attribute of a type; absent: empty optional-like (found false).
	bool find(std::uint16_t type, Bytes *out) const;
};

Bytes nl_message(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, std::uint8_t cmd,
		 const std::vector<NlAttr> &attrs, std::uint8_t version = 3, std::uint16_t reserved = 0);
std::vector<NlMsg> nl_parse(const Bytes &datagram);

// A control socket of the simulated machine.
class Control {
public:
	explicit Control(bool admin = true, struct net *net = nullptr, std::uint32_t portid = 0);

	// The family id of "zqv_brel", or a negative errno.
	int family();
	// A do request; the ack's errno (0 on success). Replies before the ack
	// are kept in replies().
	int request(std::uint8_t cmd, const std::vector<NlAttr> &attrs = {});
	// A dump read bufsize bytes at a time; every part until NLMSG_DONE.
	// *error gets the errno of a refused dump.
	std::vector<NlMsg> dump(std::uint8_t cmd, std::size_t bufsize = 32768, int *error = nullptr,
				const std::vector<NlAttr> &attrs = {});
	// Raw bytes in, every datagram's messages out until nothing is left.
	std::vector<NlMsg> exchange(const Bytes &request, std::size_t bufsize = 32768);

	const std::vector<NlMsg> &replies() const { return replies_; }
	kern::NetlinkSocket &socket() { return sock_; }

private:
	kern::NetlinkSocket sock_;
	int family_ = 0;
	std::uint32_t seq_ = 1;
	std::vector<NlMsg> replies_;
};

} // namespace zqvtest
