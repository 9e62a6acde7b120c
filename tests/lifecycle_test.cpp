// SPDX-License-Identifier: GPL-2.0-or-later
// Module load and unload, parameters, the anchor MAC and the counters.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "kernel/accounting.h"
#include <linux/percpu.h>
#include "support/module_test.h"

using namespace zqvtest;

namespace {

// Runs the module through load, parameter writes, counting and unload on a simulated machine, and
// compares return codes, log text and variables with exact expectations. The Lifecycle tests call
// load themselves, so they can arm a fault or pass parameters first; the Counters tests make no
// load call and use the context straight away. Module symbols are reached through ZQV, and log
// checks compare the whole log, so a test clears the log before each step it wants to see alone.
// Tests that load repeatedly on one machine also check that it is clean after each failed load.
const std::vector<sim::LogLine> load_log = {
	{6, "zqv_brel: hooks initialized (unified ingress)\n"},
	{6, "zqv_brel: module loaded (unified ingress, timeout=300s)\n"},
};
const std::vector<sim::LogLine> unload_log = {
	{6, "zqv_brel: hooks removed\n"},
	{6, "zqv_brel: module unloaded\n"},
};

using Lifecycle = MachineTest;

TEST_F(Lifecycle, NormalLoadLogsAndSetsDefaults)
{
	ASSERT_EQ(m.load(), 0);
	EXPECT_EQ(m.log(), load_log);

	struct zqv_ctx *ctx = ZQV(zqv_ctx);
	EXPECT_EQ(ctx->mac_timeout, 300UL * HZ);
	EXPECT_EQ(ctx->eth_dev, nullptr);
	EXPECT_EQ(ctx->eth_mtu, 0u);
	EXPECT_EQ(*ZQV(tunnel_mtu), 1500u);
	EXPECT_EQ(*ZQV(zqv_debug), 0);
	EXPECT_EQ(m.read_param("tunnel_mtu"), "1500\n");
	EXPECT_EQ(m.read_param("debug"), "0\n");
	EXPECT_EQ(m.read_param("max_learned"), "65536\n");

	struct zqv_stats_sum sum;
	// Start from all ones: a field the sum leaves unwritten then makes the total below nonzero
	// instead of passing by luck.
	std::memset(&sum, 0xff, sizeof(sum));
	ZQV(zqv_sum_stats)(&sum);
	EXPECT_EQ(sum.hook_pkts + sum.hook_bytes + sum.tx_pkts + sum.tx_bytes + sum.mac_refused, 0u);
	EXPECT_EQ(atomic_read(&ctx->mac_table.nelems), 0);

	// The load lines must go first, because the comparison after the unload is against the entire
	// log.
	m.clear_log();
	m.unload();
	EXPECT_EQ(m.log(), unload_log);
}

TEST_F(Lifecycle, AnchorIsLocallyAdministeredUnicastFromRandomBytes)
{
	std::set<std::vector<u8>> seen;
	for (std::uint64_t seed : {1ULL, 2ULL, 3ULL, 0xffULL, 0x1234567ULL, 42ULL}) {
		// A fresh machine per seed: the anchor comes from its randomness.
		m.~Machine();
		// Rebuilt in the same storage, so m names a live object again for the rest of the test and
		// for whatever destroys it afterwards.
		new (&m) sim::Machine(sim::Config{.seed = seed});
		ASSERT_EQ(m.load(), 0);
		// This points into the module's own context, so the six bytes are copied into the set
		// before the unload.
		const u8 *a = ZQV(zqv_ctx)->diag_anchor;
		// Bit 0 of the first byte marks a group address and bit 1 a locally administered one: 0x02
		// and 0xfe pass, 0x03 fails here and 0x00 fails on the next line.
		EXPECT_EQ(a[0] & 0x01, 0) << "seed " << seed;
		EXPECT_EQ(a[0] & 0x02, 0x02) << "seed " << seed;
		seen.insert(std::vector<u8>(a, a + 6));
		m.unload();
	}
	// The set drops duplicates, so two seeds giving the same anchor would leave five.
	EXPECT_EQ(seen.size(), 6u) << "the anchor does not follow the machine's randomness";
}

// A failing step undoes every step before it and returns its error; only
// the hook layer logs its own failure, so a failed load logs nothing here.
TEST_F(Lifecycle, FailedStepsUnwind)
{
	// arm sets one fault on the machine; log is the complete text expected from the failed load,
	// with the empty string meaning silence.
	struct Case {
		const char *what;
		std::function<void(sim::Machine &)> arm;
		int err;
		const char *log;
	};
	const Case cases[] = {
		{"per-CPU counters", [](sim::Machine &mm) { mm.fail_kind(kern::Kind::percpu); }, -ENOMEM, ""},
		{"MAC table", [](sim::Machine &mm) { mm.fail_op("rhashtable_init"); }, -ENOMEM, ""},
		{"hook layer", [](sim::Machine &mm) { mm.fail_op("register_netdevice_notifier"); }, -ENOMEM,
		 "zqv_brel: failed to register netdev notifier: -12\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		c.arm(m);
		EXPECT_EQ(m.load(), c.err);
		EXPECT_FALSE(m.loaded());
		// Shows that the armed fault was really reached, so the error is not from some other
		// cause.
		EXPECT_GT(m.faults_injected(), 0u);
		// Faults go off before the cleanliness check and the next case, since all cases share one
		// machine.
		m.fail_off();
		EXPECT_TRUE(machine_clean(m));
		EXPECT_EQ(m.log_text(), c.log);
		m.clear_log();
	}
	// Nothing stale is left for the next load.
	ASSERT_EQ(m.load(), 0);
}

// Every allocation of the load fails in turn; each failure leaves nothing.
TEST_F(Lifecycle, EveryAllocationFailureDuringLoadLeavesNothing)
{
	// Allocations count from 1. A load that makes three would fail for n = 1, 2 and 3, then meet
	// no fault at n = 4 and end the loop.
	unsigned long n = 1;
	for (;; n++) {
		m.fail_alloc(n);
		int err = m.load();
		// Read afresh each round: a count carried over from an earlier round would hide the first
		// load that met no fault.
		bool injected = m.faults_injected() > 0;
		m.fail_off();
		if (!injected) {
			ASSERT_EQ(err, 0);
			break;
		}
		EXPECT_EQ(err, -ENOMEM) << "allocation " << n;
		EXPECT_TRUE(machine_clean(m)) << "allocation " << n;
		// Bounds the loop in case every round keeps hitting a fault.
		ASSERT_LT(n, 100u);
	}
	EXPECT_GE(n, 2u) << "the load allocates at least its counters";
}

TEST_F(Lifecycle, Parameters)
{
	// All three values differ from the defaults, so a parameter that was ignored at load shows up.
	ASSERT_EQ(m.load({{"tunnel_mtu", "0"}, {"debug", "1"}, {"max_learned", "10"}}), 0);
	EXPECT_EQ(*ZQV(tunnel_mtu), 0u);
	EXPECT_EQ(*ZQV(zqv_debug), 1);
	EXPECT_EQ(*ZQV(max_learned), 10u);

	// Run-time writes through the parameter files, in the kernel's syntax,
	// each against what the one before left; a refused one changes nothing.
	const std::string cap_rule = " refused: 0 for no cap, else at least 576\n";
	// One write and the state after it. A null reads skips the read-back, for a name that has no
	// file; the default log means the write must be silent.
	struct Write {
		const char *name, *value;
		int err;
		const char *reads;
		std::string log = "";
	};
	// The order matters, since a refused row expects the value of the last accepted one. 0x2328 is
	// 9000 and 0x43 is 67, so hex input meets the same limits as decimal. 575 and 576 straddle the
	// smallest cap, and 4294967296 is one more than 32 bits hold, reported as -EINVAL for
	// tunnel_mtu but -ERANGE for max_learned.
	const Write writes[] = {
		{"tunnel_mtu", "1400\n", 0, "1400\n"},
		{"tunnel_mtu", "0x2328", 0, "9000\n"},
		{"tunnel_mtu", "-1", -EINVAL, "9000\n"},
		{"tunnel_mtu", "12ab", -EINVAL, "9000\n"},
		{"tunnel_mtu", "4294967296", -EINVAL, "9000\n"},
		{"tunnel_mtu", "", -EINVAL, "9000\n"},
		{"tunnel_mtu", "0", 0, "0\n"},
		{"tunnel_mtu", "1", -EINVAL, "0\n", "zqv_brel: tunnel_mtu 1" + cap_rule},
		{"tunnel_mtu", "67", -EINVAL, "0\n", "zqv_brel: tunnel_mtu 67" + cap_rule},
		{"tunnel_mtu", "68", -EINVAL, "0\n", "zqv_brel: tunnel_mtu 68" + cap_rule},
		{"tunnel_mtu", "575\n", -EINVAL, "0\n", "zqv_brel: tunnel_mtu 575" + cap_rule},
		{"tunnel_mtu", "576", 0, "576\n"},
		{"tunnel_mtu", "0x43", -EINVAL, "576\n", "zqv_brel: tunnel_mtu 67" + cap_rule},
		{"tunnel_mtu", "1500", 0, "1500\n"},
		{"tunnel_mtu", "65535", 0, "65535\n"},
		{"debug", "0", 0, "0\n"},
		{"debug", "1\n", 0, "1\n"},
		{"debug", "2", -EINVAL, "1\n"},
		{"debug", "-1", -EINVAL, "1\n"},
		{"debug", "x", -EINVAL, "1\n"},
		{"debug", "Y", -EINVAL, "1\n"},
		{"debug", "", -EINVAL, "1\n"},
		{"debug", "0", 0, "0\n"},
		{"max_learned", "0", 0, "0\n"},
		{"max_learned", "4294967295", 0, "4294967295\n"},
		{"max_learned", "-1", -EINVAL, "4294967295\n"},
		{"max_learned", "4294967296", -ERANGE, "4294967295\n"},
		{"max_learned", "0x100\n", 0, "256\n"},
		{"nosuch", "1", -ENOENT, nullptr},
	};
	for (const Write &w : writes) {
		SCOPED_TRACE(std::string(w.name) + "=" + w.value);
		m.clear_log();
		EXPECT_EQ(m.write_param(w.name, w.value), w.err);
		if (w.reads) {
			EXPECT_EQ(m.read_param(w.name), w.reads);
		}
		EXPECT_EQ(m.log_text(), w.log);
	}
	// The module's variables must agree with the last accepted writes, not just the text the files
	// return.
	EXPECT_EQ(*ZQV(zqv_debug), 0);
	EXPECT_EQ(*ZQV(tunnel_mtu), 65535u);
	m.unload();

	// A reload maps a fresh image: the defaults are back.
	ASSERT_EQ(m.load(), 0);
	EXPECT_EQ(m.read_param("tunnel_mtu"), "1500\n");
	EXPECT_EQ(m.read_param("debug"), "0\n");
	EXPECT_EQ(m.read_param("max_learned"), "65536\n");
}

// A load-time value the parameter file would refuse refuses the load, and
// the load leaves nothing behind.
TEST_F(Lifecycle, BadLoadParameters)
{
	struct Case {
		const char *name, *value;
		const char *log;
	};
	// A number the cap rule rejects logs two lines, the rule's and then the loader's; text that is
	// no number, such as big, gets only the loader's.
	const Case cases[] = {
		{"tunnel_mtu", "big", "zqv_brel: 'big' invalid for parameter 'tunnel_mtu'\n"},
		{"tunnel_mtu", "67",
		 "zqv_brel: tunnel_mtu 67 refused: 0 for no cap, else at least 576\n"
		 "zqv_brel: '67' invalid for parameter 'tunnel_mtu'\n"},
		{"tunnel_mtu", "575",
		 "zqv_brel: tunnel_mtu 575 refused: 0 for no cap, else at least 576\n"
		 "zqv_brel: '575' invalid for parameter 'tunnel_mtu'\n"},
		{"debug", "2", "zqv_brel: '2' invalid for parameter 'debug'\n"},
		{"debug", "-1", "zqv_brel: '-1' invalid for parameter 'debug'\n"},
		{"max_learned", "-5", "zqv_brel: '-5' invalid for parameter 'max_learned'\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.name) + "=" + c.value);
		EXPECT_EQ(m.load({{c.name, c.value}}), -EINVAL);
		EXPECT_FALSE(m.loaded());
		EXPECT_EQ(m.log_text(), c.log);
		EXPECT_TRUE(machine_clean(m));
		m.clear_log();
	}

	// An unknown name is only a warning, level 4, and must be the first line logged, ahead of the
	// module's own load messages.
	ASSERT_EQ(m.load({{"bogus", "1"}}), 0);
	EXPECT_EQ(m.log().front(), (sim::LogLine{4, "zqv_brel: unknown parameter 'bogus' ignored\n"}));
}

class Counters : public ModuleTest {
protected:
	// Four CPUs, because the tests below count on CPUs 0 to 3.
	Counters() : ModuleTest(sim::Config{.cpus = 4}) {}

	// What the access hook does on the calling thread's CPU.
	static void count(u64 pkts, u64 bytes, u64 tx_pkts, u64 tx_bytes)
	{
		// Picks the block of the CPU the thread is on, so callers choose it with run_on_cpu first.
		zqv_pcpu_stats *s = this_cpu_ptr(ZQV(zqv_ctx)->stats);
		// All four additions stay inside one section so that a reader can take them as a unit;
		// packets added outside it could be seen without their bytes.
		u64_stats_update_begin(&s->syncp);
		s->hook_pkts += pkts;
		s->hook_bytes += bytes;
		s->tx_pkts += tx_pkts;
		s->tx_bytes += tx_bytes;
		u64_stats_update_end(&s->syncp);
	}
};

TEST_F(Counters, SumsEveryPossibleCpuIncludingOfflineOnes)
{
	sim::Machine::run_on_cpu(1);
	count(3, 300, 1, 100);
	sim::Machine::run_on_cpu(3);
	count(5, 500, 2, 250);
	// Leave CPU 3 before it goes offline. Its counts must survive: 3 + 5 = 8 packets and 300 + 500
	// = 800 bytes.
	sim::Machine::run_on_cpu(0);
	m.set_cpu_online(3, false);

	struct zqv_stats_sum sum;
	ZQV(zqv_sum_stats)(&sum);
	u64 hp = sum.hook_pkts, hb = sum.hook_bytes, tp = sum.tx_pkts, tb = sum.tx_bytes;
	EXPECT_EQ(hp, 8u);
	EXPECT_EQ(hb, 800u);
	EXPECT_EQ(tp, 3u);
	EXPECT_EQ(tb, 350u);
}

// Readers never see a torn pair while writers on other CPUs update.
TEST_F(Counters, ConcurrentReadsSeeWholeUpdates)
{
	std::atomic<bool> stop{false};
	std::vector<std::thread> writers;
	// One writer per CPU, so no two threads update the same block; the section in count does not
	// exclude other writers.
	for (unsigned cpu = 0; cpu < 4; cpu++) {
		writers.emplace_back([&, cpu] {
			sim::Machine::run_on_cpu(cpu);
			while (!stop.load())
				count(1, 100, 1, 100);
		});
	}
	for (int i = 0; i < 2000; i++) {
		struct zqv_stats_sum sum;
		ZQV(zqv_sum_stats)(&sum);
		// Each update adds one packet and 100 bytes, so the ratio holds for any number of whole
		// updates; 6 packets with 500 bytes would be a torn read.
		ASSERT_EQ(sum.hook_bytes, sum.hook_pkts * 100);
		ASSERT_EQ(sum.tx_bytes, sum.tx_pkts * 100);
	}
	stop = true;
	for (auto &t : writers)
		t.join();
}

} // namespace
