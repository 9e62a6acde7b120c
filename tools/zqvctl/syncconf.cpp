// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/zqvctl/syncconf.h"

#include <linux/netlink.h>

#include <algorithm>
#include <set>

#include "module/zqv_brel_uapi.h"
#include "tools/client/error.h"
#include "tools/zqvctl/command.h"

namespace zqvctl {

namespace {

// What GET_STATUS names the upstream interface when none is bound.
constexpr std::string_view no_eth = "(none)";
// The module's VXLAN port when a request gives none.
constexpr std::uint16_t vxlan_port = 4789;

std::string ipv4_text(std::uint32_t a)
{
	return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xff) + "." +
	       std::to_string(a >> 8 & 0xff) + "." + std::to_string(a & 0xff);
}

// The attributes of a parsed command's request, read back as the module
// would read them.
client::Attrs request_attrs(Command &c)
{
	// The message is built only to be parsed again; nothing is sent from here.
	std::span<const std::uint8_t> msg = c.request.finish(0, 0, 0);
	return client::Message::parse(reinterpret_cast<const nlmsghdr *>(msg.data())).attrs;
}

// What ADD_TUNNEL stores for a request: VLAN and none forward nothing to a
// remote, and VXLAN defaults its key to the VLAN and its port to 4789.
Tunnel tunnel_of(const client::Attrs &a)
{
	// Reads a parsed "tunnel add" as well as a LIST_TUNNELS message, which gives both sides of the
	// comparison in sync_changes the same shape. An attribute left out becomes 0.
	Tunnel t;
	t.vlan = a.u16(ZQV_ATTR_VLAN_ID).value_or(0);
	t.encap = a.u8(ZQV_ATTR_ENCAP_TYPE).value_or(0);
	t.remote = a.be32(ZQV_ATTR_REMOTE_IP).value_or(0);
	t.local = a.be32(ZQV_ATTR_LOCAL_IP).value_or(0);
	t.key = a.u32(ZQV_ATTR_TUNNEL_KEY).value_or(0);
	t.port = a.be16(ZQV_ATTR_DST_PORT).value_or(0);
	return t;
}

Tunnel normalised(Tunnel t)
{
	// Relies on the numeric order of the encap types: those below VXLAN are the ones without a
	// remote.
	if (t.encap < ZQV_ENCAP_VXLAN)
		t.remote = 0;
	if (t.encap == ZQV_ENCAP_VXLAN) {
		if (!t.key)
			t.key = t.vlan;
		if (!t.port)
			t.port = vxlan_port;
	}
	return t;
}

// Gathers the file into w, one line per call, through the parser that also serves the command
// line. A repeated setting or tunnel overwrites the earlier one, while a repeated port is an
// error.
class Reader {
public:
	void line(std::span<const std::string_view> words, unsigned long n)
	{
		Command c = parse_command(words, false, false);
		const client::Attrs a = request_attrs(c);
		// The values below are dereferenced unchecked: parse_command must have put the attribute
		// of the named command into its request.
		if (c.name == "eth set")
			w.eth = {*a.str(ZQV_ATTR_ETH_IFNAME), n};
		else if (c.name == "mac timeout")
			w.mac_timeout = {*a.u32(ZQV_ATTR_MAC_TIMEOUT), n};
		else if (c.name == "mtu set")
			w.tunnel_mtu = {*a.u32(ZQV_ATTR_TUNNEL_MTU), n};
		else if (c.name == "port add")
			port(a, n);
		else if (c.name == "tunnel add")
			tunnel(a, n);
		else
			throw UsageError(c.name + " is not a configuration command (eth set, mac timeout, "
						  "mtu set, port add and tunnel add are)");
	}

	WantedConfig w;

private:
	void port(const client::Attrs &a, unsigned long n)
	{
		Port p{*a.str(ZQV_ATTR_PORT_IFNAME), *a.u16(ZQV_ATTR_VLAN_ID)};
		// A second add of the same interface fails at a fresh start too.
		for (const Lined<Port> &q : w.ports)
			if (q.value.dev == p.dev)
				throw UsageError("port " + p.dev + " already added on line " +
						 std::to_string(q.line));
		w.ports.push_back({std::move(p), n});
	}

	void tunnel(const client::Attrs &a, unsigned long n)
	{
		const Tunnel t = normalised(tunnel_of(a));
		// Replaces the line number along with the tunnel, so an error from the module points at
		// the line that won.
		w.tunnels.insert_or_assign(t.vlan, Lined<Tunnel>{t, n});
	}
};

// The pointer refers into hooks and holds as long as that vector is not changed; null means the
// interface is not hooked.
const Hook *find_hook(const std::vector<Hook> &hooks, const std::string &dev)
{
	auto h = std::ranges::find(hooks, dev, &Hook::dev);
	return h == hooks.end() ? nullptr : &*h;
}

const Port *find_port(const WantedConfig &w, const std::string &dev)
{
	for (const Lined<Port> &p : w.ports)
		if (p.value.dev == dev)
			return &p.value;
	return nullptr;
}

std::string port_del(const std::string &dev)
{
	return "port del " + dev;
}

// A wired port that goes, or moves to another VLAN, and an interface that
// the file makes a port while it is hooked as an access interface (DEL_PORT
// removes a hook of any kind).
void unhook_ports(const RunningConfig &r, const WantedConfig &w, std::vector<Change> &out)
{
	for (const Hook &h : r.hooks) {
		if (!h.port)
			continue;
		const Port *p = find_port(w, h.dev);
		// A port moving from VLAN 100 to 200 is deleted here and added again by hook_ports.
		if (!p || p->vlan != h.vlan)
			out.push_back({port_del(h.dev), 0});
	}
	for (const Lined<Port> &p : w.ports) {
		const Hook *h = find_hook(r.hooks, p.value.dev);
		// Wired hooks were dealt with in the loop above, so no interface gets two deletions.
		if (h && !h->port)
			out.push_back({port_del(p.value.dev), 0});
	}
}

void settings(const RunningConfig &r, const WantedConfig &w, std::vector<Change> &out)
{
	// A value is compared with an optional: when no upstream is known, r.eth is empty, differs
	// from any name, and the command is sent.
	if (w.eth && w.eth->value != r.eth)
		out.push_back({"eth set " + w.eth->value, w.eth->line});
	if (w.mac_timeout && w.mac_timeout->value != r.mac_timeout)
		out.push_back({"mac timeout " + std::to_string(w.mac_timeout->value), w.mac_timeout->line});
	if (w.tunnel_mtu && w.tunnel_mtu->value != r.tunnel_mtu)
		out.push_back({"mtu set " + std::to_string(w.tunnel_mtu->value), w.tunnel_mtu->line});
}

void hook_ports(const RunningConfig &r, const WantedConfig &w, std::vector<Change> &out)
{
	for (const Lined<Port> &p : w.ports) {
		// r.hooks is the state before the deletions. The test below must stay the counterpart of
		// the one in unhook_ports: what is skipped here must not have been deleted there, or the
		// port would end up unhooked.
		const Hook *h = find_hook(r.hooks, p.value.dev);
		if (h && h->port && h->vlan == p.value.vlan)
			continue;
		out.push_back({"port add " + p.value.dev + " vlan " + std::to_string(p.value.vlan),
			       p.line});
	}
}

} // namespace

// run_syncconf parses this text again before sending it, so it must stay within what parse_command
// accepts. Zero fields are left out.
std::string Tunnel::words() const
{
	const std::string_view name = encap_name(encap);
	std::string s = "tunnel add vlan " + std::to_string(vlan) + " encap " +
			(name.empty() ? std::to_string(encap) : std::string(name));
	if (remote)
		s += " remote " + ipv4_text(remote);
	if (local)
		s += " local " + ipv4_text(local);
	if (key)
		s += " key " + std::to_string(key);
	if (port)
		s += " port " + std::to_string(port);
	return s;
}

WantedConfig read_config(std::istream &in, const std::string &name)
{
	Reader reader;
	std::string line;
	// Blank lines count too, so that n is the line's number in the file. The words are views, used
	// up before the next read.
	for (unsigned long n = 1; std::getline(in, line); n++) {
		const std::vector<std::string_view> words = line_words(line);
		if (words.empty())
			continue;
		try {
			reader.line(words, n);
		} catch (const UsageError &e) {
			throw LineError(n, e);
		}
	}
	// getline stops alike at the end and on a read error. Without this check a file cut short
	// would pass for a whole one, and the tunnels and ports of its unread part would be deleted.
	if (in.bad())
		throw client::Error(name, "read failed");
	return std::move(reader.w);
}

RunningConfig running_config(const client::Attrs &status, const client::Reply &tunnels,
			     std::vector<Hook> hooks)
{
	const std::optional<std::uint32_t> timeout = status.u32(ZQV_ATTR_MAC_TIMEOUT);
	const std::optional<std::uint32_t> mtu = status.u32(ZQV_ATTR_TUNNEL_MTU);
	// Both are required because a default of 0 would look like a real difference and cause a
	// needless command.
	if (!timeout || !mtu)
		throw client::Error("syncconf", "status reply without timeout or tunnel MTU");
	RunningConfig r;
	// While the upstream is gone the module binds it again by name when it
	// comes back: a file that names it asks for nothing new.
	if (auto eth = status.str(ZQV_ATTR_ETH_IFNAME); eth && *eth != no_eth)
		r.eth = *eth;
	else if (auto wanted = status.str(ZQV_ATTR_ETH_WANTED))
		r.eth = *wanted;
	r.mac_timeout = *timeout;
	r.tunnel_mtu = *mtu;
	r.hooks = std::move(hooks);
	for (const client::Message &m : tunnels.messages)
		r.tunnels.push_back(tunnel_of(m.attrs));
	return r;
}

// Tunnels are matched by VLAN. With 100 and 200 running and 100 (unchanged) and 300 wanted, the
// result is "tunnel del vlan 200" and then the add for 300. An empty result means nothing differs.
std::vector<Change> sync_changes(const RunningConfig &r, const WantedConfig &w)
{
	std::vector<Change> out;
	unhook_ports(r, w, out);
	settings(r, w, out);
	for (const Tunnel &t : r.tunnels)
		if (!w.tunnels.contains(t.vlan))
			out.push_back({"tunnel del vlan " + std::to_string(t.vlan), 0});
	hook_ports(r, w, out);
	for (const auto &[vlan, t] : w.tunnels) {
		auto now = std::ranges::find(r.tunnels, vlan, &Tunnel::vlan);
		if (now == r.tunnels.end() || *now != t.value)
			out.push_back({t.value.words(), t.line});
	}
	return out;
}

const std::string &sync_usage()
{
	static const std::string usage = "usage: zqvctl syncconf [--dry-run] FILE";
	return usage;
}

SyncArgs parse_sync_args(std::span<const std::string_view> args)
{
	SyncArgs a;
	bool have_file = false;
	for (std::string_view w : args) {
		if (w == "--dry-run" || w == "-dry-run") {
			a.dry_run = true;
		} else if (is_help(w) && args.size() == 1) {
			// Help counts as the sole word; next to other words "-h" falls through to the unknown
			// option error.
			a.help = true;
		} else if (w.size() > 1 && w.starts_with('-')) {
			// The size test lets a lone "-" through as FILE, which run_syncconf takes as standard
			// input.
			throw UsageError("unknown syncconf option '" + std::string(w) + "'", sync_usage());
		} else if (have_file) {
			throw UsageError("unexpected argument '" + std::string(w) + "'", sync_usage());
		} else {
			a.file = std::string(w);
			have_file = true;
		}
	}
	if (!have_file && !a.help)
		throw UsageError("missing FILE", sync_usage());
	return a;
}

} // namespace zqvctl
