// SPDX-License-Identifier: GPL-2.0-or-later
// The user end of a generic netlink socket, for the machine and its tools:
// raw request bytes in, raw reply bytes out, as a netlink socket carries
// them. Module code never includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct net;

namespace kern {

// Namespaces are compared by pointer; nullptr is the initial namespace
// until one is named here.
void set_initial_net(struct net *net);
bool net_is_initial(const struct net *net);

class NetlinkSocket {
public:
	// Port id 0 picks a free one. A port id already bound leaves this
	// socket unbound: send answers -EADDRINUSE.
	NetlinkSocket(uint32_t portid, struct net *net, bool cap_net_admin);
	~NetlinkSocket();
	NetlinkSocket(const NetlinkSocket &) = delete;
	NetlinkSocket &operator=(const NetlinkSocket &) = delete;

	// NETLINK_EXT_ACK, off by default as on a kernel socket.
	void set_ext_ack(bool on);
	uint32_t portid() const;
	struct net *net() const;
	bool bound() const;
	// NETLINK_ADD_MEMBERSHIP and NETLINK_DROP_MEMBERSHIP: 0, or -EINVAL
	// for group 0. Any other group may be joined, as generic netlink
	// lets anyone join a group that no family restricts.
	int add_membership(uint32_t group);
	int drop_membership(uint32_t group);

	// Hands the messages to the kernel in process context; the number of
	// bytes taken or a negative errno.
	int send(std::span<const uint8_t> bytes);
	// One datagram of at most bufsize bytes: the next queued reply, ack or
	// notification of a joined group (cut to bufsize, see truncated), else the next part of a running
	// dump, made now with as many whole messages as fit. Empty when there
	// is nothing to read.
	std::vector<uint8_t> recv(std::size_t bufsize);
	// The last recv cut its datagram short.
	bool truncated() const;
	bool dump_running() const;

	struct State;

private:
	std::unique_ptr<State> s_;
};

} // namespace kern
