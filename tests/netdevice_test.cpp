// SPDX-License-Identifier: GPL-2.0-or-later
// Devices, namespaces, RTNL and the netdevice notifier chain; the sysfs and
// proc files the machine shows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/netdevice.h>
#include <linux/proc_fs.h>
#include "support/module_test.h"

using namespace zqvtest;

namespace {

// Tests the simulated kernel itself: its device list, notifier chain, RTNL, reference counts, and
// sysfs and proc files. For the notifier tests a Recorder is registered, devices are changed
// through the machine, and the recorded Events are compared with an exact list, so order and
// absence count as much as presence. The file tests open paths through the kernel calls or the
// machine, with small show functions supplying the proc text. Those functions share globals with
// their tests, which reset them before use. A Recorder must be unregistered before it goes out of
// scope.
struct Event {
	unsigned long what;
	std::string dev;
	bool operator==(const Event &) const = default;
};

// Lets gtest print an event as its number and device name when two lists differ.
std::ostream &operator<<(std::ostream &os, const Event &e)
{
	return os << "{" << e.what << " " << e.dev << "}";
}

// A notifier that records every event, what RTNL and the device looked like
// during it, and can veto one event.
struct Recorder {
	// The chain keeps the address of this member, so a registered Recorder must not be moved or
	// copied.
	struct notifier_block nb = {};
	std::vector<Event> events;
	// Stays false once a single event arrives without RTNL held by the calling thread.
	bool always_under_rtnl = true;
	// Filled only on NETDEV_UNREGISTER, one entry for each such event; findable is filled
	// alongside it.
	std::vector<u8> reg_states;
	// Whether the device could still be found by name in its own namespace during the event.
	std::vector<bool> findable;
	std::vector<u32> mtu_before;
	// A veto needs both this event and veto_dev to match.
	unsigned long veto_event = 0;
	std::string veto_dev;

	Recorder() { nb.notifier_call = &Recorder::call; }

	// The chain passes back only the notifier_block, so the Recorder is found by subtracting that
	// member's offset, as container_of does. The event is stored before the veto is decided, so a
	// vetoed event still appears in the list.
	static int call(struct notifier_block *nb, unsigned long event, void *ptr)
	{
		Recorder *r = reinterpret_cast<Recorder *>(reinterpret_cast<char *>(nb) -
							   offsetof(Recorder, nb));
		struct net_device *dev = netdev_notifier_info_to_dev(ptr);
		r->events.push_back({event, dev->name});
		r->always_under_rtnl = r->always_under_rtnl && lockdep_rtnl_is_held();
		if (event == NETDEV_UNREGISTER) {
			r->reg_states.push_back(dev->reg_state);
			r->findable.push_back(__dev_get_by_name(dev_net(dev), dev->name) != nullptr);
		}
		// Only the MTU events are read through the extended info structure; for the others the ext
		// part must not be touched.
		if (event == NETDEV_CHANGEMTU || event == NETDEV_PRECHANGEMTU)
			r->mtu_before.push_back(static_cast<netdev_notifier_info_ext *>(ptr)->ext.mtu);
		// The errno is packed into a notifier result that stops the chain, and the caller gets
		// -EBUSY back out of it.
		if (event == r->veto_event && r->veto_dev == dev->name)
			return notifier_from_errno(-EBUSY);
		return NOTIFY_DONE;
	}
};

using Devices = MachineTest;

TEST_F(Devices, NotifierReplaysEveryNamespaceOnRegisterAndUnregister)
{
	struct net *ns = m.add_namespace("blue");
	m.add_device({.name = "eth0"});
	m.add_device({.name = "wlan0", .up = false});
	m.add_device({.name = "eth0", .net = ns});

	Recorder r;
	ASSERT_EQ(register_netdevice_notifier(&r.nb), 0);
	// The replay sends NETDEV_UP only for devices that are up, so wlan0 shows its registration
	// alone. The second eth0 is the one in "blue".
	EXPECT_EQ(r.events, (std::vector<Event>{{NETDEV_REGISTER, "eth0"},
						 {NETDEV_UP, "eth0"},
						 {NETDEV_REGISTER, "wlan0"},
						 {NETDEV_REGISTER, "eth0"},
						 {NETDEV_UP, "eth0"}}));
	r.events.clear();
	ASSERT_EQ(unregister_netdevice_notifier(&r.nb), 0);
	// Devices come in the same order as on registration, but each one that is up goes down before
	// it is unregistered.
	EXPECT_EQ(r.events, (std::vector<Event>{{NETDEV_GOING_DOWN, "eth0"},
						 {NETDEV_DOWN, "eth0"},
						 {NETDEV_UNREGISTER, "eth0"},
						 {NETDEV_UNREGISTER, "wlan0"},
						 {NETDEV_GOING_DOWN, "eth0"},
						 {NETDEV_DOWN, "eth0"},
						 {NETDEV_UNREGISTER, "eth0"}}));
	EXPECT_TRUE(r.always_under_rtnl);
	// Replayed unregistrations are about a notifier, not the devices.
	EXPECT_EQ(r.reg_states, (std::vector<u8>(3, NETREG_REGISTERED)));

	// Gone from the chain: later events do not reach it.
	r.events.clear();
	m.add_device({.name = "eth1"});
	EXPECT_TRUE(r.events.empty());
	EXPECT_EQ(unregister_netdevice_notifier(&r.nb), -ENOENT);
}

TEST_F(Devices, FailedNotifierRegistrationLeavesNothingRegistered)
{
	m.add_device({.name = "eth0"});
	m.add_device({.name = "eth1"});
	m.add_device({.name = "eth2"});

	Recorder injected;
	// The injected failure strikes before the replay, so the notifier hears nothing at all.
	m.fail_op("register_netdevice_notifier");
	EXPECT_EQ(register_netdevice_notifier(&injected.nb), -ENOMEM);
	m.fail_off();
	EXPECT_TRUE(injected.events.empty());

	// A veto during the replay unwinds the devices already told, newest first.
	Recorder vetoing;
	vetoing.veto_event = NETDEV_REGISTER;
	vetoing.veto_dev = "eth2";
	EXPECT_EQ(register_netdevice_notifier(&vetoing.nb), -EBUSY);
	// eth2 refused its own registration, so it gets neither NETDEV_UP nor an unwinding. eth1 and
	// then eth0 had been announced in full and are taken back in full.
	EXPECT_EQ(vetoing.events,
		  (std::vector<Event>{{NETDEV_REGISTER, "eth0"}, {NETDEV_UP, "eth0"},
				      {NETDEV_REGISTER, "eth1"}, {NETDEV_UP, "eth1"},
				      {NETDEV_REGISTER, "eth2"},
				      {NETDEV_GOING_DOWN, "eth1"}, {NETDEV_DOWN, "eth1"},
				      {NETDEV_UNREGISTER, "eth1"},
				      {NETDEV_GOING_DOWN, "eth0"}, {NETDEV_DOWN, "eth0"},
				      {NETDEV_UNREGISTER, "eth0"}}));

	injected.events.clear();
	vetoing.events.clear();
	// A notifier left on the chain by either failure would record this device.
	m.add_device({.name = "eth3"});
	EXPECT_TRUE(injected.events.empty());
	EXPECT_TRUE(vetoing.events.empty());
}

TEST_F(Devices, ChangesReportTheirEventsUnderRtnl)
{
	Recorder r;
	ASSERT_EQ(register_netdevice_notifier(&r.nb), 0);
	struct net_device *dev = m.add_device({.name = "phy0-ap0", .mtu = 1500});
	EXPECT_EQ(m.set_mtu(dev, 1500), 0) << "an unchanged MTU is no event";
	EXPECT_EQ(m.set_mtu(dev, 1400), 0);
	EXPECT_EQ(dev->mtu, 1400u);
	EXPECT_EQ(m.set_address(dev, {2, 0, 0, 0, 0, 9}), 0);
	EXPECT_EQ(dev->dev_addr[5], 9);
	EXPECT_EQ(m.rename_device(dev, "phy0-ap0-v20"), 0);
	EXPECT_EQ(m.set_up(dev, false), 0);
	EXPECT_FALSE(netif_running(dev));
	EXPECT_EQ(m.set_up(dev, true), 0);
	EXPECT_TRUE(m.delete_device(dev));

	const std::string n = "phy0-ap0", v = "phy0-ap0-v20";
	// Bringing a device up for real sends NETDEV_PRE_UP first, which the replay on registration
	// leaves out. The rename is reported once, with the new name already in place.
	EXPECT_EQ(r.events, (std::vector<Event>{{NETDEV_REGISTER, n},
						 {NETDEV_PRE_UP, n},
						 {NETDEV_UP, n},
						 {NETDEV_PRECHANGEMTU, n},
						 {NETDEV_CHANGEMTU, n},
						 {NETDEV_PRE_CHANGEADDR, n},
						 {NETDEV_CHANGEADDR, n},
						 {NETDEV_CHANGENAME, v},
						 {NETDEV_GOING_DOWN, v},
						 {NETDEV_DOWN, v},
						 {NETDEV_PRE_UP, v},
						 {NETDEV_UP, v},
						 {NETDEV_GOING_DOWN, v},
						 {NETDEV_DOWN, v},
						 {NETDEV_UNREGISTER, v}}));
	// The one real change, 1500 to 1400, sends two MTU events, and both carry the old value.
	EXPECT_EQ(r.mtu_before, (std::vector<u32>{1500, 1500}));
	EXPECT_TRUE(r.always_under_rtnl);
	// During its unregistration the device is off the list and says so.
	EXPECT_EQ(r.reg_states, std::vector<u8>{NETREG_UNREGISTERING});
	EXPECT_EQ(r.findable, std::vector<bool>{false});
	EXPECT_EQ(m.device(v), nullptr);
	ASSERT_EQ(unregister_netdevice_notifier(&r.nb), 0);
}

TEST_F(Devices, VetoedMtuChangeIsUndone)
{
	struct net_device *dev = m.add_device({.name = "eth0", .mtu = 1500});
	Recorder r;
	ASSERT_EQ(register_netdevice_notifier(&r.nb), 0);
	r.events.clear();
	r.veto_event = NETDEV_PRECHANGEMTU;
	r.veto_dev = "eth0";
	EXPECT_EQ(m.set_mtu(dev, 9000), -EBUSY);
	EXPECT_EQ(dev->mtu, 1500u);
	// The veto falls on the event before the change, so NETDEV_CHANGEMTU must not follow.
	EXPECT_EQ(r.events, (std::vector<Event>{{NETDEV_PRECHANGEMTU, "eth0"}}));
	ASSERT_EQ(unregister_netdevice_notifier(&r.nb), 0);
}

TEST_F(Devices, NamesAreCheckedPerNamespace)
{
	struct net *ns = m.add_namespace("blue");
	m.add_device({.name = "eth0"});
	// A null net stands for the namespace that already holds eth0, hence -EEXIST there and success
	// for the same name in "blue". Names are limited to 15 characters because the terminating zero
	// takes the sixteenth byte.
	struct {
		const char *name;
		struct net *net;
		int err;
	} const cases[] = {
		{"", nullptr, -EINVAL},
		{"0123456789abcdef", nullptr, -EINVAL}, // 16 characters
		{"0123456789abcde", nullptr, 0},         // 15 fit
		{"a/b", nullptr, -EINVAL},
		{"a b", nullptr, -EINVAL},
		{"..", nullptr, -EINVAL},
		{"eth0", nullptr, -EEXIST},
		{"eth0", ns, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct net_device *dev = nullptr;
		EXPECT_EQ(m.create_device({.name = c.name, .net = c.net}, &dev), c.err);
		// The output pointer is set on success only.
		EXPECT_EQ(dev != nullptr, c.err == 0);
	}
	struct net_device *eth1 = m.add_device({.name = "eth1"});
	// A rename goes through the same checks as a creation, and a refused one keeps the old name.
	EXPECT_EQ(m.rename_device(eth1, "eth0"), -EEXIST);
	EXPECT_EQ(m.rename_device(eth1, "bad/name"), -EINVAL);
	EXPECT_STREQ(eth1->name, "eth1");
}

TEST_F(Devices, LookupsTakeCountedReferencesInTheirNamespaceOnly)
{
	struct net *ns = m.add_namespace("blue");
	struct net_device *a = m.add_device({.name = "eth0"});
	struct net_device *b = m.add_device({.name = "veth1", .net = ns});
	struct net_device *c = m.add_device({.name = "eth2"});
	EXPECT_NE(a->ifindex, b->ifindex);
	EXPECT_EQ(dev_net(b), ns);
	EXPECT_FALSE(net_eq(dev_net(a), dev_net(b)));

	struct net_device *got = dev_get_by_name(&init_net, "eth0");
	EXPECT_EQ(got, a);
	// This count belongs to one device, while dev_ref adds up the references on all of them; after
	// the next lookup it is 2 although eth0 still has 1.
	EXPECT_EQ(netdev_refcnt_read(a), 1);
	EXPECT_EQ(kern::acct_live(kern::Kind::dev_ref), 1);
	EXPECT_EQ(dev_get_by_index(&init_net, c->ifindex), c);
	EXPECT_EQ(kern::acct_live(kern::Kind::dev_ref), 2);
	// A lookup in the wrong namespace finds nothing and takes no reference, so only three puts are
	// needed below.
	EXPECT_EQ(dev_get_by_name(&init_net, "veth1"), nullptr);
	EXPECT_EQ(dev_get_by_index(&init_net, b->ifindex), nullptr);
	EXPECT_EQ(dev_get_by_name(ns, "veth1"), b);
	dev_put(got);
	dev_put(c);
	dev_put(b);
	EXPECT_EQ(netdev_refcnt_read(a), 0);

	std::vector<std::string> names;
	struct net_device *dev;
	rcu_read_lock();
	for_each_netdev_rcu(&init_net, dev)
		names.push_back(dev->name);
	rcu_read_unlock();
	EXPECT_EQ(names, (std::vector<std::string>{"eth0", "eth2"}));

	rtnl_lock();
	// The variants with leading underscores take no reference and rely on RTNL instead; dev_ref is
	// still 0 afterwards without any put.
	EXPECT_EQ(__dev_get_by_name(&init_net, "eth2"), c);
	EXPECT_EQ(__dev_get_by_index(ns, b->ifindex), b);
	rtnl_unlock();
	EXPECT_EQ(kern::acct_live(kern::Kind::dev_ref), 0);

	// Deleting a namespace takes its devices with it.
	m.delete_namespace(ns);
	EXPECT_EQ(kern::net_find("blue"), nullptr);
}

TEST_F(Devices, DeletionWaitsForTheLastReference)
{
	struct net_device *dev = m.add_device({.name = "wlan0"});
	ASSERT_EQ(dev_get_by_name(&init_net, "wlan0"), dev);

	std::atomic<bool> returned{false};
	// A plain bool is enough, since it is read only after the join.
	bool freed = false;
	std::thread deleter([&] {
		freed = m.delete_device(dev);
		returned = true;
	});
	// Waits for both signs that deletion has begun: the name is gone and the state has changed.
	// Reading the state is sound because this thread still holds its reference.
	while (m.device("wlan0") || READ_ONCE(dev->reg_state) == NETREG_REGISTERED)
		std::this_thread::yield();
	// Unlisted, but still held: it must not be freed yet.
	EXPECT_FALSE(returned.load());
	EXPECT_EQ(READ_ONCE(dev->reg_state), NETREG_UNREGISTERING);
	// The deleter may free the device from here on, so dev must not be used again.
	dev_put(dev);
	deleter.join();
	EXPECT_TRUE(freed);
}

// A reference that is never put is a kernel bug, reported instead of a hang.
TEST(DevicesLeak, LeakedReferenceIsReportedAfterABoundedWait)
{
	sim::Machine m;
	// One thread both deletes the device and holds the reference, so without a bound on the wait
	// the deletion could not return. This test makes its own Machine and expects exactly one
	// reported bug.
	kern::set_netdev_unregister_wait(std::chrono::milliseconds(20));
	struct net_device *dev = m.add_device({.name = "eth0"});
	dev_hold(dev);
	EXPECT_FALSE(m.delete_device(dev));
	EXPECT_EQ(m.bugs(), 1);
	EXPECT_NE(m.log_text().find("waiting for eth0 to become free. Usage count = 1"),
		  std::string::npos);
	// The device was kept, so the late put is safe.
	dev_put(dev);
	EXPECT_EQ(m.live().describe(), "none");
}

TEST_F(Devices, RtnlIsOneMutexThatAssertsItsHolder)
{
	EXPECT_FALSE(rtnl_is_locked());
	rtnl_lock();
	EXPECT_TRUE(rtnl_is_locked());
	ASSERT_RTNL();
	// Locked by someone is not the same as held by the caller: this thread must see that it does
	// not hold RTNL and must fail to take it.
	std::thread other([] {
		EXPECT_FALSE(lockdep_rtnl_is_held());
		EXPECT_FALSE(rtnl_trylock());
	});
	other.join();
	rtnl_unlock();
	EXPECT_EQ(m.bugs(), 0);
}

// Reads a file in pieces of at most chunk bytes, which must not exceed the 64 of buf. Small pieces
// show that the position is carried on: the 18 bytes of an address with chunk 5 arrive as 5, 5, 5
// and 3, then 0 ends the loop. err is written only when the open fails.
std::string read_all(const char *path, size_t chunk, long *err = nullptr)
{
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f)) {
		if (err)
			*err = PTR_ERR(f);
		return "<error>";
	}
	std::string out;
	char buf[64];
	loff_t pos = 0;
	ssize_t n;
	while ((n = kernel_read(f, buf, chunk, &pos)) > 0)
		out.append(buf, static_cast<size_t>(n));
	// Checked before the close, so exactly this one file must be open.
	EXPECT_EQ(kern::acct_live(kern::Kind::file), 1);
	filp_close(f, nullptr);
	return out;
}

TEST_F(Devices, SysfsShowsDevicesOfTheInitialNamespace)
{
	struct net *ns = m.add_namespace("blue");
	struct net_device *dev =
		m.add_device({.name = "eth0", .mtu = 1500, .mac = {0xaa, 0xbb, 0xcc, 0x0d, 0xee, 0xff}});
	m.add_device({.name = "veth9", .net = ns});

	EXPECT_EQ(read_all("/sys/class/net/eth0/mtu", 15), "1500\n");
	EXPECT_EQ(read_all("/sys/class/net/eth0/address", 5), "aa:bb:cc:0d:ee:ff\n");
	m.set_mtu(dev, 9000);
	EXPECT_EQ(read_all("/sys/class/net/eth0/mtu", 3), "9000\n");

	m.set_sysfs("eth0", "mtu", "garbage");
	EXPECT_EQ(read_all("/sys/class/net/eth0/mtu", 15), "garbage");
	// Having no value makes the attribute vanish, so the open fails; a string, as for mtu above,
	// replaces the text as it stands.
	m.set_sysfs("eth0", "address", std::nullopt);
	long err = 0;
	EXPECT_EQ(read_all("/sys/class/net/eth0/address", 23, &err), "<error>");
	EXPECT_EQ(err, -ENOENT);
	m.reset_sysfs("eth0", "mtu");
	m.reset_sysfs("eth0", "address");
	// After the reset the file follows the device again and shows the 9000 set earlier.
	EXPECT_EQ(read_all("/sys/class/net/eth0/mtu", 15), "9000\n");
	EXPECT_EQ(read_all("/sys/class/net/eth0/address", 64), "aa:bb:cc:0d:ee:ff\n");

	// Other namespaces, other attributes and writers see nothing.
	for (const char *path : {"/sys/class/net/veth9/mtu", "/sys/class/net/eth0/speed",
				 "/sys/class/net/eth1/mtu", "/sys/class/net/eth0"}) {
		SCOPED_TRACE(path);
		EXPECT_EQ(read_all(path, 15, &err), "<error>");
		EXPECT_EQ(err, -ENOENT);
	}
	EXPECT_EQ(PTR_ERR(filp_open("/sys/class/net/eth0/mtu", O_WRONLY, 0)), -EACCES);

	// The text is fixed when the file is opened.
	struct file *f = filp_open("/sys/class/net/eth0/mtu", O_RDONLY, 0);
	ASSERT_FALSE(IS_ERR(f));
	m.set_mtu(dev, 1400);
	char buf[16] = {};
	loff_t pos = 0;
	// Five bytes are the whole of "9000\n", so the next read returns 0. The buffer starts zeroed
	// and at most 15 of its 16 bytes are filled, which leaves it terminated for the comparison.
	EXPECT_EQ(kernel_read(f, buf, 15, &pos), 5);
	EXPECT_STREQ(buf, "9000\n");
	EXPECT_EQ(kernel_read(f, buf, 15, &pos), 0);
	filp_close(f, nullptr);
}

// Counts the runs of show_data and show_big, so a test can tell fresh rendering from stored text.
int show_counter;

// The label passed at creation comes back as private_. %-5u pads 7 to five columns, and the bar
// after it makes the trailing spaces visible.
int show_data(struct seq_file *m, void *)
{
	show_counter++;
	const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x5f};
	const u8 ip[4] = {10, 0, 0, 1};
	seq_printf(m, "%s %pM %pI4 %-5u|\n", static_cast<const char *>(m->private_), mac, ip, 7u);
	seq_puts(m, "end");
	seq_putc(m, '\n');
	return 0;
}

// Writes 1000 lines of 10 bytes, 10000 in all: too much for 4096 or 8192 bytes, but it fits in
// 16384, so one read runs it three times.
int show_big(struct seq_file *m, void *)
{
	show_counter++;
	for (int i = 0; i < 1000; i++)
		seq_printf(m, "line %04d\n", i);
	return 0;
}

// Text written before the error must not reach the reader, who gets no result at all.
int show_fails(struct seq_file *m, void *)
{
	seq_puts(m, "partial");
	return -EIO;
}

TEST_F(Devices, ProcFilesAreRenderedAfreshOnEveryRead)
{
	static char label[] = "zqv";
	show_counter = 0;
	struct proc_dir_entry *e =
		proc_create_single_data("zqv_test", 0444, init_net.proc_net, show_data, label);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(kern::acct_live(kern::Kind::proc), 1);
	EXPECT_EQ(m.read_proc("/proc/net/zqv_test"), "zqv 02:11:22:33:44:5f 10.0.0.1 7    |\nend\n");
	EXPECT_EQ(m.read_proc("/proc/net/zqv_test"), m.read_proc("/proc/net/zqv_test"));
	// One read in the first check and two in the second make three runs.
	EXPECT_EQ(show_counter, 3);

	// Text beyond the first buffer: the show runs again with a larger one.
	show_counter = 0;
	struct proc_dir_entry *big = proc_create_single("zqv_big", 0444, init_net.proc_net, show_big);
	std::optional<std::string> text = m.read_proc("/proc/net/zqv_big");
	ASSERT_TRUE(text);
	EXPECT_EQ(text->size(), 10000u);
	EXPECT_EQ(text->substr(text->size() - 10), "line 0999\n");
	EXPECT_EQ(show_counter, 3) << "4, 8 and 16 KiB buffers";

	struct proc_dir_entry *bad = proc_create_single("zqv_bad", 0444, init_net.proc_net, show_fails);
	EXPECT_EQ(m.read_proc("/proc/net/zqv_bad"), std::nullopt);

	// Another namespace has its own /proc/net.
	struct net *ns = m.add_namespace("blue");
	EXPECT_EQ(m.read_proc("/proc/net/zqv_test", ns), std::nullopt);
	EXPECT_EQ(m.read_proc("/proc/net"), std::nullopt);
	EXPECT_EQ(m.read_proc("/proc/zqv_test"), std::nullopt);

	m.fail_op("proc_create");
	EXPECT_EQ(proc_create_single("zqv_x", 0444, init_net.proc_net, show_data), nullptr);
	m.fail_off();

	proc_remove(e);
	proc_remove(big);
	remove_proc_entry("zqv_bad", init_net.proc_net);
	(void)bad;
	EXPECT_EQ(m.read_proc("/proc/net/zqv_test"), std::nullopt);
	EXPECT_EQ(kern::acct_live(kern::Kind::proc), 0);
}

// Tells the test that the first read is inside show_slow, and tells later reads that they are not
// the first.
std::atomic<int> reading;
std::atomic<bool> release_reader;

// The first read blocks until released; later ones return at once.
int show_slow(struct seq_file *m, void *)
{
	// exchange returns the old value, so exactly one caller sees 0 and goes on to wait, even if
	// several arrive together.
	if (reading.exchange(1)) {
		seq_puts(m, "late\n");
		return 0;
	}
	while (!release_reader.load())
		std::this_thread::yield();
	seq_puts(m, "done\n");
	return 0;
}

TEST_F(Devices, ProcRemoveWaitsForAReadInProgress)
{
	reading = 0;
	release_reader = false;
	struct proc_dir_entry *e = proc_create_single("zqv_slow", 0444, init_net.proc_net, show_slow);
	std::optional<std::string> text;
	std::thread reader([&] { text = m.read_proc("/proc/net/zqv_slow"); });
	// The removal must not start until the reader is inside the show function, or the entry could
	// be gone before it was opened.
	while (!reading.load())
		std::this_thread::yield();

	std::atomic<bool> removed{false};
	std::thread remover([&] {
		proc_remove(e);
		removed = true;
	});
	// Reads until the entry can no longer be opened, which shows that the removal has begun. These
	// reads take the short way through show_slow, so they do not hold the remover up.
	while (m.read_proc("/proc/net/zqv_slow"))
		std::this_thread::yield();
	EXPECT_FALSE(removed.load()) << "removed while its show function still ran";
	// Must come before the joins: the reader spins on this flag, and the remover waits for the
	// reader.
	release_reader = true;
	reader.join();
	remover.join();
	EXPECT_EQ(text, "done\n");
}

} // namespace
