// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/zqvctl/output.h"

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "module/zqv_brel_uapi.h"
#include "tools/client/error.h"
#include "tools/zqvctl/args.h"

namespace zqvctl {

namespace {

enum class Kind { u8, u16, u32, u64, str, ipv4, port, encap, mac };

struct FieldSpec {
	std::string_view key;
	std::uint16_t attr;
	Kind kind;
};

constexpr FieldSpec status_fields[] = {
	{"mac_timeout", ZQV_ATTR_MAC_TIMEOUT, Kind::u32},
	{"vlan_pkts", ZQV_ATTR_PKT_COUNT, Kind::u64},
	{"vlan_bytes", ZQV_ATTR_BYTE_COUNT, Kind::u64},
	{"eth", ZQV_ATTR_ETH_IFNAME, Kind::str},
	{"num_macs", ZQV_ATTR_NUM_MACS, Kind::u32},
	{"num_tunnels", ZQV_ATTR_NUM_TUNNELS, Kind::u32},
	{"num_hooks", ZQV_ATTR_NUM_HOOKS, Kind::u32},
	{"tunnel_tx_pkts", ZQV_ATTR_TUNNEL_TX_PKTS, Kind::u64},
	{"tunnel_tx_bytes", ZQV_ATTR_TUNNEL_TX_BYTES, Kind::u64},
	{"link_mtu", ZQV_ATTR_LINK_MTU, Kind::u32},
	{"tunnel_mtu", ZQV_ATTR_TUNNEL_MTU, Kind::u32},
	{"effective_mtu", ZQV_ATTR_EFFECTIVE_MTU, Kind::u32},
	{"version", ZQV_ATTR_MODULE_VERSION, Kind::str},
	{"git_hash", ZQV_ATTR_MODULE_GIT_HASH, Kind::str},
	{"abi_version", ZQV_ATTR_ABI_VERSION, Kind::u32},
	{"mac_refused", ZQV_ATTR_MAC_REFUSED, Kind::u64},
	{"eth_wanted", ZQV_ATTR_ETH_WANTED, Kind::str},
	{"events_lost", ZQV_ATTR_EVENTS_LOST, Kind::u64},
};

constexpr FieldSpec tunnel_fields[] = {
	{"vlan", ZQV_ATTR_VLAN_ID, Kind::u16},
	{"encap", ZQV_ATTR_ENCAP_TYPE, Kind::encap},
	{"remote", ZQV_ATTR_REMOTE_IP, Kind::ipv4},
	{"local", ZQV_ATTR_LOCAL_IP, Kind::ipv4},
	{"key", ZQV_ATTR_TUNNEL_KEY, Kind::u32},
	{"port", ZQV_ATTR_DST_PORT, Kind::port},
};

constexpr FieldSpec mac_fields[] = {
	{"mac", ZQV_ATTR_MAC_ADDR, Kind::mac},
	{"dev", ZQV_ATTR_WLAN_IFNAME, Kind::str},
	{"age", ZQV_ATTR_MAC_AGE, Kind::u32},
	{"vlan", ZQV_ATTR_VLAN_ID, Kind::u16},
};

// A number, or else a string.
struct Value {
	std::optional<std::uint64_t> number;
	std::string text;
};

struct Field {
	std::string_view key;
	Value value;
};

std::string ipv4_text(std::uint32_t a)
{
	return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xff) + "." +
	       std::to_string(a >> 8 & 0xff) + "." + std::to_string(a & 0xff);
}

std::string mac_text(std::span<const std::uint8_t> m)
{
	char buf[18];
	std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3],
		      m[4], m[5]);
	return buf;
}

std::optional<Value> value_of(const client::Attrs &a, const FieldSpec &f)
{
	auto number = [](auto v) -> std::optional<Value> {
		if (!v)
			return std::nullopt;
		return Value{std::uint64_t{*v}, {}};
	};
	switch (f.kind) {
	case Kind::u8:
		return number(a.u8(f.attr));
	case Kind::u16:
		return number(a.u16(f.attr));
	case Kind::u32:
		return number(a.u32(f.attr));
	case Kind::u64:
		return number(a.u64(f.attr));
	case Kind::port:
		return number(a.be16(f.attr));
	case Kind::str:
		if (auto s = a.str(f.attr))
			return Value{std::nullopt, *s};
		return std::nullopt;
	case Kind::ipv4:
		if (auto v = a.be32(f.attr))
			return Value{std::nullopt, ipv4_text(*v)};
		return std::nullopt;
	case Kind::mac:
		if (auto m = a.fixed(f.attr, 6))
			return Value{std::nullopt, mac_text(*m)};
		return std::nullopt;
	case Kind::encap:
		if (auto e = a.u8(f.attr)) {
			if (std::string_view name = encap_name(*e); !name.empty())
				return Value{std::nullopt, std::string(name)};
			return Value{std::uint64_t{*e}, {}};
		}
		return std::nullopt;
	}
	return std::nullopt;
}

std::vector<Field> fields_of(const client::Attrs &a, std::span<const FieldSpec> layout)
{
	std::vector<Field> fields;
	for (const FieldSpec &f : layout)
		if (auto v = value_of(a, f))
			fields.push_back({f.key, std::move(*v)});
	return fields;
}

std::string text(const Value &v)
{
	return v.number ? std::to_string(*v.number) : v.text;
}

Json json(const std::vector<Field> &fields)
{
	Json o = Json::object();
	for (const Field &f : fields) {
		if (f.value.number)
			o[std::string(f.key)] = *f.value.number;
		else
			o[std::string(f.key)] = f.value.text;
	}
	return o;
}

// "name: value" lines.
std::string text_lines(const std::vector<Field> &fields)
{
	std::string s;
	for (const Field &f : fields)
		s += std::string(f.key) + ": " + text(f.value) + "\n";
	return s;
}

// "name value name value", the first value bare when it names the record.
std::string text_line(const std::vector<Field> &fields, bool bare_first)
{
	std::string s;
	for (std::size_t i = 0; i < fields.size(); i++) {
		if (i)
			s += ' ';
		if (!(i == 0 && bare_first))
			s += std::string(fields[i].key) + " ";
		s += text(fields[i].value);
	}
	return s + "\n";
}

Json dump_json(const client::Reply &r, std::span<const FieldSpec> layout)
{
	Json a = Json::array();
	for (const client::Message &m : r.messages)
		a.push_back(json(fields_of(m.attrs, layout)));
	return a;
}

std::string dump_text(const Command &c, const client::Reply &r, std::span<const FieldSpec> layout,
		      bool bare_first)
{
	if (c.json)
		return json_text(dump_json(r, layout), c.pretty);
	std::string s;
	for (const client::Message &m : r.messages)
		s += text_line(fields_of(m.attrs, layout), bare_first);
	return s;
}

} // namespace

std::string json_text(const Json &j, bool pretty)
{
	// Names are whatever bytes the kernel holds: bytes that are not UTF-8
	// become U+FFFD, so that the output stays valid JSON.
	return j.dump(pretty ? 4 : -1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string tunnel_words(const client::Attrs &a)
{
	return text_line(fields_of(a, tunnel_fields), false);
}

Json tunnels_json(const client::Reply &r)
{
	return dump_json(r, tunnel_fields);
}

void print_reply(const Command &c, const client::Reply &r, std::ostream &out)
{
	// Built whole first, so that a malformed message prints nothing.
	std::string s;
	switch (c.output) {
	case Output::none:
	case Output::config:
	case Output::help:
	case Output::monitor:
	case Output::hooks:
	case Output::port:
		return;
	case Output::status: {
		if (r.messages.empty())
			throw client::Error(c.name, "no reply");
		std::vector<Field> f = fields_of(r.messages.front().attrs, status_fields);
		s = c.json ? json_text(json(f), c.pretty) : text_lines(f);
		break;
	}
	case Output::tunnels:
		s = dump_text(c, r, tunnel_fields, false);
		break;
	case Output::macs:
		s = dump_text(c, r, mac_fields, true);
		break;
	}
	out << s;
}

} // namespace zqvctl
