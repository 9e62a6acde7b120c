// SPDX-License-Identifier: GPL-2.0-or-later
// zqvctl syncconf against the simulated gateway: which commands a file
// makes, in which order, that they apply, and that nothing is sent when the
// file does not parse or only a dry run is asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include <linux/genetlink.h>
#include "support/frames.h"
#include "support/module_test.h"
#include "tools/client/error.h"
#include "tools/client/kernel_transport.h"
#include "tools/zqvctl/command.h"
#include "tools/zqvctl/syncconf.h"
#include "tools/zqvctl/zqvctl.h"

using namespace zqvtest;

namespace {

// The commands sent to the family, in order; the controller's lookups
// are left out.
class Recording final : public client::Transport {
public:
	int send(std::span<const std::uint8_t> msg) override
	{
		std::uint16_t type;
		std::memcpy(&type, msg.data() + 4, sizeof(type));
		if (type != GENL_ID_CTRL) {
			cmds.push_back(msg[NLMSG_HDRLEN]);
			if (before)
				before(cmds.back());
		}
		return inner_.send(msg);
	}
	std::vector<std::uint8_t> recv(std::size_t bufsize) override { return inner_.recv(bufsize); }
	std::uint32_t port_id() const override { return inner_.port_id(); }

	// What changes the gateway: every command but the readings.
	std::vector<unsigned> changing() const
	{
		std::vector<unsigned> c;
		for (unsigned cmd : cmds)
			if (cmd != ZQV_CMD_GET_STATUS && cmd != ZQV_CMD_LIST_TUNNELS &&
			    cmd != ZQV_CMD_DUMP_MACS && cmd != ZQV_CMD_LIST_HOOKS)
				c.push_back(cmd);
		return c;
	}

	std::vector<unsigned> cmds;
	// Runs before each command goes out.
	std::function<void(unsigned cmd)> before;

private:
	client::KernelTransport inner_{true};
};

struct CtlRun {
	int status;
	std::string out, err;
	std::vector<unsigned> sent, changing;
};

// The running configuration every case starts from, as config show
// writes it.
const std::string base = "eth set eth0\n"
			 "mac timeout 120\n"
			 "mtu set 1400\n"
			 "port add lan2 vlan 30\n"
			 "port add lan3 vlan 40\n"
			 "tunnel add vlan 7 encap softgre remote 192.0.2.9 local 198.51.100.2 key 70\n"
			 "tunnel add vlan 30 encap gre-udp remote 203.0.113.4 port 5000\n"
			 "tunnel add vlan 100 encap vxlan remote 192.0.2.1 key 100 port 4789\n";

// text with each "old" line replaced by "new"; an empty old appends, an
// empty new removes.
std::string edited(std::string text, std::initializer_list<std::pair<std::string, std::string>> edits)
{
	for (const auto &[from, to] : edits) {
		if (from.empty()) {
			text += to + "\n";
			continue;
		}
		const std::size_t at = text.find(from + "\n");
		EXPECT_NE(at, std::string::npos) << from;
		if (at != std::string::npos)
			text.replace(at, from.size() + 1, to.empty() ? "" : to + "\n");
	}
	return text;
}

// Lines without comments and blanks, sorted: the order of the ports in
// config show is the module's hook order.
std::vector<std::string> config_lines(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);) {
		std::vector<std::string_view> w = zqvctl::line_words(line);
		if (w.empty())
			continue;
		std::string joined;
		for (std::string_view s : w)
			joined += (joined.empty() ? "" : " ") + std::string(s);
		lines.push_back(joined);
	}
	std::ranges::sort(lines);
	return lines;
}

unsigned cmd_of(const std::string &line)
{
	const std::vector<std::string_view> w = zqvctl::line_words(line);
	return zqvctl::parse_command(w, false, false).request.cmd();
}

class Syncconf : public ModuleTest {
protected:
	void SetUp() override
	{
		ModuleTest::SetUp();
		for (const char *name : {"eth1", "lan2", "lan3", "lan4", "phy0-ap1-v7", "wlan0-v20"})
			m.add_device({.name = name});
		m.add_device({.name = "eth0", .mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}});
		ap_ = m.add_device({.name = "phy0-ap0-v100"});
	}

	CtlRun ctl(std::vector<std::string_view> words, const std::string &file = {},
		std::function<void(unsigned)> before = {})
	{
		files_["conf"] = file;
		Recording t;
		t.before = std::move(before);
		std::ostringstream out, err;
		int status = zqvctl_main(words, t, out, err, env());
		return {status, out.str(), err.str(), t.cmds, t.changing()};
	}

	// A fresh module configured as base, with a client of VLAN 100
	// learned some seconds ago.
	void start()
	{
		ASSERT_EQ(m.unload(), 0);
		ASSERT_EQ(m.load(), 0);
		CtlRun r = ctl({"-batch", "conf"}, base);
		ASSERT_EQ(r.status, 0) << r.err;
		const Bytes arp = ether_frame({.dst = mac_of(1, 0), .src = {0x02, 0, 0, 0, 0, 0x0c}, .type = 0x0806},
					      pattern(28));
		ASSERT_EQ(m.receive(ap_, arp), sim::Verdict::stolen);
		m.advance(std::chrono::seconds(3));
	}

	std::string config() { return ctl({"config", "show"}).out; }

	zqvctl::Env env()
	{
		zqvctl::Env e;
		e.open = [this](const std::string &path) -> std::unique_ptr<std::istream> {
			if (auto f = files_.find(path); f != files_.end())
				return std::make_unique<std::istringstream>(f->second);
			if (std::optional<std::string> text = m.read_proc(path))
				return std::make_unique<std::istringstream>(*text);
			throw client::Error::from_errno(path, ENOENT);
		};
		e.in = &stdin_;
		return e;
	}

	std::map<std::string, std::string> files_;
	std::istringstream stdin_;
	struct net_device *ap_ = nullptr;
};

TEST_F(Syncconf, ChangesAndTheirOrder)
{
	struct Case {
		const char *what;
		std::string file;
		// One command a line, as --dry-run prints them.
		std::string changes;
		// What config show prints then, when not the file itself.
		std::string after = {};
	};
	const Case cases[] = {
		{"equal", base, ""},
		{"equal, written another way",
		 "# saved\n\nmtu set 1400\n"
		 "tunnel add vlan 100 encap vxlan remote 192.0.2.1  # defaults: key 100, port 4789\n"
		 "port add lan3 vlan 40\n"
		 "tunnel add vlan 30 port 5000 encap gre-udp remote 203.0.113.4\n"
		 "eth set eth0\n"
		 "mac timeout 120\n"
		 "port add lan2 vlan 30\n"
		 "tunnel add vlan 7 encap softgre remote 192.0.2.9 local 198.51.100.2 key 70\n",
		 "", base},
		{"a second add of a VLAN replaces the first",
		 edited(base, {{"", "tunnel add vlan 7 encap vlan"},
			       {"", "tunnel add vlan 7 encap softgre remote 192.0.2.9 local 198.51.100.2 key 70"}}),
		 "", base},
		{"tunnel added", edited(base, {{"", "tunnel add vlan 20 encap vlan remote 192.0.2.7"}}),
		 "tunnel add vlan 20 encap vlan\n", edited(base, {{"", "tunnel add vlan 20 encap vlan"}})},
		{"tunnel removed", edited(base, {{"tunnel add vlan 7 encap softgre remote 192.0.2.9 local 198.51.100.2 key 70", ""}}),
		 "tunnel del vlan 7\n"},
		{"remote changed",
		 edited(base, {{"tunnel add vlan 100 encap vxlan remote 192.0.2.1 key 100 port 4789",
				"tunnel add vlan 100 encap vxlan remote 192.0.2.5"}}),
		 "tunnel add vlan 100 encap vxlan remote 192.0.2.5 key 100 port 4789\n",
		 edited(base, {{"tunnel add vlan 100 encap vxlan remote 192.0.2.1 key 100 port 4789",
				"tunnel add vlan 100 encap vxlan remote 192.0.2.5 key 100 port 4789"}})},
		{"key changed",
		 edited(base, {{"tunnel add vlan 7 encap softgre remote 192.0.2.9 local 198.51.100.2 key 70",
				"tunnel add vlan 7 encap softgre remote 192.0.2.9 local 198.51.100.2"}}),
		 "tunnel add vlan 7 encap softgre remote 192.0.2.9 local 198.51.100.2\n"},
		{"port changed",
		 edited(base, {{"tunnel add vlan 30 encap gre-udp remote 203.0.113.4 port 5000",
				"tunnel add vlan 30 encap gre-udp remote 203.0.113.4 port 5001"}}),
		 "tunnel add vlan 30 encap gre-udp remote 203.0.113.4 port 5001\n"},
		{"encap changed",
		 edited(base, {{"tunnel add vlan 100 encap vxlan remote 192.0.2.1 key 100 port 4789",
				"tunnel add vlan 100 encap softgre remote 192.0.2.1 key 100"}}),
		 "tunnel add vlan 100 encap softgre remote 192.0.2.1 key 100\n"},
		{"port added", edited(base, {{"", "port add lan4 vlan 30"}}), "port add lan4 vlan 30\n"},
		{"port removed", edited(base, {{"port add lan3 vlan 40", ""}}), "port del lan3\n"},
		{"port moved to another VLAN", edited(base, {{"port add lan2 vlan 30", "port add lan2 vlan 40"}}),
		 "port del lan2\nport add lan2 vlan 40\n"},
		{"eth changed", edited(base, {{"eth set eth0", "eth set eth1"}}), "eth set eth1\n"},
		{"timeout changed", edited(base, {{"mac timeout 120", "mac timeout 60"}}), "mac timeout 60\n"},
		{"MTU cap removed", edited(base, {{"mtu set 1400", "mtu set 0"}}), "mtu set 0\n"},
		// The upstream cannot be a port, nor a port the upstream.
		{"eth and a port trade places",
		 edited(base, {{"eth set eth0", "eth set lan3"}, {"port add lan3 vlan 40", "port add eth0 vlan 40"}}),
		 "port del lan3\neth set lan3\nport add eth0 vlan 40\n"},
		// Hooked by tunnel 7 as an access interface: add refuses it.
		{"an access interface becomes a port", edited(base, {{"", "port add phy0-ap1-v7 vlan 7"}}),
		 "port del phy0-ap1-v7\nport add phy0-ap1-v7 vlan 7\n"},
		// The tunnel would hook the port's name first.
		{"a new VLAN with a port named like its access interfaces",
		 edited(base, {{"", "tunnel add vlan 20 encap vlan"}, {"", "port add wlan0-v20 vlan 20"}}),
		 "port add wlan0-v20 vlan 20\ntunnel add vlan 20 encap vlan\n"},
		{"a removed tunnel's access interface becomes a port of another VLAN",
		 edited(base, {{"tunnel add vlan 7 encap softgre remote 192.0.2.9 local 198.51.100.2 key 70", ""},
			       {"", "port add phy0-ap1-v7 vlan 30"}}),
		 "port del phy0-ap1-v7\ntunnel del vlan 7\nport add phy0-ap1-v7 vlan 30\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		start();
		const std::string before = config();
		const std::string view = m.read_proc("/proc/net/zqv_brel").value_or("");

		CtlRun dry = ctl({"syncconf", "--dry-run", "conf"}, c.file);
		EXPECT_EQ(dry.status, 0) << dry.err;
		EXPECT_EQ(dry.out, c.changes);
		EXPECT_EQ(dry.err, "");
		EXPECT_TRUE(dry.changing.empty());
		EXPECT_EQ(config(), before);
		EXPECT_EQ(m.read_proc("/proc/net/zqv_brel").value_or(""), view);

		CtlRun r = ctl({"syncconf", "conf"}, c.file);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "");
		std::vector<unsigned> want;
		std::istringstream lines(c.changes);
		for (std::string line; std::getline(lines, line);)
			want.push_back(cmd_of(line));
		EXPECT_EQ(r.changing, want);

		EXPECT_EQ(config_lines(config()), config_lines(c.after.empty() ? c.file : c.after));
		EXPECT_EQ(ctl({"syncconf", "--dry-run", "conf"}, c.file).out, "");
		// VLAN 100's client and its access hook, whatever changed.
		EXPECT_EQ(ctl({"mac", "show"}).out, "02:00:00:00:00:0c dev phy0-ap0-v100 age 3 vlan 100\n");
		EXPECT_NE(m.read_proc("/proc/net/zqv_brel").value_or("").find("  phy0-ap0-v100 (vlan 100)\n"),
			  std::string::npos);
	}
}

// What the file leaves out stays as it is: no command unbinds the
// upstream, and the timeout and the cap are not reset.
TEST_F(Syncconf, OmittedSettingsStay)
{
	start();
	const std::string file = edited(base, {{"eth set eth0", ""}, {"mac timeout 120", ""}, {"mtu set 1400", ""}});
	CtlRun r = ctl({"syncconf", "conf"}, file);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(r.changing.empty());
	EXPECT_EQ(config(), base);
}

TEST_F(Syncconf, StandardInput)
{
	start();
	stdin_.str(edited(base, {{"mac timeout 120", "mac timeout 30"}}));
	CtlRun r = ctl({"syncconf", "-"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.changing, std::vector<unsigned>{ZQV_CMD_SET_TIMEOUT});
	EXPECT_NE(config().find("mac timeout 30\n"), std::string::npos);
}

// Nothing is sent when a line is not a configuration command; the first
// line changes the timeout, so that an early send would show.
TEST_F(Syncconf, FileThatDoesNotParseAppliesNothing)
{
	struct Case {
		const char *line;
		const char *err;
	};
	const Case cases[] = {
		{"tunnel del vlan 7",
		 "zqvctl: conf:3: tunnel del is not a configuration command (eth set, mac timeout, mtu set, "
		 "port add and tunnel add are)\n"},
		{"diag create vlan 5", "zqvctl: conf:3: diag create is not a configuration command"},
		{"mac flush", "zqvctl: conf:3: mac flush is not a configuration command"},
		{"syncconf conf", "zqvctl: conf:3: unknown object 'syncconf'\n"},
		{"-j tunnel show", "zqvctl: conf:3: unknown option '-j'\n"},
		{"tunnel add vlan 4095 encap vlan",
		 "zqvctl: conf:3: invalid vlan ID '4095' (0 to 4094)\nusage: zqvctl [-j] tunnel add "},
		{"port add lan2 vlan 31", "zqvctl: conf:3: port lan2 already added on line 2\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		start();
		const std::string file = std::string("mac timeout 60\nport add lan2 vlan 30\n") + c.line + "\n";
		for (std::string_view dry : {"", "--dry-run"}) {
			std::vector<std::string_view> words = {"syncconf", "conf"};
			if (!dry.empty())
				words.insert(words.begin() + 1, dry);
			CtlRun r = ctl(words, file);
			EXPECT_EQ(r.status, 2);
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
			EXPECT_TRUE(r.sent.empty());
		}
		EXPECT_EQ(config(), base);
	}
}

// The first refusal stops the rest and names the line that asked for it,
// or the command when no line did.
TEST_F(Syncconf, StopsAtTheFirstRefusal)
{
	start();
	const std::string file = edited(base, {{"mac timeout 120", "mac timeout 60"},
					       {"", "port add nosuch0 vlan 5"},
					       {"", "tunnel add vlan 20 encap vlan"}});
	CtlRun r = ctl({"syncconf", "conf"}, file);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "zqvctl: conf:9: port add: No such device (no such interface)\n");
	EXPECT_EQ(r.changing, (std::vector<unsigned>{ZQV_CMD_SET_TIMEOUT, ZQV_CMD_ADD_PORT}));
	EXPECT_EQ(config(), edited(base, {{"mac timeout 120", "mac timeout 60"}}));

	// lan3 renamed after syncconf read the ports: its removal is refused.
	r = ctl({"syncconf", "conf"}, edited(base, {{"port add lan3 vlan 40", ""}}), [&](unsigned cmd) {
		if (cmd == ZQV_CMD_DEL_PORT) {
			ASSERT_EQ(m.rename_device(m.device("lan3"), "lan3x"), 0);
		}
	});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "zqvctl: syncconf: port del lan3: No such device (no such interface)\n");
}

TEST_F(Syncconf, Usage)
{
	struct Case {
		std::vector<std::string_view> words;
		int status;
		const char *out, *err;
	};
	const Case cases[] = {
		{{"syncconf"}, 2, "", "zqvctl: missing FILE\nusage: zqvctl syncconf [--dry-run] FILE\n"},
		{{"syncconf", "a", "b"}, 2, "", "zqvctl: unexpected argument 'b'\nusage: zqvctl syncconf [--dry-run] FILE\n"},
		{{"syncconf", "-f", "conf"}, 2, "", "zqvctl: unknown syncconf option '-f'\nusage: zqvctl syncconf [--dry-run] FILE\n"},
		{{"syncconf", "help"}, 0, "usage: zqvctl syncconf [--dry-run] FILE\n", ""},
		{{"syncconf", "nosuch"}, 1, "", "zqvctl: nosuch: No such file or directory\n"},
	};
	for (const Case &c : cases) {
		CtlRun r = ctl(c.words);
		EXPECT_EQ(r.status, c.status) << c.words.back();
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, c.err);
		EXPECT_TRUE(r.sent.empty());
	}
	// Not a line of a batch.
	CtlRun r = ctl({"-batch", "conf"}, "syncconf conf\n");
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "zqvctl: conf:1: syncconf is not allowed in a batch\n");
}

// While the upstream is gone the module reports "(none)" and the name it
// waits for: a file naming that one asks for nothing.
TEST(SyncconfUpstream, TheAwaitedUpstreamCountsAsSet)
{
	auto put_str = [](client::Attrs &a, std::uint16_t type, std::string_view s) {
		std::vector<std::uint8_t> b(s.begin(), s.end());
		b.push_back(0);
		a.set(type, b);
	};
	auto put_u32 = [](client::Attrs &a, std::uint16_t type, std::uint32_t v) {
		a.set(type, {reinterpret_cast<const std::uint8_t *>(&v), sizeof(v)});
	};
	struct Case {
		const char *eth, *wanted, *file, *changes;
	};
	const Case cases[] = {
		{"(none)", "up0", "eth set up0\n", ""},
		{"(none)", "up0", "eth set up1\n", "eth set up1\n"},
		{"(none)", nullptr, "eth set up0\n", "eth set up0\n"},
		{"up0", nullptr, "eth set up0\n", ""},
		{"up0", nullptr, "mtu set 1500\n", ""},
	};
	for (const Case &c : cases) {
		client::Attrs status;
		put_str(status, ZQV_ATTR_ETH_IFNAME, c.eth);
		if (c.wanted)
			put_str(status, ZQV_ATTR_ETH_WANTED, c.wanted);
		put_u32(status, ZQV_ATTR_MAC_TIMEOUT, 300);
		put_u32(status, ZQV_ATTR_TUNNEL_MTU, 1500);
		std::istringstream file(c.file);
		const zqvctl::RunningConfig running = zqvctl::running_config(status, {}, {});
		std::string got;
		for (const zqvctl::Change &ch : zqvctl::sync_changes(running, zqvctl::read_config(file, "f")))
			got += ch.words + "\n";
		EXPECT_EQ(got, c.changes) << c.eth << " " << (c.wanted ? c.wanted : "-") << " " << c.file;
	}
}

} // namespace
