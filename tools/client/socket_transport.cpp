// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/client/socket_transport.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <cerrno>

#include "tools/client/error.h"

namespace client {

SocketTransport::~SocketTransport()
{
	if (nl_)
		mnl_socket_close(nl_);
}

void SocketTransport::open()
{
	// send and join both call this, and only the first successful call does any work.
	if (!nl_) {
		mnl_socket *nl = mnl_socket_open(NETLINK_GENERIC);
		if (!nl)
			throw Error::from_errno("netlink socket", errno);
		// Binds to no groups, since join adds them later, and lets the kernel choose the port.
		if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
			// Saved first because closing the socket may overwrite errno.
			int err = errno;
			mnl_socket_close(nl);
			throw Error::from_errno("netlink bind", err);
		}
		// Errors then come with the module's reason; kernels without it
		// just ignore the option.
		int one = 1;
		mnl_socket_setsockopt(nl, NETLINK_EXT_ACK, &one, sizeof(one));
		// Set last, so a failed open leaves nl_ null and the next call starts afresh.
		nl_ = nl;
	}
}

int SocketTransport::join(std::uint32_t group)
{
	open();
	int g = static_cast<int>(group);
	return mnl_socket_setsockopt(nl_, NETLINK_ADD_MEMBERSHIP, &g, sizeof(g)) < 0 ? -errno : 0;
}

int SocketTransport::send(std::span<const std::uint8_t> msg)
{
	open();
	// Success is 0, not the byte count, and failure is -errno, the form Client tests for.
	return mnl_socket_sendto(nl_, msg.data(), msg.size()) < 0 ? -errno : 0;
}

std::vector<std::uint8_t> SocketTransport::recv(std::size_t bufsize)
{
	// Reading doesn't open the socket: before a send or join there is nothing to wait for.
	if (!nl_)
		throw Error("recv", "socket not open");
	std::vector<std::uint8_t> buf(bufsize);
	// libmnl reports a message larger than the buffer as ENOSPC.
	ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
	if (n < 0)
		throw Error::from_errno("recv", errno);
	// Trimmed to what arrived, because callers take the buffer's size as the length of the data.
	buf.resize(static_cast<std::size_t>(n));
	return buf;
}

std::uint32_t SocketTransport::port_id() const
{
	return nl_ ? mnl_socket_get_portid(nl_) : 0;
}

} // namespace client
