// SPDX-License-Identifier: GPL-2.0-or-later
// The control family: validation, permissions, every configuration command
// and its refusals, the status reply and the dumps.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include <net/genetlink.h>
#include <linux/if_vlan.h>
#include <linux/netdevice.h>
#include <linux/rhashtable.h>
#include <net/netlink.h>
#include "support/frames.h"
#include "support/module_test.h"
#include "support/nl.h"

using namespace zqvtest;

namespace {

// Drives the module through its generic netlink family on a simulated machine and checks what each
// request leaves behind. A test sends commands through a Control socket, then compares the
// returned errno with the kernel log, the /proc status view, the parameter file, device counters
// or the module's own context. The fixture gives every test the same four interfaces, and tests
// build their configuration on them in order, so later steps often depend on earlier ones. Other
// tests force failures of allocations or hook registration, or run commands against interface
// changes and module unload in threads.
__be32 be32_of(const char *dotted)
{
	return sim::Machine::ipv4(dotted);
}

// Supplies one admin socket and four interfaces whose roles the tests rely on: eth0 as upstream,
// lan1 as wired port, an access interface, and eth1 as a spare that starts without any role.
class ControlTest : public ModuleTest {
protected:
	void SetUp() override
	{
		ModuleTest::SetUp();
		// The MAC address is fixed because the log line about the diag anchor prints it and a test
		// compares that line word for word.
		eth = m.add_device({.name = "eth0", .mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}});
		lan = m.add_device({.name = "lan1"});
		// The name's ending ties it to VLAN 100: adding a tunnel for that VLAN hooks this
		// interface without a further command, which several expected logs and counts depend on.
		ap = m.add_device({.name = "phy0-ap0-v100"});
		spare = m.add_device({.name = "eth1"});
	}

	// Tunnels, hooks, binding and MACs as the status view shows them.
	std::string state()
	{
		return m.read_proc("/proc/net/zqv_brel").value_or("(no view)");
	}

	// Calls the module's learning function directly, so a test can fill the MAC table without
	// building frames. The function is entered inside an RCU read section, and so must any new
	// caller do it.
	void learn(const Mac &mac, struct net_device *dev, u16 vlan)
	{
		rcu_read_lock();
		ZQV(zqv_mac_learn)(mac.data(), dev, vlan);
		rcu_read_unlock();
	}

	Control ctl;
	struct net_device *eth, *lan, *ap, *spare;
};

using A = std::vector<NlAttr>;

// Runs the configuration commands as one sequence and compares the complete log of each, so an
// extra, missing or reordered line fails the test.
TEST_F(ControlTest, ConfigurationCommandsWork)
{
	struct Step {
		u8 cmd;
		A attrs;
		const char *log;
	};
	// The order matters. The port must be added before it can be removed, and since lan1 is
	// already gone when the tunnel is deleted, the last log counts one interface, the access one.
	// Removing eth1, which exists but was never a port, succeeds with a single line.
	const Step steps[] = {
		{ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "eth0")},
		 "zqv_brel: eth ingress hook registered on eth0 (mtu 1500)\n"
		 "zqv_brel: diag-anchor sourced from eth0 (00:11:22:33:44:55)\n"
		 "zqv_brel: ethernet interface set to eth0\n"},
		{ZQV_CMD_ADD_TUNNEL, {nl_attr<u16>(ZQV_ATTR_VLAN_ID, 100), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, 1)},
		 "zqv_brel: tunnel added vlan=100 encap=1 remote=0.0.0.0\n"
		 "zqv_brel: ingress hook registered on phy0-ap0-v100 (vlan 100, mtu 1500)\n"},
		{ZQV_CMD_ADD_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "lan1"), nl_attr<u16>(ZQV_ATTR_VLAN_ID, 100)},
		 "zqv_brel: ingress hook registered on lan1 (vlan 100, mtu 1500) [port]\n"},
		{ZQV_CMD_SET_TIMEOUT, {nl_attr<u32>(ZQV_ATTR_MAC_TIMEOUT, 45)},
		 "zqv_brel: MAC timeout set to 45 seconds\n"},
		{ZQV_CMD_SET_TUNNEL_MTU, {nl_attr<u32>(ZQV_ATTR_TUNNEL_MTU, 1400)},
		 "zqv_brel: tunnel_mtu set to 1400\n"},
		{ZQV_CMD_FLUSH_MACS, {}, "zqv_brel: MAC table flushed\n"},
		{ZQV_CMD_DEL_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "lan1")},
		 "zqv_brel: ingress hook removed from lan1\nzqv_brel: port removed: lan1\n"},
		{ZQV_CMD_DEL_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "eth1")}, "zqv_brel: port removed: eth1\n"},
		{ZQV_CMD_DEL_TUNNEL, {nl_attr<u16>(ZQV_ATTR_VLAN_ID, 100)},
		 "zqv_brel: ingress hook removed from phy0-ap0-v100\n"
		 "zqv_brel: unapplied tunnel config from 1 interface(s) for vlan 100\n"
		 "zqv_brel: tunnel deleted vlan=100\n"},
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(int(s.cmd));
		// Clears what the previous step logged, as the comparison below is with the whole log.
		m.clear_log();
		EXPECT_EQ(ctl.request(s.cmd, s.attrs), 0);
		EXPECT_EQ(m.log_text(), s.log);
	}
	// The command takes seconds while the context holds ticks, so 45 becomes 45 times HZ.
	EXPECT_EQ(ZQV(zqv_ctx)->mac_timeout, 45UL * HZ);
	EXPECT_EQ(m.read_param("tunnel_mtu"), "1400\n");
	EXPECT_EQ(ZQV(zqv_ctx)->eth_dev, eth);
}

// Checks which defaults are filled in when a tunnel is added and which attributes the listing then
// shows for each encapsulation.
TEST_F(ControlTest, TunnelDefaultsAndTheListing)
{
	struct Add {
		A attrs;
	};
	// VLAN 0 is added third but listed first, which shows that the dump sorts by VLAN and does not
	// follow the order of adding. VLAN 101 passes a key and a port of zero, to be treated like
	// absent ones.
	const Add adds[] = {
		{{nl_attr<u16>(ZQV_ATTR_VLAN_ID, 100), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, ZQV_ENCAP_VXLAN),
		  nl_attr(ZQV_ATTR_REMOTE_IP, be32_of("192.0.2.1"))}},
		{{nl_attr<u16>(ZQV_ATTR_VLAN_ID, 101), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, ZQV_ENCAP_VXLAN),
		  nl_attr(ZQV_ATTR_REMOTE_IP, be32_of("192.0.2.1")), nl_attr<u32>(ZQV_ATTR_TUNNEL_KEY, 0),
		  nl_attr<u16>(ZQV_ATTR_DST_PORT, 0)}},
		{{nl_attr<u16>(ZQV_ATTR_VLAN_ID, 0), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, ZQV_ENCAP_VXLAN),
		  nl_attr(ZQV_ATTR_REMOTE_IP, be32_of("192.0.2.2"))}},
		{{nl_attr<u16>(ZQV_ATTR_VLAN_ID, 200), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, ZQV_ENCAP_SOFTGRE),
		  nl_attr(ZQV_ATTR_REMOTE_IP, be32_of("192.0.2.3"))}},
		{{nl_attr<u16>(ZQV_ATTR_VLAN_ID, 300), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, ZQV_ENCAP_VLAN),
		  nl_attr(ZQV_ATTR_REMOTE_IP, be32_of("192.0.2.4"))}},
		{{nl_attr<u16>(ZQV_ATTR_VLAN_ID, 400), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, ZQV_ENCAP_NONE)}},
		{{nl_attr<u16>(ZQV_ATTR_VLAN_ID, 500), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, ZQV_ENCAP_GRE_UDP),
		  nl_attr(ZQV_ATTR_REMOTE_IP, be32_of("192.0.2.5")),
		  nl_attr(ZQV_ATTR_LOCAL_IP, be32_of("198.51.100.9")), nl_attr<u32>(ZQV_ATTR_TUNNEL_KEY, 77),
		  nl_attr(ZQV_ATTR_DST_PORT, htons(9999))}},
	};
	// A failed add stops the test here, since the listing is compared with the expected table by
	// position.
	for (const Add &a : adds)
		ASSERT_EQ(ctl.request(ZQV_CMD_ADD_TUNNEL, a.attrs), 0);

	// Each listed tunnel, in VLAN order: the attribute types present, with
	// their values.
	auto msgs = ctl.dump(ZQV_CMD_LIST_TUNNELS);
	ASSERT_EQ(msgs.size(), std::size(adds));
	// The bare numbers are ZQV_ATTR values, 9 for the VLAN up to 14 for the port. A VXLAN key left
	// out or zero becomes the VLAN id, so VLAN 101 lists key 101, and its port becomes 4789. VLAN
	// 0 ends up with key 0, which is not listed. The VLAN-mode tunnel 300 was given a remote
	// address, yet none is shown.
	std::vector<std::vector<NlAttr>> expected = {
		{nl_attr<u16>(9, 0), nl_attr<u8>(10, 2), nl_attr(11, be32_of("192.0.2.2")),
		 nl_attr(14, htons(4789))},
		{nl_attr<u16>(9, 100), nl_attr<u8>(10, 2), nl_attr(11, be32_of("192.0.2.1")),
		 nl_attr<u32>(13, 100), nl_attr(14, htons(4789))},
		{nl_attr<u16>(9, 101), nl_attr<u8>(10, 2), nl_attr(11, be32_of("192.0.2.1")),
		 nl_attr<u32>(13, 101), nl_attr(14, htons(4789))},
		{nl_attr<u16>(9, 200), nl_attr<u8>(10, 4), nl_attr(11, be32_of("192.0.2.3"))},
		{nl_attr<u16>(9, 300), nl_attr<u8>(10, 1)},
		{nl_attr<u16>(9, 400), nl_attr<u8>(10, 0)},
		{nl_attr<u16>(9, 500), nl_attr<u8>(10, 3), nl_attr(11, be32_of("192.0.2.5")),
		 nl_attr(12, be32_of("198.51.100.9")), nl_attr<u32>(13, 77), nl_attr(14, htons(9999))},
	};
	for (size_t i = 0; i < msgs.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(msgs[i].cmd(), ZQV_CMD_LIST_TUNNELS);
		EXPECT_EQ(msgs[i].version(), 3);
		EXPECT_TRUE(msgs[i].flags & NLM_F_MULTI);
		auto got = msgs[i].attrs();
		// The figures come after the configuration: all zero, no
		// drop reason in the nest, padding where a u64 needs it.
		std::vector<NlAttr> config, figures;
		// Splits by count: as many attributes as this tunnel's expected row holds are
		// configuration, and whatever follows counts as figures. A new configuration attribute
		// therefore has to be added to the expected row too.
		for (const NlAttr &a : got)
			(config.size() < expected[i].size() ? config : figures).push_back(a);
		ASSERT_EQ(config.size(), expected[i].size());
		for (size_t j = 0; j < config.size(); j++) {
			EXPECT_EQ(config[j].type, expected[i][j].type);
			EXPECT_EQ(config[j].payload, expected[i][j].payload);
		}
		std::vector<u16> types;
		for (const NlAttr &a : figures) {
			// Type 0 is the padding in front of a u64; whether it is there depends on alignment,
			// so it stays out of the compared list.
			if (!a.type)
				continue;
			types.push_back(a.type);
			if (a.type == (ZQV_ATTR_DROPS | NLA_F_NESTED)) {
				EXPECT_TRUE(a.payload.empty());
			} else {
				EXPECT_EQ(a.payload, Bytes(8, 0));
			}
		}
		EXPECT_EQ(types, (std::vector<u16>{ZQV_ATTR_TUNNEL_TX_PKTS, ZQV_ATTR_TUNNEL_TX_BYTES,
						   ZQV_ATTR_TUNNEL_RX_PKTS, ZQV_ATTR_TUNNEL_RX_BYTES,
						   ZQV_ATTR_DROPS | NLA_F_NESTED}));
	}
}

// Every refusal: its errno, its log line (or none), and no change at all.
TEST_F(ControlTest, RefusalsChangeNothing)
{
	// Gives the refused commands something to damage: a bound upstream, a tunnel that hooks the
	// access interface, a port and a learned MAC. Several refusals also need this state, such as
	// adding a port on lan1 or on the upstream.
	ASSERT_EQ(ctl.request(ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "eth0")}), 0);
	ASSERT_EQ(ctl.request(ZQV_CMD_ADD_TUNNEL, {nl_attr<u16>(ZQV_ATTR_VLAN_ID, 100), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, 1)}), 0);
	ASSERT_EQ(ctl.request(ZQV_CMD_ADD_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "lan1"), nl_attr<u16>(ZQV_ATTR_VLAN_ID, 7)}), 0);
	learn(mac_of(0x61), ap, 100);

	// No tunnel uses VLAN 9, so deleting it must give -ENOENT, and an add with it would show up as
	// a change.
	const NlAttr vlan = nl_attr<u16>(ZQV_ATTR_VLAN_ID, 9);
	struct Case {
		const char *what;
		u8 cmd;
		A attrs;
		int err;
		std::string log;
		// Optional fault to switch on for the one request; empty for cases that are refused
		// without help.
		std::function<void()> arm = {};
	};
	// Limits are tested at their edges: type 5 is one past the last encapsulation, the 16-letter
	// name is one longer than an interface name may be, and the timeout is the first whose ticks
	// leave the signed 32-bit range. With HZ at 250, for example, that is 8589935 seconds, or
	// 2147483750 ticks.
	const Case cases[] = {
		{"SET_TIMEOUT without value", ZQV_CMD_SET_TIMEOUT, {}, -EINVAL, ""},
		{"SET_TIMEOUT 0", ZQV_CMD_SET_TIMEOUT, {nl_attr<u32>(ZQV_ATTR_MAC_TIMEOUT, 0)}, -EINVAL, ""},
		{"SET_TIMEOUT beyond the tick range", ZQV_CMD_SET_TIMEOUT,
		 {nl_attr<u32>(ZQV_ATTR_MAC_TIMEOUT, 0x7FFFFFFFu / HZ + 1)}, -EINVAL, ""},
		{"SET_TUNNEL_MTU without value", ZQV_CMD_SET_TUNNEL_MTU, {}, -EINVAL, ""},
		{"SET_TUNNEL_MTU 1", ZQV_CMD_SET_TUNNEL_MTU, {nl_attr<u32>(ZQV_ATTR_TUNNEL_MTU, 1)}, -EINVAL, ""},
		{"SET_TUNNEL_MTU 67", ZQV_CMD_SET_TUNNEL_MTU, {nl_attr<u32>(ZQV_ATTR_TUNNEL_MTU, 67)}, -EINVAL, ""},
		{"SET_TUNNEL_MTU 68", ZQV_CMD_SET_TUNNEL_MTU, {nl_attr<u32>(ZQV_ATTR_TUNNEL_MTU, 68)}, -EINVAL, ""},
		{"SET_TUNNEL_MTU 575", ZQV_CMD_SET_TUNNEL_MTU, {nl_attr<u32>(ZQV_ATTR_TUNNEL_MTU, 575)}, -EINVAL, ""},
		{"ADD_TUNNEL without VLAN", ZQV_CMD_ADD_TUNNEL, {nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, 1)}, -EINVAL, ""},
		{"ADD_TUNNEL without type", ZQV_CMD_ADD_TUNNEL, {vlan}, -EINVAL, ""},
		{"ADD_TUNNEL type 5", ZQV_CMD_ADD_TUNNEL, {vlan, nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, 5)}, -EINVAL, ""},
		{"ADD_TUNNEL vxlan without remote", ZQV_CMD_ADD_TUNNEL, {vlan, nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, 2)}, -EINVAL, ""},
		{"ADD_TUNNEL gre-udp without remote", ZQV_CMD_ADD_TUNNEL, {vlan, nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, 3)}, -EINVAL, ""},
		{"ADD_TUNNEL softgre without remote", ZQV_CMD_ADD_TUNNEL, {vlan, nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, 4)}, -EINVAL, ""},
		{"ADD_TUNNEL without memory", ZQV_CMD_ADD_TUNNEL, {vlan, nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, 1)}, -ENOMEM, "",
		 [this] { m.fail_kind(kern::Kind::kmalloc); }},
		{"DEL_TUNNEL without VLAN", ZQV_CMD_DEL_TUNNEL, {}, -EINVAL, ""},
		{"DEL_TUNNEL of a VLAN without tunnel", ZQV_CMD_DEL_TUNNEL, {vlan}, -ENOENT, ""},
		{"SET_ETH without name", ZQV_CMD_SET_ETH, {}, -EINVAL, ""},
		{"SET_ETH unknown", ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "eth7")}, -ENODEV,
		 "zqv_brel: ethernet interface eth7 not found\n"},
		{"SET_ETH on a port", ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "lan1")}, -EINVAL,
		 "zqv_brel: cannot set-eth on downstream port lan1\n"},
		{"ADD_PORT without name", ZQV_CMD_ADD_PORT, {vlan}, -EINVAL, ""},
		{"ADD_PORT without VLAN", ZQV_CMD_ADD_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "eth1")}, -EINVAL, ""},
		{"ADD_PORT unknown", ZQV_CMD_ADD_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "eth7"), vlan}, -ENODEV,
		 "zqv_brel: port interface eth7 not found\n"},
		{"ADD_PORT upstream", ZQV_CMD_ADD_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "eth0"), vlan}, -EINVAL,
		 "zqv_brel: cannot add-port on upstream eth interface eth0\n"},
		{"ADD_PORT on a port", ZQV_CMD_ADD_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "lan1"), vlan}, -EEXIST, ""},
		{"ADD_PORT on a hooked access interface", ZQV_CMD_ADD_PORT,
		 {nl_str(ZQV_ATTR_PORT_IFNAME, "phy0-ap0-v100"), vlan}, -EEXIST, ""},
		{"ADD_PORT whose hook fails", ZQV_CMD_ADD_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "eth1"), vlan}, -ENOMEM,
		 "zqv_brel: failed to register ingress hook on eth1: -12 (kernel/module header mismatch?)\n",
		 [this] { m.fail_op("nf_register_net_hook"); }},
		{"DEL_PORT without name", ZQV_CMD_DEL_PORT, {}, -EINVAL, ""},
		{"DEL_PORT unknown", ZQV_CMD_DEL_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "eth7")}, -ENODEV, ""},
		// Refused by the kernel before any handler runs.
		{"u32 attribute of 2 bytes", ZQV_CMD_SET_TIMEOUT, {nl_attr<u16>(ZQV_ATTR_MAC_TIMEOUT, 30)}, -EINVAL, ""},
		{"u16 attribute of 4 bytes", ZQV_CMD_DEL_TUNNEL, {nl_attr<u32>(ZQV_ATTR_VLAN_ID, 100)}, -EINVAL, ""},
		{"string without NUL", ZQV_CMD_SET_ETH, {{ZQV_ATTR_ETH_IFNAME, Bytes{'e', 't', 'h', '0'}}}, -EINVAL, ""},
		{"string too long", ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "abcdefghijklmnop")}, -EINVAL, ""},
		{"MAC address too long", ZQV_CMD_FLUSH_MACS, {{ZQV_ATTR_MAC_ADDR, Bytes(7, 1)}}, -ERANGE, ""},
		{"MAC address too short", ZQV_CMD_FLUSH_MACS, {{ZQV_ATTR_MAC_ADDR, Bytes(5, 1)}}, -ERANGE, ""},
		{"attribute MAC_ENTRY", ZQV_CMD_FLUSH_MACS, {{ZQV_ATTR_MAC_ENTRY, Bytes(4, 0)}}, -EINVAL, ""},
		{"attribute 0", ZQV_CMD_FLUSH_MACS, {{0, Bytes(4, 0)}}, -EINVAL, ""},
		{"attribute above the last", ZQV_CMD_FLUSH_MACS, {{ZQV_ATTR_MAX + 1, Bytes(4, 0)}}, -EINVAL, ""},
		// The retired bridge command and its attribute: the numbers stay taken.
		{"command 9", 9, {}, -EOPNOTSUPP, ""},
		{"attribute 16", ZQV_CMD_ADD_TUNNEL,
		 {nl_attr<u16>(ZQV_ATTR_VLAN_ID, 9), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, ZQV_ENCAP_VLAN),
		  nl_str(16, "br0")},
		 -EINVAL, ""},
		{"command 0", ZQV_CMD_UNSPEC, {}, -EOPNOTSUPP, ""},
		{"command 15", 15, {}, -EOPNOTSUPP, ""},
		{"do on a dump command", ZQV_CMD_LIST_TUNNELS, {}, -EOPNOTSUPP, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string before = state();
		// Counts live kernel objects, so that a refusal which leaks an allocation or a reference
		// fails even when the status view looks the same.
		kern::Snapshot live = m.live();
		m.clear_log();
		// Armed only after the state and the snapshot have been taken, so the fault hits the
		// request and not the preparation.
		if (c.arm)
			c.arm();
		EXPECT_EQ(ctl.request(c.cmd, c.attrs), c.err);
		// Switched off before the checks, which must be able to allocate again.
		m.fail_off();
		EXPECT_EQ(m.log_text(), c.log);
		EXPECT_EQ(state(), before);
		EXPECT_EQ(m.live().describe(), live.describe());
	}
}

// Copies the bytes instead of casting the pointer, because a field in a message need not be
// aligned for its type. It does not check that the value lies inside the buffer.
template <typename T>
T read_at(const Bytes &b, size_t off)
{
	T v{};
	std::memcpy(&v, b.data() + off, sizeof(v));
	return v;
}

// The reason an extended ack carries, or "" without one.
std::string ack_reason(const NlMsg &ack)
{
	if (ack.type != NLMSG_ERROR || !(ack.flags & NLM_F_ACK_TLVS))
		return "";
	// The payload holds a 4-byte errno, then the request being answered. A capped ack repeats only
	// its 16-byte header, so the attributes start at 20; otherwise the whole request is repeated,
	// and its length is the first field of that header, at offset 4.
	size_t at = 4 + ((ack.flags & NLM_F_CAPPED) ? 16 : read_at<u32>(ack.payload, 4));
	while (at + 4 <= ack.payload.size()) {
		u16 len = read_at<u16>(ack.payload, at), type = read_at<u16>(ack.payload, at + 2);
		// A length below the 4-byte attribute header would keep the loop from advancing, and one
		// past the end would read outside the payload.
		if (len < 4 || at + len > ack.payload.size())
			break;
		if (type == NLMSGERR_ATTR_MSG)
			return std::string(reinterpret_cast<const char *>(ack.payload.data() + at + 4));
		// Attributes start on 4-byte boundaries. The reason "integer out of range" takes 4 + 21 =
		// 25 bytes with its NUL, so the next one begins 28 bytes on.
		at += (len + 3u) & ~3u;
	}
	return "";
}

// A VLAN id is a tag's 12 bits less the reserved 4095, in every request
// that carries one: above 4094 the policy refuses it with the kernel's
// reason before any handler runs (5000 used to go out as tag 904 with DEI
// set).
TEST_F(ControlTest, VlanIdsAbove4094AreRefused)
{
	// Without this option the ack carries only the errno, and ack_reason would return an empty
	// string.
	ctl.socket().set_ext_ack(true);
	struct Case {
		const char *what;
		u8 cmd;
		A more;
	};
	// In this order, so that each accepted command finds what it needs.
	const Case cases[] = {
		{"ADD_TUNNEL", ZQV_CMD_ADD_TUNNEL, {nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, ZQV_ENCAP_VLAN)}},
		{"DEL_TUNNEL", ZQV_CMD_DEL_TUNNEL, {}},
		{"ADD_PORT", ZQV_CMD_ADD_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "lan1")}},
		{"CREATE_DIAG", ZQV_CMD_CREATE_DIAG, {}},
		{"DESTROY_DIAG", ZQV_CMD_DESTROY_DIAG, {}},
	};
	for (const Case &c : cases) {
		// 4094 is the last valid id and comes first, so each command is seen to work before its
		// refusals. The tunnel added that way is also the one DEL_TUNNEL later removes.
		for (u16 vlan : {4094, 4095, 5000, 65535}) {
			SCOPED_TRACE(testing::Message() << c.what << " vlan " << vlan);
			A attrs = c.more;
			// The id goes in front of the attributes the command needs anyway, so the VLAN is the
			// only thing that differs between the four runs.
			attrs.insert(attrs.begin(), nl_attr<u16>(ZQV_ATTR_VLAN_ID, vlan));
			std::string before = state();
			m.clear_log();
			auto msgs = ctl.exchange(nl_message(static_cast<u16>(ctl.family()), NLM_F_REQUEST | NLM_F_ACK,
							    3, c.cmd, attrs));
			ASSERT_EQ(msgs.size(), 1u);
			if (vlan == 4094) {
				EXPECT_EQ(msgs[0].error(), 0) << ack_reason(msgs[0]);
				// Only shows that the command did something; the exact lines are left to other
				// tests.
				EXPECT_NE(m.log_text(), "");
				continue;
			}
			EXPECT_EQ(msgs[0].error(), -ERANGE);
			EXPECT_EQ(ack_reason(msgs[0]), "integer out of range");
			EXPECT_EQ(m.log_text(), "");
			EXPECT_EQ(state(), before);
		}
	}
	EXPECT_GE(m.ip().runs().size(), 2u) << "the accepted diag commands ran /sbin/ip";
}

TEST_F(ControlTest, PermissionsNamespacesAndHeaders)
{
	// A socket without admin rights; the fixture's ctl remains the privileged one.
	Control unpriv(false);
	// Anyone reads; only admins configure.
	EXPECT_EQ(unpriv.request(ZQV_CMD_GET_STATUS), 0);
	// Starts at a value that is neither success nor an errno, so a dump that never reports a
	// result cannot pass as 0.
	int err = 1;
	unpriv.dump(ZQV_CMD_DUMP_MACS, 4096, &err);
	EXPECT_EQ(err, 0);
	// The requests carry no attributes on purpose. Most of them would get -EINVAL from an admin,
	// so -EPERM shows that the permission is checked before the content.
	for (u8 cmd : {ZQV_CMD_FLUSH_MACS, ZQV_CMD_SET_TIMEOUT, ZQV_CMD_ADD_TUNNEL, ZQV_CMD_DEL_TUNNEL,
		       ZQV_CMD_SET_ETH, ZQV_CMD_ADD_PORT, ZQV_CMD_DEL_PORT, ZQV_CMD_SET_TUNNEL_MTU})
		EXPECT_EQ(unpriv.request(cmd), -EPERM) << int(cmd);

	// Another namespace does not see the family at all.
	struct net *blue = m.add_namespace("blue");
	Control other(true, blue);
	EXPECT_EQ(other.family(), -ENOENT);

	// A dump request for a do-only command; a non-zero reserved byte.
	ctl.dump(ZQV_CMD_GET_STATUS, 4096, &err);
	EXPECT_EQ(err, -EOPNOTSUPP);
	// The last two arguments are the family version and the reserved header byte. The request is
	// otherwise a valid flush, so -EINVAL can only come from that byte.
	auto msgs = ctl.exchange(nl_message(static_cast<u16>(ctl.family()), NLM_F_REQUEST | NLM_F_ACK, 99,
					    ZQV_CMD_FLUSH_MACS, {}, 3, 1));
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].error(), -EINVAL);
}

TEST_F(ControlTest, StatusReply)
{
	// Sends one status request and returns its only reply; at() throws if there is none, which
	// ends the test instead of reading past the vector.
	auto status = [&] {
		EXPECT_EQ(ctl.request(ZQV_CMD_GET_STATUS), 0);
		EXPECT_EQ(ctl.replies().size(), 1u);
		return ctl.replies().at(0);
	};
	NlMsg r = status();
	EXPECT_EQ(r.cmd(), ZQV_CMD_GET_STATUS);
	EXPECT_EQ(r.version(), 3);
	EXPECT_EQ(r.pid, ctl.socket().portid());

	// The attribute order, with zero-length padding where a u64 payload
	// would not be 8-byte aligned in the message.
	std::vector<u16> types;
	for (const NlAttr &a : r.attrs())
		types.push_back(a.type);
	EXPECT_EQ(types, (std::vector<u16>{4, 7, 0, 8, 15, 6, 17, 18, 19, 0, 20, 23, 24, 25, 26, 27, 22, 0, 28,
					   0, 29, 0, 30, 0, 31, 0, 32, 0, 34, 0, 35, ZQV_ATTR_DROPS | NLA_F_NESTED,
					   38}));
	// Offset of the first attribute: 16 bytes of netlink header and 4 of generic netlink header.
	size_t off = 16 + 4;
	for (const NlAttr &a : r.attrs()) {
		if (a.type == 0) {
			EXPECT_TRUE(a.payload.empty());
		}
		// A payload begins 4 bytes after its attribute. The timeout at 20 ends at 28, so the
		// packet count has its payload at 32 and needs no padding. It ends at 40, where the next
		// payload would fall on 44; a 4-byte pad moves it to 48.
		if (a.type == 7 || a.type == 8 || a.type == 19 || a.type == 20 ||
		    (a.type >= 28 && a.type <= 35 && a.type != ZQV_ATTR_DROPS)) {
			EXPECT_EQ((off + 4) % 8, 0u) << "u64 attribute " << a.type << " at " << off;
		}
		// Steps over header and payload, rounded up to 4: the 7 bytes of "(none)" with its NUL
		// take 12 bytes in all.
		off += (4 + a.payload.size() + 3) & ~size_t(3);
	}

	Bytes v;
	ASSERT_TRUE(r.find(ZQV_ATTR_ETH_IFNAME, &v));
	EXPECT_EQ(std::string(v.begin(), v.end()), std::string("(none)\0", 7));
	// Copies at most the bytes present, so a missing attribute gives 0 and a recorded failure, not
	// a read past the end.
	auto u32_of = [&](const NlMsg &msg, u16 type) {
		Bytes b;
		EXPECT_TRUE(msg.find(type, &b));
		u32 x = 0;
		std::memcpy(&x, b.data(), std::min<size_t>(4, b.size()));
		return x;
	};
	EXPECT_EQ(u32_of(r, ZQV_ATTR_MAC_TIMEOUT), 300u);
	// Without an upstream there is no link, so the link MTU and the effective MTU are both 0,
	// although the configured tunnel MTU already has its default of 1500.
	EXPECT_EQ(u32_of(r, ZQV_ATTR_LINK_MTU), 0u);
	EXPECT_EQ(u32_of(r, ZQV_ATTR_TUNNEL_MTU), 1500u);
	EXPECT_EQ(u32_of(r, ZQV_ATTR_EFFECTIVE_MTU), 0u);
	EXPECT_EQ(u32_of(r, ZQV_ATTR_ABI_VERSION), 3u);
	ASSERT_TRUE(r.find(ZQV_ATTR_PKT_COUNT, &v));
	EXPECT_EQ(v, Bytes(8, 0));
	ASSERT_TRUE(r.find(ZQV_ATTR_MAC_REFUSED, &v));
	EXPECT_EQ(v, Bytes(8, 0));

	// With traffic, a binding and a tunnel.
	ASSERT_EQ(ctl.request(ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "eth0")}), 0);
	ASSERT_EQ(ctl.request(ZQV_CMD_ADD_TUNNEL, {nl_attr<u16>(ZQV_ATTR_VLAN_ID, 100), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, 1)}), 0);
	ASSERT_EQ(m.receive(ap, ether_frame({.dst = mac_of(1, 0), .src = mac_of(0x70)}, pattern(100))),
		  sim::Verdict::stolen);
	// A second client once the table is full: forwarded, not learned.
	ASSERT_EQ(m.write_param("max_learned", "1"), 0);
	ASSERT_EQ(m.receive(ap, ether_frame({.dst = mac_of(1, 0), .src = mac_of(0x71)}, pattern(100))),
		  sim::Verdict::stolen);
	// Zero removes the cap, which is what lets the effective MTU below equal the link's 1500.
	ASSERT_EQ(ctl.request(ZQV_CMD_SET_TUNNEL_MTU, {nl_attr<u32>(ZQV_ATTR_TUNNEL_MTU, 0)}), 0);
	r = status();
	ASSERT_TRUE(r.find(ZQV_ATTR_ETH_IFNAME, &v));
	EXPECT_EQ(std::string(v.begin(), v.end()), std::string("eth0\0", 5));
	ASSERT_TRUE(r.find(ZQV_ATTR_BYTE_COUNT, &v));
	u64 bytes;
	std::memcpy(&bytes, v.data(), 8);
	// Two frames of 14 header and 100 payload bytes. The second is counted as well, although its
	// sender was refused a place in the MAC table.
	EXPECT_EQ(bytes, 2 * 114u);
	ASSERT_TRUE(r.find(ZQV_ATTR_MAC_REFUSED, &v));
	u64 refused;
	std::memcpy(&refused, v.data(), 8);
	EXPECT_EQ(refused, 1u);
	EXPECT_EQ(u32_of(r, ZQV_ATTR_NUM_MACS), 1u);
	EXPECT_EQ(u32_of(r, ZQV_ATTR_NUM_TUNNELS), 1u);
	// Only the access interface counts here; the bound upstream has an ingress hook too but is not
	// part of this number.
	EXPECT_EQ(u32_of(r, ZQV_ATTR_NUM_HOOKS), 1u);
	EXPECT_EQ(u32_of(r, ZQV_ATTR_LINK_MTU), 1500u);
	EXPECT_EQ(u32_of(r, ZQV_ATTR_EFFECTIVE_MTU), 1500u) << "no cap: the link MTU";

	// Each allocation of the exchange fails in turn: one of them is the
	// reply, which the command answers with -ENOMEM.
	bool reply_failed = false;
	for (unsigned long n = 1; n < 8; n++) {
		m.fail_alloc(n);
		int err;
		try {
			err = ctl.request(ZQV_CMD_GET_STATUS);
		} catch (const std::exception &) {
			// The failed allocation can also hit the sending side; 1 keeps that apart from every
			// errno of the module.
			err = 1; // the request itself could not be sent
		}
		m.fail_off();
		reply_failed |= err == -ENOMEM;
	}
	EXPECT_TRUE(reply_failed);
}

// SET_TUNNEL_MTU and the parameter file take the same caps, and a refused
// one leaves the cap as it was; the command says why in the extended ack.
TEST_F(ControlTest, TunnelMtuCommandAndParameterShareOneRule)
{
	const char *const below_ipv4 = "tunnel MTU below the IPv4 minimum of 68";
	const char *const tiny = "tunnel MTU below 576 would cut packets into tiny fragments";
	// The values stand on both sides of each limit, 67 and 68, then 575 and 576, with 0 as the
	// accepted way to switch the cap off.
	struct Case {
		u32 cap;
		const char *why; // null: accepted
	};
	const Case cases[] = {
		{0, nullptr},	  {1, below_ipv4}, {67, below_ipv4},  {68, tiny},
		{575, tiny},	  {576, nullptr},  {1500, nullptr},   {65535, nullptr},
	};
	ctl.socket().set_ext_ack(true);
	u32 seq = 100;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.cap);
		// What the parameter must read afterwards: the new cap if accepted, otherwise the 1400 set
		// beforehand, a value that no case uses.
		const std::string reads = (c.why ? std::string("1400") : std::to_string(c.cap)) + "\n";

		ASSERT_EQ(m.write_param("tunnel_mtu", "1400"), 0);
		m.clear_log();
		auto acks = ctl.exchange(nl_message(static_cast<u16>(ctl.family()), NLM_F_REQUEST | NLM_F_ACK, seq++,
						    ZQV_CMD_SET_TUNNEL_MTU, {nl_attr<u32>(ZQV_ATTR_TUNNEL_MTU, c.cap)}));
		ASSERT_EQ(acks.size(), 1u);
		EXPECT_EQ(acks[0].error(), c.why ? -EINVAL : 0);
		const std::string ack(acks[0].raw.begin(), acks[0].raw.end());
		if (c.why) {
			// The NUL is part of the search, so the reason has to end there and a longer text with
			// the same start does not match.
			EXPECT_NE(ack.find(std::string(c.why) + '\0'), std::string::npos) << "no reason in the ack";
			EXPECT_EQ(m.log_text(), "");
		} else {
			EXPECT_EQ(m.log_text(), "zqv_brel: tunnel_mtu set to " + std::to_string(c.cap) + "\n");
		}
		EXPECT_EQ(m.read_param("tunnel_mtu"), reads) << "by the command";

		// Back to 1400, so that the parameter file is tested from the same start and cannot pass
		// on what the command has just set.
		ASSERT_EQ(m.write_param("tunnel_mtu", "1400"), 0);
		EXPECT_EQ(m.write_param("tunnel_mtu", std::to_string(c.cap)), c.why ? -EINVAL : 0);
		EXPECT_EQ(m.read_param("tunnel_mtu"), reads) << "by the parameter file";
	}
}

// Checks that a dump spread over many reads resumes where it stopped, with nothing lost or
// repeated, from a buffer of 200 bytes up to one of 32768.
TEST_F(ControlTest, LargeDumpsAcrossSmallReads)
{
	for (u16 vlan = 1; vlan <= 200; vlan++)
		ASSERT_EQ(ctl.request(ZQV_CMD_ADD_TUNNEL, {nl_attr<u16>(ZQV_ATTR_VLAN_ID, vlan),
							  nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, ZQV_ENCAP_SOFTGRE),
							  nl_attr(ZQV_ATTR_REMOTE_IP, be32_of("192.0.2.1")),
							  nl_attr<u32>(ZQV_ATTR_TUNNEL_KEY, vlan)}),
			  0);
	for (int i = 0; i < 1000; i++)
		learn(Mac{0x02, 0, 0, 0, static_cast<u8>(i >> 8), static_cast<u8>(i)}, ap, 100);
	// A growth during the dump would make it start over (dump_test.cpp).
	kern::rhashtable_wait_growth(&ZQV(zqv_ctx)->mac_table);

	for (size_t bufsize : {size_t(200), size_t(1000), size_t(32768)}) {
		SCOPED_TRACE(bufsize);
		auto tunnels = ctl.dump(ZQV_CMD_LIST_TUNNELS, bufsize);
		ASSERT_EQ(tunnels.size(), 200u);
		for (size_t i = 0; i < tunnels.size(); i++) {
			Bytes v;
			ASSERT_TRUE(tunnels[i].find(ZQV_ATTR_VLAN_ID, &v));
			// Tunnel i has VLAN i + 1, compared as raw bytes with the low one first: the last,
			// 200, is {200, 0}.
			EXPECT_EQ(v, (Bytes{static_cast<u8>((i + 1) & 0xff), static_cast<u8>((i + 1) >> 8)}));
		}

		auto macs = ctl.dump(ZQV_CMD_DUMP_MACS, bufsize);
		std::set<Bytes> seen;
		for (const NlMsg &msg : macs) {
			Bytes mac, dev;
			ASSERT_TRUE(msg.find(ZQV_ATTR_MAC_ADDR, &mac));
			ASSERT_TRUE(msg.find(ZQV_ATTR_WLAN_IFNAME, &dev));
			EXPECT_EQ(std::string(dev.begin(), dev.end()), std::string("phy0-ap0-v100\0", 14));
			// An insert that fails means an address came twice, and the count after the loop finds
			// any that are missing. The order is not checked, as a hash table promises none.
			EXPECT_TRUE(seen.insert(mac).second);
		}
		EXPECT_EQ(seen.size(), 1000u);
	}
}

// A dump calls into the module until it ends, so rmmod must wait for it:
// refused while the dump runs, whether it is read to the end or its socket
// is closed half-way, and no kernel bug either way.
TEST_F(ControlTest, RunningDumpPinsTheModule)
{
	for (int i = 0; i < 300; i++)
		learn(Mac{0x02, 0, 0, 0, static_cast<u8>(i >> 8), static_cast<u8>(i)}, ap, 100);

	for (bool read_to_end : {true, false}) {
		SCOPED_TRACE(read_to_end ? "read to the end" : "socket closed");
		{
			// Lives only in this block. In the second round its destructor closes the socket with
			// the dump unfinished, and the check for kernel bugs comes after that.
			Control reader;
			ASSERT_GT(reader.family(), 0);
			Bytes req = nl_message(static_cast<u16>(reader.family()), NLM_F_REQUEST | NLM_F_DUMP, 1,
					       ZQV_CMD_DUMP_MACS, {});
			ASSERT_EQ(reader.socket().send(req), static_cast<int>(req.size()));
			// One read of 512 bytes starts the dump but is far too small for 300 entries, so it is
			// still running when the unload is tried.
			ASSERT_FALSE(reader.socket().recv(512).empty());
			ASSERT_TRUE(reader.socket().dump_running());

			EXPECT_EQ(m.unload(), -EBUSY);
			EXPECT_TRUE(m.loaded());
			EXPECT_EQ(ctl.request(ZQV_CMD_GET_STATUS), 0) << "a refused rmmod leaves the module working";

			while (read_to_end && reader.socket().dump_running())
				ASSERT_FALSE(reader.socket().recv(512).empty());
		}
		EXPECT_EQ(m.bugs(), 0);
	}
	// With both dumps gone nothing pins the module any more. A reference leaked by either way of
	// ending would make this fail with -EBUSY.
	EXPECT_EQ(m.unload(), 0);
	EXPECT_FALSE(m.loaded());
}

TEST_F(ControlTest, MacDumpReportsAge)
{
	learn(mac_of(0x42), ap, 100);
	// Two and a half seconds, to show that the age is given in whole seconds and rounded down to
	// 2.
	m.advance(std::chrono::milliseconds(2500));
	auto msgs = ctl.dump(ZQV_CMD_DUMP_MACS);
	ASSERT_EQ(msgs.size(), 1u);
	std::vector<u16> types;
	for (const NlAttr &a : msgs[0].attrs())
		types.push_back(a.type);
	EXPECT_EQ(types, (std::vector<u16>{ZQV_ATTR_MAC_ADDR, ZQV_ATTR_WLAN_IFNAME, ZQV_ATTR_MAC_AGE, ZQV_ATTR_VLAN_ID}));
	Bytes v;
	ASSERT_TRUE(msgs[0].find(ZQV_ATTR_MAC_AGE, &v));
	EXPECT_EQ(v, (Bytes{2, 0, 0, 0}));
	EXPECT_TRUE(ctl.dump(ZQV_CMD_LIST_TUNNELS).empty()) << "an empty list gives no messages";
}

TEST_F(ControlTest, SetEthAgainKeepsOneReferenceAndTimeoutAgesAtTheNextPass)
{
	ASSERT_EQ(ctl.request(ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "eth0")}), 0);
	m.clear_log();
	// Binding the same interface again takes the old binding down first, as the log shows. A
	// reference kept from the first round would make the count 2.
	ASSERT_EQ(ctl.request(ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "eth0")}), 0);
	EXPECT_EQ(m.log().front().text, "zqv_brel: eth ingress hook unregistered\n");
	EXPECT_EQ(netdev_refcnt_read(eth), 1);
	// Moving to another interface must give back the reference on eth0 and take exactly one on
	// eth1.
	ASSERT_EQ(ctl.request(ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "eth1")}), 0);
	EXPECT_EQ(netdev_refcnt_read(eth), 0);
	EXPECT_EQ(netdev_refcnt_read(spare), 1);

	// An access interface that is hooked but not a port may become upstream.
	ASSERT_EQ(ctl.request(ZQV_CMD_ADD_TUNNEL, {nl_attr<u16>(ZQV_ATTR_VLAN_ID, 100), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, 1)}), 0);
	EXPECT_EQ(ctl.request(ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "phy0-ap0-v100")}), 0);

	learn(mac_of(0x43), lan, 1);
	// The entry was learned under the longer default of 300 seconds. It is gone after 60, so the
	// new timeout applies to entries that already exist and not only to later ones.
	ASSERT_EQ(ctl.request(ZQV_CMD_SET_TIMEOUT, {nl_attr<u32>(ZQV_ATTR_MAC_TIMEOUT, 1)}), 0);
	m.advance(std::chrono::seconds(60));
	EXPECT_EQ(ZQV(zqv_mac_lookup)(mac_of(0x43).data(), nullptr), nullptr);
}

// Interface events and configuration commands race: one interface never
// ends up with two hook records, and the binding's reference goes once.
TEST_F(ControlTest, CommandsAndInterfaceEventsDoNotInterleave)
{
	ASSERT_EQ(ctl.request(ZQV_CMD_ADD_TUNNEL, {nl_attr<u16>(ZQV_ATTR_VLAN_ID, 5), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, 1)}), 0);
	std::atomic<bool> stop{false};
	std::atomic<int> cycles{0};
	// Creates and deletes two kinds of interface: one whose name makes it an access interface of
	// VLAN 5, and one that the other thread tries to bind as upstream. Four numbers are used in
	// turn, so names keep coming back on new devices.
	std::thread churn([&] {
		for (int i = 0; !stop.load(); i++) {
			struct net_device *d = m.add_device({.name = "wlan" + std::to_string(i % 4) + "-v5"});
			struct net_device *e = m.add_device({.name = "up" + std::to_string(i % 4)});
			m.delete_device(d);
			m.delete_device(e);
			cycles++;
		}
	});
	// Goes on until both minimums are met, 150 rounds of commands and 50 of interface changes, so
	// that a slow churn thread still gets to overlap with the commands.
	for (int i = 0; i < 150 || cycles.load() < 50; i++) {
		// The results are ignored, because an interface may vanish at any moment and either
		// outcome is then right. What counts is the state checked after the loop.
		ctl.request(ZQV_CMD_ADD_TUNNEL, {nl_attr<u16>(ZQV_ATTR_VLAN_ID, 5), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, 1)});
		ctl.request(ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "up" + std::to_string(i % 4))});
		ctl.request(ZQV_CMD_DEL_TUNNEL, {nl_attr<u16>(ZQV_ATTR_VLAN_ID, 5)});
	}
	stop = true;
	// Joined before the checks, so that no device is added or removed while the records are
	// compared.
	churn.join();
	EXPECT_EQ(m.bugs(), 0) << m.log_text();
	// Every record is unique per device.
	std::set<struct net_device *> devs;
	struct zqv_iface_hook *h;
	// Keeps the hook list still during the walk; the pointers are only compared, not followed.
	spin_lock_bh(&ZQV(zqv_ctx)->hooks_lock);
	list_for_each_entry(h, &ZQV(zqv_ctx)->hooks, list)
		EXPECT_TRUE(devs.insert(h->dev).second);
	spin_unlock_bh(&ZQV(zqv_ctx)->hooks_lock);
}

// A NIC with a VLAN filter drops tags it was not asked for: the upstream's
// filter holds the VLAN-mode tags while bound, and nothing else, and every
// hooked interface is promiscuous while hooked.
TEST_F(ControlTest, UpstreamFilterAndPromiscuity)
{
	auto tunnel = [&](u16 vlan, u8 encap) {
		A a = {nl_attr<u16>(ZQV_ATTR_VLAN_ID, vlan), nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, encap)};
		// Encapsulations from VXLAN upwards are refused without a remote address, whereas VLAN
		// mode needs none.
		if (encap >= ZQV_ENCAP_VXLAN)
			a.push_back(nl_attr(ZQV_ATTR_REMOTE_IP, be32_of("192.0.2.1")));
		return ctl.request(ZQV_CMD_ADD_TUNNEL, a);
	};
	// Lists a VLAN id as often as the filter holds it, so an id that was added twice or removed
	// once too few shows up as a duplicate.
	auto vids = [](struct net_device *d) {
		std::vector<u16> v;
		for (u16 vid = 0; vid < VLAN_N_VID; vid++)
			for (unsigned n = kern::vlan_vid_count(d, vid); n; n--)
				v.push_back(vid);
		return v;
	};
	ASSERT_EQ(tunnel(100, ZQV_ENCAP_VLAN), 0);
	ASSERT_EQ(tunnel(0, ZQV_ENCAP_VLAN), 0);
	ASSERT_EQ(tunnel(300, ZQV_ENCAP_VXLAN), 0);
	EXPECT_TRUE(vids(eth).empty()) << "nothing before the upstream is bound";
	ASSERT_EQ(ctl.request(ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "eth0")}), 0);
	EXPECT_EQ(vids(eth), (std::vector<u16>{100})) << "VLAN 0 is untagged";
	EXPECT_EQ(eth->promiscuity, 1u);
	// Changes while the upstream is bound must reach its filter at once: 7 is added, and 100
	// leaves because its tunnel turns from VLAN mode to VXLAN.
	ASSERT_EQ(tunnel(7, ZQV_ENCAP_VLAN), 0);
	ASSERT_EQ(tunnel(100, ZQV_ENCAP_VXLAN), 0);
	EXPECT_EQ(vids(eth), (std::vector<u16>{7}));
	// A new upstream takes over the tags and the old one must lose both its tags and its
	// promiscuity.
	ASSERT_EQ(ctl.request(ZQV_CMD_SET_ETH, {nl_str(ZQV_ATTR_ETH_IFNAME, "eth1")}), 0);
	EXPECT_TRUE(vids(eth).empty());
	EXPECT_EQ(eth->promiscuity, 0u);
	EXPECT_EQ(vids(spare), (std::vector<u16>{7}));
	ASSERT_EQ(ctl.request(ZQV_CMD_DEL_TUNNEL, {nl_attr<u16>(ZQV_ATTR_VLAN_ID, 7)}), 0);
	EXPECT_TRUE(vids(spare).empty());

	ASSERT_EQ(tunnel(7, ZQV_ENCAP_VLAN), 0);
	ASSERT_EQ(ctl.request(ZQV_CMD_ADD_PORT, {nl_str(ZQV_ATTR_PORT_IFNAME, "lan1"), nl_attr<u16>(ZQV_ATTR_VLAN_ID, 7)}), 0);
	EXPECT_EQ(lan->promiscuity, 1u);
	EXPECT_EQ(ap->promiscuity, 1u) << "hooked as VLAN 100's";
	// Unloaded with the upstream, a port and an access interface still hooked, so the module
	// itself has to undo every filter entry and promiscuity count.
	m.unload();
	for (struct net_device *d : {eth, lan, ap, spare}) {
		EXPECT_EQ(d->promiscuity, 0u) << d->name;
		EXPECT_TRUE(vids(d).empty()) << d->name;
	}
}

// rmmod racing a command: the family goes first and hooks are torn down
// under RTNL, so a command either runs to its end before the teardown or
// finds no family, and nothing it made outlives the module.
TEST_F(ControlTest, UnloadRacingACommand)
{
	struct Case {
		const char *what;
		u8 cmd;
		bool unload_first;
	};
	const Case cases[] = {
		{"port add, then rmmod", ZQV_CMD_ADD_PORT, false},
		{"rmmod, then port add", ZQV_CMD_ADD_PORT, true},
		{"rmmod, then eth set", ZQV_CMD_SET_ETH, true},
	};
	for (const Case &cs : cases) {
		SCOPED_TRACE(cs.what);
		// Every case ends with the module unloaded, so all but the first have to load it again.
		if (!m.loaded()) {
			ASSERT_EQ(m.load(), 0);
		}
		Control c;
		A attrs = cs.cmd == ZQV_CMD_ADD_PORT
				  ? A{nl_str(ZQV_ATTR_PORT_IFNAME, "lan1"), nl_attr<u16>(ZQV_ATTR_VLAN_ID, 100)}
				  : A{nl_str(ZQV_ATTR_ETH_IFNAME, "eth0")};
		// Neither success nor an errno, so a command that never stored its result is not taken for
		// one that worked.
		std::atomic<int> result{1};
		// Both wait for RTNL, held here, in the order of the case.
		rtnl_lock();
		std::thread first, second;
		auto command = [&] { result = c.request(cs.cmd, attrs); };
		auto unload = [&] { m.unload(); };
		first = cs.unload_first ? std::thread(unload) : std::thread(command);
		// Gives the first thread time to reach its wait for RTNL before the second one starts;
		// without the pause the order of the case would be left to chance.
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		second = cs.unload_first ? std::thread(command) : std::thread(unload);
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		rtnl_unlock();
		first.join();
		second.join();
		// Only this order has a fixed result. When rmmod goes first, the command may fail in more
		// than one way, and the test asks only that nothing is left behind.
		if (!cs.unload_first) {
			EXPECT_EQ(result.load(), 0) << "the command that had started finished";
		}
		EXPECT_EQ(m.bugs(), 0) << m.log_text();
		EXPECT_TRUE(machine_clean(m));
		// Promiscuity belongs to the device and outlives the module, so a hook that was not torn
		// down properly would still show here.
		for (struct net_device *d : {eth, lan})
			EXPECT_EQ(d->promiscuity, 0u) << d->name;
	}
}

} // namespace
