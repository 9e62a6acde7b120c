// SPDX-License-Identifier: GPL-2.0-or-later
// Generic netlink messages: requests built with libmnl, replies parsed into
// their header fields and a table of attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct nlmsghdr;

namespace client {

// A request: netlink header, generic netlink header, attributes. The header
// fields that depend on the exchange (type, flags, sequence) are set by
// finish(); nlmsg_pid stays 0, as the kernel takes the sender's port from the
// socket.
class Request {
public:
	static constexpr std::size_t max_size = 4096;

	Request(std::uint8_t cmd, std::uint8_t version);

	// Each put throws std::length_error when the request would exceed max_size.
	Request &put_u8(std::uint16_t type, std::uint8_t v);
	Request &put_u16(std::uint16_t type, std::uint16_t v);
	Request &put_u32(std::uint16_t type, std::uint32_t v);
	Request &put_u64(std::uint16_t type, std::uint64_t v);
	// A u16 or u32 attribute whose bytes are v in network order.
	Request &put_be16(std::uint16_t type, std::uint16_t v);
	Request &put_be32(std::uint16_t type, std::uint32_t v);
	// With its terminating NUL.
	Request &put_string(std::uint16_t type, std::string_view s);
	Request &put_bytes(std::uint16_t type, std::span<const std::uint8_t> b);

	std::uint8_t cmd() const;
	std::span<const std::uint8_t> finish(std::uint16_t type, std::uint16_t flags,
					     std::uint32_t seq);

private:
	nlmsghdr *nlh();
	const nlmsghdr *nlh() const;
	void check(bool fitted) const;

	std::vector<std::uint8_t> buf_;
};

// The attributes of one message by type; the last of a repeated type wins,
// padding attributes (type 0) are dropped. The typed getters give nullopt
// for an absent attribute and throw client::Error for one of the wrong size.
class Attrs {
public:
	void set(std::uint16_t type, std::span<const std::uint8_t> payload);

	bool has(std::uint16_t type) const;
	std::optional<std::span<const std::uint8_t>> raw(std::uint16_t type) const;
	std::optional<std::uint8_t> u8(std::uint16_t type) const;
	std::optional<std::uint16_t> u16(std::uint16_t type) const;
	std::optional<std::uint32_t> u32(std::uint16_t type) const;
	std::optional<std::uint64_t> u64(std::uint16_t type) const;
	// Network-order payloads, returned in host order.
	std::optional<std::uint16_t> be16(std::uint16_t type) const;
	std::optional<std::uint32_t> be32(std::uint16_t type) const;
	// Up to the first NUL.
	std::optional<std::string> str(std::uint16_t type) const;
	// A payload of exactly size bytes.
	std::optional<std::span<const std::uint8_t>> fixed(std::uint16_t type,
							   std::size_t size) const;

private:
	std::map<std::uint16_t, std::vector<std::uint8_t>> attrs_;
};

// One generic netlink message.
struct Message {
	std::uint16_t type = 0;
	std::uint16_t flags = 0;
	std::uint32_t seq = 0;
	std::uint32_t portid = 0;
	std::uint8_t cmd = 0;
	std::uint8_t version = 0;
	Attrs attrs;

	// nlh must be a whole message (mnl_nlmsg_ok). Throws client::Error when
	// the generic netlink header or an attribute is malformed.
	static Message parse(const nlmsghdr *nlh);
};

} // namespace client
