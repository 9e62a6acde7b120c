// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/zqv-sim/pcap_file.h"

#include <pcap/pcap.h>

#include <memory>

#include "tools/zqv-sim/script.h"

namespace zqvsim {

namespace {

// Reads a whole Ethernet capture into memory and writes one back, with libpcap handling the file
// format. Times are kept as one count of microseconds, split only for libpcap's own header.
// Failures are thrown as ScriptError with the path in the text, and the unique_ptr closes the
// pcap_t when that happens.
struct PcapCloser {
	void operator()(pcap_t *p) const { pcap_close(p); }
};
using Pcap = std::unique_ptr<pcap_t, PcapCloser>;

constexpr int snaplen = 262144;

} // namespace

std::vector<PcapFrame> read_pcap(const std::string &path)
{
	char errbuf[PCAP_ERRBUF_SIZE] = "";
	Pcap p(pcap_open_offline(path.c_str(), errbuf));
	if (!p)
		throw ScriptError("cannot read " + path + ": " + errbuf);
	if (pcap_datalink(p.get()) != DLT_EN10MB)
		throw ScriptError(path + ": not an Ethernet capture (link type " +
				  std::to_string(pcap_datalink(p.get())) + ")");
	std::vector<PcapFrame> frames;
	for (;;) {
		struct pcap_pkthdr *hdr;
		const u_char *data;
		int r = pcap_next_ex(p.get(), &hdr, &data);
		// For a capture file this is the normal end, not an error.
		if (r == PCAP_ERROR_BREAK)
			return frames;
		if (r != 1)
			throw ScriptError(path + ": " + pcap_geterr(p.get()));
		if (hdr->caplen < hdr->len)
			throw ScriptError(path + ": frame " + std::to_string(frames.size() + 1) +
					  " was cut short when captured");
		PcapFrame f;
		f.usec = static_cast<std::uint64_t>(hdr->ts.tv_sec) * 1000000 +
			 static_cast<std::uint64_t>(hdr->ts.tv_usec);
		// libpcap may reuse its buffer on the next read, so the bytes are copied.
		f.bytes.assign(data, data + hdr->caplen);
		frames.push_back(std::move(f));
	}
}

void write_pcap(const std::string &path, const std::vector<PcapFrame> &frames)
{
	Pcap p(pcap_open_dead(DLT_EN10MB, snaplen));
	if (!p)
		throw ScriptError("cannot write " + path + ": pcap_open_dead failed");
	pcap_dumper_t *d = pcap_dump_open(p.get(), path.c_str());
	if (!d)
		throw ScriptError("cannot write " + path + ": " + pcap_geterr(p.get()));
	for (const PcapFrame &f : frames) {
		struct pcap_pkthdr hdr = {};
		// 1500000 becomes 1 s and 500000 us.
		hdr.ts.tv_sec = static_cast<time_t>(f.usec / 1000000);
		hdr.ts.tv_usec = static_cast<suseconds_t>(f.usec % 1000000);
		hdr.caplen = hdr.len = static_cast<bpf_u_int32>(f.bytes.size());
		pcap_dump(reinterpret_cast<u_char *>(d), &hdr, f.bytes.data());
	}
	// pcap_dump_close reports nothing, so write errors have to be caught by the flush. The close
	// comes before the throw because no smart pointer owns the dumper.
	bool failed = pcap_dump_flush(d) != 0;
	pcap_dump_close(d);
	if (failed)
		throw ScriptError("cannot write " + path);
}

} // namespace zqvsim
