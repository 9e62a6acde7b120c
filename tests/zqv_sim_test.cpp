// SPDX-License-Identifier: GPL-2.0-or-later
// The scenario runner: every tests/scenarios/NAME.scn runs on a fresh machine
// and must print exactly NAME.out; each capture it writes, read back with
// libpcap, must hold the frames of CAPTURE.txt beside it ("usec hex" lines).
// ZQV_UPDATE_SCENARIOS=1 rewrites those files from what the runs give.
// Script errors: their message, line and exit status.
#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/sim/machine.h"
#include "tools/zqv-sim/zqv_sim.h"

namespace {

namespace fs = std::filesystem;

const fs::path scenario_dir = ZQV_SCENARIO_DIR;

// Unset, empty and "0" mean no; any other value, even "no", turns rewriting on.
bool updating()
{
	const char *v = std::getenv("ZQV_UPDATE_SCENARIOS");
	return v && *v && std::string(v) != "0";
}

// A file that cannot be opened gives an empty string and no error, so callers check that it exists
// first.
std::string read_file(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

void write_file(const fs::path &p, const std::string &text)
{
	// The stream is a temporary and closes at the end of the statement, so the text is complete on
	// disk before anything reads it back.
	std::ofstream(p, std::ios::binary) << text;
}

// The build's version and commit change with every commit.
std::string normalise(const std::string &out)
{
	std::istringstream in(out);
	std::string result, line;
	while (std::getline(in, line)) {
		// Only a line that begins with the key is replaced: "version: 1.2" becomes "version:
		// <build>", while the same words further into a line stay.
		for (const char *key : {"version: ", "git_hash: "})
			if (line.starts_with(key))
				line = std::string(key) + "<build>";
		result += line + "\n";
	}
	return result;
}

// A capture as "usec hex" lines, read with libpcap itself; a failure text
// when it is not an Ethernet capture.
std::string pcap_text(const fs::path &p)
{
	char errbuf[PCAP_ERRBUF_SIZE];
	pcap_t *pc = pcap_open_offline(p.c_str(), errbuf);
	if (!pc)
		return std::string("unreadable: ") + errbuf + "\n";
	std::ostringstream s;
	// The wrong link type goes into the text instead of ending the read, so the comparison with
	// the expected frames fails and shows it.
	if (pcap_datalink(pc) != DLT_EN10MB)
		s << "link type " << pcap_datalink(pc) << "\n";
	struct pcap_pkthdr *h;
	const u_char *data;
	// A return of 1 means a packet; any other value, end of file included, ends the loop.
	while (pcap_next_ex(pc, &h, &data) == 1) {
		// Seconds and microseconds become one number: 2 s and 500 us print as 2000500.
		s << h->ts.tv_sec * 1000000L + h->ts.tv_usec << " ";
		if (h->caplen != h->len)
			s << "(cut) ";
		static const char digits[] = "0123456789abcdef";
		for (bpf_u_int32 i = 0; i < h->caplen; i++)
			s << digits[data[i] >> 4] << digits[data[i] & 15];
		s << "\n";
	}
	pcap_close(pc);
	return s.str();
}

struct Result {
	int status;
	std::string out;
	std::string err;
};

// Runs the simulator inside this process and collects both output streams as strings; captures go
// to output_dir.
Result run(const fs::path &script, const fs::path &output_dir)
{
	std::ostringstream out, err;
	int status = zqv_sim_main(script.string(), out, err, {.output_dir = output_dir.string()});
	return {status, out.str(), err.str()};
}

// A directory of its own for each test's files.
class TempDir {
public:
	// The process id keeps test processes that run side by side apart. What an earlier process
	// with the same id left behind is removed first.
	explicit TempDir(const std::string &name)
		: path_(fs::temp_directory_path() / ("zqv_sim_test-" + name + "-" + std::to_string(::getpid())))
	{
		fs::remove_all(path_);
		fs::create_directories(path_);
	}
	~TempDir() { fs::remove_all(path_); }
	const fs::path &path() const { return path_; }

private:
	fs::path path_;
};

std::vector<std::string> scenario_names()
{
	std::vector<std::string> names;
	for (const auto &e : fs::directory_iterator(scenario_dir))
		if (e.path().extension() == ".scn")
			names.push_back(e.path().stem().string());
	// Directory order is unspecified; sorting gives the tests the same order on every machine.
	std::sort(names.begin(), names.end());
	return names;
}

class Scenario : public testing::TestWithParam<std::string> {};

TEST_P(Scenario, PrintsItsExpectedOutput)
{
	const std::string name = GetParam();
	TempDir dir(name);
	Result r = run(scenario_dir / (name + ".scn"), dir.path());
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");

	const fs::path expected = scenario_dir / (name + ".out");
	std::string out = normalise(r.out);
	// Rewriting comes before the comparison, so an update run creates missing files and then
	// compares against what it has just written.
	if (updating())
		write_file(expected, out);
	ASSERT_TRUE(fs::exists(expected)) << expected;
	EXPECT_EQ(out, read_file(expected));

	for (const auto &e : fs::directory_iterator(dir.path())) {
		// The suffix is added to the full name: x.pcap is compared with x.pcap.txt.
		const fs::path frames = scenario_dir / (e.path().filename().string() + ".txt");
		std::string got = pcap_text(e.path());
		if (updating())
			write_file(frames, got);
		ASSERT_TRUE(fs::exists(frames)) << "no expected frames for " << e.path().filename();
		EXPECT_EQ(got, read_file(frames)) << e.path().filename();
	}
}

// The file stem becomes part of the test's name, so a scenario name may hold only letters, digits
// and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Files, Scenario, testing::ValuesIn(scenario_names()),
			 [](const testing::TestParamInfo<std::string> &p) { return p.param; });

class ScriptErrors : public testing::Test {
protected:
	ScriptErrors() : dir_("errors") {}

	// Every script goes to the same s.scn, overwriting the one before, so the path expected in the
	// messages stays the same.
	Result script(const std::string &text)
	{
		write_file(path(), text);
		return run(path(), dir_.path());
	}
	fs::path path() const { return dir_.path() / "s.scn"; }

private:
	TempDir dir_;
};

TEST_F(ScriptErrors, StopTheScriptWithFileLineAndStatusTwo)
{
	struct Case {
		std::string script;
		unsigned line;
		std::string message;
	} cases[] = {
		{"frobnicate\n", 1, "unknown command: frobnicate"},
		{"# a comment\n\ndev add eth0\nmachine cpus 2\n", 4, "machine: only as the first command"},
		{"machine cpus 0x\n", 1, "not a number: 0x"},
		{"machine colour red\n", 1, "machine: unknown option colour"},
		{"advance 15ms\n", 1, "not a whole number of 10 ms ticks: 15ms"},
		{"advance 10\n", 1, "not a duration (30s, 1500ms, 2m, 1h): 10"},
		{"dev add eth0 mtu 99999999999\n", 1, "number too large: 99999999999 (at most 4294967295)"},
		{"dev add eth0 sysfs-mtu \"oops\n", 1, "unterminated string"},
		{"dev add eth0 sysfs-mtu \"\\q\"\n", 1, "unknown escape \\q"},
		{"dev add eth0 mac 02:00:00:00:00\n", 1, "not a MAC address (aa:bb:cc:dd:ee:ff): 02:00:00:00:00"},
		{"dev del eth9\n", 1, "no device eth9"},
		{"dev add eth0 ns blue\n", 1, "no namespace blue"},
		{"ns add blue\nns add blue\n", 2, "namespace exists: blue"},
		{"dev add eth0\naddr add 10.0.0.300/24 dev eth0\n", 2, "addr: not an IPv4 address: 10.0.0.300"},
		{"dev add eth0\nneigh add 10.0.0.2 lladdr 02:00:00:00:00:09 dev eth9\n", 2, "no device eth9"},
		{"dev add eth0\nneigh add 10.0.0 dev eth0 failed\n", 2, "neigh: not an IPv4 address: 10.0.0"},
		{"dev add eth0\nneigh add 10.0.0.2 dev eth0 stale\n", 2,
		 "usage: neigh add IP lladdr MAC dev NAME | neigh add IP dev NAME incomplete|failed"},
		{"dev add eth0\nsend eth0 missing.pcap\n", 2, "cannot read "},
		{"dev add eth0\nsend eth0 x.pcap gso 0\n", 2, "send: gso: the segment size must be at least 1"},
		{"dev add eth0\nsend eth0 x.pcap gso\n", 2, "usage: send DEV FILE.pcap [gso MSS] | send DEV hex HEX"},
		{"dev add eth0\nsend eth0 hex 012\n", 2, "odd number of hex digits"},
		{"capture eth7 x.pcap\n", 1, "no device eth7"},
		{"unload\n", 1, "unload: the module is not loaded"},
		{"param debug\n", 1, "usage: param NAME=VALUE"},
		{"load\nctl tunnel add vlan x encap vlan\n", 2, "ctl: "},
		{"fail alloc 0\n", 1, "fail alloc: N counts from 1 (the next allocation)"},
		{"fail kind socks\n", 1, "fail kind: no kind socks"},
		{"show everything\n", 1, "usage: show status|refs|param NAME"},
	};
	for (const Case &c : cases) {
		Result r = script(c.script);
		std::string where = "zqv-sim: " + path().string() + ":" + std::to_string(c.line) + ": ";
		EXPECT_EQ(r.status, 2) << c.script;
		EXPECT_TRUE(r.err.starts_with(where + c.message)) << c.script << "\n" << r.err;
		// One newline means one message: the script stops at its first error.
		EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
	}
}

TEST_F(ScriptErrors, OutputUpToTheErrorStaysAndTheMachineIsTornDown)
{
	Result r = script("dev add wlan0-v3\nload\nshow refs\nbogus\nshow refs\n");
	EXPECT_EQ(r.status, 2);
	// Nothing after the error, not even the unload's log.
	std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
	// The search for the last line starts at size - 2 to skip the final newline: in "a\nb\n" it
	// finds index 1, and the text from index 2 is "b\n".
	EXPECT_TRUE(last.starts_with("refs: ")) << r.out;
	// The first and the last match are the same, so the second "show refs", after the bad command,
	// did not run.
	EXPECT_EQ(r.out.find("refs: "), r.out.rfind("refs: ")) << r.out;
	EXPECT_EQ(r.out.find("module unloaded"), std::string::npos) << r.out;
	// The next machine can boot: this one is gone.
	sim::Machine m;
	EXPECT_TRUE(m.live().empty());
}

TEST(ZqvSim, MissingScript)
{
	std::ostringstream out, err;
	// A script that cannot be opened has no line to name, so the message holds just the path and
	// the system's error text, with the same status 2.
	EXPECT_EQ(zqv_sim_main("/nonexistent/x.scn", out, err), 2);
	EXPECT_EQ(err.str(), "zqv-sim: /nonexistent/x.scn: No such file or directory\n");
}

} // namespace
