// SPDX-License-Identifier: GPL-2.0-or-later
// Executes scenario commands on one simulated machine.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host/sim/machine.h"
#include "tools/client/kernel_transport.h"
#include "tools/zqv-sim/script.h"

namespace zqvsim {

class Runner {
public:
	// Relative input files are read from script_dir, captures written to
	// output_dir.
	Runner(std::string script_dir, std::string output_dir, std::ostream &out);
	~Runner();
	Runner(const Runner &) = delete;
	Runner &operator=(const Runner &) = delete;

	// One command; first: whether it is the script's first. Throws
	// ScriptError.
	void execute(const std::vector<Word> &words, bool first);
	// Unloads a loaded module and checks that nothing is left: 0, or 1 with
	// the leaks on err.
	int finish(std::ostream &err);
	// After a script error: stop printing, tear down.
	void abandon();

private:
	using Words = std::vector<Word>;
	using Handler = void (Runner::*)(const Words &);

	sim::Machine &machine();
	void boot(const sim::Config &config);
	struct net *namespace_of(const std::string &name);
	// A device by reference (NAME, or NS:NAME for another namespace).
	struct net_device *device(const std::string &ref);
	// The ifindex of a device by reference, also after it is gone.
	int ifindex_of(const std::string &ref);
	std::string input_path(const std::string &name) const;
	std::string output_path(const std::string &name) const;

	void cmd_machine(const Words &w);
	void cmd_ns(const Words &w);
	void cmd_dev(const Words &w);
	void cmd_addr(const Words &w);
	void cmd_route(const Words &w);
	void cmd_neigh(const Words &w);
	void cmd_param(const Words &w);
	void cmd_load(const Words &w);
	void cmd_unload(const Words &w);
	void cmd_ctl(const Words &w);
	void cmd_nl(const Words &w);
	void cmd_send(const Words &w);
	void cmd_advance(const Words &w);
	void cmd_capture(const Words &w);
	void cmd_show(const Words &w);
	void cmd_fail(const Words &w);

	void dev_add(const Words &w);
	void dev_set(const Words &w);
	client::Transport &control(bool admin);
	void close_control();
	// gso_mss 0: plain frames; else TCP packets handed over as GSO frames.
	void frames_in(const std::string &dev, const std::vector<std::vector<std::uint8_t>> &frames,
		       unsigned gso_mss);

	std::string script_dir_;
	std::string output_dir_;
	std::ostream &out_;
	std::unique_ptr<sim::Machine> machine_;
	// Control sockets, closed before the machine goes.
	std::unique_ptr<client::KernelTransport> admin_;
	std::unique_ptr<client::KernelTransport> unpriv_;
	kern::ParamList params_;
	std::map<std::string, int> known_ifindex_;
	bool quiet_ = false;
};

} // namespace zqvsim
