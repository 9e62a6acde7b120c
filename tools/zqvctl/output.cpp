// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/zqvctl/output.h"

#include <libmnl/libmnl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "module/zqv_brel_uapi.h"
#include "tools/client/error.h"
#include "tools/zqvctl/args.h"

namespace zqvctl {

namespace {

// Selects how value_of reads an attribute and what it becomes: the integer kinds and port give a
// number, the others a string. The tables below pair a key with an attribute and a Kind, and the
// text and JSON printers walk the same tables, so an entry added there appears in both forms.
enum class Kind { u8, u16, u32, u64, str, eth, ipv4, port, encap, mac };

struct FieldSpec {
	std::string_view key;
	std::uint16_t attr;
	Kind kind;
};

// The order here is the order of the text lines. An attribute missing from the reply is left out
// of the text but is null in JSON.
constexpr FieldSpec status_fields[] = {
	{"mac_timeout", ZQV_ATTR_MAC_TIMEOUT, Kind::u32},
	{"vlan_pkts", ZQV_ATTR_PKT_COUNT, Kind::u64},
	{"vlan_bytes", ZQV_ATTR_BYTE_COUNT, Kind::u64},
	{"eth", ZQV_ATTR_ETH_IFNAME, Kind::eth},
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

// Also used by the monitor through tunnel_words and tunnels_json, so a change here alters its
// tunnel events as well as the tunnel list.
constexpr FieldSpec tunnel_fields[] = {
	{"vlan", ZQV_ATTR_VLAN_ID, Kind::u16},
	{"encap", ZQV_ATTR_ENCAP_TYPE, Kind::encap},
	{"remote", ZQV_ATTR_REMOTE_IP, Kind::ipv4},
	{"local", ZQV_ATTR_LOCAL_IP, Kind::ipv4},
	{"key", ZQV_ATTR_TUNNEL_KEY, Kind::u32},
	{"port", ZQV_ATTR_DST_PORT, Kind::port},
};

// The MAC address has to stay first: print_reply has the first value of this layout printed
// without its key.
constexpr FieldSpec mac_fields[] = {
	{"mac", ZQV_ATTR_MAC_ADDR, Kind::mac},
	{"dev", ZQV_ATTR_WLAN_IFNAME, Kind::str},
	{"age", ZQV_ATTR_MAC_AGE, Kind::u32},
	{"vlan", ZQV_ATTR_VLAN_ID, Kind::u16},
};

// A number, or else a string; unset is null in JSON, the module's own word
// ("(none)") in text.
struct Value {
	// When this is set, text is ignored: text() and json() both test number first.
	std::optional<std::uint64_t> number;
	std::string text;
	bool unset = false;
};

// What GET_STATUS names the upstream interface when none is set.
constexpr std::string_view no_eth = "(none)";

struct Field {
	// Views the string literal in the layout table, so a Field may outlive the Attrs it was read
	// from.
	std::string_view key;
	Value value;
};

std::string ipv4_text(std::uint32_t a)
{
	// The address is in host order with the first octet on top: 0xc0a80101 gives 192.168.1.1. The
	// shift binds tighter than the mask, and the top octet needs no mask because the value has 32
	// bits.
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

// Reads one attribute as its Kind says. nullopt means the message has no such value; fields_of
// then skips the field and json() writes null.
std::optional<Value> value_of(const client::Attrs &a, const FieldSpec &f)
{
	// Takes an optional of whichever width the getter returns and widens it to 64 bits, so that
	// the printers handle a single number type.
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
		// The port is read as big-endian, unlike the other integers; as a plain u16 it would come
		// out byte-swapped on a little-endian host.
		return number(a.be16(f.attr));
	case Kind::str:
		if (auto s = a.str(f.attr))
			return Value{std::nullopt, *s};
		return std::nullopt;
	case Kind::eth:
		// The third member marks the "(none)" placeholder as unset: JSON then gives null, while
		// text still prints the word.
		if (auto s = a.str(f.attr))
			return Value{std::nullopt, *s, *s == no_eth};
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
		// Always a string: one type per key, an unknown type as its number.
		if (auto e = a.u8(f.attr)) {
			// An empty name means a type encap_name does not know. Type 9, if unknown, becomes the
			// string "9", not the number 9.
			std::string_view name = encap_name(*e);
			return Value{std::nullopt, name.empty() ? std::to_string(*e) : std::string(name)};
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

// Every key of the layout, in its order: null for what the reply does not
// set, so that each key has one type and is always there.
Json json(const client::Attrs &a, std::span<const FieldSpec> layout)
{
	Json o = Json::object();
	for (const FieldSpec &f : layout) {
		std::optional<Value> v = value_of(a, f);
		// Indexing creates the key before its value is known, which is what keeps a key in the
		// object for an absent attribute.
		Json &j = o[std::string(f.key)];
		if (!v || v->unset)
			j = nullptr;
		else if (v->number)
			j = *v->number;
		else
			j = v->text;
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
		// With bare_first a client reads "02:00:00:00:00:01 dev wlan1-v100 age 5 vlan 100";
		// without it a tunnel reads "vlan 100 encap vxlan" and so on.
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
		a.push_back(json(m.attrs, layout));
	return a;
}

// A reply without messages gives an empty array in JSON and no output at all in text.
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

// The figures of -s

// By enum zqv_drop, from ZQV_DROP_NO_TUNNEL on.
constexpr std::string_view drop_names[] = {
	"no_tunnel", "wrong_remote", "bad_header", "no_route", "no_memory",
	"too_big", "no_upstream", "xmit", "no_dest",
};
// A type's slot in Drops is also the index of its name here, and the printing loops run to the
// size of Drops. A reason added to the enum without a name therefore fails the build instead of
// reading past the array.
static_assert(std::size(drop_names) == ZQV_DROP_MAX);

using Drops = std::array<std::uint64_t, ZQV_DROP_MAX>;

// The members of the ZQV_ATTR_DROPS nest, 0 for a reason it leaves out;
// nullopt when the message has no nest (an older module).
std::optional<Drops> drops_of(const client::Attrs &a, const std::string &what)
{
	std::optional<std::span<const std::uint8_t>> nest = a.raw(ZQV_ATTR_DROPS);
	if (!nest)
		return std::nullopt;
	// Zeroed, so that a reason missing from the nest reads as 0.
	Drops d{};
	const std::uint8_t *p = nest->data();
	std::size_t left = nest->size();
	// Walks the nest by hand. Fewer bytes than a header at the end are ignored.
	while (left >= sizeof(nlattr)) {
		nlattr h;
		std::memcpy(&h, p, sizeof h);
		// A length below the header size could stop the walk from advancing, and one above left
		// would read past the nest. Both are refused before the payload is touched.
		if (h.nla_len < sizeof h || h.nla_len > left)
			throw client::Error(what, "malformed drop counters");
		// Masks off the nested and byte-order flag bits that share this field with the type.
		const unsigned type = h.nla_type & NLA_TYPE_MASK;
		const std::size_t len = h.nla_len - sizeof h;
		// Types outside the range are skipped without a length check, so a module with more
		// reasons than this tool knows can still be read.
		if (type >= ZQV_DROP_NO_TUNNEL && type <= ZQV_DROP_MAX) {
			if (len != sizeof(std::uint64_t))
				throw client::Error(what, "malformed drop counters");
			// Type t goes to slot t - 1. Copied with memcpy because the payload follows a 4-byte
			// header and need not be aligned for a 64-bit load. If a type occurs twice, the last
			// one counts.
			std::memcpy(&d[type - 1], p + sizeof h, len);
		}
		// Attributes are padded to 4 bytes, but the last may lack its padding: with a length of 7
		// and 7 bytes left, the aligned step of 8 is cut to 7. Otherwise left, being unsigned,
		// would wrap and the loop would run on past the end.
		const std::size_t step = std::min<std::size_t>(MNL_ALIGN(h.nla_len), left);
		p += step;
		left -= step;
	}
	return d;
}

struct Stat {
	std::string_view key;
	std::uint16_t attr;
};

// Includes the tx figures, which the status object also has at its top level under other names, so
// that "stats" is complete by itself.
constexpr Stat status_stats[] = {
	{"tx_packets", ZQV_ATTR_TUNNEL_TX_PKTS},   {"tx_bytes", ZQV_ATTR_TUNNEL_TX_BYTES},
	{"rx_packets", ZQV_ATTR_TUNNEL_RX_PKTS},   {"rx_bytes", ZQV_ATTR_TUNNEL_RX_BYTES},
	{"decap_packets", ZQV_ATTR_DECAP_PKTS},    {"decap_bytes", ZQV_ATTR_DECAP_BYTES},
	{"flood_packets", ZQV_ATTR_FLOOD_PKTS},    {"deliver_packets", ZQV_ATTR_DELIVER_PKTS},
};

constexpr Stat tunnel_stats[] = {
	{"tx_packets", ZQV_ATTR_TUNNEL_TX_PKTS},
	{"tx_bytes", ZQV_ATTR_TUNNEL_TX_BYTES},
	{"rx_packets", ZQV_ATTR_TUNNEL_RX_PKTS},
	{"rx_bytes", ZQV_ATTR_TUNNEL_RX_BYTES},
};

// The "stats" member: the figures the message has, and every reason.
Json stats_json(const client::Attrs &a, std::span<const Stat> layout, const std::string &what)
{
	Json o = Json::object();
	for (const Stat &st : layout)
		if (std::optional<std::uint64_t> v = a.u64(st.attr))
			o[std::string(st.key)] = *v;
	// Without the nest there is no "drops" member, which keeps "not reported" apart from a row of
	// zeros.
	if (std::optional<Drops> d = drops_of(a, what)) {
		Json drops = Json::object();
		for (std::size_t i = 0; i < d->size(); i++)
			drops[std::string(drop_names[i])] = (*d)[i];
		o["drops"] = std::move(drops);
	}
	return o;
}

// Follows the lines made from status_fields, which already hold the tunnel tx figures; that is why
// the table here starts at rx.
std::string status_stats_text(const client::Attrs &a, const std::string &what)
{
	// The names of the plain status lines beside them.
	constexpr Stat lines[] = {
		{"tunnel_rx_pkts", ZQV_ATTR_TUNNEL_RX_PKTS}, {"tunnel_rx_bytes", ZQV_ATTR_TUNNEL_RX_BYTES},
		{"decap_pkts", ZQV_ATTR_DECAP_PKTS},         {"decap_bytes", ZQV_ATTR_DECAP_BYTES},
		{"flood_pkts", ZQV_ATTR_FLOOD_PKTS},         {"deliver_pkts", ZQV_ATTR_DELIVER_PKTS},
	};
	std::string s;
	for (const Stat &st : lines)
		if (std::optional<std::uint64_t> v = a.u64(st.attr))
			s += std::string(st.key) + ": " + std::to_string(*v) + "\n";
	if (std::optional<Drops> d = drops_of(a, what))
		for (std::size_t i = 0; i < d->size(); i++)
			s += "drop_" + std::string(drop_names[i]) + ": " + std::to_string((*d)[i]) + "\n";
	return s;
}

// A header line and a value line, each column as wide as its longer word
// and the values right-aligned under their names, as ip -s prints them.
std::string columns(std::string_view label, const std::vector<std::pair<std::string, std::string>> &cols)
{
	// The second line starts with as many spaces as the label takes, so the columns line up. For
	// "packets" with the value 123456789 the width is 9: the name gets two spaces of padding and
	// the value none.
	std::string head = "    " + std::string(label), values(head.size(), ' ');
	for (const auto &[name, value] : cols) {
		const std::size_t w = std::max(name.size(), value.size());
		head += " " + std::string(w - name.size(), ' ') + name;
		values += " " + std::string(w - value.size(), ' ') + value;
	}
	return head + "\n" + values + "\n";
}

std::string tunnel_stats_text(const client::Attrs &a, const std::string &what)
{
	// Collects the columns that the message has figures for. An empty result makes the caller
	// leave out the whole TX or RX block rather than print a bare label.
	auto pair = [&](std::uint16_t pkts, std::uint16_t bytes) {
		std::vector<std::pair<std::string, std::string>> c;
		if (std::optional<std::uint64_t> v = a.u64(pkts))
			c.emplace_back("packets", std::to_string(*v));
		if (std::optional<std::uint64_t> v = a.u64(bytes))
			c.emplace_back("bytes", std::to_string(*v));
		return c;
	};
	std::string s;
	if (auto c = pair(ZQV_ATTR_TUNNEL_TX_PKTS, ZQV_ATTR_TUNNEL_TX_BYTES); !c.empty())
		s += columns("TX:", c);
	if (auto c = pair(ZQV_ATTR_TUNNEL_RX_PKTS, ZQV_ATTR_TUNNEL_RX_BYTES); !c.empty())
		s += columns("RX:", c);
	if (std::optional<Drops> d = drops_of(a, what)) {
		std::vector<std::pair<std::string, std::string>> c;
		for (std::size_t i = 0; i < d->size(); i++)
			c.emplace_back(drop_names[i], std::to_string((*d)[i]));
		s += columns("drops:", c);
	}
	return s;
}

std::string tunnels_stats(const Command &c, const client::Reply &r)
{
	if (c.json) {
		Json a = Json::array();
		for (const client::Message &m : r.messages) {
			Json o = json(m.attrs, tunnel_fields);
			// Added after the layout's keys, so the object is the plain tunnel record plus one
			// member.
			o["stats"] = stats_json(m.attrs, tunnel_stats, c.name);
			a.push_back(std::move(o));
		}
		return json_text(a, c.pretty);
	}
	std::string s;
	// Each tunnel is its usual line followed by its indented counter blocks.
	for (const client::Message &m : r.messages)
		s += text_line(fields_of(m.attrs, tunnel_fields), false) + tunnel_stats_text(m.attrs, c.name);
	return s;
}

std::string status_with_stats(const Command &c, const client::Attrs &a)
{
	if (!c.json)
		return text_lines(fields_of(a, status_fields)) + status_stats_text(a, c.name);
	Json o = json(a, status_fields);
	o["stats"] = stats_json(a, status_stats, c.name);
	return json_text(o, c.pretty);
}

} // namespace

// Pretty output is indented by 4; -1 puts the whole value on one line, which the monitor relies on
// for its one object per line.
std::string json_text(const Json &j, bool pretty)
{
	// Names are whatever bytes the kernel holds: bytes that are not UTF-8
	// become U+FFFD, so that the output stays valid JSON.
	return j.dump(pretty ? 4 : -1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The result ends in a newline, which tunnel_line in the monitor strips before adding its own.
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
	case Output::metrics:
	case Output::monitor:
	case Output::hooks:
	case Output::port:
		// These kinds print nothing here. They are listed one by one, without a default, so that a
		// compiler can warn when a new Output value is not handled.
		return;
	case Output::status: {
		// Status needs a message to read, so an empty reply is an error. For the dumps below it is
		// simply an empty list.
		if (r.messages.empty())
			throw client::Error(c.name, "no reply");
		const client::Attrs &a = r.messages.front().attrs;
		if (c.stats) {
			s = status_with_stats(c, a);
			break;
		}
		s = c.json ? json_text(json(a, status_fields), c.pretty)
			   : text_lines(fields_of(a, status_fields));
		break;
	}
	case Output::tunnels:
		// c.stats matters for status and tunnels only; the MAC dump has no counters to add.
		s = c.stats ? tunnels_stats(c, r) : dump_text(c, r, tunnel_fields, false);
		break;
	case Output::macs:
		s = dump_text(c, r, mac_fields, true);
		break;
	}
	out << s;
}

} // namespace zqvctl
