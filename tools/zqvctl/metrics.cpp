// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/zqvctl/metrics.h"

#include <arpa/inet.h>
#include <linux/netlink.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "module/zqv_brel_uapi.h"
#include "tools/client/error.h"
#include "tools/zqvctl/args.h"

namespace zqvctl {

namespace {

enum class Type { counter, gauge };

// The value is kept raw; Exposition escapes it when writing, so callers must not.
struct Label {
	std::string_view name;
	std::string value;
};

struct Sample {
	std::vector<Label> labels;
	std::uint64_t value;
};

// Bytes that are not UTF-8 become U+FFFD, one per byte: the format is
// UTF-8, and interface names are whatever bytes the kernel holds.
std::string utf8(std::string_view s)
{
	// The smallest code point that needs a sequence of each length, indexed by that length.
	// Anything lower is an overlong form.
	static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
	std::string out;
	for (std::size_t i = 0; i < s.size();) {
		const auto c = static_cast<unsigned char>(s[i]);
		// The leading bits give the length: 110 is 2, 1110 is 3, 11110 is 4. A stray continuation
		// byte gives 0 and is replaced.
		const std::size_t n = c < 0x80 ? 1 : c >> 5 == 6 ? 2 : c >> 4 == 14 ? 3 : c >> 3 == 30 ? 4 : 0;
		bool ok = n && i + n <= s.size();
		// Keeps the payload bits of the first byte: for n = 2 the mask is 0x7f >> 2 = 0x1f. The
		// bytes c3 a9 give 3, then 3 << 6 | 0x29 = 0xe9.
		std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
		for (std::size_t k = 1; ok && k < n; k++) {
			const auto cc = static_cast<unsigned char>(s[i + k]);
			ok = (cc & 0xc0) == 0x80;
			cp = cp << 6 | (cc & 0x3f);
		}
		// Well-placed bits are not enough: c0 80 decodes to 0, below the 0x80 that two bytes
		// require. Values past U+10FFFF and surrogates are refused too.
		if (ok && n > 1)
			ok = cp >= least[n] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
		if (!ok) {
			out += "\xef\xbf\xbd";
			// Moves on by one byte rather than n, so a valid character right after a broken lead
			// byte is kept.
			i++;
			continue;
		}
		out.append(s.substr(i, n));
		i += n;
	}
	return out;
}

std::string label_value(std::string_view v)
{
	std::string out;
	// Escaping byte by byte is sound after utf8(), because no byte of a multi-byte character
	// equals a backslash, a quote or a newline.
	for (char c : utf8(v)) {
		if (c == '\\' || c == '"')
			out += '\\';
		out += c == '\n' ? std::string("\\n") : std::string(1, c);
	}
	return out;
}

// Collects the metrics in the Prometheus text format. Each family call writes its own HELP and
// TYPE lines, so a family has to be passed once, with all its samples together.
class Exposition {
public:
	// Nothing at all for a family without samples.
	void family(std::string_view name, Type type, std::string_view help,
		    const std::vector<Sample> &samples)
	{
		if (samples.empty())
			return;
		const std::string full = "zqv_brel_" + std::string(name);
		text_ += "# HELP " + full + " " + std::string(help) + "\n";
		text_ += "# TYPE " + full + (type == Type::counter ? " counter\n" : " gauge\n");
		for (const Sample &s : samples) {
			text_ += full;
			// The first label opens the brace and later ones follow a comma, giving lines such as
			// zqv_brel_vlan_macs{vlan="5"} 2. Without labels there are no braces: zqv_brel_up 1.
			for (std::size_t i = 0; i < s.labels.size(); i++)
				text_ += (i ? "," : "{") + std::string(s.labels[i].name) + "=\"" +
					 label_value(s.labels[i].value) + "\"";
			text_ += (s.labels.empty() ? " " : "} ") + std::to_string(s.value) + "\n";
		}
	}

	// Moves the text out, so it is the last call on an object.
	std::string take() { return std::move(text_); }

private:
	std::string text_;
};

enum class Width { u32, u64 };

// Ties one attribute to one family. The width must match the attribute's type in the reply, as it
// selects the accessor in value_of.
struct Scalar {
	std::uint16_t attr;
	Width width;
	std::string_view name;
	Type type;
	std::string_view help;
};

// An attribute missing from the reply leaves its family out instead of reporting 0. The help texts
// are written without escaping, so they must contain no newline or backslash.
constexpr Scalar status_scalars[] = {
	{ZQV_ATTR_PKT_COUNT, Width::u64, "vlan_packets_total", Type::counter,
	 "Client frames sent upstream 802.1Q-tagged, by VLAN-mode tunnels."},
	{ZQV_ATTR_BYTE_COUNT, Width::u64, "vlan_bytes_total", Type::counter,
	 "Bytes of those frames, Ethernet header included."},
	{ZQV_ATTR_TUNNEL_TX_PKTS, Width::u64, "tunnels_transmit_packets_total", Type::counter,
	 "Client frames taken by tunnel encapsulation, all tunnels, removed ones included."},
	{ZQV_ATTR_TUNNEL_TX_BYTES, Width::u64, "tunnels_transmit_bytes_total", Type::counter,
	 "Bytes of those frames as the clients sent them."},
	{ZQV_ATTR_TUNNEL_RX_PKTS, Width::u64, "tunnels_receive_packets_total", Type::counter,
	 "Frames received through tunnels, all tunnels, removed ones included."},
	{ZQV_ATTR_TUNNEL_RX_BYTES, Width::u64, "tunnels_receive_bytes_total", Type::counter,
	 "Bytes of those frames."},
	{ZQV_ATTR_DECAP_PKTS, Width::u64, "decapsulated_packets_total", Type::counter,
	 "VXLAN and SoftGRE packets from the upstream interface unwrapped."},
	{ZQV_ATTR_DECAP_BYTES, Width::u64, "decapsulated_bytes_total", Type::counter,
	 "Bytes of the frames those packets carried."},
	{ZQV_ATTR_FLOOD_PKTS, Width::u64, "flooded_packets_total", Type::counter,
	 "Broadcast and multicast frames flooded to the access interfaces of their VLAN."},
	{ZQV_ATTR_DELIVER_PKTS, Width::u64, "delivered_packets_total", Type::counter,
	 "Frames delivered to an access interface."},
	{ZQV_ATTR_MAC_REFUSED, Width::u64, "mac_refused_total", Type::counter,
	 "New client MAC addresses not learned because the table was full (max_learned)."},
	{ZQV_ATTR_EVENTS_LOST, Width::u64, "events_lost_total", Type::counter,
	 "Event notifications the module could not send."},
	{ZQV_ATTR_NUM_MACS, Width::u32, "macs", Type::gauge, "Learned client MAC addresses."},
	{ZQV_ATTR_NUM_TUNNELS, Width::u32, "tunnels", Type::gauge, "Configured tunnels."},
	{ZQV_ATTR_NUM_HOOKS, Width::u32, "hooks", Type::gauge,
	 "Hooked interfaces: access interfaces and wired ports."},
	{ZQV_ATTR_MAC_TIMEOUT, Width::u32, "mac_timeout_seconds", Type::gauge,
	 "Idle time after which a learned MAC address is forgotten."},
	{ZQV_ATTR_LINK_MTU, Width::u32, "link_mtu_bytes", Type::gauge,
	 "MTU of the upstream link, 0 without an upstream interface."},
	{ZQV_ATTR_TUNNEL_MTU, Width::u32, "tunnel_mtu_bytes", Type::gauge,
	 "Configured cap on the MTU of tunnel traffic, 0 for none."},
	{ZQV_ATTR_EFFECTIVE_MTU, Width::u32, "effective_mtu_bytes", Type::gauge,
	 "MTU of tunnel traffic: the link MTU under the cap."},
};

struct DropReason {
	std::uint16_t reason;
	std::string_view name;
};

// Searched by value, so the order is free. The names become label values, and renaming one starts
// a new series for whoever collects them.
constexpr DropReason drop_reasons[] = {
	{ZQV_DROP_NO_TUNNEL, "no_tunnel"},   {ZQV_DROP_WRONG_REMOTE, "wrong_remote"},
	{ZQV_DROP_BAD_HEADER, "bad_header"}, {ZQV_DROP_NO_ROUTE, "no_route"},
	{ZQV_DROP_NO_MEMORY, "no_memory"},   {ZQV_DROP_TOO_BIG, "too_big"},
	{ZQV_DROP_NO_UPSTREAM, "no_upstream"}, {ZQV_DROP_XMIT, "xmit"},
	{ZQV_DROP_NO_DEST, "no_dest"},
};
static_assert(std::size(drop_reasons) == ZQV_DROP_MAX, "a drop reason without a label value");

// A reason a newer module added is shown by its number.
std::string reason_label(std::uint16_t reason)
{
	for (const DropReason &d : drop_reasons)
		if (d.reason == reason)
			return std::string(d.name);
	return std::to_string(reason);
}

client::Error malformed(const std::string &why)
{
	return client::Error("malformed reply", why);
}

// The u64 members of ZQV_ATTR_DROPS by reason; the last of a repeated one
// wins, as in a message.
std::map<std::uint16_t, std::uint64_t> drops_of(const client::Attrs &a)
{
	std::map<std::uint16_t, std::uint64_t> drops;
	std::optional<std::span<const std::uint8_t>> nest = a.raw(ZQV_ATTR_DROPS);
	// Without the nest the map is empty, and with no samples the family is left out.
	if (!nest)
		return drops;
	for (std::span<const std::uint8_t> b = *nest; !b.empty();) {
		std::uint16_t len, type;
		// The header must be complete before its two fields are read. They are copied with memcpy
		// because the bytes need not be aligned for a direct read.
		if (b.size() < NLA_HDRLEN)
			throw malformed("drop counters end in a partial attribute");
		std::memcpy(&len, b.data(), sizeof len);
		std::memcpy(&type, b.data() + sizeof len, sizeof type);
		// Clears the flag bits that netlink keeps in the top of the type, so that the rest
		// compares with a reason.
		type &= NLA_TYPE_MASK;
		// The length counts the header too. Refusing anything shorter also guarantees that each
		// round moves forward; a length of 0 would loop forever.
		if (len < NLA_HDRLEN || len > b.size())
			throw malformed("a drop counter overruns its nest");
		if (type != ZQV_DROP_UNSPEC) {
			std::uint64_t v;
			// The 4-byte header and the 8-byte counter make 12.
			if (len != NLA_HDRLEN + sizeof v)
				throw malformed("drop counter " + std::to_string(type) + " has " +
						std::to_string(len - NLA_HDRLEN) + " bytes, expected 8");
			std::memcpy(&v, b.data() + NLA_HDRLEN, sizeof v);
			drops[type] = v;
		}
		// Attributes are padded to 4 bytes, but the last one may lack its padding: a length of 5
		// rounds up to 8, and with 5 bytes left the step is cut to 5.
		b = b.subspan(std::min<std::size_t>(NLA_ALIGN(len), b.size()));
	}
	return drops;
}

// Widens both sizes to 64 bits and keeps "absent" distinct from 0, which lets the callers leave
// out a sample.
std::optional<std::uint64_t> value_of(const client::Attrs &a, std::uint16_t attr, Width w)
{
	if (w == Width::u64)
		return a.u64(attr);
	if (std::optional<std::uint32_t> v = a.u32(attr))
		return *v;
	return std::nullopt;
}

std::string ipv4_text(std::uint32_t host_order)
{
	const std::uint32_t net = htonl(host_order);
	char buf[INET_ADDRSTRLEN];
	return inet_ntop(AF_INET, &net, buf, sizeof buf);
}

struct Tunnel {
	std::uint16_t vlan;
	// Borrowed from the reply passed to tunnels_of, which must outlive this object.
	const client::Attrs *attrs;
	// vlan and encap: what names the tunnel's series.
	std::vector<Label> labels;
};

// An encapsulation without a name is shown by its number, so 9 becomes "9".
std::string encap_label(std::uint8_t encap)
{
	std::string_view name = encap_name(encap);
	return name.empty() ? std::to_string(encap) : std::string(name);
}

// In VLAN order, one per VLAN: a dump that went over a record twice must
// not make two series of one name.
std::vector<Tunnel> tunnels_of(const client::Reply &r)
{
	// The map both sorts by VLAN and drops repeats; the last record of a VLAN wins.
	std::map<std::uint16_t, const client::Attrs *> by_vlan;
	for (const client::Message &m : r.messages) {
		std::optional<std::uint16_t> vlan = m.attrs.u16(ZQV_ATTR_VLAN_ID);
		if (!vlan)
			throw malformed("tunnel without a VLAN");
		by_vlan[*vlan] = &m.attrs;
	}
	std::vector<Tunnel> tunnels;
	for (const auto &[vlan, a] : by_vlan) {
		Tunnel t{vlan, a, {{"vlan", std::to_string(vlan)}}};
		// A record without an encapsulation keeps the VLAN label alone.
		if (std::optional<std::uint8_t> e = a->u8(ZQV_ATTR_ENCAP_TYPE))
			t.labels.push_back({"encap", encap_label(*e)});
		tunnels.push_back(std::move(t));
	}
	return tunnels;
}

// Shared by the normal output and metrics_down_text, so both report the same series, with 1 or 0.
void put_up(Exposition &e, bool up)
{
	e.family("up", Type::gauge, "Whether zqvctl could read the module's figures.",
		 {{{}, up ? 1u : 0u}});
}

void put_module(Exposition &e, const client::Attrs &status)
{
	put_up(e, true);

	// The value is a constant 1 and the information is in the labels. An attribute the reply lacks
	// leaves its label out.
	Sample info{{}, 1};
	if (std::optional<std::string> v = status.str(ZQV_ATTR_MODULE_VERSION))
		info.labels.push_back({"version", *v});
	if (std::optional<std::string> v = status.str(ZQV_ATTR_MODULE_GIT_HASH))
		info.labels.push_back({"git_hash", *v});
	if (std::optional<std::uint32_t> v = status.u32(ZQV_ATTR_ABI_VERSION))
		info.labels.push_back({"abi_version", std::to_string(*v)});
	e.family("info", Type::gauge, "The module's build, in its labels.", {info});

	// "(none)" is what the module names a missing upstream interface; while
	// a bound one is gone it remembers the name, to bind it again.
	Sample up{{}, 0};
	std::optional<std::string> eth = status.str(ZQV_ATTR_ETH_IFNAME);
	std::optional<std::string> wanted = status.str(ZQV_ATTR_ETH_WANTED);
	// Three cases: a bound interface gives its name and 1; a remembered one gives that name and 0;
	// "(none)" with nothing remembered keeps the sample without a label and 0.
	if (eth && *eth != "(none)")
		up = {{{"interface", *eth}}, 1};
	else if (wanted)
		up = {{{"interface", *wanted}}, 0};
	// With neither attribute the state is unknown, so the family is left out rather than reported
	// as 0.
	if (eth || wanted)
		e.family("upstream_bound", Type::gauge,
			 "1 while the upstream interface is bound, 0 while it is gone or unset.", {up});

	for (const Scalar &s : status_scalars)
		if (std::optional<std::uint64_t> v = value_of(status, s.attr, s.width))
			e.family(s.name, s.type, s.help, {{{}, *v}});

	std::vector<Sample> drops;
	for (const auto &[reason, n] : drops_of(status))
		drops.push_back({{{"reason", reason_label(reason)}}, n});
	e.family("dropped_packets_total", Type::counter, "Frames the module dropped, by reason.", drops);
}

// The addresses, key and port appear in this family alone. The counters carry just VLAN and
// encapsulation, so changing a remote address does not start new counter series.
void put_tunnel_info(Exposition &e, const std::vector<Tunnel> &tunnels)
{
	std::vector<Sample> info;
	for (const Tunnel &t : tunnels) {
		Sample s{t.labels, 1};
		if (std::optional<std::uint32_t> v = t.attrs->be32(ZQV_ATTR_REMOTE_IP))
			s.labels.push_back({"remote", ipv4_text(*v)});
		if (std::optional<std::uint32_t> v = t.attrs->be32(ZQV_ATTR_LOCAL_IP))
			s.labels.push_back({"local", ipv4_text(*v)});
		if (std::optional<std::uint32_t> v = t.attrs->u32(ZQV_ATTR_TUNNEL_KEY))
			s.labels.push_back({"key", std::to_string(*v)});
		if (std::optional<std::uint16_t> v = t.attrs->be16(ZQV_ATTR_DST_PORT))
			s.labels.push_back({"port", std::to_string(*v)});
		info.push_back(std::move(s));
	}
	e.family("tunnel_info", Type::gauge, "A configured tunnel, its settings in the labels.", info);
}

// The attributes are the same as those of the "tunnels_" totals in status_scalars, but here they
// are read from each tunnel's own record.
constexpr Scalar tunnel_counters[] = {
	{ZQV_ATTR_TUNNEL_TX_PKTS, Width::u64, "tunnel_transmit_packets_total", Type::counter,
	 "Client frames taken by the tunnel's encapsulation."},
	{ZQV_ATTR_TUNNEL_TX_BYTES, Width::u64, "tunnel_transmit_bytes_total", Type::counter,
	 "Bytes of those frames as the clients sent them."},
	{ZQV_ATTR_TUNNEL_RX_PKTS, Width::u64, "tunnel_receive_packets_total", Type::counter,
	 "Frames received through the tunnel."},
	{ZQV_ATTR_TUNNEL_RX_BYTES, Width::u64, "tunnel_receive_bytes_total", Type::counter,
	 "Bytes of those frames."},
};

void put_tunnels(Exposition &e, const std::vector<Tunnel> &tunnels)
{
	put_tunnel_info(e, tunnels);
	// The counters are the outer loop because all the samples of a family must stand under one
	// header. A tunnel that lacks the attribute is skipped for that family.
	for (const Scalar &c : tunnel_counters) {
		std::vector<Sample> samples;
		for (const Tunnel &t : tunnels)
			if (std::optional<std::uint64_t> v = value_of(*t.attrs, c.attr, c.width))
				samples.push_back({t.labels, *v});
		e.family(c.name, c.type, c.help, samples);
	}
	// Gathered over all tunnels before the single family call, for the same reason.
	std::vector<Sample> drops;
	for (const Tunnel &t : tunnels) {
		for (const auto &[reason, n] : drops_of(*t.attrs)) {
			Sample s{t.labels, n};
			s.labels.push_back({"reason", reason_label(reason)});
			drops.push_back(std::move(s));
		}
	}
	e.family("tunnel_dropped_packets_total", Type::counter,
		 "Frames of the tunnel the module dropped, by reason.", drops);
}

// A client per address: a dump may go over an entry twice. Every tunnel's
// VLAN has a sample, 0 when it has no client.
void put_macs(Exposition &e, const client::Reply &macs, const std::vector<Tunnel> &tunnels)
{
	// Keyed by address, so a repeated entry counts once, under the VLAN of its last occurrence.
	std::map<std::array<std::uint8_t, 6>, std::uint16_t> vlan_of;
	for (const client::Message &m : macs.messages) {
		std::optional<std::span<const std::uint8_t>> addr = m.attrs.fixed(ZQV_ATTR_MAC_ADDR, 6);
		std::optional<std::uint16_t> vlan = m.attrs.u16(ZQV_ATTR_VLAN_ID);
		if (!addr || !vlan)
			throw malformed("MAC entry without an address or a VLAN");
		// A span has no ordering of its own, so the bytes are copied into an array that can serve
		// as a map key.
		std::array<std::uint8_t, 6> key;
		std::copy(addr->begin(), addr->end(), key.begin());
		vlan_of[key] = *vlan;
	}
	// With tunnels on VLANs 5 and 7, two clients on 5 and one on 9, the result is 5: 2, 7: 0 and
	// 9: 1. A VLAN without a tunnel is added by the increment, which starts from 0.
	std::map<std::uint16_t, std::uint64_t> count;
	for (const Tunnel &t : tunnels)
		count[t.vlan] = 0;
	for (const auto &[addr, vlan] : vlan_of)
		count[vlan]++;
	std::vector<Sample> samples;
	for (const auto &[vlan, n] : count)
		samples.push_back({{{"vlan", std::to_string(vlan)}}, n});
	e.family("vlan_macs", Type::gauge, "Learned client MAC addresses, by VLAN.", samples);
}

} // namespace

std::string metrics_text(const client::Attrs &status, const client::Reply &tunnels,
			 const client::Reply &macs)
{
	// Built whole first, so that a malformed reply prints nothing of it.
	Exposition e;
	put_module(e, status);
	// Holds pointers into tunnels and is used by both calls below, so that the client counts cover
	// the same VLANs as the tunnel series.
	const std::vector<Tunnel> t = tunnels_of(tunnels);
	put_tunnels(e, t);
	put_macs(e, macs, t);
	return e.take();
}

// Gives the "up" family alone, with 0, and no other figures, so that missing data is not mistaken
// for zeros.
std::string metrics_down_text()
{
	Exposition e;
	put_up(e, false);
	return e.take();
}

} // namespace zqvctl
