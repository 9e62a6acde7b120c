// SPDX-License-Identifier: GPL-2.0-or-later
// Generic netlink exchanges over a Transport: family lookup through the
// controller, do requests with their acknowledgement, and dumps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/client/message.h"
#include "tools/client/transport.h"

namespace client {

struct Reply {
	// 0, or the negative errno of the NLMSG_ERROR (or NLMSG_DONE) that ended it.
	int error = 0;
	// The reason the module gave with it (extended ack), if any.
	std::string message;
	// The family's messages, in the order they came.
	std::vector<Message> messages;
	// A dump the kernel flagged NLM_F_DUMP_INTR: what it walked changed
	// while it ran, so it may have missed or repeated something.
	bool interrupted = false;
};

// A generic netlink family as the controller describes it.
struct Family {
	std::uint16_t id = 0;
	// Multicast group numbers by name.
	std::map<std::string, std::uint32_t, std::less<>> groups;
};

// Requests go out one at a time, each with the next sequence number; messages
// of other sequences or ports are passed over. Failures of the exchange
// itself throw client::Error.
class Client {
public:
	static constexpr std::size_t default_bufsize = 32768;

	// bufsize: the size of each read, which bounds each dump part.
	explicit Client(Transport &transport, std::size_t bufsize = default_bufsize);

	// The id of a generic netlink family. Throws client::Error with context
	// "family NAME" and the controller's errno when it does not know it.
	std::uint16_t resolve(std::string_view family);
	// The same, with the family's multicast groups.
	Family lookup(std::string_view family);
	// Joins a multicast group; throws client::Error ("join GROUP").
	void join(std::uint32_t group);
	// One read's notifications of the family (messages of sequence 0);
	// empty when the read held none, or when the transport had nothing
	// to read. Throws client::Error as a failed read does (ENOBUFS: the
	// socket overran and notifications were lost).
	std::vector<Message> notifications(std::uint16_t family);
	// Sends req with NLM_F_REQUEST|NLM_F_ACK; reads until the ack.
	Reply request(std::uint16_t family, Request &req);
	// Sends req with NLM_F_REQUEST|NLM_F_DUMP; reads until NLMSG_DONE.
	Reply dump(std::uint16_t family, Request &req);

private:
	Reply exchange(std::uint16_t family, Request &req, std::uint16_t flags);

	Transport &transport_;
	std::size_t bufsize_;
	std::uint32_t seq_ = 0;
};

} // namespace client
