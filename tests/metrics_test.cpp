// SPDX-License-Identifier: GPL-2.0-or-later
// zqvctl metrics: the exposition built from replies with every attribute,
// from an older module's replies, and from the simulated gateway after
// traffic; promtool, when installed, judges the text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "module/zqv_brel_uapi.h"
#include "support/gateway.h"
#include "tools/client/error.h"
#include "tools/client/kernel_transport.h"
#include "tools/zqvctl/metrics.h"
#include "tools/zqvctl/zqvctl.h"

using namespace zqvtest;

namespace {

using Payload = std::vector<std::uint8_t>;

// Builds netlink replies by hand, turns them into metrics text and checks that text line by line,
// then does the same through the zqvctl command against the simulated gateway. Small encoders
// produce attribute payloads, which are gathered into a status set, a tunnel dump and a client
// dump; a flag leaves out the figures an older module does not send. The expected lines repeat the
// numbers put in, so a value changed in a builder has to change in the tests too. Where promtool
// is installed it also judges the text, and the checks that need no tool run regardless.
template <typename T> Payload host(T v)
{
	Payload b(sizeof v);
	std::memcpy(b.data(), &v, sizeof v);
	return b;
}

// Adds the terminating NUL that netlink strings carry, since the view does not include one.
Payload strz(std::string_view s)
{
	Payload b(s.begin(), s.end());
	b.push_back(0);
	return b;
}

// Nested u64 members as the kernel lays them out, with a zero-length
// padding attribute first, as nla_put_u64_64bit may put one.
Payload drops(std::initializer_list<std::pair<std::uint16_t, std::uint64_t>> members)
{
	Payload b;
	auto put = [&](std::uint16_t type, const Payload &p) {
		// The length covers the 4-byte header and the payload but no padding: 12 for a u64 member,
		// 4 for the empty one.
		const std::uint16_t len = static_cast<std::uint16_t>(4 + p.size());
		Payload h = host(len), t = host(type);
		b.insert(b.end(), h.begin(), h.end());
		b.insert(b.end(), t.begin(), t.end());
		b.insert(b.end(), p.begin(), p.end());
		// Rounds up to the 4-byte alignment of netlink attributes: 13 bytes would become 16, while
		// 12 stays 12.
		b.resize((b.size() + 3) & ~std::size_t{3});
	};
	// Takes the first 4 bytes, so the first real member starts at offset 4; the malformed-input
	// test relies on that offset.
	put(ZQV_DROP_UNSPEC, {});
	for (auto [type, v] : members)
		put(type, host(v));
	return b;
}

// With new_figures false the set stops where an older module's reply does. The values differ where
// a mix-up between related figures would otherwise go unnoticed, such as 70 packets sent and 61
// received.
client::Attrs status_attrs(bool new_figures)
{
	client::Attrs a;
	a.set(ZQV_ATTR_MAC_TIMEOUT, host<std::uint32_t>(300));
	// More than 32 bits hold, and the byte count below is the largest u64, so narrowing, a signed
	// type or a trip through floating point would change the printed digits.
	a.set(ZQV_ATTR_PKT_COUNT, host<std::uint64_t>(5000000000));
	a.set(ZQV_ATTR_BYTE_COUNT, host<std::uint64_t>(18446744073709551615u));
	// The placeholder for no bound interface. It must not appear as a label: the text shows the
	// wanted name if there is one, and otherwise no interface label.
	a.set(ZQV_ATTR_ETH_IFNAME, strz("(none)"));
	a.set(ZQV_ATTR_NUM_MACS, host<std::uint32_t>(3));
	a.set(ZQV_ATTR_NUM_TUNNELS, host<std::uint32_t>(2));
	a.set(ZQV_ATTR_NUM_HOOKS, host<std::uint32_t>(4));
	a.set(ZQV_ATTR_TUNNEL_TX_PKTS, host<std::uint64_t>(70));
	a.set(ZQV_ATTR_TUNNEL_TX_BYTES, host<std::uint64_t>(7000));
	a.set(ZQV_ATTR_LINK_MTU, host<std::uint32_t>(1500));
	a.set(ZQV_ATTR_TUNNEL_MTU, host<std::uint32_t>(1400));
	a.set(ZQV_ATTR_EFFECTIVE_MTU, host<std::uint32_t>(1400));
	a.set(ZQV_ATTR_MODULE_VERSION, strz("3.1.0-gv3.1.0-2-gabc"));
	a.set(ZQV_ATTR_MODULE_GIT_HASH, strz("abc123def456"));
	a.set(ZQV_ATTR_ABI_VERSION, host<std::uint32_t>(3));
	a.set(ZQV_ATTR_MAC_REFUSED, host<std::uint64_t>(9));
	if (!new_figures)
		return a;
	a.set(ZQV_ATTR_DECAP_PKTS, host<std::uint64_t>(60));
	a.set(ZQV_ATTR_DECAP_BYTES, host<std::uint64_t>(6000));
	a.set(ZQV_ATTR_FLOOD_PKTS, host<std::uint64_t>(11));
	a.set(ZQV_ATTR_DELIVER_PKTS, host<std::uint64_t>(49));
	// Every reason has its own value, so swapped labels would show. Type 12 has no name and must
	// come out under its number instead of being lost.
	a.set(ZQV_ATTR_DROPS, drops({{ZQV_DROP_NO_TUNNEL, 1}, {ZQV_DROP_WRONG_REMOTE, 2},
				     {ZQV_DROP_BAD_HEADER, 3}, {ZQV_DROP_NO_ROUTE, 4},
				     {ZQV_DROP_NO_MEMORY, 5}, {ZQV_DROP_TOO_BIG, 6},
				     {ZQV_DROP_NO_UPSTREAM, 7}, {ZQV_DROP_XMIT, 8},
				     {ZQV_DROP_NO_DEST, 9}, {12, 12}}));
	a.set(ZQV_ATTR_TUNNEL_RX_PKTS, host<std::uint64_t>(61));
	a.set(ZQV_ATTR_TUNNEL_RX_BYTES, host<std::uint64_t>(6100));
	a.set(ZQV_ATTR_EVENTS_LOST, host<std::uint64_t>(2));
	// The upstream interface went away; the module waits for its name.
	a.set(ZQV_ATTR_ETH_WANTED, strz("up\"0\\\xff"));
	return a;
}

// Takes the attributes by value, so a caller can pass the same set again, as tunnels_reply does
// with vx.
client::Message message(std::uint8_t cmd, client::Attrs a)
{
	client::Message m;
	m.cmd = cmd;
	m.attrs = std::move(a);
	return m;
}

client::Reply tunnels_reply(bool new_figures)
{
	client::Attrs vx;
	vx.set(ZQV_ATTR_VLAN_ID, host<std::uint16_t>(100));
	vx.set(ZQV_ATTR_ENCAP_TYPE, host<std::uint8_t>(ZQV_ENCAP_VXLAN));
	// Addresses and the port are given byte by byte in network order, unlike the host-order
	// integers around them; 0x12 0xb5 is port 4789.
	vx.set(ZQV_ATTR_REMOTE_IP, Payload{192, 0, 2, 1});
	vx.set(ZQV_ATTR_LOCAL_IP, Payload{198, 51, 100, 7});
	vx.set(ZQV_ATTR_TUNNEL_KEY, host<std::uint32_t>(100));
	vx.set(ZQV_ATTR_DST_PORT, Payload{0x12, 0xb5});
	// A tunnel with an encapsulation number that has no name, and without addresses, key or port.
	// Its info line must show encap 9 and omit the labels it has no value for.
	client::Attrs odd;
	odd.set(ZQV_ATTR_VLAN_ID, host<std::uint16_t>(7));
	odd.set(ZQV_ATTR_ENCAP_TYPE, host<std::uint8_t>(9));
	if (new_figures) {
		vx.set(ZQV_ATTR_TUNNEL_TX_PKTS, host<std::uint64_t>(70));
		vx.set(ZQV_ATTR_TUNNEL_TX_BYTES, host<std::uint64_t>(7000));
		vx.set(ZQV_ATTR_TUNNEL_RX_PKTS, host<std::uint64_t>(61));
		vx.set(ZQV_ATTR_TUNNEL_RX_BYTES, host<std::uint64_t>(6100));
		vx.set(ZQV_ATTR_DROPS, drops({{ZQV_DROP_WRONG_REMOTE, 2}, {ZQV_DROP_NO_ROUTE, 4}}));
		// A counter that is present but zero must still be printed, unlike one that is absent.
		odd.set(ZQV_ATTR_TUNNEL_TX_PKTS, host<std::uint64_t>(0));
	}
	client::Reply r;
	// VLAN 100 twice, as a dump that resumed over a change may send it.
	r.messages = {message(ZQV_CMD_LIST_TUNNELS, vx), message(ZQV_CMD_LIST_TUNNELS, odd),
		      message(ZQV_CMD_LIST_TUNNELS, vx)};
	return r;
}

client::Reply macs_reply()
{
	// Only the last address byte and the VLAN vary, so two entries are the same client exactly
	// when both arguments match.
	auto entry = [](std::uint8_t last, std::uint16_t vlan) {
		client::Attrs a;
		a.set(ZQV_ATTR_MAC_ADDR, Payload{0x02, 0, 0, 0, 0, last});
		a.set(ZQV_ATTR_WLAN_IFNAME, strz("phy0-ap0-v100"));
		a.set(ZQV_ATTR_MAC_AGE, host<std::uint32_t>(2));
		a.set(ZQV_ATTR_VLAN_ID, host<std::uint16_t>(vlan));
		a.set(ZQV_ATTR_MAC_PKTS, host<std::uint64_t>(5));
		a.set(ZQV_ATTR_MAC_BYTES, host<std::uint64_t>(500));
		return message(ZQV_CMD_DUMP_MACS, a);
	};
	client::Reply r;
	// One client seen twice; one on a VLAN without a tunnel (a wired port's).
	r.messages = {entry(1, 100), entry(2, 100), entry(1, 100), entry(3, 30)};
	return r;
}

// The shell's command -v exits with 0 only if it finds the program; its output is discarded.
bool have_promtool()
{
	return std::system("command -v promtool >/dev/null 2>&1") == 0;
}

// status is the exit code, or -1 if the program could not be started or did not exit normally.
// Within this namespace the name is distinct from sim::Verdict, the fate of a frame.
struct Verdict {
	int status;
	std::string output;
};

// promtool check metrics reads the exposition on its standard input.
Verdict promtool(const std::string &text)
{
	// A writable array, because mkstemp replaces the X characters in place with the name it chose.
	char path[] = "/tmp/zqv-metrics.XXXXXX";
	const int fd = mkstemp(path);
	if (fd < 0)
		return {-1, "mkstemp failed"};
	close(fd);
	// The temporary stream is destroyed at the end of this statement, which flushes and closes the
	// file before promtool opens it.
	std::ofstream(path) << text;
	// Standard error joins the pipe, so complaints written there land in output as well.
	const std::string cmd = "promtool check metrics <" + std::string(path) + " 2>&1";
	Verdict v{-1, {}};
	if (FILE *p = popen(cmd.c_str(), "r")) {
		char buf[512];
		// Reads to the end before pclose, so that promtool cannot block on a full pipe while it is
		// being waited for.
		for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
			v.output.append(buf, n);
		const int st = pclose(p);
		// A process ended by a signal has no exit code and is given as -1.
		v.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	}
	unlink(path);
	return v;
}

bool has_line(const std::string &text, const std::string &line)
{
	// The added newline lets the first line match too. Both ends are anchored, so zqv_brel_macs 3
	// is not found in zqv_brel_macs 30, and a last line without its newline does not count.
	return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

std::size_t occurrences(const std::string &text, const std::string &what)
{
	std::size_t n = 0;
	// Moves on by one character, so overlapping matches count: aa occurs twice in aaa.
	for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

TEST(Metrics, EveryFigureOfANewModule)
{
	const std::string text = zqvctl::metrics_text(status_attrs(true), tunnels_reply(true), macs_reply());
	for (const char *line : {
		     "# HELP zqv_brel_up Whether zqvctl could read the module's figures.",
		     "# TYPE zqv_brel_up gauge",
		     "zqv_brel_up 1",
		     "zqv_brel_info{version=\"3.1.0-gv3.1.0-2-gabc\",git_hash=\"abc123def456\",abi_version=\"3\"} 1",
		     // Quote and backslash escaped, a byte that is not UTF-8 replaced.
		     "zqv_brel_upstream_bound{interface=\"up\\\"0\\\\\xef\xbf\xbd\"} 0",
		     "# TYPE zqv_brel_vlan_bytes_total counter",
		     "zqv_brel_vlan_packets_total 5000000000",
		     "zqv_brel_vlan_bytes_total 18446744073709551615",
		     "zqv_brel_tunnels_transmit_packets_total 70",
		     "zqv_brel_tunnels_receive_bytes_total 6100",
		     "zqv_brel_decapsulated_packets_total 60",
		     "zqv_brel_decapsulated_bytes_total 6000",
		     "zqv_brel_flooded_packets_total 11",
		     "zqv_brel_delivered_packets_total 49",
		     "zqv_brel_mac_refused_total 9",
		     "zqv_brel_events_lost_total 2",
		     "# TYPE zqv_brel_macs gauge",
		     "zqv_brel_macs 3",
		     "zqv_brel_tunnels 2",
		     "zqv_brel_hooks 4",
		     "zqv_brel_mac_timeout_seconds 300",
		     "zqv_brel_link_mtu_bytes 1500",
		     "zqv_brel_tunnel_mtu_bytes 1400",
		     "zqv_brel_effective_mtu_bytes 1400",
		     "zqv_brel_dropped_packets_total{reason=\"no_tunnel\"} 1",
		     "zqv_brel_dropped_packets_total{reason=\"wrong_remote\"} 2",
		     "zqv_brel_dropped_packets_total{reason=\"bad_header\"} 3",
		     "zqv_brel_dropped_packets_total{reason=\"no_route\"} 4",
		     "zqv_brel_dropped_packets_total{reason=\"no_memory\"} 5",
		     "zqv_brel_dropped_packets_total{reason=\"too_big\"} 6",
		     "zqv_brel_dropped_packets_total{reason=\"no_upstream\"} 7",
		     "zqv_brel_dropped_packets_total{reason=\"xmit\"} 8",
		     "zqv_brel_dropped_packets_total{reason=\"no_dest\"} 9",
		     // A reason this zqvctl has no name for.
		     "zqv_brel_dropped_packets_total{reason=\"12\"} 12",
		     "zqv_brel_tunnel_info{vlan=\"7\",encap=\"9\"} 1",
		     "zqv_brel_tunnel_info{vlan=\"100\",encap=\"vxlan\",remote=\"192.0.2.1\",local=\"198.51.100.7\",key=\"100\",port=\"4789\"} 1",
		     "# TYPE zqv_brel_tunnel_transmit_packets_total counter",
		     "zqv_brel_tunnel_transmit_packets_total{vlan=\"7\",encap=\"9\"} 0",
		     "zqv_brel_tunnel_transmit_packets_total{vlan=\"100\",encap=\"vxlan\"} 70",
		     "zqv_brel_tunnel_transmit_bytes_total{vlan=\"100\",encap=\"vxlan\"} 7000",
		     "zqv_brel_tunnel_receive_packets_total{vlan=\"100\",encap=\"vxlan\"} 61",
		     "zqv_brel_tunnel_receive_bytes_total{vlan=\"100\",encap=\"vxlan\"} 6100",
		     "zqv_brel_tunnel_dropped_packets_total{vlan=\"100\",encap=\"vxlan\",reason=\"wrong_remote\"} 2",
		     "zqv_brel_tunnel_dropped_packets_total{vlan=\"100\",encap=\"vxlan\",reason=\"no_route\"} 4",
		     "zqv_brel_vlan_macs{vlan=\"7\"} 0",
		     "zqv_brel_vlan_macs{vlan=\"30\"} 1",
		     "zqv_brel_vlan_macs{vlan=\"100\"} 2",
	     })
		EXPECT_TRUE(has_line(text, line)) << line << "\n in:\n" << text;
	// A tunnel is one series per family, whatever the dump repeated, and
	// clients are counted, never listed.
	for (const char *series : {"zqv_brel_tunnel_info{vlan=\"100\"",
				   "zqv_brel_tunnel_transmit_packets_total{vlan=\"100\""})
		EXPECT_EQ(occurrences(text, series), 1u) << series;
	// Every address in macs_reply begins with 02:00 and every entry carries the phy0-ap0 name, so
	// any listed client would trip one of these two checks.
	EXPECT_EQ(text.find("02:00"), std::string::npos);
	EXPECT_EQ(text.find("phy0-ap0"), std::string::npos);

	// Comes last because it ends the test: all checks above have run by then, with or without the
	// tool.
	if (!have_promtool())
		GTEST_SKIP() << "no promtool to check the text with";
	Verdict v = promtool(text);
	EXPECT_EQ(v.status, 0) << v.output << "\n" << text;
	// An exit status of 0 is not enough; any remark from the tool fails the test as well.
	EXPECT_EQ(v.output, "") << text;
}

// Today's module sends none of the new figures: their families are left
// out, and what is there still checks.
TEST(Metrics, AnOlderModuleLacksTheNewFigures)
{
	// The client dump is empty, yet VLAN 100 must still be listed with 0 clients because it has a
	// tunnel.
	const std::string text = zqvctl::metrics_text(status_attrs(false), tunnels_reply(false), {});
	// Matched as prefixes. The singular tunnel_transmit does not match tunnels_transmit, the
	// module-wide total an older module does send and which is checked for below.
	for (const char *family : {"decapsulated", "flooded", "delivered", "dropped", "events_lost",
				   "tunnels_receive", "tunnel_transmit", "tunnel_receive"})
		EXPECT_EQ(text.find("zqv_brel_" + std::string(family)), std::string::npos) << family;
	// With neither a bound nor a wanted name the sample has no interface label.
	EXPECT_TRUE(has_line(text, "zqv_brel_upstream_bound 0")) << text;
	EXPECT_TRUE(has_line(text, "zqv_brel_tunnels_transmit_packets_total 70")) << text;
	EXPECT_TRUE(has_line(text, "zqv_brel_vlan_macs{vlan=\"100\"} 0")) << text;
	if (!have_promtool())
		GTEST_SKIP() << "no promtool to check the text with";
	Verdict v = promtool(text);
	EXPECT_EQ(v.status, 0) << v.output << "\n" << text;
}

TEST(Metrics, MalformedDropCounters)
{
	// 16 bytes: the 4-byte padding attribute, then a 12-byte member.
	const Payload good = drops({{ZQV_DROP_XMIT, 8}});
	Payload short_member = good;
	// Leaves 12 bytes, so the member claims a length of 12 with only 8 remaining.
	short_member.resize(good.size() - 4);
	Payload overrun = good;
	// Offset 4 is the first length byte of the real member; on a little-endian host its length
	// goes from 12 to 255, far past the end.
	overrun[4] = 0xff;
	// A u32 where a u64 belongs.
	Payload u32_member = drops({});
	// The length of 8 is consistent with the bytes present, so a bounds check alone accepts it;
	// what must be noticed is a 4-byte value where 8 are needed.
	const Payload member = {8, 0, ZQV_DROP_XMIT, 0, 1, 0, 0, 0};
	u32_member.insert(u32_member.end(), member.begin(), member.end());
	for (const Payload &p : {short_member, overrun, u32_member}) {
		client::Attrs a = status_attrs(false);
		a.set(ZQV_ATTR_DROPS, p);
		// Bad counters must fail the whole exposition, not be skipped or printed as some other
		// number.
		EXPECT_THROW(zqvctl::metrics_text(a, {}, {}), client::Error);
	}
}

// The result of one command run in this process: its exit status and what it wrote to each stream.
struct Ctl {
	int status;
	std::string out, err;
};

class MetricsSim : public Gateway {
protected:
	Ctl metrics()
	{
		// A new transport for each run, so a call after the unload does not reuse anything set up
		// while the module was there.
		client::KernelTransport t(false);
		std::ostringstream out, err;
		// The command words only, without a program name in front.
		const std::string_view words[] = {"metrics"};
		const int status = zqvctl_main(words, t, out, err, zqvctl::Env{});
		return {status, out.str(), err.str()};
	}
};

// The module's own replies, after a client's frames went through a VXLAN
// tunnel: the module-wide figures are those of status, and the text checks.
TEST_F(MetricsSim, FiguresOfTheModuleAfterTraffic)
{
	ASSERT_EQ(tunnel(100, ZQV_ENCAP_VXLAN, 0xc0000201), 0);
	struct net_device *ap = access("phy0-ap0-v100");
	Ip4 ip;
	ip.payload = pattern(100);
	const Bytes frame = ether_frame({.dst = {0x02, 0x5e, 0, 0, 0, 9}, .src = {0x02, 0xc1, 0, 0, 0, 1}, .type = 0x0800},
					ipv4_packet(ip));
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(m.receive(ap, frame), sim::Verdict::stolen);
	ASSERT_EQ(m.transmitted(eth).size(), 3u);

	Ctl r = metrics();
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	// Counted as the access hook got them: after the Ethernet header.
	const std::string bytes = std::to_string(3 * (frame.size() - 14));
	// The lines are strings rather than literals because one is computed. Tunnelled frames belong
	// to the tunnel totals only, so the vlan packet counter stays at 0.
	for (const std::string &line : std::vector<std::string>{
		     "zqv_brel_up 1",
		     "zqv_brel_upstream_bound{interface=\"eth0\"} 1",
		     "zqv_brel_tunnels_transmit_packets_total 3",
		     "zqv_brel_tunnels_transmit_bytes_total " + bytes,
		     "zqv_brel_vlan_packets_total 0",
		     "zqv_brel_tunnels 1",
		     "zqv_brel_hooks 1",
		     "zqv_brel_macs 1",
		     "zqv_brel_link_mtu_bytes 1500",
		     "zqv_brel_tunnel_info{vlan=\"100\",encap=\"vxlan\",remote=\"192.0.2.1\",key=\"100\",port=\"4789\"} 1",
		     "zqv_brel_vlan_macs{vlan=\"100\"} 1",
	     })
		EXPECT_TRUE(has_line(r.out, line)) << line << "\n in:\n" << r.out;
	// Version and hash depend on the build, so only the end of the info line is compared.
	EXPECT_NE(r.out.find("\",abi_version=\"3\"} 1\n"), std::string::npos) << r.out;
	if (have_promtool()) {
		Verdict v = promtool(r.out);
		EXPECT_EQ(v.status, 0) << v.output << "\n" << r.out;
	}

	// Gone, the module is reported down rather than left out.
	m.unload();
	r = metrics();
	// The command fails, but its standard output is still a complete exposition with up at 0; the
	// explanation goes to the error stream, where it cannot spoil the metrics.
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "# HELP zqv_brel_up Whether zqvctl could read the module's figures.\n"
			 "# TYPE zqv_brel_up gauge\n"
			 "zqv_brel_up 0\n");
	EXPECT_EQ(r.err, "zqvctl: the zqv_brel module is not loaded (no generic netlink family zqv_brel)\n");
	// Leaves the module loaded again, as it was when the test began.
	ASSERT_EQ(m.load(), 0);
}

} // namespace
