// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/zqvctl/port.h"

#include <optional>

#include "module/zqv_brel_uapi.h"

namespace zqvctl {

namespace {

// Works out what an interface name means under the module's naming rule, and renders the hook and
// tunnel dumps for the port commands as text or JSON. access_name classifies a name by its
// beginning and takes a VLAN from it. port_info joins that with the interface's entry in the hooks
// dump or, when there is none, with a reason drawn from the tunnels dump. Nothing is kept between
// calls, so an answer is as current as the replies passed in.
constexpr std::uint16_t vlan_max = 4094;

// Zero means no VLAN. The first "-v" decides and digits must fill the rest: "wlan1-v100" gives
// 100, while "wlan1-v100x", "wlan1-v" and "a-v1-v2" (rest "1-v2") give 0.
std::uint16_t vlan_of_name(std::string_view name)
{
	const std::size_t at = name.find("-v");
	if (at == std::string_view::npos)
		return 0;
	const std::string_view digits = name.substr(at + 2);
	if (digits.empty())
		return 0;
	std::uint32_t v = 0;
	for (char c : digits) {
		if (c < '0' || c > '9')
			return 0;
		v = v * 10 + static_cast<std::uint32_t>(c - '0');
		// Checked after each digit, so v is at most 4094 before the next multiplication and cannot
		// overflow: "4095" passes 409 and is refused at 4095.
		if (v > vlan_max)
			return 0;
	}
	return static_cast<std::uint16_t>(v);
}

// An empty optional equals neither constant, so a missing kind and an unknown one both give "?".
// The views point to literals and outlive the reply.
std::string_view kind_name(std::optional<std::uint8_t> kind)
{
	if (kind == ZQV_HOOK_ACCESS)
		return "access";
	if (kind == ZQV_HOOK_PORT)
		return "port";
	return "?";
}

struct Hook {
	std::string dev;
	std::uint16_t vlan = 0;
	std::string_view kind;
	std::optional<std::uint32_t> mtu;
};

// A missing name or VLAN becomes "" or 0, but a missing MTU stays unset, so that the printers can
// leave it out or print null.
Hook hook_of(const client::Attrs &a)
{
	return {a.str(ZQV_ATTR_WLAN_IFNAME).value_or(""), a.u16(ZQV_ATTR_VLAN_ID).value_or(0),
		kind_name(a.u8(ZQV_ATTR_HOOK_KIND)), a.u32(ZQV_ATTR_LINK_MTU)};
}

std::optional<Hook> find_hook(const client::Reply &hooks, std::string_view ifname)
{
	// A message without a name attribute matches nothing, not even an empty ifname.
	for (const client::Message &m : hooks.messages)
		if (m.attrs.str(ZQV_ATTR_WLAN_IFNAME) == ifname)
			return hook_of(m.attrs);
	return std::nullopt;
}

// The encapsulation of the VLAN's tunnel, if it has one.
std::optional<std::uint8_t> tunnel_encap(const client::Reply &tunnels, std::uint16_t vlan)
{
	// A tunnel whose message lacks the type counts as encap none; nullopt is kept for a VLAN with
	// no tunnel, as unhooked_reason words the two differently.
	for (const client::Message &m : tunnels.messages)
		if (m.attrs.u16(ZQV_ATTR_VLAN_ID) == vlan)
			return m.attrs.u8(ZQV_ATTR_ENCAP_TYPE).value_or(ZQV_ENCAP_NONE);
	return std::nullopt;
}

// Why an interface is not hooked.
std::string unhooked_reason(std::string_view ifname, const AccessName &n, const client::Reply &tunnels)
{
	// The rule is tested before the VLAN is used, because n.vlan can be set for a name that
	// matches no rule.
	if (n.rule == AccessRule::none)
		return "not an access interface; a wired port is hooked by \"zqvctl port add " +
		       std::string(ifname) + " vlan ID\"";
	const std::string vlan = std::to_string(n.vlan);
	const std::optional<std::uint8_t> encap = tunnel_encap(tunnels, n.vlan);
	if (!encap)
		return "no tunnel for vlan " + vlan;
	if (*encap == ZQV_ENCAP_NONE)
		return "the tunnel of vlan " + vlan + " is encap none";
	return "vlan " + vlan + " has a tunnel, but the module has no interface of this name "
	       "(absent, in another namespace, or its hook failed: see the kernel log)";
}

} // namespace

AccessName access_name(std::string_view ifname)
{
	AccessName n;
	if (ifname.starts_with("phy") && ifname.find("-ap") != std::string_view::npos)
		n.rule = AccessRule::phy_ap;
	else if (ifname.starts_with("wlan"))
		n.rule = AccessRule::wlan;
	else if (ifname.starts_with("zqv-v"))
		n.rule = AccessRule::zqv_v;
	// Parsed whatever the rule: "eth0-v5" gives rule none with vlan 5, so callers must look at the
	// rule first.
	n.vlan = vlan_of_name(ifname);
	return n;
}

std::string_view rule_text(AccessRule rule)
{
	switch (rule) {
	case AccessRule::phy_ap:
		return "starts with \"phy\" and contains \"-ap\"";
	case AccessRule::wlan:
		return "starts with \"wlan\"";
	case AccessRule::zqv_v:
		return "starts with \"zqv-v\"";
	case AccessRule::none:
		break;
	}
	return "matches no access rule (\"phy\" with \"-ap\", \"wlan\", \"zqv-v\")";
}

std::string hooks_text(const client::Reply &hooks, bool json, bool pretty)
{
	Json a = Json::array();
	std::string s;
	for (const client::Message &m : hooks.messages) {
		const Hook h = hook_of(m.attrs);
		Json o = {{"dev", h.dev}, {"vlan", h.vlan}, {"kind", h.kind}, {"mtu", nullptr}};
		std::string line = h.dev + " vlan " + std::to_string(h.vlan) + " " + std::string(h.kind);
		if (h.mtu) {
			o["mtu"] = *h.mtu;
			line += " mtu " + std::to_string(*h.mtu);
		}
		a.push_back(o);
		s += line + "\n";
	}
	return json ? json_text(a, pretty) : s;
}

std::string port_info(std::string_view ifname, const client::Reply &hooks, const client::Reply &tunnels,
		      bool json, bool pretty)
{
	const AccessName n = access_name(ifname);
	const bool access = n.rule != AccessRule::none;
	const std::optional<Hook> h = find_hook(hooks, ifname);
	const std::string name(ifname);

	if (json) {
		// Indexed by the value of AccessRule, so the order must follow the enum. The empty entry
		// stands for none, which the access test below keeps from being read.
		static constexpr std::string_view rule_keys[] = {"", "phy-ap", "wlan", "zqv-v"};
		// Every key goes in now, which fixes their order and leaves null for what is not set
		// below.
		Json o = {{"dev", name},
			  {"access", access},
			  {"rule", nullptr},
			  {"vlan", nullptr},
			  {"hooked", h.has_value()},
			  {"kind", nullptr},
			  {"hook_vlan", nullptr},
			  {"mtu", nullptr},
			  {"reason", nullptr}};
		if (access) {
			o["rule"] = rule_keys[static_cast<int>(n.rule)];
			o["vlan"] = n.vlan;
		}
		if (h) {
			o["kind"] = h->kind;
			// The hook's VLAN comes from the module and "vlan" from the name. A wired port eth1
			// hooked on VLAN 100 has vlan null and hook_vlan 100.
			o["hook_vlan"] = h->vlan;
			if (h->mtu)
				o["mtu"] = *h->mtu;
		} else {
			o["reason"] = unhooked_reason(ifname, n, tunnels);
		}
		return json_text(o, pretty);
	}

	std::string s = name + ": " + (access ? "access interface, name " : "not an access interface, name ") +
			std::string(rule_text(n.rule)) + "\n";
	if (access)
		s += n.vlan ? "vlan " + std::to_string(n.vlan) + ", the number after the name's first \"-v\"\n"
			    : std::string("vlan 0: no \"-v\" followed by a number up to 4094 in the name\n");
	if (h) {
		s += "hooked: " + std::string(h->kind) + " vlan " + std::to_string(h->vlan);
		if (h->mtu)
			s += " mtu " + std::to_string(*h->mtu);
		s += "\n";
	} else {
		s += "not hooked: " + unhooked_reason(ifname, n, tunnels) + "\n";
	}
	return s;
}

} // namespace zqvctl
