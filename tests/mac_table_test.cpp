// The MAC learning table: learning, refresh, moves, ageing, removal.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

} // namespace
