// SPDX-License-Identifier: GPL-2.0-or-later
// Ethernet captures (DLT_EN10MB) read and written with libpcap.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zqvsim {

struct PcapFrame {
	// Time since the machine booted.
	std::uint64_t usec = 0;
	std::vector<std::uint8_t> bytes;
};

// Throws ScriptError when the file cannot be read or is not Ethernet.
std::vector<PcapFrame> read_pcap(const std::string &path);
// Throws ScriptError when the file cannot be written.
void write_pcap(const std::string &path, const std::vector<PcapFrame> &frames);

} // namespace zqvsim
