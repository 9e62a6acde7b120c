// zqvctl through its own entry point against the simulated gateway: text,
// JSON and exit codes of real exchanges with the module.
#include <gtest/gtest.h>

#include <sstream>

#include "support/frames.h"
#include "support/module_test.h"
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
		int status = zqvctl_main(words, t, out, err);
		return {status, out.str(), err.str()};
	}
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
	EXPECT_EQ(r.out, "vlan 100 encap vxlan remote 192.0.2.1 key 100 port 4789\n"
			 "vlan 7 encap softgre remote 192.0.2.9 local 198.51.100.2 key 70\n");
	r = ctl({"-j", "tunnel", "show"});
	EXPECT_EQ(r.out, "[{\"vlan\":100,\"encap\":\"vxlan\",\"remote\":\"192.0.2.1\",\"key\":100,\"port\":4789},"
			 "{\"vlan\":7,\"encap\":\"softgre\",\"remote\":\"192.0.2.9\",\"local\":\"198.51.100.2\",\"key\":70}]\n");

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
	// Without the module the family is not there.
	m.unload();
	r = ctl({"status"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "zqvctl: family zqv_brel: No such file or directory\n");
	ASSERT_EQ(m.load(), 0);
}

} // namespace
