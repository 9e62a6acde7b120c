// SPDX-License-Identifier: GPL-2.0-or-later
// Diagnostic interface pairs, made and removed through the machine's
// /sbin/ip.
#include <gtest/gtest.h>

#include "host/sim/ip_emulator.h"
#include <linux/netdevice.h>
#include "support/module_test.h"
#include "support/nl.h"

using namespace zqvtest;

namespace {

const std::vector<std::string> ip_env = {"HOME=/", "PATH=/sbin:/usr/sbin:/bin:/usr/bin"};

// Each test sends requests through create() and destroy(), which return 0 or a negative errno,
// then checks three records of the result: the command lines kept by the ip emulator, the log text
// and the simulated devices. Runs and log pile up until cleared, so a test clears them just before
// the step it wants to judge.
class Diag : public ModuleTest {
protected:
	int create(u16 vlan)
	{
		return ctl.request(ZQV_CMD_CREATE_DIAG, {nl_attr<u16>(ZQV_ATTR_VLAN_ID, vlan)});
	}

	int destroy(u16 vlan)
	{
		return ctl.request(ZQV_CMD_DESTROY_DIAG, {nl_attr<u16>(ZQV_ATTR_VLAN_ID, vlan)});
	}

	// Returns the argument lists of the runs since the last clear_runs(), oldest first. Path and
	// environment are checked on the way with EXPECT, so a mismatch fails the test but the list is
	// still complete. The environment must match string for string, in the same order.
	std::vector<std::vector<std::string>> argvs()
	{
		std::vector<std::vector<std::string>> out;
		for (const sim::ProgramRun &r : m.ip().runs()) {
			EXPECT_EQ(r.path, "/sbin/ip");
			EXPECT_EQ(r.envp, ip_env);
			out.push_back(r.argv);
		}
		return out;
	}

	std::string mac_text(struct net_device *d)
	{
		// Six pairs of hex digits and five colons make 17 characters, plus the terminating NUL.
		char buf[18];
		snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", d->dev_addr[0], d->dev_addr[1],
			 d->dev_addr[2], d->dev_addr[3], d->dev_addr[4], d->dev_addr[5]);
		return buf;
	}

	Control ctl;
};

using Argv = std::vector<std::string>;

TEST_F(Diag, CreateRunsIpAndDerivesThePeerMac)
{
	// Fixing the last three anchor bytes makes the expected addresses predictable. They follow the
	// constant 02:5a:51, with the VLAN's high byte XORed into the second of them and its low byte
	// into the third: VLAN 258 is 0x0102, so 20 becomes 21 and 30 becomes 32.
	u8 *anchor = ZQV(zqv_ctx)->diag_anchor;
	anchor[3] = 0x10;
	anchor[4] = 0x20;
	anchor[5] = 0x30;
	struct Case {
		u16 vlan;
		const char *host, *peer, *mac;
	};
	const Case cases[] = {
		{5, "zqv-v5", "zqv-ns-v5", "02:5a:51:10:20:35"},
		{258, "zqv-v258", "zqv-ns-v258", "02:5a:51:10:21:32"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.vlan);
		m.ip().clear_runs();
		m.clear_log();
		ASSERT_EQ(create(c.vlan), 0);
		// The whole list is compared, so an extra, missing or reordered command fails.
		EXPECT_EQ(argvs(), (std::vector<Argv>{
					   {"/sbin/ip", "link", "add", c.host, "type", "veth", "peer", "name", c.peer},
					   {"/sbin/ip", "link", "set", c.peer, "address", c.mac},
					   {"/sbin/ip", "link", "set", c.host, "mtu", "1400"},
					   {"/sbin/ip", "link", "set", c.peer, "mtu", "1400"},
					   {"/sbin/ip", "link", "set", c.host, "up"},
				   }));
		std::string log = m.log_text();
		EXPECT_NE(log.find(std::string("zqv_brel: ") + c.peer + " assigned " + c.mac + "\n"), std::string::npos);
		EXPECT_NE(log.find(std::string("zqv_brel: diag veth created: ") + c.host + " + " + c.peer + " (vlan " +
				   std::to_string(c.vlan) + ", mtu 1400)\n"),
			  std::string::npos)
			<< log;
		struct net_device *host = m.device(c.host), *peer = m.device(c.peer);
		ASSERT_NE(host, nullptr);
		ASSERT_NE(peer, nullptr);
		EXPECT_EQ(mac_text(peer), c.mac);
		EXPECT_EQ(host->mtu, 1400u);
		EXPECT_EQ(peer->mtu, 1400u);
		EXPECT_TRUE(netif_running(host));
		EXPECT_FALSE(netif_running(peer)) << "the peer end stays down";
	}
}

TEST_F(Diag, CreateTwiceAndDestroyTwice)
{
	ASSERT_EQ(create(7), 0);
	m.ip().clear_runs();
	m.clear_log();
	EXPECT_EQ(create(7), -EEXIST);
	EXPECT_EQ(m.log_text(), "zqv_brel: diag interface zqv-v7 already exists\n");
	EXPECT_TRUE(m.ip().runs().empty()) << "nothing run, nothing changed";

	m.clear_log();
	EXPECT_EQ(destroy(7), 0);
	// The runs were not cleared after the refused create, so this single entry also confirms that
	// it ran nothing.
	EXPECT_EQ(argvs(), (std::vector<Argv>{{"/sbin/ip", "link", "del", "zqv-v7"}}));
	EXPECT_EQ(m.log_text(), "zqv_brel: diag veth destroyed: zqv-v7 (vlan 7)\n");
	EXPECT_EQ(m.device("zqv-v7"), nullptr);
	EXPECT_EQ(m.device("zqv-ns-v7"), nullptr) << "deleting one end deletes both";

	m.clear_log();
	EXPECT_EQ(destroy(7), 0);
	EXPECT_EQ(m.log_text(), "zqv_brel: zqv-v7 already gone (idempotent destroy)\n");
}

TEST_F(Diag, Failures)
{
	struct Case {
		const char *what;
		// Called in the loop just before the create, not while the table is built, so each case
		// meets only its own fault.
		std::function<void()> arm;
		int err;
		std::vector<sim::LogLine> log;
		// Whether the host end still exists after the create; a stale peer end alone counts as
		// false.
		bool pair_left;
	};
	// The err values in the log are wait statuses, with the exit code in the high byte: exit 1
	// reads 256 and exit 2 reads 512. A program that could not be started gives the negative errno
	// itself, here -2. The leading 3, 4 and 6 are the kernel log levels for error, warning and
	// info.
	const Case cases[] = {
		{"a stale peer end", [this] { m.add_device({.name = "zqv-ns-v9"}); }, -EIO,
		 {{3, "zqv_brel: failed to create veth pair zqv-v9/zqv-ns-v9 (err=512)\n"}}, false},
		{"ip cannot be started", [this] { m.ip().fail_matching({"link", "add"}, -ENOENT); }, -EIO,
		 {{3, "zqv_brel: failed to create veth pair zqv-v9/zqv-ns-v9 (err=-2)\n"}}, false},
		{"the peer end vanishes", [this] { m.ip().hide_after_add(sim::VethEnd::peer); }, -EIO,
		 {{3, "zqv_brel: zqv-ns-v9 not visible after create, rolling back\n"}}, false},
		{"the host end vanishes", [this] { m.ip().hide_after_add(sim::VethEnd::name); }, -EIO,
		 {{3, "zqv_brel: zqv-v9 not visible after create, rolling back\n"}}, false},
		{"later steps only warn", [this] {
			 m.ip().fail_matching({"link", "set", "*", "address"}, sim::exit_status(1));
			 m.ip().fail_matching({"link", "set", "*", "mtu"}, sim::exit_status(1));
			 m.ip().fail_matching({"link", "set", "*", "up"}, sim::exit_status(2));
		 }, 0,
		 {{4, "zqv_brel: zqv-ns-v9 mac set failed (err=256)\n"},
		  {4, "zqv_brel: zqv-v9 mtu set failed (err=256)\n"},
		  {4, "zqv_brel: zqv-ns-v9 mtu set failed (err=256)\n"},
		  {4, "zqv_brel: zqv-v9 link up failed (err=512)\n"},
		  {6, "zqv_brel: diag veth created: zqv-v9 + zqv-ns-v9 (vlan 9, mtu 1400)\n"}},
		 true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		c.arm();
		// Cleared after arming, because adding the stale device may log lines of its own.
		m.clear_log();
		EXPECT_EQ(create(9), c.err);
		// Without this the failing "link add" of one case would also break the create of the next.
		m.ip().clear_faults();
		// The host end's own registration lines are the interface events'.
		std::vector<sim::LogLine> log;
		for (const sim::LogLine &l : m.log()) {
			if (l.text.find("registered (vlan") == std::string::npos &&
			    l.text.find("unconfigured") == std::string::npos)
				log.push_back(l);
		}
		EXPECT_EQ(log, c.log);
		EXPECT_EQ(m.device("zqv-v9") != nullptr, c.pair_left);
		// Whatever is left goes, so the next case starts clean.
		for (const char *n : {"zqv-v9", "zqv-ns-v9"}) {
			// Looked up afresh for each name, since removing one end of a pair can take the other
			// with it.
			if (struct net_device *d = m.device(n))
				m.delete_device(d);
		}
	}

	// A deletion that fails answers -ENODEV and keeps the pair.
	ASSERT_EQ(create(9), 0);
	m.ip().fail_matching({"link", "del"}, sim::exit_status(1));
	m.clear_log();
	EXPECT_EQ(destroy(9), -ENODEV);
	EXPECT_EQ(m.log_text(), "zqv_brel: failed to delete zqv-v9 (err=256)\n");
	m.ip().clear_faults();
	EXPECT_NE(m.device("zqv-v9"), nullptr);
}

TEST_F(Diag, HostEndIsAnAccessInterfaceOfItsVlan)
{
	// The tunnel must come first: the ingress hook lines below depend on it, while destroying VLAN
	// 7, which has no tunnel, logs no hook removal.
	ASSERT_EQ(ctl.request(ZQV_CMD_ADD_TUNNEL, {nl_attr<u16>(ZQV_ATTR_VLAN_ID, 12), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, 1)}), 0);
	m.clear_log();
	ASSERT_EQ(create(12), 0);
	std::string log = m.log_text();
	EXPECT_NE(log.find("zqv_brel: wlan interface zqv-v12 registered (vlan 12)\n"), std::string::npos);
	// The hook reports 1500 because the host end registers during "link add", before the later
	// command lowers its MTU to 1400.
	EXPECT_NE(log.find("zqv_brel: ingress hook registered on zqv-v12 (vlan 12, mtu 1500)\n"), std::string::npos);
	EXPECT_EQ(log.find("zqv-ns-v12 registered"), std::string::npos) << "the peer is not an access interface";
	m.clear_log();
	ASSERT_EQ(destroy(12), 0);
	EXPECT_NE(m.log_text().find("zqv_brel: ingress hook removed from zqv-v12\n"), std::string::npos);
}

TEST_F(Diag, PeerMacIsStableOnceTheUpstreamMacIsKnown)
{
	m.add_device({.name = "eth0", .mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}});
	// The second round runs on a freshly loaded module, so an equal address shows it depends only
	// on eth0's MAC and the VLAN. The last byte is 0x55 XOR 5 = 0x50; adding would give 5a.
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		ASSERT_EQ(ctl.request(ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "eth0")}), 0);
		ASSERT_EQ(create(5), 0);
		std::string mac = mac_text(m.device("zqv-ns-v5"));
		EXPECT_EQ(mac, "02:5a:51:33:44:50");
		ASSERT_EQ(destroy(5), 0);
		// Unloading drops the module's settings, which is why SET_ETH is sent again in each round,
		// while eth0 belongs to the machine and is added once.
		m.unload();
		ASSERT_EQ(m.load(), 0);
	}
	// Missing VLAN attribute.
	EXPECT_EQ(ctl.request(ZQV_CMD_CREATE_DIAG), -EINVAL);
	EXPECT_EQ(ctl.request(ZQV_CMD_DESTROY_DIAG), -EINVAL);
}

} // namespace
