// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/zqvctl/command.h"

#include <algorithm>
#include <array>
#include <optional>

#include "module/zqv_brel_uapi.h"
#include "tools/zqvctl/args.h"

namespace zqvctl {

namespace {

// A "NAME VALUE" pair that may stand anywhere among the others.
struct Keyword {
	Keyword(std::string_view name, std::string_view value_name, bool required = false)
		: name(name), value_name(value_name), required(required)
	{
	}

	std::string_view name;
	std::string_view value_name;
	bool required;
	// Empty until the pair has been read, which is how parse_keywords detects both a duplicate and
	// a missing required pair.
	std::optional<std::string_view> value;
};

// Consumes all the words that are left and fills in the values in place, so "vlan 5 encap vxlan"
// and "encap vxlan vlan 5" give the same result. Callers need no finish() afterwards.
void parse_keywords(Words &w, std::span<Keyword> keywords)
{
	while (!w.empty()) {
		// The loop condition guarantees a word, so the empty name cannot reach an error message.
		std::string_view word = w.next("");
		auto k = std::ranges::find(keywords, word, &Keyword::name);
		if (k == keywords.end())
			throw UsageError("unexpected argument '" + std::string(word) + "'");
		if (k->value)
			throw UsageError("duplicate " + std::string(word));
		// The word after a keyword is taken as it stands, even if it is a keyword itself: "remote
		// key" sets remote to "key". At the end of the line the error reads "missing vlan ID".
		k->value = w.next(std::string(k->name) + " " + std::string(k->value_name));
	}
	// Checked after the loop because a required pair may come last.
	for (const Keyword &k : keywords)
		if (k.required && !k.value)
			throw UsageError("missing " + std::string(k.name) + " " +
					 std::string(k.value_name));
}

// 4095 is reserved; the module refuses it and anything above.
constexpr std::uint16_t vlan_max = 4094;

// The limit of 4094 makes the narrowing cast lossless. 0 passes here.
std::uint16_t parse_vlan(std::string_view word)
{
	return static_cast<std::uint16_t>(parse_number(word, "vlan ID", vlan_max));
}

void no_args(Words &w, client::Request &)
{
	w.finish();
}

void vlan_only(Words &w, client::Request &req)
{
	std::array<Keyword, 1> k = {{{"vlan", "ID", true}}};
	parse_keywords(w, k);
	// parse_keywords throws when a required pair is absent, so the value can be dereferenced
	// without a test.
	req.put_u16(ZQV_ATTR_VLAN_ID, parse_vlan(*k[0].value));
}

void tunnel_add(Words &w, client::Request &req)
{
	// The structured binding below names these entries by position, so both lists must change
	// together.
	std::array<Keyword, 6> k = {{
		{"vlan", "ID", true},
		{"encap", "TYPE", true},
		{"remote", "IP"},
		{"local", "IP"},
		{"key", "N"},
		{"port", "N"},
	}};
	parse_keywords(w, k);
	const auto &[vlan, encap, remote, local, key, port] = k;
	// The attribute order is fixed, whatever the order of the words.
	req.put_u16(ZQV_ATTR_VLAN_ID, parse_vlan(*vlan.value));
	req.put_u8(ZQV_ATTR_ENCAP_TYPE, parse_encap(*encap.value));
	// An optional attribute is put only when its keyword was given: "key 0" sends a key of 0,
	// while leaving out "key" sends no key attribute.
	if (remote.value)
		req.put_be32(ZQV_ATTR_REMOTE_IP, parse_ipv4(*remote.value, "remote"));
	if (local.value)
		req.put_be32(ZQV_ATTR_LOCAL_IP, parse_ipv4(*local.value, "local"));
	if (key.value)
		req.put_u32(ZQV_ATTR_TUNNEL_KEY,
			    static_cast<std::uint32_t>(parse_number(*key.value, "key", UINT32_MAX)));
	if (port.value)
		req.put_be16(ZQV_ATTR_DST_PORT,
			     static_cast<std::uint16_t>(parse_number(*port.value, "port", UINT16_MAX)));
}

void eth_set(Words &w, client::Request &req)
{
	req.put_string(ZQV_ATTR_ETH_IFNAME, parse_ifname(w.next("IFNAME")));
	w.finish();
}

void port_add(Words &w, client::Request &req)
{
	// The interface name is positional and comes first. In "port add vlan 5" the name is therefore
	// "vlan", and "5" is then refused as an unexpected argument.
	req.put_string(ZQV_ATTR_PORT_IFNAME, parse_ifname(w.next("IFNAME")));
	vlan_only(w, req);
}

void port_del(Words &w, client::Request &req)
{
	req.put_string(ZQV_ATTR_PORT_IFNAME, parse_ifname(w.next("IFNAME")));
	w.finish();
}

// Takes exactly one number and puts it under Attr. The text in what serves both the "missing" and
// the "invalid" message.
template <std::uint16_t Attr> void u32_value(Words &w, client::Request &req, std::string_view what)
{
	req.put_u32(Attr, static_cast<std::uint32_t>(parse_number(w.next(what), what, UINT32_MAX)));
	w.finish();
}

void mac_timeout(Words &w, client::Request &req)
{
	u32_value<ZQV_ATTR_MAC_TIMEOUT>(w, req, "SECONDS");
}

void mtu_set(Words &w, client::Request &req)
{
	u32_value<ZQV_ATTR_TUNNEL_MTU>(w, req, "MTU");
}

// "port show [IFNAME]": one interface, or the dump of them all.
void port_show(Words &w, Command &c)
{
	// With no name given, the dump flag and Output::hooks from the table stay in force.
	if (w.empty())
		return;
	c.ifname = parse_ifname(w.next("IFNAME"));
	c.output = Output::port;
	// parse_command copied dump as true from the table, and a question about one interface is not
	// a dump.
	c.dump = false;
	w.finish();
}

// "monitor [OBJECT] [count N]"
void monitor_args(Words &w, Command &c)
{
	static constexpr std::pair<std::string_view, unsigned> objects[] = {
		{"all", monitor_all}, {"tunnel", monitor_tunnel}, {"port", monitor_port},
		{"eth", monitor_eth}, {"mac", monitor_mac},
	};
	// Objects and the count may come in any order. Objects are ORed together, so naming one twice
	// is harmless, and "tunnel mac" gives 1 | 8 = 9.
	while (!w.empty()) {
		std::string_view word = w.next("");
		if (word == "count") {
			// 0 stands for "not given yet". This works as a duplicate test because a count of 0 is
			// refused below.
			if (c.count)
				throw UsageError("duplicate count");
			c.count = parse_number(w.next("count N"), "count", UINT64_MAX);
			if (!c.count)
				throw UsageError("count must be at least 1");
			continue;
		}
		auto o = std::ranges::find(objects, word, &std::pair<std::string_view, unsigned>::first);
		if (o == std::end(objects))
			throw UsageError("unexpected argument '" + std::string(word) + "'");
		c.monitor_objects |= o->second;
	}
	// "monitor count 5" names no object and so watches all of them.
	if (!c.monitor_objects)
		c.monitor_objects = monitor_all;
}

// One command of the grammar. The same table drives the lookup, the usage lines and the choice of
// parser.
struct Form {
	std::string_view object;
	// Empty for an object that is a command by itself.
	std::string_view command;
	// Only printed, never parsed, so it has to be kept in step with the parser by hand.
	std::string_view syntax;
	std::uint8_t cmd;
	bool dump;
	Output output;
	// Null for the two forms that parse_command sends to a parser of their own, chosen by output.
	// A form with another output needs a function here, since it is called without a test.
	void (*parse)(Words &, client::Request &);
};

// Help lists the commands in this order. An object is taken for a command by itself when its first
// entry has an empty command. The object list in general_usage_text is separate and needs a new
// object added too.
constexpr Form forms[] = {
	{"status", "", "", ZQV_CMD_GET_STATUS, false, Output::status, no_args},
	{"tunnel", "show", "", ZQV_CMD_LIST_TUNNELS, true, Output::tunnels, no_args},
	{"tunnel", "add",
	 "vlan ID encap {none|vlan|vxlan|gre-udp|softgre|N} [remote IP] [local IP] [key N] [port N]",
	 ZQV_CMD_ADD_TUNNEL, false, Output::none, tunnel_add},
	{"tunnel", "del", "vlan ID", ZQV_CMD_DEL_TUNNEL, false, Output::none, vlan_only},
	{"eth", "set", "IFNAME", ZQV_CMD_SET_ETH, false, Output::none, eth_set},
	{"port", "add", "IFNAME vlan ID", ZQV_CMD_ADD_PORT, false, Output::none, port_add},
	{"port", "del", "IFNAME", ZQV_CMD_DEL_PORT, false, Output::none, port_del},
	{"port", "show", "[IFNAME]", ZQV_CMD_LIST_HOOKS, true, Output::hooks, nullptr},
	{"mac", "show", "", ZQV_CMD_DUMP_MACS, true, Output::macs, no_args},
	{"mac", "flush", "", ZQV_CMD_FLUSH_MACS, false, Output::none, no_args},
	{"mac", "timeout", "SECONDS", ZQV_CMD_SET_TIMEOUT, false, Output::none, mac_timeout},
	{"mtu", "set", "N", ZQV_CMD_SET_TUNNEL_MTU, false, Output::none, mtu_set},
	{"diag", "create", "vlan ID", ZQV_CMD_CREATE_DIAG, false, Output::none, vlan_only},
	{"diag", "destroy", "vlan ID", ZQV_CMD_DESTROY_DIAG, false, Output::none, vlan_only},
	{"config", "show", "", ZQV_CMD_GET_STATUS, false, Output::config, no_args},
	{"metrics", "", "", ZQV_CMD_GET_STATUS, false, Output::metrics, no_args},
	{"monitor", "", "[all|tunnel|port|eth|mac]... [count N]", 0, false, Output::monitor, nullptr},
};

std::string name_of(const Form &s)
{
	std::string name(s.object);
	if (!s.command.empty())
		name += " " + std::string(s.command);
	return name;
}

std::string usage_of(const Form &s)
{
	std::string line = "usage: zqvctl [-j] " + name_of(s);
	if (!s.syntax.empty())
		line += " " + std::string(s.syntax);
	return line;
}

// One usage line for each form of the object, joined by newlines with none at the end, as in the
// other usage texts; help_command adds the last one.
std::string object_usage(std::string_view object)
{
	std::string lines;
	for (const Form &s : forms)
		if (s.object == object)
			lines += (lines.empty() ? "" : "\n") + usage_of(s);
	return lines;
}

const std::string general_usage_text =
	"usage: zqvctl [OPTIONS] OBJECT COMMAND [ARGS]\n"
	"       zqvctl [OPTIONS] -batch FILE\n"
	"       zqvctl syncconf [--dry-run] FILE\n"
	"       zqvctl { -h | --help | -V | --version }\n"
	"OBJECT := { status | tunnel | eth | port | mac | mtu | diag | config | metrics | monitor }\n"
	"OPTIONS := { -j[son] | -p[retty] | -s[tats] | -force }";

Command help_command(std::string text)
{
	// The initialisers are positional and follow the field order of Command, so a field added in
	// the middle of that struct has to be added here and in parse_command.
	Command c{"help", false, false, false, Output::help, client::Request(0, 0), {}, false, {}, 0, 0};
	c.help = std::move(text) + "\n";
	return c;
}

} // namespace

// The words are views into line, so its characters must outlive them. A '#' inside a word is kept:
// "eth0#1 # note" gives the single word "eth0#1".
std::vector<std::string_view> line_words(std::string_view line)
{
	std::vector<std::string_view> words;
	const char *blanks = " \t\r\v\f";
	for (std::size_t i = line.find_first_not_of(blanks); i != std::string_view::npos;
	     i = line.find_first_not_of(blanks, i)) {
		// The last word has no blank after it, so find_first_of returns npos, which min turns into
		// the end of the line.
		const std::size_t end = std::min(line.find_first_of(blanks, i), line.size());
		if (line[i] == '#')
			break;
		words.push_back(line.substr(i, end - i));
		i = end;
	}
	return words;
}

bool is_help(std::string_view word)
{
	return word == "help" || word == "-h" || word == "-help" || word == "--help";
}

const std::string &general_usage()
{
	return general_usage_text;
}

std::string full_help()
{
	std::string s = general_usage_text + "\n";
	for (const Form &f : forms)
		s += "\n" + usage_of(f);
	return s;
}

// Resolves the object, then its command, then a request for help, and parses the arguments last.
// Each stage attaches the narrowest usage text known by then: general, the object's, or the
// command's.
Command parse_command(std::span<const std::string_view> args, bool json, bool pretty)
{
	Words w(args);
	if (w.empty())
		throw UsageError("missing OBJECT", general_usage_text);
	std::string_view object = w.next("OBJECT");
	if (is_help(object)) {
		w.finish();
		return help_command(full_help());
	}
	if (object.starts_with('-'))
		throw UsageError("unknown option '" + std::string(object) + "'", general_usage_text);

	const Form *form = nullptr;
	// Finds the object's first entry, which is enough to tell an unknown object, a command by
	// itself and an object that needs a command word.
	if (auto s = std::ranges::find(forms, object, &Form::object); s == std::end(forms)) {
		throw UsageError("unknown object '" + std::string(object) + "'", general_usage_text);
	} else if (s->command.empty()) {
		form = s;
	} else {
		std::string_view command;
		// Words knows nothing of usage texts, so the error is thrown again with the object's lines
		// attached.
		try {
			command = w.next("COMMAND");
		} catch (const UsageError &e) {
			throw UsageError(e.what(), object_usage(object));
		}
		// Help is given only when nothing follows. "port help x" goes on to the lookup and fails
		// as an unknown command.
		if (is_help(command) && w.empty())
			return help_command(object_usage(object));
		for (const Form &c : forms)
			if (c.object == object && c.command == command)
				form = &c;
		if (!form)
			throw UsageError("unknown " + std::string(object) + " command '" +
						 std::string(command) + "'",
					 object_usage(object));
	}

	// "help" alone after the command; a value that happens to be "help"
	// ("port add help vlan 1") is left to the command.
	if (args.size() - (form->command.empty() ? 1 : 2) == 1 && is_help(args.back()))
		return help_command(usage_of(*form));

	// Starts from the table's values. port_show may still change output and dump, and the other
	// parsers fill in the request or the monitor fields.
	Command c{name_of(*form), json, pretty, form->dump, form->output,
		  client::Request(form->cmd, ZQV_GENL_VERSION), {}, false, {}, 0, 0};
	try {
		// These two parsers set fields of the Command itself, which the signature of Form::parse
		// does not give access to.
		if (form->output == Output::monitor)
			monitor_args(w, c);
		else if (form->output == Output::hooks)
			port_show(w, c);
		else
			form->parse(w, c.request);
	} catch (const UsageError &e) {
		throw UsageError(e.what(), usage_of(*form));
	}
	return c;
}

} // namespace zqvctl
