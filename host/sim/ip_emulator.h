// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated machine's programs: only /sbin/ip exists, and of it only the
// link commands that diagnostic pairs need. Every run is recorded; runs can
// be made to fail, and a veth end can be made to vanish right after it was
// created.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class Machine;

// The wait status of a program that exited with code (as waitpid gives it).
constexpr int exit_status(int code)
{
	return (code & 0xff) << 8;
}

struct ProgramRun {
	std::string path;
	std::vector<std::string> argv;
	std::vector<std::string> envp;
	// As the host returned it: 0, a wait status, or a negative errno.
	int result = 0;
	// What the program wrote on its standard error.
	std::string err;
	// True when the result was injected and the program did nothing.
	bool injected = false;
};

enum class VethEnd { name, peer };

class IpEmulator {
public:
	static constexpr const char *path = "/sbin/ip";

	explicit IpEmulator(Machine &machine) : machine_(machine) {}

	// Runs a program of the machine; see host::Host::run_program.
	int run(const std::string &path, const std::vector<std::string> &argv,
		const std::vector<std::string> &envp);

	// The runs so far, of any path, oldest first: the last max_runs of
	// them, so that a long fuzzing run does not keep them all.
	static constexpr std::size_t max_runs = 4096;
	std::vector<ProgramRun> runs() const;
	void clear_runs();

	// The nth run from now on (1 = the next) ends with result and does
	// nothing: a wait status (exit_status(1)) or a negative errno (-ENOENT:
	// the program cannot be started).
	void fail_nth(unsigned long nth, int result);
	// Every run whose arguments after the program name begin with words
	// ("*" matches any one word) ends with result and does nothing. An
	// empty list matches every run.
	void fail_matching(std::vector<std::string> words, int result);
	// After each successful "link add" of a veth pair, that end is renamed
	// out of sight ("hidden<ifindex>"): it still exists, but not under the
	// name that was asked for.
	void hide_after_add(VethEnd end);
	// Ends every failure and hiding switch.
	void clear_faults();

private:
	struct Match {
		std::vector<std::string> words;
		int result;
	};

	std::optional<int> injected(const std::vector<std::string> &argv);
	// The exit code of one ip command line; messages go to err.
	int ip(const std::vector<std::string> &args, std::string &err);
	int link_add(const std::vector<std::string> &args, std::string &err);
	int link_del(const std::vector<std::string> &args, std::string &err);
	int link_set(const std::vector<std::string> &args, std::string &err);

	Machine &machine_;
	mutable std::mutex lock_;
	std::vector<ProgramRun> runs_;
	unsigned long nth_ = 0;
	int nth_result_ = 0;
	std::vector<Match> matches_;
	std::optional<VethEnd> hide_;
};

} // namespace sim
