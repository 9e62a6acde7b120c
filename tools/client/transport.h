// SPDX-License-Identifier: GPL-2.0-or-later
// The one seam between the client and whatever carries its netlink messages:
// an in-process user socket of the simulated kernel, or a real socket.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace client {

class Transport {
public:
	virtual ~Transport() = default;

	// Sends one whole request message; 0 or a negative errno.
	virtual int send(std::span<const std::uint8_t> msg) = 0;
	// One read of at most bufsize bytes, holding one or more whole netlink
	// messages, as a netlink socket read returns them. Empty when nothing is
	// pending. May throw client::Error when the read itself fails.
	virtual std::vector<std::uint8_t> recv(std::size_t bufsize) = 0;
	// The port id replies are addressed to.
	virtual std::uint32_t port_id() const = 0;
	// Joins a multicast group (NETLINK_ADD_MEMBERSHIP): its notifications
	// then come with the reads. 0 or a negative errno.
	virtual int join(std::uint32_t group)
	{
		(void)group;
		return -EOPNOTSUPP;
	}
};

} // namespace client
