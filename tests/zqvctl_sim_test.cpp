// SPDX-License-Identifier: GPL-2.0-or-later
// zqvctl through its own entry point against the simulated gateway: text,
// JSON and exit codes of real exchanges with the module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <linux/rhashtable.h>
#include <net/netlink.h>
#include "support/frames.h"
#include "support/module_test.h"
#include "tools/client/error.h"
#include "tools/client/kernel_transport.h"
#include "tools/zqvctl/zqvctl.h"

using namespace zqvtest;

namespace {

struct CtlRun {
	int status;
	std::string out, err;
};

class ZqvctlSim : public ModuleTest {
protected:
	CtlRun ctl(std::vector<std::string_view> words, bool admin = true)
	{
		client::KernelTransport t(admin);
		std::ostringstream out, err;
		int status = zqvctl_main(words, t, out, err, env());
		return {status, out.str(), err.str()};
	}

	// The machine's proc files, and files_ for -batch.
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
		return e;
	}

	std::map<std::string, std::string> files_;
};

TEST_F(ZqvctlSim, ConfigureAndShow)
{
	m.add_device({.name = "eth0", .mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}});
	struct net_device *ap = m.add_device({.name = "phy0-ap0-v100"});
	for (std::vector<std::string_view> cmd : {
		     std::vector<std::string_view>{"eth", "set", "eth0"},
		     {"tunnel", "add", "vlan", "100", "encap", "vxlan", "remote", "192.0.2.1"},
		     {"tunnel", "add", "vlan", "7", "encap", "softgre", "remote", "192.0.2.9", "key", "70", "local", "198.51.100.2"},
		     {"mac", "timeout", "120"},
		     {"mtu", "set", "1400"},
	     }) {
		CtlRun r = ctl(cmd);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "");
	}
	ASSERT_EQ(m.receive(ap, ether_frame({.dst = mac_of(1, 0), .src = {0x02, 0, 0, 0, 0, 0x0c}, .type = 0x0806},
					     pattern(28))),
		  sim::Verdict::stolen);
	m.advance(std::chrono::seconds(3));

	CtlRun r = ctl({"tunnel", "show"});
	EXPECT_EQ(r.status, 0);
	// In VLAN order, whatever the order they were added in.
	EXPECT_EQ(r.out, "vlan 7 encap softgre remote 192.0.2.9 local 198.51.100.2 key 70\n"
			 "vlan 100 encap vxlan remote 192.0.2.1 key 100 port 4789\n");
	r = ctl({"-j", "tunnel", "show"});
	EXPECT_EQ(r.out, "[{\"vlan\":7,\"encap\":\"softgre\",\"remote\":\"192.0.2.9\",\"local\":\"198.51.100.2\",\"key\":70,\"port\":null},"
			 "{\"vlan\":100,\"encap\":\"vxlan\",\"remote\":\"192.0.2.1\",\"local\":null,\"key\":100,\"port\":4789}]\n");

	r = ctl({"mac", "show"});
	EXPECT_EQ(r.out, "02:00:00:00:00:0c dev phy0-ap0-v100 age 3 vlan 100\n");
	r = ctl({"-j", "mac", "show"});
	EXPECT_EQ(r.out, "[{\"mac\":\"02:00:00:00:00:0c\",\"dev\":\"phy0-ap0-v100\",\"age\":3,\"vlan\":100}]\n");

	r = ctl({"status"});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("mac_timeout: 120\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("eth: eth0\n"), std::string::npos);
	EXPECT_NE(r.out.find("num_tunnels: 2\n"), std::string::npos);
	EXPECT_NE(r.out.find("effective_mtu: 1400\n"), std::string::npos);
	EXPECT_NE(r.out.find("abi_version: 3\n"), std::string::npos);
	r = ctl({"-j", "status"});
	EXPECT_EQ(r.out.rfind("{\"mac_timeout\":120,\"vlan_pkts\":0,\"vlan_bytes\":0,\"eth\":\"eth0\",\"num_macs\":1,"
			      "\"num_tunnels\":2,\"num_hooks\":1,\"tunnel_tx_pkts\":",
			      0),
		  0u)
		<< r.out;

	EXPECT_EQ(ctl({"mac", "flush"}).status, 0);
	EXPECT_EQ(ctl({"-j", "mac", "show"}).out, "[]\n");
}

TEST_F(ZqvctlSim, RefusalsAndUsage)
{
	struct Case {
		std::vector<std::string_view> words;
		bool admin;
		int status;
		const char *err;
	};
	const Case cases[] = {
		{{"tunnel", "add", "vlan", "5", "encap", "5"}, true, 1, "zqvctl: tunnel add: Invalid argument (unknown encapsulation)\n"},
		{{"tunnel", "del", "vlan", "5"}, true, 1, "zqvctl: tunnel del: No such file or directory\n"},
		{{"eth", "set", "nosuch0"}, true, 1, "zqvctl: eth set: No such device (no such interface)\n"},
		{{"mtu", "set", "1"}, true, 1, "zqvctl: mtu set: Invalid argument (tunnel MTU below the IPv4 minimum of 68)\n"},
		{{"mac", "flush"}, false, 1, "zqvctl: mac flush: Operation not permitted\n"},
		{{"port", "del", "nosuch0"}, true, 1, "zqvctl: port del: No such device (no such interface)\n"},
	};
	for (const Case &c : cases) {
		CtlRun r = ctl(c.words, c.admin);
		EXPECT_EQ(r.status, c.status) << c.err;
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.out, "");
	}
	CtlRun r = ctl({"tunnel", "add", "vlan", "x"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err.rfind("zqvctl: ", 0), 0u);
	// A VLAN the module would refuse is refused before it is sent.
	r = ctl({"tunnel", "add", "vlan", "4095", "encap", "vlan"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err.rfind("zqvctl: invalid vlan ID '4095' (0 to 4094)\n", 0), 0u) << r.err;
	EXPECT_EQ(ctl({"tunnel", "add", "vlan", "4094", "encap", "vlan"}).status, 0);
	// Without the module the family is not there.
	m.unload();
	r = ctl({"status"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "zqvctl: the zqv_brel module is not loaded (no generic netlink family zqv_brel)\n");
	ASSERT_EQ(m.load(), 0);
}

// The tool and the module are built from one tree: one version, and the
// module's is the one its status reports.
TEST_F(ZqvctlSim, VersionOfToolAndModule)
{
	CtlRun status = ctl({"status"});
	const std::size_t at = status.out.find("version: ");
	ASSERT_NE(at, std::string::npos) << status.out;
	const std::string version = status.out.substr(at + 9, status.out.find('\n', at) - at - 9);
	const std::size_t g = status.out.find("git_hash: ");
	ASSERT_NE(g, std::string::npos);
	const std::string hash = status.out.substr(g + 10, status.out.find('\n', g) - g - 10);
	ASSERT_FALSE(version.empty());

	const std::string tool = "zqvctl " + version + " (git " + hash + ")\n";
	CtlRun r = ctl({"-V"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, tool + "zqv_brel module " + version + " (git " + hash + "), ABI 3\n");
	m.unload();
	r = ctl({"--version"}, false);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, tool + "zqv_brel module: not loaded\n");
	ASSERT_EQ(m.load(), 0);
}

// config show, reload, -batch of what it printed, config show: the same.
// The wired ports come from the machine's own status view.
TEST_F(ZqvctlSim, ConfigRoundTrip)
{
	m.add_device({.name = "eth0", .mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}});
	// Named like an access interface of VLAN 20: a tunnel added before
	// the port would hook it first.
	m.add_device({.name = "wlan0-v20"});
	m.add_device({.name = "lan2"});
	m.add_device({.name = "phy0-ap0-v100"});
	m.add_device({.name = "phy0-ap1-v30"});
	const std::vector<std::vector<std::string_view>> setup = {
		{"eth", "set", "eth0"},
		{"mac", "timeout", "120"},
		{"tunnel", "add", "vlan", "100", "encap", "vxlan", "remote", "192.0.2.1"},
		{"port", "add", "lan2", "vlan", "30"},
		{"tunnel", "add", "vlan", "7", "encap", "softgre", "remote", "192.0.2.9", "key", "70", "local", "198.51.100.2"},
		{"tunnel", "add", "vlan", "30", "encap", "gre-udp", "remote", "203.0.113.4", "port", "5000"},
		{"port", "add", "wlan0-v20", "vlan", "20"},
		{"tunnel", "add", "vlan", "20", "encap", "vlan"},
		{"mtu", "set", "1400"},
		// Module-made hooks, not configuration.
		{"diag", "create", "vlan", "5"},
	};
	for (const auto &cmd : setup) {
		CtlRun r = ctl(cmd);
		ASSERT_EQ(r.status, 0) << cmd.front() << ": " << r.err;
	}
	const std::string want = "eth set eth0\n"
				 "mac timeout 120\n"
				 "mtu set 1400\n"
				 "port add lan2 vlan 30\n"
				 "port add wlan0-v20 vlan 20\n"
				 "tunnel add vlan 7 encap softgre remote 192.0.2.9 local 198.51.100.2 key 70\n"
				 "tunnel add vlan 20 encap vlan\n"
				 "tunnel add vlan 30 encap gre-udp remote 203.0.113.4 port 5000\n"
				 "tunnel add vlan 100 encap vxlan remote 192.0.2.1 key 100 port 4789\n";
	CtlRun saved = ctl({"config", "show"});
	EXPECT_EQ(saved.status, 0) << saved.err;
	EXPECT_EQ(saved.out, want);
	// The status view does list the access interfaces the tunnels hooked.
	const std::string view = m.read_proc("/proc/net/zqv_brel").value_or("");
	EXPECT_NE(view.find("  phy0-ap0-v100 (vlan 100)\n"), std::string::npos) << view;
	EXPECT_NE(view.find("  phy0-ap1-v30 (vlan 30)\n"), std::string::npos) << view;

	CtlRun json = ctl({"-j", "config", "show"});
	EXPECT_EQ(json.out.rfind("{\"eth\":\"eth0\",\"mac_timeout\":120,\"tunnel_mtu\":1400,"
				 "\"ports\":[{\"dev\":\"lan2\",\"vlan\":30},{\"dev\":\"wlan0-v20\",\"vlan\":20}],"
				 "\"tunnels\":[{\"vlan\":7,",
				 0),
		  0u)
		<< json.out;

	ASSERT_EQ(m.unload(), 0);
	ASSERT_EQ(m.load(), 0);
	CtlRun fresh = ctl({"config", "show"});
	EXPECT_EQ(fresh.out, "mac timeout 300\nmtu set 1500\n");
	// No upstream: the module's "(none)" is null in JSON, in both.
	EXPECT_EQ(ctl({"-j", "config", "show"}).out.rfind("{\"eth\":null,\"mac_timeout\":300,", 0), 0u);
	CtlRun status = ctl({"-j", "status"});
	EXPECT_NE(status.out.find(",\"eth\":null,"), std::string::npos) << status.out;
	EXPECT_NE(ctl({"status"}).out.find("\neth: (none)\n"), std::string::npos);

	files_["saved"] = saved.out;
	CtlRun restore = ctl({"-batch", "saved"});
	EXPECT_EQ(restore.status, 0) << restore.err;
	EXPECT_EQ(restore.out, "");
	EXPECT_EQ(ctl({"config", "show"}).out, want);

	// A second restore onto the running configuration: eth, timeout, MTU and
	// tunnels apply again, the ports are already hooked.
	restore = ctl({"-batch", "saved"});
	EXPECT_EQ(restore.status, 1);
	EXPECT_EQ(restore.err, "zqvctl: saved:4: port add: File exists (interface is already hooked)\n");
	restore = ctl({"-force", "-batch", "saved"});
	EXPECT_EQ(restore.status, 1);
	EXPECT_EQ(restore.err, "zqvctl: saved:4: port add: File exists (interface is already hooked)\n"
			       "zqvctl: saved:5: port add: File exists (interface is already hooked)\n");
	EXPECT_EQ(ctl({"config", "show"}).out, want);
}

// The tool's transport, through which the test changes the gateway while a
// dump is half read, as another controller or the traffic would.
class Meddling final : public client::Transport {
public:
	// meddle(n) runs once the first part of the n-th dump has been read.
	explicit Meddling(std::function<void(int)> meddle) : meddle_(std::move(meddle)) {}

	int send(std::span<const std::uint8_t> msg) override
	{
		std::uint16_t flags;
		std::memcpy(&flags, msg.data() + 6, sizeof(flags));
		if ((flags & NLM_F_DUMP) == NLM_F_DUMP) {
			dumps++;
			reads_ = 0;
		}
		return inner_.send(msg);
	}

	std::vector<std::uint8_t> recv(std::size_t bufsize) override
	{
		std::vector<std::uint8_t> b = inner_.recv(bufsize);
		if (dumps && ++reads_ == 1)
			meddle_(dumps);
		return b;
	}

	std::uint32_t port_id() const override { return inner_.port_id(); }

	int dumps = 0;

private:
	client::KernelTransport inner_{true};
	std::function<void(int)> meddle_;
	int reads_ = 0;
};

// A listing that a change interrupted is asked for again, and what it
// prints is the gateway as it is afterwards; one interrupted every time
// fails after 4 tries.
TEST_F(ZqvctlSim, InterruptedListingsAreAskedAgain)
{
	for (u16 vlan = 1; vlan <= 1000; vlan++)
		ASSERT_EQ(ZQV(zqv_tunnel_add)(vlan, ZQV_ENCAP_VLAN, 0, 0, 0, 0), 0);
	struct net_device *ap = m.add_device({.name = "phy0-ap0-v100"});
	auto learn = [&](u32 from, u32 to) {
		for (u32 i = from; i < to; i++) {
			const Mac mac = {0x02, 0, 0, static_cast<u8>(i >> 8), static_cast<u8>(i), 0};
			rcu_read_lock();
			ZQV(zqv_mac_learn)(mac.data(), ap, 100);
			rcu_read_unlock();
		}
		kern::rhashtable_wait_growth(&ZQV(zqv_ctx)->mac_table);
	};
	learn(0, 3000);

	auto run = [&](std::vector<std::string_view> words, Meddling &t) {
		std::ostringstream out, err;
		int status = zqvctl_main(words, t, out, err, env());
		return CtlRun{status, out.str(), err.str()};
	};
	auto lines = [](const std::string &text) { return std::count(text.begin(), text.end(), '\n'); };

	// The first try meets a delete, or a growth of the table.
	Meddling deleting([&](int n) {
		if (n == 1) {
			EXPECT_EQ(ZQV(zqv_tunnel_del)(500), 0);
		}
	});
	CtlRun r = run({"tunnel", "show"}, deleting);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(deleting.dumps, 2);
	EXPECT_EQ(lines(r.out), 999);
	EXPECT_EQ(r.out.find("vlan 500 "), std::string::npos);
	EXPECT_EQ(r.out.rfind("vlan 1 encap vlan\nvlan 2 encap vlan\n", 0), 0u);

	Meddling growing([&](int n) {
		if (n == 1)
			learn(3000, 6000);
	});
	r = run({"mac", "show"}, growing);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(growing.dumps, 2);
	std::istringstream text(r.out);
	std::set<std::string> macs;
	for (std::string line; std::getline(text, line);)
		EXPECT_TRUE(macs.insert(line.substr(0, 17)).second) << line;
	EXPECT_EQ(macs.size(), 6000u);

	// Every try meets a change.
	u16 next = 1001;
	Meddling always([&](int) { EXPECT_EQ(ZQV(zqv_tunnel_add)(next++, ZQV_ENCAP_VLAN, 0, 0, 0, 0), 0); });
	r = run({"config", "show"}, always);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "zqvctl: config show: dump interrupted by concurrent changes 4 times in a row\n");
	EXPECT_EQ(always.dumps, 4);
}

} // namespace
