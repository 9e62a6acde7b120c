// SPDX-License-Identifier: GPL-2.0-or-later
// The words of a command line and the syntax of their values. Every failure
// is a UsageError; no value is judged beyond its syntax and its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace zqvctl {

class UsageError : public std::runtime_error {
public:
	// usage: the usage lines to show with the message, when known.
	explicit UsageError(const std::string &message, std::string usage = {})
		: std::runtime_error(message), usage_(std::move(usage))
	{
	}
	const std::string &usage() const { return usage_; }

private:
	std::string usage_;
};

class Words {
public:
	explicit Words(std::span<const std::string_view> words) : words_(words) {}

	bool empty() const { return pos_ == words_.size(); }
	// The next word; what names it in the error when there is none.
	std::string_view next(std::string_view what);
	// Throws when words are left over.
	void finish() const;

private:
	std::span<const std::string_view> words_;
	std::size_t pos_ = 0;
};

// A decimal number from 0 to max.
std::uint64_t parse_number(std::string_view word, std::string_view what, std::uint64_t max);
// A dotted-quad IPv4 address, in host order.
std::uint32_t parse_ipv4(std::string_view word, std::string_view what);
// 1 to 15 characters.
std::string_view parse_ifname(std::string_view word);
// A name ("vxlan") or any u8 number.
std::uint8_t parse_encap(std::string_view word);
// The name of an encapsulation value, or empty when it has none.
std::string_view encap_name(std::uint8_t encap);

} // namespace zqvctl
