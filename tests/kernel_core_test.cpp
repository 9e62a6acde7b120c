// SPDX-License-Identifier: GPL-2.0-or-later
// Kernel-layer pieces the module leans on: formatting, rate limits, the
// clock's work queue, the hash table, the sleep checks, accounting across
// threads and nested RCU read-side sections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kernel/accounting.h"
#include <linux/mutex.h>
#include <linux/printk.h>
#include <linux/rcupdate.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>
#include "kernel/platform.h"
#include "support/machine_test.h"

using namespace zqvtest;

namespace {

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, f);
	vsnprintf_k(buf, sizeof(buf), f, ap);
	va_end(ap);
	return buf;
}

TEST(Format, KernelConversions)
{
	const u8 mac[6] = {0x02, 0xab, 0x00, 0x10, 0xff, 0x09};
	const u8 addr[4] = {192, 0, 2, 10};
	EXPECT_EQ(fmt("%pM", mac), "02:ab:00:10:ff:09");
	EXPECT_EQ(fmt("[%pI4]", addr), "[192.0.2.10]");
	EXPECT_EQ(fmt("  %-5u %-9s %pI4  %-9u %u", 10u, "vxlan", addr, 7u, 4789u),
		  "  10    vxlan     192.0.2.10  7         4789");
	EXPECT_EQ(fmt("%llu %lu %d %5.2s|%%|%c", 1ULL << 40, 7UL, -3, "abc", 'x'),
		  "1099511627776 7 -3    ab|%|x");
	EXPECT_EQ(fmt("%*d|%-*s|", 4, 42, 3, "a"), "  42|a  |");
	char small[8];
	EXPECT_EQ(snprintf_k(small, sizeof(small), "%s", "0123456789"), 10);
	EXPECT_STREQ(small, "0123456");
}

using Kernel = MachineTest;

// A call site's state is static, as in the kernel, so it outlives the
// machine of an earlier run (--gtest_repeat): each run starts on a clock
// past every window an earlier one left.
class RateLimit : public MachineTest {
protected:
	RateLimit() : MachineTest(sim::Config{.start_ticks = sim::initial_jiffies + 1000000 * runs++}) {}

	static inline unsigned long runs = 0;
};

TEST_F(RateLimit, TenLinesPerFiveSecondsPerCallSite)
{
	auto site_a = [] { pr_warn_ratelimited("a\n"); };
	auto site_b = [] { pr_warn_ratelimited("b\n"); };
	// Whatever an earlier run left is reported and closed here.
	site_a();
	site_b();
	m.advance_ticks(5 * HZ + 1);
	m.clear_log();
	for (int i = 0; i < 25; i++) {
		site_a();
		site_b();
	}
	EXPECT_EQ(m.log().size(), 20u) << "each site has its own budget";
	m.clear_log();
	m.advance_ticks(5 * HZ);
	site_a();
	EXPECT_EQ(m.log().size(), 0u) << "the window is still open at exactly 5 s";
	m.advance_ticks(1);
	site_a();
	ASSERT_EQ(m.log().size(), 2u);
	EXPECT_EQ(m.log()[0].text.find("callbacks suppressed"), m.log()[0].text.size() - 21);
	EXPECT_EQ(m.log()[1], (sim::LogLine{4, "a\n"}));
}

struct Recorder {
	struct delayed_work dw;
	std::vector<unsigned long> runs;
	unsigned long requeue = 0;
};
void record(struct work_struct *w)
{
	Recorder *r = container_of(to_delayed_work(w), Recorder, dw);
	r->runs.push_back(kern::jiffies_now());
	if (r->requeue)
		schedule_delayed_work(&r->dw, r->requeue);
}

TEST_F(Kernel, DelayedWorkRunsOnTheClockAndCancels)
{
	Recorder r;
	INIT_DELAYED_WORK(&r.dw, record);
	r.requeue = 60 * HZ;
	unsigned long start = m.ticks();
	EXPECT_TRUE(schedule_delayed_work(&r.dw, 60 * HZ));
	EXPECT_FALSE(schedule_delayed_work(&r.dw, 1)) << "already pending";
	m.advance_ticks(60 * HZ - 1);
	EXPECT_TRUE(r.runs.empty());
	m.advance_ticks(1 + 120 * HZ);
	EXPECT_EQ(r.runs, (std::vector<unsigned long>{start + 6000, start + 12000, start + 18000}));
	EXPECT_TRUE(cancel_delayed_work_sync(&r.dw));
	EXPECT_FALSE(delayed_work_pending(&r.dw));
	m.advance_ticks(600 * HZ);
	EXPECT_EQ(r.runs.size(), 3u);
	EXPECT_FALSE(cancel_delayed_work_sync(&r.dw));
}

TEST_F(Kernel, SleepingInAtomicContextIsReported)
{
	DEFINE_MUTEX(lock);
	DEFINE_SPINLOCK(spin);
	struct Case {
		const char *what;
		std::function<void()> run;
	};
	const Case cases[] = {
		{"mutex under RCU", [&] { rcu_read_lock(); mutex_lock(&lock); mutex_unlock(&lock); rcu_read_unlock(); }},
		{"GFP_KERNEL under a spinlock", [&] { spin_lock(&spin); kfree(kmalloc(8, GFP_KERNEL)); spin_unlock(&spin); }},
		{"synchronize_rcu under RCU", [&] { rcu_read_lock(); synchronize_rcu(); rcu_read_unlock(); }},
	};
	for (const Case &c : cases) {
		long before = m.bugs();
		c.run();
		EXPECT_EQ(m.bugs(), before + 1) << c.what;
	}
	// Allowed in process context: no report.
	long before = m.bugs();
	mutex_lock(&lock);
	kfree(kmalloc(8, GFP_KERNEL));
	mutex_unlock(&lock);
	rcu_read_lock();
	kfree(kmalloc(8, GFP_ATOMIC));
	rcu_read_unlock();
	EXPECT_EQ(m.bugs(), before);
	kern::acct_reset();
}

// Counts are kept per thread: what a thread takes must still count after
// it ends, what one thread takes and another releases must come to zero
// without a report, and a release too many must be reported from any thread.
TEST_F(Kernel, AccountingFollowsObjectsAcrossThreads)
{
	auto kmalloc_live = [&] { return m.live().live[static_cast<size_t>(kern::Kind::kmalloc)]; };
	std::vector<void *> objs;
	std::thread([&] {
		for (int i = 0; i < 3; i++)
			objs.push_back(kmalloc(16, GFP_KERNEL));
	}).join();
	EXPECT_EQ(kmalloc_live(), 3);
	// Taken by a thread that has ended, released here.
	kfree(objs.back());
	objs.pop_back();
	EXPECT_EQ(kmalloc_live(), 2);
	// Released by threads of their own, each ending after its release.
	for (void *p : objs)
		std::thread([p] { kfree(p); }).join();
	EXPECT_EQ(kmalloc_live(), 0);
	EXPECT_EQ(m.bugs(), 0);

	kern::acct_get(kern::Kind::file, 2);
	std::thread([] {
		kern::acct_put(kern::Kind::file);
		kern::acct_put(kern::Kind::file);
	}).join();
	EXPECT_EQ(m.bugs(), 0);
	std::thread([] { kern::acct_put(kern::Kind::file); }).join();
	EXPECT_EQ(m.bugs(), 1);
	EXPECT_EQ(kern::acct_live(kern::Kind::file), -1);
	kern::acct_reset();
}

// Only the outermost read-side section ends the critical section: a
// grace period waits for it, however many inner sections came and went.
TEST_F(Kernel, NestedReadSectionsEndWithTheOutermost)
{
	std::atomic<int> step{0};
	std::atomic<bool> grace_done{false};
	std::thread reader([&] {
		rcu_read_lock();
		rcu_read_lock();
		rcu_read_unlock();
		EXPECT_TRUE(rcu_read_lock_held());
		EXPECT_TRUE(kern::in_atomic_context());
		step = 1;
		while (step.load() != 2)
			std::this_thread::yield();
		rcu_read_unlock();
		EXPECT_FALSE(rcu_read_lock_held());
		EXPECT_FALSE(kern::in_atomic_context());
	});
	while (step.load() != 1)
		std::this_thread::yield();
	std::thread writer([&] {
		synchronize_rcu();
		grace_done = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(grace_done.load()) << "grace period ended inside the outer section";
	step = 2;
	writer.join();
	reader.join();
	EXPECT_TRUE(grace_done.load());

	// The depth checks stay: a nested section still forbids waiting, and an
	// unlock too many is reported.
	rcu_read_lock();
	rcu_read_lock();
	rcu_read_unlock();
	synchronize_rcu();
	rcu_barrier();
	rcu_read_unlock();
	rcu_read_unlock();
	EXPECT_EQ(m.bugs(), 3);
	EXPECT_NE(m.log_text().find("BUG: synchronize_rcu inside an RCU read-side section"), std::string::npos);
	EXPECT_NE(m.log_text().find("BUG: rcu_barrier inside an RCU read-side section"), std::string::npos);
	EXPECT_NE(m.log_text().find("BUG: rcu_read_unlock without rcu_read_lock"), std::string::npos);
	kern::acct_reset();
}

} // namespace
