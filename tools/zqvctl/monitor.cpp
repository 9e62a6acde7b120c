// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/zqvctl/monitor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>

#include "module/zqv_brel_uapi.h"
#include "tools/client/error.h"
#include "tools/zqvctl/output.h"

namespace zqvctl {

namespace {

// Shared state between the signal handler, which sets it, and the loop in run_monitor, which tests
// it before each read. Storing to a volatile sig_atomic_t is one of the few things a handler may
// do, so request_stop must not print or allocate.
volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int)
{
	stop_requested = 1;
}

// SIGINT and SIGTERM end the run cleanly: without SA_RESTART the blocked
// read returns EINTR.
class StopSignals {
public:
	StopSignals()
	{
		// Cleared before the handlers go in: a stop left over from an earlier run would otherwise
		// end this one before its first read.
		stop_requested = 0;
		struct sigaction sa = {};
		sa.sa_handler = request_stop;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGINT, &sa, &old_int_);
		sigaction(SIGTERM, &sa, &old_term_);
	}
	~StopSignals()
	{
		// Also runs when run_monitor leaves by an exception, so the caller gets its former signal
		// handling back either way.
		sigaction(SIGINT, &old_int_, nullptr);
		sigaction(SIGTERM, &old_term_, nullptr);
	}
	// A copy would put the old handlers back a second time, perhaps over ones installed since.
	StopSignals(const StopSignals &) = delete;
	StopSignals &operator=(const StopSignals &) = delete;

private:
	struct sigaction old_int_ = {};
	struct sigaction old_term_ = {};
};

std::string mac_text(std::span<const std::uint8_t> m)
{
	// Six two-digit bytes and five colons make 17 characters, plus the terminating NUL. The span
	// must hold at least six bytes, which is why mac_line asks fixed for 6.
	char buf[18];
	std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
	return buf;
}

std::string_view tunnel_event(std::uint8_t e)
{
	switch (e) {
	case ZQV_EVENT_NEW:
		return "add";
	case ZQV_EVENT_CHANGE:
		return "change";
	case ZQV_EVENT_DEL:
		return "del";
	}
	// Empty means no word for this code. event_text tests for that and drops the notification, so
	// a new event code prints nothing until it is named here.
	return {};
}

std::string_view mac_event(std::uint8_t e)
{
	switch (e) {
	case ZQV_EVENT_NEW:
		return "learn";
	case ZQV_EVENT_CHANGE:
		return "move";
	case ZQV_EVENT_DEL:
		return "del";
	case ZQV_EVENT_AGED:
		return "age";
	case ZQV_EVENT_FLUSH:
		return "flush";
	}
	return {};
}

std::string_view hook_kind(std::optional<std::uint8_t> kind)
{
	// An optional without a value compares unequal to both constants, so a missing attribute and
	// an unknown kind both give "?".
	return kind == ZQV_HOOK_PORT ? "port" : kind == ZQV_HOOK_ACCESS ? "access" : "?";
}

std::string line(const std::string &object, std::string_view event, const std::string &rest)
{
	return object + " " + std::string(event) + (rest.empty() ? "" : " " + rest) + "\n";
}

// Wraps the attributes in a one-message Reply so that tunnels_json can format them: the event then
// carries the same keys and value types as the tunnel list.
std::string tunnel_line(const client::Attrs &a, std::string_view event, bool json)
{
	client::Reply one;
	one.messages.push_back({});
	one.messages.back().attrs = a;
	Json fields = tunnels_json(one).at(0);
	if (json) {
		Json o = {{"object", "tunnel"}, {"event", event}};
		// tunnels_json sets absent attributes to null. For a del just the vlan is copied, so that
		// no row of nulls follows it.
		for (auto &[k, v] : fields.items())
			if (event != "del" || k == "vlan")
				o[k] = v;
		return json_text(o, false);
	}
	if (event == "del")
		return line("tunnel", event, "vlan " + std::to_string(a.u16(ZQV_ATTR_VLAN_ID).value_or(0)));
	std::string words = tunnel_words(a);
	// tunnel_words ends in a newline and line() adds its own; without this the event would be
	// followed by an empty line.
	words.pop_back();
	return line("tunnel", event, words);
}

std::string hook_line(const client::Attrs &a, std::string_view event, bool json)
{
	const std::string dev = a.str(ZQV_ATTR_WLAN_IFNAME).value_or("");
	const std::uint16_t vlan = a.u16(ZQV_ATTR_VLAN_ID).value_or(0);
	const std::string_view kind = hook_kind(a.u8(ZQV_ATTR_HOOK_KIND));
	if (json) {
		Json o = {{"object", "port"}, {"event", event}, {"dev", dev}, {"vlan", vlan}, {"kind", kind},
			  {"mtu", nullptr}};
		// Without the attribute the mtu member stays null. The text form has no mtu at all.
		if (auto mtu = a.u32(ZQV_ATTR_LINK_MTU))
			o["mtu"] = *mtu;
		return json_text(o, false);
	}
	return line("port", event, dev + " vlan " + std::to_string(vlan) + " " + std::string(kind));
}

std::string eth_line(const client::Attrs &a, bool bound, bool json)
{
	const std::string dev = a.str(ZQV_ATTR_ETH_IFNAME).value_or("");
	const std::uint32_t mtu = a.u32(ZQV_ATTR_LINK_MTU).value_or(0);
	const std::string_view event = bound ? "bound" : "lost";
	if (json)
		return json_text({{"object", "eth"}, {"event", event}, {"dev", dev}, {"mtu", mtu}}, false);
	// The text form gives the MTU on bound alone, while the JSON form has the mtu member for both
	// events, 0 when the attribute is absent.
	return line("eth", event, bound ? dev + " mtu " + std::to_string(mtu) : dev);
}

std::string mac_line(const client::Attrs &a, std::string_view event, bool json)
{
	std::optional<std::string> mac;
	if (auto m = a.fixed(ZQV_ATTR_MAC_ADDR, 6))
		mac = mac_text(*m);
	const std::optional<std::string> dev = a.str(ZQV_ATTR_WLAN_IFNAME);
	const std::optional<std::uint16_t> vlan = a.u16(ZQV_ATTR_VLAN_ID);
	if (json) {
		Json o = {{"object", "mac"}, {"event", event}};
		// A flush concerns no single client, so mac, dev and vlan are left out here rather than
		// set to null.
		if (event != "flush") {
			o["mac"] = mac ? Json(*mac) : Json(nullptr);
			o["dev"] = dev ? Json(*dev) : Json(nullptr);
			o["vlan"] = vlan ? Json(*vlan) : Json(nullptr);
		}
		o["events_lost"] = a.u64(ZQV_ATTR_EVENTS_LOST).value_or(0);
		return json_text(o, false);
	}
	if (event == "flush")
		return line("mac", event, "");
	return line("mac", event,
		    mac.value_or("?") + " dev " + dev.value_or("?") + " vlan " + std::to_string(vlan.value_or(0)));
}

std::string lost_line(std::uint64_t n, bool json)
{
	if (json)
		return json_text({{"object", "events"}, {"event", "lost"}, {"count", n}}, false);
	return "events lost " + std::to_string(n) + "\n";
}

} // namespace

std::string event_text(const client::Message &m, unsigned objects, bool json)
{
	const std::optional<std::uint8_t> e = m.attrs.u8(ZQV_ATTR_EVENT);
	if (!e)
		return {};
	switch (m.cmd) {
	case ZQV_CMD_TUNNEL_NTF:
		// An empty return is how run_monitor learns to skip a message: either the user did not ask
		// for this object or the event code has no word.
		if (!(objects & monitor_tunnel) || tunnel_event(*e).empty())
			return {};
		return tunnel_line(m.attrs, tunnel_event(*e), json);
	case ZQV_CMD_HOOK_NTF:
		if (!(objects & monitor_port) || (*e != ZQV_EVENT_NEW && *e != ZQV_EVENT_DEL))
			return {};
		return hook_line(m.attrs, *e == ZQV_EVENT_NEW ? "add" : "del", json);
	case ZQV_CMD_UPSTREAM_NTF:
		if (!(objects & monitor_eth) || (*e != ZQV_EVENT_NEW && *e != ZQV_EVENT_DEL))
			return {};
		return eth_line(m.attrs, *e == ZQV_EVENT_NEW, json);
	case ZQV_CMD_MAC_NTF:
		if (!(objects & monitor_mac) || mac_event(*e).empty())
			return {};
		return mac_line(m.attrs, mac_event(*e), json);
	}
	return {};
}

int run_monitor(const Command &c, MonitorSource &src, std::ostream &out, std::ostream &err)
{
	// Installed before joining the group, so that an interrupt is caught from the start of the
	// run.
	StopSignals signals;
	src.client.join(src.group);
	std::uint64_t printed = 0;
	// The module's count is cumulative. Starting from its value at the beginning of the run keeps
	// older losses out of the output.
	std::uint64_t lost = src.lost;
	while (!stop_requested) {
		std::vector<client::Message> events;
		try {
			events = src.client.notifications(src.family);
		} catch (const client::Error &e) {
			// An interrupted read goes back to the loop condition: after SIGINT or SIGTERM that
			// ends the run, after another signal it reads again.
			if (e.code() == EINTR)
				continue;
			if (e.code() != ENOBUFS)
				throw;
			// Our socket overran: the kernel dropped what it could not queue.
			err << "zqvctl: monitor: events lost (receive buffer overrun)\n";
			continue;
		}
		// The idle callback is asked only after an empty read, and true means try again.
		if (events.empty() && !(src.idle && src.idle()))
			return 0;
		for (const client::Message &m : events) {
			const std::string text = event_text(m, c.monitor_objects, c.json);
			if (text.empty())
				continue;
			// The module's count rides on the MAC events it could send.
			if (auto now = m.attrs.u64(ZQV_ATTR_EVENTS_LOST); now && *now > lost) {
				// Prints the increase, not the total: with lost at 5 and a message saying 8, the
				// line reports 3. It comes before the event's own line and does not count towards
				// c.count.
				out << lost_line(*now - lost, c.json);
				lost = *now;
			}
			// Flushed per event, so that a reader at the other end of a pipe sees it at once.
			out << text << std::flush;
			// A count of 0 means no limit. Skipped messages never get here, so the limit is on
			// events printed; once it is reached, the rest of the batch is discarded.
			if (c.count && ++printed == c.count)
				return 0;
		}
	}
	return 0;
}

} // namespace zqvctl
