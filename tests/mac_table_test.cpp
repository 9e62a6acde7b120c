// SPDX-License-Identifier: GPL-2.0-or-later
// The MAC learning table: learning, refresh, moves, ageing, removal, and
// its cap on learned entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "support/frames.h"
#include "support/module_test.h"

using namespace zqvtest;

namespace {

// Entries never dereference their device; distinct addresses are enough.
alignas(64) char dev_storage[4][64];
net_device *const dev_a = reinterpret_cast<net_device *>(dev_storage[0]);
net_device *const dev_b = reinterpret_cast<net_device *>(dev_storage[1]);
net_device *const dev_c = reinterpret_cast<net_device *>(dev_storage[2]);

const u8 mac1[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const u8 mac2[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

class MacTable : public ModuleTest {
protected:
	using ModuleTest::ModuleTest;

	void learn(const u8 *mac, net_device *dev, u16 vlan)
	{
		rcu_read_lock();
		ZQV(zqv_mac_learn)(mac, dev, vlan);
		rcu_read_unlock();
	}

	net_device *lookup(const u8 *mac, u16 *vlan = nullptr)
	{
		return ZQV(zqv_mac_lookup)(mac, vlan);
	}

	int count()
	{
		return atomic_read(&ZQV(zqv_ctx)->mac_table.nelems);
	}

	unsigned long last_seen(const u8 *mac)
	{
		rhashtable_params params{};
		params.key_len = ETH_ALEN;
		rcu_read_lock();
		auto *e = static_cast<zqv_mac_entry *>(
			rhashtable_lookup(&ZQV(zqv_ctx)->mac_table, mac, params));
		unsigned long v = e ? e->last_seen : 0;
		rcu_read_unlock();
		return v;
	}

	void set_timeout_seconds(unsigned long s)
	{
		ZQV(zqv_ctx)->mac_timeout = s * HZ;
	}
};

TEST_F(MacTable, LearnAndLookup)
{
	u16 vlan = 0xBEEF;
	EXPECT_EQ(lookup(mac1, &vlan), nullptr);
	EXPECT_EQ(vlan, 0xBEEF) << "a miss writes nothing";

	learn(mac1, dev_a, 100);
	EXPECT_EQ(lookup(mac1, &vlan), dev_a);
	EXPECT_EQ(vlan, 100);
	EXPECT_EQ(lookup(mac1), dev_a) << "the VLAN output is optional";
	EXPECT_EQ(lookup(mac2), nullptr);
	EXPECT_EQ(count(), 1);
	EXPECT_EQ(m.log_text().find("tunnel"), std::string::npos);
}

TEST_F(MacTable, SameInterfaceKeepsItsVlan)
{
	learn(mac1, dev_a, 100);
	learn(mac1, dev_a, 200);
	u16 vlan = 0;
	EXPECT_EQ(lookup(mac1, &vlan), dev_a);
	EXPECT_EQ(vlan, 100);
	EXPECT_EQ(count(), 1);
}

// One entry per MAC, whatever the VLAN: a move or a second VLAN replaces it,
// and the replaced entry is freed after a grace period.
TEST_F(MacTable, MovedClientAndSameMacOnTwoVlans)
{
	learn(mac1, dev_a, 100);
	learn(mac1, dev_b, 200);
	u16 vlan = 0;
	EXPECT_EQ(lookup(mac1, &vlan), dev_b);
	EXPECT_EQ(vlan, 200);
	EXPECT_EQ(count(), 1);

	learn(mac1, dev_c, 200);
	EXPECT_EQ(lookup(mac1), dev_c);
	EXPECT_EQ(count(), 1);

	rcu_barrier();
	EXPECT_EQ(m.live().live[static_cast<size_t>(kern::Kind::kmalloc)], 1 + 0)
		<< "only the current entry is left";
}

TEST_F(MacTable, RefreshAtMostOncePerSecond)
{
	learn(mac1, dev_a, 1);
	unsigned long t0 = m.ticks();
	EXPECT_EQ(last_seen(mac1), t0);

	struct Step {
		unsigned long advance;
		unsigned long expect_offset;
	};
	// Offsets from t0; a refresh needs strictly more than HZ since the last.
	const Step steps[] = {
		{50, 0}, {50, 0}, {1, 101}, {99, 101}, {1, 101}, {1, 202}, {1000, 1202},
	};
	for (const Step &s : steps) {
		m.advance_ticks(s.advance);
		learn(mac1, dev_a, 1);
		EXPECT_EQ(last_seen(mac1), t0 + s.expect_offset) << "at +" << m.ticks() - t0;
	}
}

TEST_F(MacTable, FlushAndRemoveByDevice)
{
	learn(mac1, dev_a, 1);
	learn(mac2, dev_b, 1);
	ZQV(zqv_mac_remove_by_dev)(dev_a);
	EXPECT_EQ(lookup(mac1), nullptr);
	EXPECT_EQ(lookup(mac2), dev_b);
	EXPECT_EQ(count(), 1);

	learn(mac1, dev_a, 1);
	ZQV(zqv_mac_flush)();
	EXPECT_EQ(count(), 0);
	EXPECT_EQ(lookup(mac2), nullptr);
	learn(mac2, dev_b, 1);
	EXPECT_EQ(lookup(mac2), dev_b) << "learned again from the next frame";
}

// Ageing passes run 60 s after load and every 60 s; with a 10 s timeout an
// entry lives between 10 and 70 s after its last refresh.
struct AgeingCase {
	const char *name;
	unsigned long start_ticks;
	friend void PrintTo(const AgeingCase &c, std::ostream *os) { *os << c.name; }
};

class Ageing : public MacTable, public testing::WithParamInterface<AgeingCase> {
protected:
	Ageing() : MacTable(sim::Config{.start_ticks = GetParam().start_ticks}) {}
};

TEST_P(Ageing, EntriesLiveBetweenTimeoutAndTimeoutPlusPeriod)
{
	set_timeout_seconds(10);
	const unsigned long load = m.ticks();
	// Learned at these offsets from load (ticks); the pass at load+60 s is due.
	const unsigned long learned_at[] = {0, 4999, 5000, 5001, 5999};
	const u8 base[ETH_ALEN] = {0x02, 0, 0, 0, 0x10, 0};
	for (size_t i = 0; i < std::size(learned_at); i++) {
		m.advance_ticks(load + learned_at[i] - m.ticks());
		u8 mac[ETH_ALEN];
		std::memcpy(mac, base, ETH_ALEN);
		mac[5] = static_cast<u8>(i);
		learn(mac, dev_a, 1);
	}

	// Each entry goes at the first pass after its timeout has run out.
	unsigned long gone_at[std::size(learned_at)] = {};
	for (unsigned long pass = 60; pass <= 180; pass += 60) {
		m.advance_ticks(load + pass * HZ - m.ticks());
		for (size_t i = 0; i < std::size(learned_at); i++) {
			u8 mac[ETH_ALEN];
			std::memcpy(mac, base, ETH_ALEN);
			mac[5] = static_cast<u8>(i);
			bool expired = pass * HZ - learned_at[i] > 10 * HZ;
			EXPECT_EQ(lookup(mac) == nullptr, expired)
				<< "entry learned at +" << learned_at[i] << " ticks, pass at " << pass << " s";
			if (expired && !gone_at[i])
				gone_at[i] = pass * HZ;
		}
	}
	for (size_t i = 0; i < std::size(learned_at); i++) {
		unsigned long lived = gone_at[i] - learned_at[i];
		EXPECT_GT(lived, 10UL * HZ);
		EXPECT_LE(lived, 70UL * HZ);
	}
	EXPECT_EQ(count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Clock, Ageing,
			 testing::Values(AgeingCase{"kernel_start", sim::initial_jiffies},
					 AgeingCase{"wraps_during_test", ~0UL - 3000},
					 AgeingCase{"wraps_at_first_pass", ~0UL - 6000 + 1}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(MacTable, SilentClientFoundUntilThePassAndNewTimeoutFromNextPass)
{
	const unsigned long load = m.ticks();
	learn(mac1, dev_a, 1);
	set_timeout_seconds(10);
	m.advance_ticks(59 * HZ);
	EXPECT_EQ(lookup(mac1), dev_a) << "idle for 59 s, but no pass yet";
	set_timeout_seconds(300);
	m.advance_ticks(load + 60 * HZ - m.ticks());
	EXPECT_EQ(lookup(mac1), dev_a) << "the pass reads the timeout as it is then";
	set_timeout_seconds(30);
	m.advance_ticks(60 * HZ);
	EXPECT_EQ(lookup(mac1), nullptr);
	EXPECT_TRUE(delayed_work_pending(&ZQV(zqv_ctx)->gc_work)) << "the pass re-arms itself";
}

// A learner replacing an entry while a walker removes it: whichever unlinks
// it frees it, exactly once (a double free is a kernel bug or an ASan error).
TEST_F(MacTable, WalkerAndLearnerRaceFreeEachEntryOnce)
{
	std::atomic<bool> stop{false};
	std::thread learner([&] {
		sim::Machine::run_on_cpu(1);
		for (unsigned i = 0; !stop.load(); i++) {
			learn(mac1, (i & 1) ? dev_a : dev_b, 1);
			learn(mac2, (i & 2) ? dev_a : dev_c, 2);
		}
	});
	for (int i = 0; i < 2000; i++) {
		if (i & 1)
			ZQV(zqv_mac_flush)();
		else
			ZQV(zqv_mac_remove_by_dev)(dev_a);
	}
	stop = true;
	learner.join();

	EXPECT_LE(count(), 2);
	ZQV(zqv_mac_flush)();
	EXPECT_EQ(count(), 0);
	rcu_barrier();
	EXPECT_EQ(m.live().live[static_cast<size_t>(kern::Kind::kmalloc)], 0);
	EXPECT_EQ(m.bugs(), 0);
}

TEST_F(MacTable, LearningAllocationFailureIsSilent)
{
	m.clear_log();
	m.fail_kind(kern::Kind::kmalloc);
	learn(mac1, dev_a, 1);
	EXPECT_EQ(lookup(mac1), nullptr);
	m.fail_off();
	learn(mac1, dev_a, 1);
	EXPECT_EQ(lookup(mac1), dev_a);

	// Insertions the table refuses: the new entry is freed, nothing else moves.
	m.fail_op("rhashtable_insert");
	learn(mac1, dev_b, 1);
	learn(mac2, dev_b, 1);
	m.fail_off();
	EXPECT_EQ(lookup(mac1), dev_a);
	EXPECT_EQ(lookup(mac2), nullptr);
	EXPECT_EQ(count(), 1);
	EXPECT_EQ(m.log_text(), "");
}

// A table capped at 64 entries, with devices whose names the refusal logs.
class MacCap : public MacTable {
protected:
	MacCap() : MacTable(sim::Config{.cpus = 4}, {{"max_learned", "64"}}) {}

	void SetUp() override
	{
		MacTable::SetUp();
		lan1 = m.add_device({.name = "lan1"});
		lan2 = m.add_device({.name = "lan2"});
		m.clear_log();
	}

	static Mac nth(u32 i)
	{
		return {0x02, 0xee, static_cast<u8>(i >> 24), static_cast<u8>(i >> 16), static_cast<u8>(i >> 8),
			static_cast<u8>(i)};
	}

	// Learns nth(from) to nth(to - 1) on dev.
	void fill(u32 from, u32 to, net_device *dev)
	{
		for (u32 i = from; i < to; i++)
			learn(nth(i).data(), dev, 10);
	}

	static u64 refused()
	{
		struct zqv_stats_sum sum;
		ZQV(zqv_sum_stats)(&sum);
		return sum.mac_refused;
	}

	unsigned int buckets()
	{
		kern::rhashtable_wait_growth(&ZQV(zqv_ctx)->mac_table);
		return kern::rhashtable_buckets(&ZQV(zqv_ctx)->mac_table);
	}

	size_t full_lines()
	{
		size_t n = 0;
		for (const sim::LogLine &l : m.log())
			n += l.text.find("MAC table full") != std::string::npos;
		return n;
	}

	net_device *lan1, *lan2;
};

TEST_F(MacCap, FullTableRefusesNewClientsOnly)
{
	fill(0, 64, lan1);
	EXPECT_EQ(count(), 64);
	EXPECT_EQ(refused(), 0u);
	EXPECT_EQ(m.log_text(), "");

	learn(nth(64).data(), lan1, 10);
	EXPECT_EQ(lookup(nth(64).data()), nullptr);
	EXPECT_EQ(count(), 64);
	EXPECT_EQ(refused(), 1u);
	EXPECT_EQ(m.log(), (std::vector<sim::LogLine>{
				   {4, "zqv_brel: MAC table full (64 entries), not learning 02:ee:00:00:00:40 on lan1\n"}}));

	// Known clients go on: a refresh, a move to another interface and VLAN.
	m.advance_ticks(2 * HZ);
	learn(nth(0).data(), lan1, 10);
	EXPECT_EQ(last_seen(nth(0).data()), m.ticks());
	learn(nth(1).data(), lan2, 20);
	u16 vlan = 0;
	EXPECT_EQ(lookup(nth(1).data(), &vlan), lan2);
	EXPECT_EQ(vlan, 20);
	EXPECT_EQ(count(), 64);
	EXPECT_EQ(refused(), 1u);

	// A cap lowered below the count keeps every entry and still lets them
	// move; none is added until the count is below the cap.
	ASSERT_EQ(m.write_param("max_learned", "10"), 0);
	learn(nth(65).data(), lan1, 10);
	learn(nth(2).data(), lan2, 20);
	EXPECT_EQ(lookup(nth(2).data()), lan2);
	EXPECT_EQ(lookup(nth(65).data()), nullptr);
	EXPECT_EQ(count(), 64);
	EXPECT_EQ(refused(), 2u);
	ZQV(zqv_mac_remove_by_dev)(lan1);
	EXPECT_EQ(count(), 2);
	fill(100, 120, lan1);
	EXPECT_EQ(count(), 10);
	EXPECT_EQ(refused(), 2u + 12u);

	// 0 lifts the cap.
	ASSERT_EQ(m.write_param("max_learned", "0"), 0);
	fill(200, 300, lan1);
	EXPECT_EQ(count(), 110);
	EXPECT_EQ(refused(), 14u);
}

// Each refusal is counted; its log line comes at most ten times in five
// seconds, as net_warn_ratelimited allows, and again after that.
TEST_F(MacCap, RefusalsAreCountedAndTheirLogRateLimited)
{
	fill(0, 64, lan1);
	fill(1000, 1100, lan1);
	EXPECT_EQ(refused(), 100u);
	EXPECT_EQ(full_lines(), 10u);
	m.advance(std::chrono::seconds(6));
	learn(nth(2000).data(), lan2, 10);
	EXPECT_EQ(refused(), 101u);
	EXPECT_EQ(full_lines(), 11u);
	EXPECT_NE(m.log_text().find("90 callbacks suppressed"), std::string::npos) << m.log_text();
	EXPECT_NE(m.log().back().text.find("not learning 02:ee:00:00:07:d0 on lan2"), std::string::npos);
}

// The table grows for what it holds and shrinks again when entries are
// flushed or age out; learning resumes each time.
TEST_F(MacCap, TableShrinksAfterFlushAndAgeing)
{
	ASSERT_EQ(m.write_param("max_learned", "1000"), 0);
	EXPECT_EQ(buckets(), 64u);
	fill(0, 1001, lan1);
	EXPECT_EQ(count(), 1000);
	EXPECT_EQ(refused(), 1u);
	EXPECT_EQ(buckets(), 2048u);

	ZQV(zqv_mac_flush)();
	EXPECT_EQ(count(), 0);
	EXPECT_EQ(buckets(), 64u);
	learn(nth(1000).data(), lan1, 10);
	EXPECT_EQ(lookup(nth(1000).data()), lan1) << "learning resumes after the flush";

	fill(0, 999, lan2);
	EXPECT_EQ(count(), 1000);
	EXPECT_EQ(buckets(), 2048u);
	set_timeout_seconds(10);
	m.advance(std::chrono::seconds(60));
	EXPECT_EQ(count(), 0) << "the first ageing pass";
	EXPECT_EQ(buckets(), 64u);
	learn(nth(5).data(), lan2, 10);
	EXPECT_EQ(lookup(nth(5).data()), lan2) << "learning resumes after ageing";
	EXPECT_EQ(refused(), 1u);
}

TEST_F(MacCap, NoCapLearnsBeyondTheDefault)
{
	ASSERT_EQ(m.write_param("max_learned", "0"), 0);
	const u32 n = 65536 + 100;
	fill(0, n, lan1);
	EXPECT_EQ(count(), static_cast<int>(n));
	EXPECT_EQ(refused(), 0u);
	EXPECT_EQ(lookup(nth(n - 1).data()), lan1);
	ZQV(zqv_mac_flush)();
	EXPECT_EQ(buckets(), 64u);
}

// Learners on four CPUs at once, started together at an empty table, round
// after round: the table ends at exactly the cap, and every other new MAC
// is counted on the CPU that refused it.
TEST_F(MacCap, ConcurrentLearnersStopAtTheCap)
{
	constexpr u32 per_cpu = 40, rounds = 300;
	std::atomic<u32> ready{0};
	std::vector<int> counts;
	for (u32 r = 0; r < rounds; r++) {
		std::vector<std::thread> learners;
		for (unsigned cpu = 0; cpu < 4; cpu++)
			learners.emplace_back([&, cpu] {
				sim::Machine::run_on_cpu(cpu);
				ready++;
				while (ready.load() < 4 * (r + 1))
					;
				u32 base = (r * 4 + cpu) * per_cpu;
				fill(base, base + per_cpu, cpu & 1 ? lan2 : lan1);
			});
		for (std::thread &t : learners)
			t.join();
		counts.push_back(count());
		ZQV(zqv_mac_flush)();
	}
	EXPECT_EQ(std::count(counts.begin(), counts.end(), 64), static_cast<long>(rounds));
	EXPECT_EQ(refused(), rounds * (4 * per_cpu - 64));
	unsigned int cpus_refusing = 0;
	for (unsigned cpu = 0; cpu < 4; cpu++)
		cpus_refusing += per_cpu_ptr(ZQV(zqv_ctx)->stats, cpu)->mac_refused > 0;
	EXPECT_EQ(cpus_refusing, 4u);
}

// A new client of a full table is refused before anything is allocated for
// it, so a flood of new MACs costs no memory at all.
TEST_F(MacCap, RefusalAllocatesNothing)
{
	fill(0, 64, lan1);
	// The growth to hold the 64 allocates, in the background.
	ASSERT_EQ(buckets(), 128u);
	m.fail_kind(kern::Kind::kmalloc);
	fill(64, 100, lan1);
	EXPECT_EQ(m.faults_injected(), 0u) << "an allocation was tried for a refused MAC";
	m.fail_off();
	EXPECT_EQ(refused(), 36u);
}

} // namespace
