// SPDX-License-Identifier: GPL-2.0-or-later
// The one interface between the kernel layer and the machine it runs on.
// Everything that depends on the machine goes through here; the simulated
// machine implements it for the tests, a live host later for real Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class Host {
public:
	virtual ~Host() = default;

	// One finished kernel log line (level 0-7, text with its newline).
	virtual void log(int level, std::string_view text) = 0;
	// The machine's randomness.
	virtual void random_bytes(void *buf, std::size_t len) = 0;
	// Contents of a file the kernel reads (sysfs), or nothing when it
	// cannot be read.
	virtual std::optional<std::string> read_file(std::string_view path) = 0;
	// Devices are named by ifindex, which is unique on the machine.
	// A frame leaving through device ifindex, as the wire carries it.
	virtual void transmit(int ifindex, std::span<const unsigned char> frame) = 0;
	// A frame that the machine's own stack took in on device ifindex, as it
	// arrived (tag included).
	virtual void deliver_local(int ifindex, std::span<const unsigned char> frame) = 0;
	// Runs the program at path with exactly this argument vector and
	// environment and waits for it to exit. 0, the raw wait status when it
	// did not exit with 0 (exit code 1 is 256), or a negative errno when it
	// could not be started (-ENOENT: no such program).
	virtual int run_program(const std::string &path, const std::vector<std::string> &argv,
				const std::vector<std::string> &envp) = 0;
	// The kernel starts resolving IPv4 address addr (network order) on
	// device ifindex. The machine answers through kern::neigh_machine_update,
	// from within this call or later, or never.
	virtual void neigh_solicit(int ifindex, std::uint32_t addr) = 0;
};

} // namespace host
