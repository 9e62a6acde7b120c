// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/zqvctl/args.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <string>

#include "module/zqv_brel_uapi.h"

namespace zqvctl {

namespace {

// IFNAMSIZ less the NUL.
constexpr std::size_t ifname_max = 15;

// The index is the encapsulation value, so the order matters: "vxlan" at index 2 is parsed to 2,
// and 2 is named "vxlan". The assertion below checks the length, not the order.
constexpr std::array<std::string_view, 5> encap_names = {
	"none", "vlan", "vxlan", "gre-udp", "softgre",
};
static_assert(encap_names.size() == ZQV_ENCAP_SOFTGRE + 1);

std::string quoted(std::string_view word)
{
	return "'" + std::string(word) + "'";
}

} // namespace

// The position moves only when there is a word, and the view returned points into the caller's
// characters.
std::string_view Words::next(std::string_view what)
{
	if (empty())
		throw UsageError("missing " + std::string(what));
	return words_[pos_++];
}

void Words::finish() const
{
	if (!empty())
		throw UsageError("unexpected argument " + quoted(words_[pos_]));
}

std::uint64_t parse_number(std::string_view word, std::string_view what, std::uint64_t max)
{
	std::uint64_t v = 0;
	const char *end = word.data() + word.size();
	auto [p, ec] = std::from_chars(word.data(), end, v);
	// from_chars takes no sign, blank or 0x prefix: "0x10" stops at the x, so p is not end. A
	// value too large for 64 bits shows up in ec, a smaller one above max in the last test.
	if (word.empty() || ec != std::errc() || p != end || v > max)
		throw UsageError("invalid " + std::string(what) + " " + quoted(word) + " (0 to " +
				 std::to_string(max) + ")");
	return v;
}

std::uint32_t parse_ipv4(std::string_view word, std::string_view what)
{
	in_addr a{};
	// inet_pton needs a terminating NUL, which a view does not promise, hence the copy.
	if (inet_pton(AF_INET, std::string(word).c_str(), &a) != 1)
		throw UsageError("invalid " + std::string(what) + " address " + quoted(word));
	return ntohl(a.s_addr);
}

std::string_view parse_ifname(std::string_view word)
{
	if (word.empty())
		throw UsageError("empty interface name");
	if (word.size() > ifname_max)
		throw UsageError("interface name " + quoted(word) + " longer than " +
				 std::to_string(ifname_max) + " characters");
	return word;
}

std::uint8_t parse_encap(std::string_view word)
{
	for (std::size_t i = 0; i < encap_names.size(); i++)
		if (word == encap_names[i])
			return static_cast<std::uint8_t>(i);
	// A word without a leading digit gets the message that lists the names. "7" passes as a number
	// without a name, and "300" gets the range message from parse_number.
	if (word.empty() || word[0] < '0' || word[0] > '9')
		throw UsageError("invalid encap " + quoted(word) +
				 " (none, vlan, vxlan, gre-udp, softgre or 0 to 255)");
	return static_cast<std::uint8_t>(parse_number(word, "encap", UINT8_MAX));
}

std::string_view encap_name(std::uint8_t encap)
{
	return encap < encap_names.size() ? encap_names[encap] : std::string_view();
}

} // namespace zqvctl
