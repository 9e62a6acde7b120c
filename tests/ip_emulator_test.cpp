// SPDX-License-Identifier: GPL-2.0-or-later
// The user-mode helper and the machine's /sbin/ip: what each command line
// does to the device list and its events, exit statuses and messages, the
// record of runs, failure injection, and the contexts the helper refuses.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <linux/errno.h>
#include <linux/netdevice.h>
#include <linux/notifier.h>
#include <linux/spinlock.h>
#include <linux/umh.h>
#include "support/machine_test.h"

namespace {

using Words = std::vector<std::string>;

// Runs command lines through call_usermodehelper against a simulated machine and checks what they
// did to the devices, which notifier events followed and what the machine recorded of each run.
// The call goes from ip through helper, which builds the argument and environment arrays, while
// the fixture's notifier collects events as text for comparison. Results are wait statuses, the
// exit code shifted left by 8, so exit 1 reads 256 and exit 2 reads 512; a negative value is an
// errno from the helper itself. This environment goes with every run and is expected back
// unchanged in the record.
const Words diag_env = {"HOME=/", "PATH=/sbin:/usr/sbin:/bin:/usr/bin"};

// Runs argv (its first word is the path) as the module does.
int helper(const Words &argv, int wait = UMH_WAIT_PROC)
{
	// The helper takes arrays of mutable char pointers ended by a null pointer, hence the casts
	// and the extra push. The pointers borrow from the strings in argv and diag_env, and argv
	// needs at least the path.
	std::vector<char *> av;
	for (const std::string &w : argv)
		av.push_back(const_cast<char *>(w.c_str()));
	av.push_back(nullptr);
	std::vector<char *> ev;
	for (const std::string &w : diag_env)
		ev.push_back(const_cast<char *>(w.c_str()));
	ev.push_back(nullptr);
	return call_usermodehelper(av[0], av.data(), ev.data(), wait);
}

// Waits for the process to finish, so its exit status comes back. With no arguments the program
// name alone is passed, which yields the usage message.
int ip(const Words &args)
{
	Words argv = {"/sbin/ip"};
	argv.insert(argv.end(), args.begin(), args.end());
	return helper(argv);
}

// Turns device events into short strings such as "up h", in order of arrival. The notifier block
// is a member and the chain keeps its address, so the object must stay in place while registered.
struct Events {
	struct notifier_block nb = {};
	std::vector<std::string> seen;

	Events() { nb.notifier_call = &Events::call; }

	static int call(struct notifier_block *nb, unsigned long event, void *ptr)
	{
		// The callback is static and gets only the address of nb; subtracting the member's offset
		// leads back to the enclosing object.
		auto *self = reinterpret_cast<Events *>(reinterpret_cast<char *>(nb) - offsetof(Events, nb));
		const char *name = netdev_notifier_info_to_dev(ptr)->name;
		switch (event) {
		case NETDEV_REGISTER:
			self->seen.push_back(std::string("register ") + name);
			break;
		case NETDEV_UNREGISTER:
			self->seen.push_back(std::string("unregister ") + name);
			break;
		case NETDEV_CHANGEMTU:
			self->seen.push_back(std::string("mtu ") + name);
			break;
		case NETDEV_CHANGEADDR:
			self->seen.push_back(std::string("address ") + name);
			break;
		case NETDEV_UP:
			self->seen.push_back(std::string("up ") + name);
			break;
		case NETDEV_CHANGENAME:
			self->seen.push_back(std::string("rename ") + name);
			break;
		}
		// Event types without a case are not recorded, and NOTIFY_DONE never vetoes a change.
		return NOTIFY_DONE;
	}
};

class IpEmulator : public zqvtest::MachineTest {
protected:
	void SetUp() override { ASSERT_EQ(register_netdevice_notifier(&events.nb), 0); }
	void TearDown() override
	{
		// The notifier leaves the chain before the base teardown runs, so later device events no
		// longer reach it.
		EXPECT_EQ(unregister_netdevice_notifier(&events.nb), 0);
		MachineTest::TearDown();
	}
	// Needs at least one recorded run, as it reads the last entry.
	std::string last_err() const { return m.ip().runs().back().err; }

	Events events;
};

TEST_F(IpEmulator, VethPairIsCreatedDownAndRecorded)
{
	ASSERT_EQ(ip({"link", "add", "zqv-v5", "type", "veth", "peer", "name", "zqv-ns-v5"}), 0);
	struct net_device *host = m.device("zqv-v5");
	struct net_device *peer = m.device("zqv-ns-v5");
	ASSERT_TRUE(host && peer);
	// The peer is registered before the end named first on the command line.
	EXPECT_EQ(events.seen, (Words{"register zqv-ns-v5", "register zqv-v5"}));
	EXPECT_EQ(m.veth_peer(host), peer);
	EXPECT_EQ(m.veth_peer(peer), host);
	for (struct net_device *d : {host, peer}) {
		EXPECT_FALSE(netif_running(d));
		EXPECT_EQ(d->mtu, 1500u);
		// Bit 0 of the first octet marks multicast and bit 1 a locally administered address, so
		// the masked value 2 means the first is clear and the second set.
		EXPECT_EQ(d->dev_addr[0] & 3, 2) << "unicast, locally administered";
	}

	auto runs = m.ip().runs();
	ASSERT_EQ(runs.size(), 1u);
	EXPECT_EQ(runs[0].path, "/sbin/ip");
	EXPECT_EQ(runs[0].argv,
		  (Words{"/sbin/ip", "link", "add", "zqv-v5", "type", "veth", "peer", "name", "zqv-ns-v5"}));
	EXPECT_EQ(runs[0].envp, diag_env);
	EXPECT_EQ(runs[0].result, 0);
	EXPECT_EQ(runs[0].err, "");
	EXPECT_FALSE(runs[0].injected);
}

TEST_F(IpEmulator, AddRefusesATakenNameOfEitherEnd)
{
	m.add_device({.name = "zqv-ns-v5"});
	// Adding the device above was itself an event; clearing it lets the final check demand that
	// the refused commands caused none.
	events.seen.clear();
	EXPECT_EQ(ip({"link", "add", "zqv-v5", "type", "veth", "peer", "name", "zqv-ns-v5"}), 512);
	EXPECT_EQ(last_err(), "RTNETLINK answers: File exists\n");
	// Here the first name is the taken one. The peer normally registers first, so "other" must
	// neither appear nor show up in an event.
	EXPECT_EQ(ip({"link", "add", "zqv-ns-v5", "type", "veth", "peer", "name", "other"}), 512);
	EXPECT_EQ(m.device("zqv-v5"), nullptr);
	EXPECT_EQ(m.device("other"), nullptr);
	EXPECT_TRUE(events.seen.empty());
}

TEST_F(IpEmulator, DeletingEitherEndDeletesBoth)
{
	for (const char *end : {"a0", "b0"}) {
		ASSERT_EQ(ip({"link", "add", "a0", "type", "veth", "peer", "name", "b0"}), 0);
		events.seen.clear();
		EXPECT_EQ(ip({"link", "del", end}), 0) << end;
		EXPECT_EQ(m.device("a0"), nullptr);
		EXPECT_EQ(m.device("b0"), nullptr);
		// One unregister for each end; their order is left open.
		EXPECT_EQ(events.seen.size(), 2u);
	}
	// The same for a device deleted by other means than ip.
	ASSERT_EQ(ip({"link", "add", "a0", "type", "veth", "peer", "name", "b0"}), 0);
	m.delete_device(m.device("b0"));
	EXPECT_EQ(m.device("a0"), nullptr);

	// The pair is already gone, and a missing device is exit 1 (256), while an operation refused
	// on an existing one is exit 2 (512).
	EXPECT_EQ(ip({"link", "del", "a0"}), 256);
	EXPECT_EQ(last_err(), "Cannot find device \"a0\"\n");
	// A device not made through rtnetlink stays.
	m.add_device({.name = "eth0"});
	EXPECT_EQ(ip({"link", "del", "eth0"}), 512);
	EXPECT_EQ(last_err(), "RTNETLINK answers: Operation not supported\n");
	EXPECT_NE(m.device("eth0"), nullptr);
}

TEST_F(IpEmulator, SetChangesTheDeviceThroughItsEvents)
{
	ASSERT_EQ(ip({"link", "add", "h", "type", "veth", "peer", "name", "p"}), 0);
	struct net_device *p = m.device("p");
	struct net_device *h = m.device("h");
	events.seen.clear();
	EXPECT_EQ(ip({"link", "set", "p", "address", "02:a0:b0:10:21:32"}), 0);
	EXPECT_EQ(ip({"link", "set", "h", "mtu", "1400"}), 0);
	EXPECT_EQ(ip({"link", "set", "h", "up"}), 0);
	// One event per command, in command order, with nothing sent for the other end of the pair.
	EXPECT_EQ(events.seen, (Words{"address p", "mtu h", "up h"}));
	const unsigned char want[6] = {0x02, 0xa0, 0xb0, 0x10, 0x21, 0x32};
	EXPECT_EQ(std::memcmp(p->dev_addr, want, 6), 0);
	EXPECT_EQ(h->mtu, 1400u);
	EXPECT_TRUE(netif_running(h));
	// Bringing one end up leaves its peer down.
	EXPECT_FALSE(netif_running(p));
	for (const auto &r : m.ip().runs())
		EXPECT_EQ(r.err, "");
}

TEST_F(IpEmulator, RefusedCommandsChangeNothing)
{
	ASSERT_EQ(ip({"link", "add", "h", "type", "veth", "peer", "name", "p"}), 0);
	events.seen.clear();
	// Only the commands naming a missing device exit with 1. The two bad addresses fail
	// differently: 01:00:5e:00:00:01 is well formed but multicast, while the other has five octets
	// and does not parse. The long interface name has 19 characters, where 15 is the limit.
	struct Case {
		Words args;
		int result;
		std::string err;
	} cases[] = {
		{{"link", "set", "gone", "up"}, 256, "Cannot find device \"gone\"\n"},
		{{"link", "set", "gone", "mtu", "1400"}, 256, "Cannot find device \"gone\"\n"},
		{{"link", "set", "h", "mtu", "10"}, 512, "Error: mtu less than device minimum.\n"},
		{{"link", "set", "h", "mtu", "x"}, 512, "Error: argument \"x\" is wrong: Invalid \"mtu\" value\n"},
		{{"link", "set", "h", "address", "01:00:5e:00:00:01"}, 512,
		 "RTNETLINK answers: Cannot assign requested address\n"},
		{{"link", "set", "h", "address", "02:00:00:00:00"}, 512, "\"02:00:00:00:00\" is invalid lladdr.\n"},
		{{"link", "set", "h", "mtu"}, 512, "Command line is not complete. Try option \"help\"\n"},
		{{"link", "add", "a-name-far-too-long", "type", "veth", "peer", "name", "x"}, 512,
		 "Error: argument \"a-name-far-too-long\" is wrong: \"name\" not a valid ifname\n"},
		{{"link", "add", "x", "type", "dummy"}, 512, "Error: Unknown device type.\n"},
		{{"link", "show"}, 512, "Command \"show\" is unknown, try \"ip link help\".\n"},
		{{"addr", "add"}, 512, "Object \"addr\" is unknown, try \"ip help\".\n"},
		{{}, 512, "Usage: ip [ OPTIONS ] OBJECT { COMMAND | help }\n"},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(ip(c.args), c.result) << testing::PrintToString(c.args);
		EXPECT_EQ(last_err(), c.err) << testing::PrintToString(c.args);
	}
	// Checked after the whole table, so one event from any refused command would fail it.
	EXPECT_TRUE(events.seen.empty());
	EXPECT_EQ(m.device("h")->mtu, 1500u);
}

TEST_F(IpEmulator, OnlySbinIpExists)
{
	EXPECT_EQ(helper({"/bin/ip", "link", "del", "x"}), -ENOENT);
	EXPECT_EQ(helper({"/bin/true"}, UMH_WAIT_EXEC), -ENOENT);
	// Without waiting, even a missing program reports 0; the same path with UMH_WAIT_EXEC gives
	// -ENOENT.
	EXPECT_EQ(helper({"/bin/true"}, UMH_NO_WAIT), 0);
	// Waiting only for the start does not report the exit status.
	EXPECT_EQ(helper({"/sbin/ip", "link", "del", "x"}, UMH_WAIT_EXEC), 0);
	auto runs = m.ip().runs();
	ASSERT_EQ(runs.size(), 4u);
	EXPECT_EQ(runs[0].path, "/bin/ip");
	EXPECT_EQ(runs[0].result, -ENOENT);
	// The record keeps the exit status of 256 that the fourth call hid from its caller, and runs
	// of missing programs are recorded as well.
	EXPECT_EQ(runs[3].result, 256);
	m.ip().clear_runs();
	EXPECT_TRUE(m.ip().runs().empty());
}

TEST_F(IpEmulator, InjectedFailuresDoNothing)
{
	// The second run from here exits with 1 and has no effect. The fault is then spent, so
	// repeating the same command succeeds.
	m.ip().fail_nth(2, sim::exit_status(1));
	EXPECT_EQ(ip({"link", "add", "h", "type", "veth", "peer", "name", "p"}), 0);
	EXPECT_EQ(ip({"link", "set", "h", "up"}), 256);
	EXPECT_EQ(ip({"link", "set", "h", "up"}), 0);
	EXPECT_EQ(events.seen, (Words{"register p", "register h", "up h"}));
	EXPECT_TRUE(m.ip().runs()[1].injected);

	// A star stands for any one word, and the pattern need only match the start of the arguments:
	// it catches "link set p mtu 1400" but not the address command.
	m.ip().fail_matching({"link", "set", "*", "mtu"}, sim::exit_status(2));
	EXPECT_EQ(ip({"link", "set", "p", "mtu", "1400"}), 512);
	EXPECT_EQ(ip({"link", "set", "p", "address", "02:00:00:00:00:09"}), 0);
	EXPECT_EQ(m.device("p")->mtu, 1500u);

	// An empty pattern matches any command, and a negative result is returned as it is. The
	// earlier mtu rule is still active and is consulted first, so that command keeps giving 512.
	m.ip().fail_matching({}, -ENOENT);
	EXPECT_EQ(ip({"link", "set", "p", "mtu", "1400"}), 512) << "the first match wins";
	EXPECT_EQ(ip({"link", "del", "h"}), -ENOENT);
	EXPECT_NE(m.device("h"), nullptr);

	m.ip().clear_faults();
	EXPECT_EQ(ip({"link", "del", "h"}), 0);
}

TEST_F(IpEmulator, HiddenEndIsMissingUnderItsName)
{
	m.ip().hide_after_add(sim::VethEnd::peer);
	ASSERT_EQ(ip({"link", "add", "h", "type", "veth", "peer", "name", "p"}), 0);
	EXPECT_EQ(m.device("p"), nullptr);
	ASSERT_NE(m.device("h"), nullptr);
	struct net_device *hidden = m.veth_peer(m.device("h"));
	ASSERT_NE(hidden, nullptr);
	// Copied because the device is deleted before the name is looked up again.
	const std::string hidden_name = hidden->name;
	EXPECT_EQ(hidden_name, "hidden" + std::to_string(hidden->ifindex));
	// Rolling back through the visible end removes the hidden one too.
	EXPECT_EQ(ip({"link", "del", "h"}), 0);
	EXPECT_EQ(m.device(hidden_name), nullptr);

	// Now the end named first is hidden. Deleting by "h" finds nothing and exits with 1, so the
	// pair has to be removed through "p".
	m.ip().hide_after_add(sim::VethEnd::name);
	ASSERT_EQ(ip({"link", "add", "h", "type", "veth", "peer", "name", "p"}), 0);
	EXPECT_EQ(m.device("h"), nullptr);
	EXPECT_EQ(ip({"link", "del", "h"}), 256);
	EXPECT_EQ(ip({"link", "del", "p"}), 0);
}

// Uses a machine of its own, without the fixture's notifier, and counts the bugs the machine
// reports for calls from a forbidden context.
TEST(Umh, RefusedContexts)
{
	sim::Machine m;
	m.fail_op("call_usermodehelper");
	EXPECT_EQ(ip({"link", "add", "h", "type", "veth", "peer", "name", "p"}), -ENOMEM);
	m.fail_off();

	rtnl_lock();
	// With RTNL already held, the helper refuses with -EDEADLK instead of running, and the machine
	// counts one bug. The injected -ENOMEM before it counted none.
	EXPECT_EQ(ip({"link", "add", "h", "type", "veth", "peer", "name", "p"}), -EDEADLK);
	rtnl_unlock();
	EXPECT_EQ(m.bugs(), 1);

	spinlock_t lock;
	spin_lock_init(&lock);
	spin_lock(&lock);
	// Under a spinlock the command still runs, and 256 is just its answer for a missing device.
	// The misuse shows only in the bug count.
	EXPECT_EQ(ip({"link", "del", "x"}), 256);
	spin_unlock(&lock);
	EXPECT_EQ(m.bugs(), 2) << "sleeping in atomic context";

	// Of the three attempts only the last reached the program; the two refused ones left no record
	// and no device.
	EXPECT_EQ(m.ip().runs().size(), 1u);
	EXPECT_EQ(m.device("h"), nullptr);
}

} // namespace
