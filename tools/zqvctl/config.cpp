// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/zqvctl/config.h"

#include <charconv>

#include "module/zqv_brel_uapi.h"
#include "tools/client/error.h"
#include "tools/zqvctl/output.h"

namespace zqvctl {

namespace {

// What GET_STATUS names the upstream interface when none is set.
constexpr std::string_view no_eth = "(none)";

// "NAME (vlan N)": the rest of a hook line without its indent and mark.
bool parse_hook(std::string_view s, Port &port)
{
	// The last match is used because a name may contain the same text: "a (vlan 1) (vlan 20)" is
	// the name "a (vlan 1)" on VLAN 20. A match at 0 would leave an empty name and is refused.
	const std::string_view open = " (vlan ";
	const std::size_t at = s.rfind(open);
	if (at == std::string_view::npos || at == 0 || !s.ends_with(')'))
		return false;
	std::string_view digits = s.substr(at + open.size());
	digits.remove_suffix(1);
	std::uint16_t vlan = 0;
	auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), vlan);
	// An error in ec covers non-digits at the start and values above 65535; the comparison with
	// the end catches trailing characters, as in "12x".
	if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size())
		return false;
	port = {std::string(s.substr(0, at)), vlan};
	return true;
}

} // namespace

// Skips lines up to the heading, then reads indented lines until the first one that is not
// indented. The rest of the view is ignored.
std::vector<Hook> ingress_hooks(std::string_view view, const std::string &path)
{
	const std::string_view indent = "  ";
	const std::string_view mark = " [port]";
	std::vector<Hook> hooks;
	bool in_hooks = false, seen = false;
	while (!view.empty()) {
		const std::size_t nl = view.find('\n');
		std::string_view line = view.substr(0, nl);
		// A last line without a newline is still handled: line already holds all of it, and the
		// emptied view ends the loop.
		view = nl == std::string_view::npos ? std::string_view() : view.substr(nl + 1);
		if (!in_hooks) {
			// seen outlives the section, so a heading with no hooks below it gives an empty list,
			// while a missing heading is an error.
			in_hooks = seen = line == "Ingress hooks:";
			continue;
		}
		if (!line.starts_with(indent))
			break;
		line.remove_prefix(indent.size());
		// The mark has to come off first, because parse_hook expects the line to end in ')'. "eth1
		// (vlan 5) [port]" is parsed as "eth1 (vlan 5)".
		const bool is_port = line.ends_with(mark);
		if (is_port)
			line.remove_suffix(mark.size());
		Port port;
		if (!parse_hook(line, port))
			throw client::Error(path, "malformed hook line '" + std::string(line) + "'");
		hooks.push_back({std::move(port.dev), port.vlan, is_port});
	}
	if (!seen)
		throw client::Error(path, "no \"Ingress hooks:\" section");
	return hooks;
}

std::vector<Port> wired_ports(std::string_view view, const std::string &path)
{
	std::vector<Port> ports;
	// Access interfaces and diagnostic pairs are hooked by the module
	// itself: they are not configuration.
	for (Hook &h : ingress_hooks(view, path))
		if (h.port)
			ports.push_back({std::move(h.dev), h.vlan});
	return ports;
}

std::string config_text(const client::Attrs &status, const client::Reply &tunnels,
			const std::vector<Port> &ports, bool json, bool pretty)
{
	// A missing name and "(none)" both mean that no upstream is set. The timeout and the MTU have
	// no such reading, so a reply without either is refused before any text is built.
	const std::optional<std::string> eth = status.str(ZQV_ATTR_ETH_IFNAME);
	const std::optional<std::uint32_t> timeout = status.u32(ZQV_ATTR_MAC_TIMEOUT);
	const std::optional<std::uint32_t> mtu = status.u32(ZQV_ATTR_TUNNEL_MTU);
	if (!timeout || !mtu)
		throw client::Error("config show", "status reply without timeout or tunnel MTU");
	const bool has_eth = eth && *eth != no_eth;

	if (json) {
		Json j = Json::object();
		// The key is present even without an upstream, as null, so readers find the same keys in
		// every object. The text form leaves out the "eth set" line instead.
		j["eth"] = has_eth ? Json(*eth) : Json(nullptr);
		j["mac_timeout"] = *timeout;
		j["tunnel_mtu"] = *mtu;
		j["ports"] = Json::array();
		for (const Port &p : ports)
			j["ports"].push_back(Json{{"dev", p.dev}, {"vlan", p.vlan}});
		j["tunnels"] = tunnels_json(tunnels);
		return json_text(j, pretty);
	}
	std::string s;
	if (has_eth)
		s += "eth set " + *eth + "\n";
	s += "mac timeout " + std::to_string(*timeout) + "\n";
	s += "mtu set " + std::to_string(*mtu) + "\n";
	// The ports have to precede the tunnels, since adding a tunnel hooks the interfaces of its
	// VLAN.
	for (const Port &p : ports)
		s += "port add " + p.dev + " vlan " + std::to_string(p.vlan) + "\n";
	for (const client::Message &m : tunnels.messages)
		s += "tunnel add " + tunnel_words(m.attrs);
	return s;
}

} // namespace zqvctl
