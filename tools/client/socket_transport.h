// SPDX-License-Identifier: GPL-2.0-or-later
// A real AF_NETLINK generic netlink socket, for a live gateway. It is opened
// on the first send, so that a program can check its arguments before any
// socket failure shows.
#pragma once

#include "tools/client/transport.h"

struct mnl_socket;

namespace client {

class SocketTransport final : public Transport {
public:
	SocketTransport() = default;
	~SocketTransport() override;
	SocketTransport(const SocketTransport &) = delete;
	SocketTransport &operator=(const SocketTransport &) = delete;

	// Throws client::Error when the socket cannot be opened or bound.
	int send(std::span<const std::uint8_t> msg) override;
	// Blocks until the kernel has something for this socket.
	std::vector<std::uint8_t> recv(std::size_t bufsize) override;
	// 0 until the first send or join.
	std::uint32_t port_id() const override;
	// Opens the socket if need be.
	int join(std::uint32_t group) override;

private:
	void open();

	mnl_socket *nl_ = nullptr;
};

} // namespace client
