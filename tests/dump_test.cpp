// SPDX-License-Identifier: GPL-2.0-or-later
// The control family's dumps while the gateway changes between their parts:
// the tunnel dump goes on after the last VLAN it sent, the MAC dump keeps
// its walk of the table from part to part, and a dump that may have missed
// or repeated something says so with NLM_F_DUMP_INTR.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>

#include <linux/netdevice.h>
#include <linux/rhashtable.h>
#include <net/genetlink.h>
#include <net/netlink.h>
#include "support/frames.h"
#include "support/module_test.h"
#include "support/nl.h"

using namespace zqvtest;

namespace {

// A dump read in parts.
struct Dumped {
	// The family's messages, in order.
	std::vector<NlMsg> msgs;
	// How many of them each part held.
	std::vector<size_t> parts;
	// Which messages were flagged NLM_F_DUMP_INTR, and whether NLMSG_DONE was.
	std::vector<size_t> flagged;
	bool done_flagged = false;
	int error = 1;

	bool interrupted() const { return done_flagged || !flagged.empty(); }
};

u16 vlan_of(const NlMsg &m)
{
	Bytes v;
	EXPECT_TRUE(m.find(ZQV_ATTR_VLAN_ID, &v));
	u16 vlan = 0;
	std::memcpy(&vlan, v.data(), std::min(v.size(), sizeof(vlan)));
	return vlan;
}

Bytes mac_attr(const NlMsg &m)
{
	Bytes v;
	EXPECT_TRUE(m.find(ZQV_ATTR_MAC_ADDR, &v));
	return v;
}

std::string dev_of(const NlMsg &m)
{
	Bytes v;
	EXPECT_TRUE(m.find(ZQV_ATTR_WLAN_IFNAME, &v));
	return std::string(reinterpret_cast<const char *>(v.data()));
}

class DumpTest : public ModuleTest {
protected:
	// Reads the dump of cmd bufsize bytes at a time; between(d) runs after
	// each part but the last, with what was read so far.
	Dumped dump(u8 cmd, size_t bufsize, const std::function<void(const Dumped &)> &between = {})
	{
		Dumped d;
		Bytes req = nl_message(static_cast<u16>(ctl.family()), NLM_F_REQUEST | NLM_F_DUMP, 7, cmd, {});
		EXPECT_EQ(ctl.socket().send(req), static_cast<int>(req.size()));
		for (bool done = false; !done;) {
			Bytes part = ctl.socket().recv(bufsize);
			if (part.empty()) {
				ADD_FAILURE() << "the dump ended without NLMSG_DONE";
				break;
			}
			size_t n = 0;
			for (NlMsg &msg : nl_parse(part)) {
				const bool intr = msg.flags & NLM_F_DUMP_INTR;
				if (msg.type == NLMSG_DONE || msg.type == NLMSG_ERROR) {
					done = true;
					d.error = msg.error();
					d.done_flagged = intr;
					continue;
				}
				if (intr)
					d.flagged.push_back(d.msgs.size());
				d.msgs.push_back(std::move(msg));
				n++;
			}
			d.parts.push_back(n);
			if (between && !done)
				between(d);
		}
		return d;
	}

	int add_tunnel(u16 vlan, u32 key)
	{
		return changer.request(ZQV_CMD_ADD_TUNNEL, {nl_attr<u16>(ZQV_ATTR_VLAN_ID, vlan),
							nl_attr<u8>(ZQV_ATTR_ENCAP_TYPE, ZQV_ENCAP_SOFTGRE),
							nl_attr(ZQV_ATTR_REMOTE_IP, sim::Machine::ipv4("192.0.2.1")),
							nl_attr<u32>(ZQV_ATTR_TUNNEL_KEY, key)});
	}

	int del_tunnel(u16 vlan) { return changer.request(ZQV_CMD_DEL_TUNNEL, {nl_attr<u16>(ZQV_ATTR_VLAN_ID, vlan)}); }

	// The reader's socket, and another for the changes a dump meets.
	Control ctl, changer;
};

// 300 tunnels read in parts of about 38, with a change after the first
// part. Tunnels there throughout come once; none comes twice; a tunnel
// added or updated comes when its VLAN is above the last one sent, with
// what it holds then; the first message after the change is flagged, and
// only it.
TEST_F(DumpTest, TunnelDumpGoesOnAfterTheLastVlanSent)
{
	struct Case {
		const char *what;
		// Given the VLANs of the first part: makes the change and says
		// which VLANs it touched.
		std::function<std::set<u16>(const std::vector<u16> &)> change;
		// Touched VLANs that must come, and ones that must not.
		std::set<u16> come;
		std::set<u16> never;
	};
	auto del = [this](u16 vlan) { EXPECT_EQ(del_tunnel(vlan), 0) << vlan; };
	auto add = [this](u16 vlan, u32 key) { EXPECT_EQ(add_tunnel(vlan, key), 0) << vlan; };
	const Case cases[] = {
		{"nothing changed", [](const std::vector<u16> &) { return std::set<u16>{}; }, {}, {}},
		{"20 sent tunnels deleted",
		 [&](const std::vector<u16> &sent) {
			 std::set<u16> touched(sent.begin(), sent.begin() + 20);
			 for (u16 v : touched)
				 del(v);
			 return touched;
		 },
		 {},
		 {}},
		{"20 sent tunnels deleted and added again",
		 [&](const std::vector<u16> &sent) {
			 std::set<u16> touched(sent.begin(), sent.begin() + 20);
			 for (u16 v : touched)
				 del(v);
			 for (u16 v : touched)
				 add(v, v);
			 return touched;
		 },
		 {},
		 {}},
		{"20 tunnels not yet sent deleted",
		 [&](const std::vector<u16> &) {
			 std::set<u16> touched;
			 for (u16 v = 200; v < 220; v++) {
				 del(v);
				 touched.insert(v);
			 }
			 return touched;
		 },
		 {},
		 {200, 210, 219}},
		{"tunnels added below and above",
		 [&](const std::vector<u16> &) {
			 std::set<u16> touched = {0};
			 add(0, 1);
			 for (u16 v = 301; v <= 310; v++) {
				 add(v, 77);
				 touched.insert(v);
			 }
			 return touched;
		 },
		 {301, 305, 310},
		 {0}},
		{"a sent and an unsent tunnel updated",
		 [&](const std::vector<u16> &sent) {
			 add(sent[5], 77);
			 add(250, 77);
			 return std::set<u16>{sent[5], 250};
		 },
		 {250},
		 {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		for (u16 v = 0; v <= 310; v++)
			del_tunnel(v);
		for (u16 v = 1; v <= 300; v++)
			ASSERT_EQ(add_tunnel(v, v), 0);

		std::set<u16> touched;
		// Room for some twenty tunnels with their figures in the first part.
		Dumped d = dump(ZQV_CMD_LIST_TUNNELS, 4000, [&](const Dumped &so_far) {
			if (so_far.parts.size() != 1)
				return;
			std::vector<u16> sent;
			for (const NlMsg &msg : so_far.msgs)
				sent.push_back(vlan_of(msg));
			touched = c.change(sent);
		});
		ASSERT_EQ(d.error, 0);
		ASSERT_GT(d.parts.size(), 5u);
		ASSERT_GT(d.parts[0], 20u);

		std::map<u16, int> seen;
		for (size_t i = 0; i < d.msgs.size(); i++) {
			u16 vlan = vlan_of(d.msgs[i]);
			EXPECT_EQ(++seen[vlan], 1) << "VLAN " << vlan << " came twice";
			// What the tunnel held when it was sent: before the change
			// in the first part, after it in the others.
			u32 want = vlan;
			if (i >= d.parts[0]) {
				rcu_read_lock();
				const struct zqv_tunnel *t = ZQV(zqv_tunnel_find)(vlan);
				want = t ? t->key : 0;
				rcu_read_unlock();
			}
			Bytes key;
			ASSERT_TRUE(d.msgs[i].find(ZQV_ATTR_TUNNEL_KEY, &key));
			EXPECT_EQ(key, Bytes({static_cast<u8>(want), static_cast<u8>(want >> 8), 0, 0})) << vlan;
		}
		for (u16 v = 1; v <= 300; v++) {
			if (!touched.count(v)) {
				EXPECT_EQ(seen.count(v), 1u) << "VLAN " << v << " was there throughout and did not come";
			}
		}
		for (u16 v : c.come)
			EXPECT_EQ(seen.count(v), 1u) << "VLAN " << v << " did not come";
		for (u16 v : c.never)
			EXPECT_EQ(seen.count(v), 0u) << "VLAN " << v << " came";

		if (touched.empty()) {
			EXPECT_FALSE(d.interrupted());
		} else {
			EXPECT_EQ(d.flagged, std::vector<size_t>{d.parts[0]}) << "the first message after the change";
			EXPECT_FALSE(d.done_flagged);
		}
	}
}

// A change after the last message sent: only NLMSG_DONE can say so.
TEST_F(DumpTest, TunnelDumpChangedBeforeItsEndFlagsDone)
{
	for (u16 v = 1; v <= 300; v++)
		ASSERT_EQ(add_tunnel(v, v), 0);
	bool changed = false;
	Dumped d = dump(ZQV_CMD_LIST_TUNNELS, 2000, [&](const Dumped &so_far) {
		if (!changed && so_far.msgs.size() == 300) {
			EXPECT_EQ(del_tunnel(1), 0);
			changed = true;
		}
	});
	ASSERT_TRUE(changed) << "the last part ended before the list did";
	EXPECT_EQ(d.msgs.size(), 300u);
	EXPECT_TRUE(d.flagged.empty());
	EXPECT_TRUE(d.done_flagged);
}

class MacDumpTest : public DumpTest {
protected:
	void SetUp() override
	{
		DumpTest::SetUp();
		ap = m.add_device({.name = "phy0-ap0-v100"});
		lan = m.add_device({.name = "lan1"});
	}

	static Mac client(u32 i)
	{
		return Mac{0x02, 0x00, static_cast<u8>(i >> 16), static_cast<u8>(i >> 8), static_cast<u8>(i), 0x01};
	}

	// Clients from..to-1, on the access interface and the port in turn;
	// then until the table has stopped growing.
	void learn(u32 from, u32 to)
	{
		for (u32 i = from; i < to; i++) {
			const Mac mac = client(i);
			rcu_read_lock();
			ZQV(zqv_mac_learn)(mac.data(), i % 2 ? lan : ap, i % 2 ? 20 : 100);
			rcu_read_unlock();
		}
		kern::rhashtable_wait_growth(&ZQV(zqv_ctx)->mac_table);
	}

	const void *table() { return rcu_access_pointer(ZQV(zqv_ctx)->mac_table.tbl); }

	struct net_device *ap, *lan;
};

// 3000 clients read in parts of about 60, with a change half-way. Learning
// and removing the entries of an interface other than the one of the entry
// due next lose no entry that stayed, repeat none, and flag nothing. When
// the entry due next goes, or the table grows or shrinks, the walk may have
// missed or repeated entries, and the dump is flagged.
TEST_F(MacDumpTest, MacDumpGoesOnWhereItStopped)
{
	struct Case {
		const char *what;
		// Given the entry due next: what changes.
		std::function<void(const NlMsg &next)> change;
		bool flagged;
		// Every entry that stayed came; else only that none came twice.
		bool complete;
	};
	auto other = [this](const NlMsg &e) { return dev_of(e) == "lan1" ? ap : lan; };
	auto same = [this](const NlMsg &e) { return dev_of(e) == "lan1" ? lan : ap; };
	const Case cases[] = {
		{"nothing changed", [](const NlMsg &) {}, false, true},
		{"the other interface's entries removed",
		 [&](const NlMsg &next) { ZQV(zqv_mac_remove_by_dev)(other(next)); }, false, true},
		{"clients learned", [&](const NlMsg &) { learn(5000, 5050); }, false, true},
		{"the interface of the entry due next removed",
		 [&](const NlMsg &next) { ZQV(zqv_mac_remove_by_dev)(same(next)); }, true, false},
		{"learning grew the table", [&](const NlMsg &) { learn(5000, 6500); }, true, true},
		{"the table flushed", [&](const NlMsg &) { ZQV(zqv_mac_flush)(); }, true, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ZQV(zqv_mac_flush)();
		// 4096 buckets: 50 more do not make the table grow, 1500 more do.
		learn(0, 3000);
		const void *grown = table();

		// Unchanged, a dump is the same walk every time: the entry due
		// after half the parts is known beforehand.
		Dumped before = dump(ZQV_CMD_DUMP_MACS, 4096);
		ASSERT_EQ(before.error, 0);
		ASSERT_EQ(before.msgs.size(), 3000u);
		ASSERT_GT(before.parts.size(), 20u);
		EXPECT_FALSE(before.interrupted());
		const size_t half = before.parts.size() / 2;
		size_t sent = 0;
		for (size_t p = 0; p < half; p++)
			sent += before.parts[p];
		const NlMsg &next = before.msgs[sent];

		std::set<Bytes> stayed;
		Dumped d = dump(ZQV_CMD_DUMP_MACS, 4096, [&](const Dumped &so_far) {
			if (so_far.parts.size() != half)
				return;
			ASSERT_EQ(so_far.msgs.size(), sent);
			c.change(next);
			for (u32 i = 0; i < 3000; i++) {
				const Mac mac = client(i);
				if (ZQV(zqv_mac_lookup)(mac.data(), nullptr))
					stayed.insert(Bytes(mac.begin(), mac.end()));
			}
		});
		ASSERT_EQ(d.error, 0);
		EXPECT_EQ(d.interrupted(), c.flagged);
		// A flush may shrink the table, in the background, or not yet.
		if (std::string(c.what) != "the table flushed") {
			EXPECT_EQ(table() != grown, std::string(c.what) == "learning grew the table");
		}

		std::map<Bytes, int> seen;
		for (const NlMsg &msg : d.msgs)
			seen[mac_attr(msg)]++;
		for (const Bytes &mac : stayed) {
			if (c.complete) {
				EXPECT_GE(seen[mac], 1) << "an entry that stayed did not come";
			}
		}
		if (!c.flagged) {
			for (auto &[mac, n] : seen)
				EXPECT_EQ(n, 1) << "an entry came " << n << " times";
		}
		if (std::string(c.what) == "nothing changed") {
			ASSERT_EQ(d.msgs.size(), before.msgs.size());
			for (size_t i = 0; i < d.msgs.size(); i++)
				EXPECT_EQ(mac_attr(d.msgs[i]), mac_attr(before.msgs[i])) << i;
		}
	}
}

} // namespace
