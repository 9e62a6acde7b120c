// The simulated machine: a deterministic host for the kernel layer. Time
// moves only when told; faults are injected on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "kernel/accounting.h"
#include "kernel/modules.h"

namespace sim {

// The kernel's start value on a 32-bit target: five minutes before the
// 32-bit tick counter wraps.
inline constexpr unsigned long initial_jiffies = 0xFFFFFFFFUL - 300UL * 100 + 1;

struct Config {
	unsigned cpus = 2;
	unsigned long start_ticks = initial_jiffies;
	std::uint64_t seed = 0x7a71766272656cULL;
};

struct LogLine {
	int level;
	std::string text;
	bool operator==(const LogLine &) const = default;
};

class Machine final : public host::Host {
public:
	explicit Machine(Config config = {});
	~Machine() override;
	Machine(const Machine &) = delete;
	Machine &operator=(const Machine &) = delete;

	// insmod with "name", "value" pairs; 0 or a negative errno.
	int load(const kern::ParamList &params = {});
	// rmmod; waits for all RCU callbacks.
	void unload();
	bool loaded() const;
	void *symbol(const char *name) const;

	int write_param(const std::string &name, const std::string &value);
	std::optional<std::string> read_param(const std::string &name) const;

	void advance(std::chrono::milliseconds d);
	void advance_ticks(unsigned long ticks);
	// The tick counter (jiffies).
	unsigned long ticks() const;

	std::vector<LogLine> log() const;
	// The log's texts, concatenated.
	std::string log_text() const;
	void clear_log();
	// Called with every log line as it is written.
	void on_log(std::function<void(const LogLine &)> fn);

	void fail_alloc(unsigned long nth);
	void fail_kind(kern::Kind kind);
	void fail_op(const std::string &name);
	void fail_off();
	unsigned long faults_injected() const;

	kern::Snapshot live() const;
	long bugs() const;

	unsigned cpus() const { return config_.cpus; }
	void set_cpu_online(unsigned cpu, bool online);
	// The calling thread runs on this CPU from now on.
	static void run_on_cpu(unsigned cpu);

	// Files the kernel reads. An absent file cannot be read.
	void set_file(const std::string &path, std::optional<std::string> contents);

	// host::Host
	void log(int level, std::string_view text) override;
	void random_bytes(void *buf, std::size_t len) override;
	std::optional<std::string> read_file(std::string_view path) override;

	static std::string module_path();

private:
	Config config_;
	std::uint64_t rng_;
	mutable std::mutex lock_;
	std::vector<LogLine> log_;
	std::function<void(const LogLine &)> listener_;
	std::map<std::string, std::string, std::less<>> files_;
};

} // namespace sim
