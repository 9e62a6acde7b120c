// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/zqv-sim/runner.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <utility>

#include <linux/errno.h>
#include <linux/netdevice.h>
#include <linux/rcupdate.h>
#include "tools/client/error.h"
#include "tools/zqv-sim/errno_name.h"
#include "tools/zqvctl/zqvctl.h"
#include "tools/zqv-sim/pcap_file.h"

namespace zqvsim {

namespace {

using Words = std::vector<Word>;
using Mac = std::array<std::uint8_t, 6>;

// Carries out scenario commands on one simulated machine and prints their outcomes. execute finds
// the handler for the first word in a table; the handler checks its words and calls the machine.
// Errors the kernel side returns are mostly printed as results and the scenario goes on, while
// mistakes in the script are thrown as ScriptError. The machine, the control sockets, the
// parameters waiting for a load and the remembered interface indexes carry over from one command
// to the next. At the end, finish unloads and checks for leaks, while abandon only tears down.
void expect_words(const Words &w, std::size_t min, std::size_t max, const char *usage)
{
	if (w.size() < min || w.size() > max)
		throw ScriptError(std::string("usage: ") + usage);
}

Mac parse_mac(const Word &w)
{
	std::vector<std::uint8_t> b;
	try {
		b = parse_hex(w.text);
	} catch (const ScriptError &) {
		// Bad digits then fail the size check below and get the same message as a wrong length.
		b.clear();
	}
	// parse_hex takes bytes with or without separators, so the text length is checked too:
	// aabbccddeeff gives six bytes but has 12 characters, not 17, and is refused.
	if (b.size() != 6 || w.text.size() != 17)
		throw ScriptError("not a MAC address (aa:bb:cc:dd:ee:ff): " + w.text);
	Mac mac;
	std::copy(b.begin(), b.end(), mac.begin());
	return mac;
}

// The text of a sysfs attribute: a number (written as sysfs does, with a
// newline), "TEXT" as it is, none for an unreadable file.
std::optional<std::string> sysfs_text(const Word &w, bool numeric)
{
	// Quoted text is taken before the keyword is tried, so "none" in quotes is the content of the
	// file and a bare none is a file that cannot be read.
	if (w.quoted)
		return w.text;
	if (w.is("none"))
		return std::nullopt;
	if (!numeric)
		throw ScriptError("sysfs-address takes none or \"TEXT\": " + w.text);
	return std::to_string(parse_number(w, UINT32_MAX)) + "\n";
}

// The blank put after each word matters: parse_hex takes separators only between whole bytes, so a
// byte split over two words is an error instead of being joined unnoticed.
std::string join_hex(const Words &w, std::size_t from)
{
	std::string text;
	for (std::size_t i = from; i < w.size(); i++)
		text += w[i].text + " ";
	return text;
}

std::string hex_line(const std::uint8_t *p, std::size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (std::size_t i = 0; i < n; i++) {
		s += digits[p[i] >> 4];
		s += digits[p[i] & 15];
	}
	return s;
}

// The port id of the admin socket; the unprivileged one takes the next, 4001.
constexpr std::uint32_t control_port = 4000;
constexpr std::size_t nl_bufsize = 32768;

} // namespace

Runner::Runner(std::string script_dir, std::string output_dir, std::ostream &out)
	: script_dir_(std::move(script_dir)), output_dir_(std::move(output_dir)), out_(out)
{
}

// Members are destroyed in reverse order of declaration, so the control sockets go before the
// machine. Keep machine_ declared ahead of them.
Runner::~Runner() = default;

sim::Machine &Runner::machine()
{
	// A script that does not start with the machine command gets the default configuration as soon
	// as something needs a machine.
	if (!machine_)
		boot({});
	return *machine_;
}

void Runner::boot(const sim::Config &config)
{
	machine_ = std::make_unique<sim::Machine>(config);
	machine_->on_log([this](const sim::LogLine &l) {
		// Tested for each line, not once at boot, so that abandon can silence the log of its own
		// teardown.
		if (!quiet_)
			out_ << '<' << l.level << '>' << l.text << std::flush;
	});
}

// The words must not be empty, as w[0] is read unchecked; split_words returns no words for a blank
// or comment line.
void Runner::execute(const Words &w, bool first)
{
	static const std::map<std::string, Handler> handlers = {
		{"machine", &Runner::cmd_machine}, {"ns", &Runner::cmd_ns},
		{"dev", &Runner::cmd_dev},	   {"addr", &Runner::cmd_addr},
		{"route", &Runner::cmd_route},	   {"neigh", &Runner::cmd_neigh},
		{"param", &Runner::cmd_param},	   {"load", &Runner::cmd_load},
		{"unload", &Runner::cmd_unload},   {"ctl", &Runner::cmd_ctl},
		{"ctl-unpriv", &Runner::cmd_ctl},  {"nl", &Runner::cmd_nl},
		{"send", &Runner::cmd_send},	   {"advance", &Runner::cmd_advance},
		{"capture", &Runner::cmd_capture}, {"show", &Runner::cmd_show},
		{"fail", &Runner::cmd_fail},
	};
	// A quoted first word is not a command, even when its text matches one.
	auto it = w[0].quoted ? handlers.end() : handlers.find(w[0].text);
	if (it == handlers.end())
		throw ScriptError("unknown command: " + w[0].text);
	// boot replaces the machine, while the control sockets and remembered interface indexes would
	// still belong to the old one.
	if (w[0].is("machine") && !first)
		throw ScriptError("machine: only as the first command");
	try {
		(this->*it->second)(w);
	} catch (const ScriptError &) {
		// Script errors keep their own wording; only other exceptions get the command name put in
		// front.
		throw;
	} catch (const std::exception &e) {
		// The machine throws on malformed addresses and similar.
		throw ScriptError(w[0].text + ": " + e.what());
	}
	out_ << std::flush;
}

int Runner::finish(std::ostream &err)
{
	// This boots a machine if the script never needed one, so the checks below have one to work
	// on.
	sim::Machine &m = machine();
	close_control();
	m.fail_off();
	if (m.loaded())
		m.unload();
	// Entries and queues the network stack still holds for itself.
	m.flush_ip_state();
	// Waits for RCU callbacks already queued, since objects whose free is still pending would
	// otherwise be counted as leaks.
	rcu_barrier();
	int status = 0;
	// Both checks run before returning, so leaked objects and kernel bugs are reported together.
	if (kern::Snapshot live = m.live(); !live.empty()) {
		err << "zqv-sim: leak: " << live.describe() << "\n";
		status = 1;
	}
	if (long bugs = m.bugs()) {
		err << "zqv-sim: leak: " << bugs << " kernel bug(s) reported\n";
		status = 1;
	}
	return status;
}

void Runner::abandon()
{
	// Set before anything is torn down, so that messages logged by the unload stay out of the
	// output.
	quiet_ = true;
	close_control();
	// Uses machine_ directly: calling machine() here would boot one just to tear it down when the
	// script failed early.
	if (machine_) {
		machine_->fail_off();
		if (machine_->loaded())
			machine_->unload();
	}
}

struct net *Runner::namespace_of(const std::string &name)
{
	// Boots the machine if needed, because net_find is a free function and would not do so itself.
	machine();
	struct net *ns = kern::net_find(name);
	if (!ns)
		throw ScriptError("no namespace " + name);
	return ns;
}

struct net_device *Runner::device(const std::string &ref)
{
	// The reference is split at its first colon: ns1:eth0 means eth0 in namespace ns1. Without a
	// colon ns stays null and the whole text is the name.
	struct net *ns = nullptr;
	std::string name = ref;
	if (std::size_t colon = ref.find(':'); colon != std::string::npos) {
		ns = namespace_of(ref.substr(0, colon));
		name = ref.substr(colon + 1);
	}
	struct net_device *dev = machine().device(name, ns);
	if (!dev)
		throw ScriptError("no device " + ref);
	// Recorded under the reference as the script wrote it, for ifindex_of to use once the device
	// is gone.
	known_ifindex_[ref] = dev->ifindex;
	return dev;
}

int Runner::ifindex_of(const std::string &ref)
{
	// A device that exists wins over the remembered index, so one deleted and added again is found
	// under its new index. If the lookup fails and the reference was never seen, the original
	// error goes on to the caller.
	try {
		return device(ref)->ifindex;
	} catch (const ScriptError &) {
		auto it = known_ifindex_.find(ref);
		if (it == known_ifindex_.end())
			throw;
		return it->second;
	}
}

std::string Runner::input_path(const std::string &name) const
{
	return name.starts_with('/') ? name : script_dir_ + "/" + name;
}

std::string Runner::output_path(const std::string &name) const
{
	return name.starts_with('/') ? name : output_dir_ + "/" + name;
}

// machine [cpus N] [jiffies START] [seed N] [no-ingress]
void Runner::cmd_machine(const Words &w)
{
	sim::Config c;
	for (std::size_t i = 1; i < w.size(); i++) {
		if (w[i].is("no-ingress")) {
			c.netdev_ingress = false;
			continue;
		}
		if (i + 1 >= w.size())
			throw ScriptError("machine: " + w[i].text + " needs a value");
		// This steps i on to the value, so from here on the option's name is w[i - 1].
		const Word &v = w[++i];
		if (w[i - 1].is("cpus")) {
			c.cpus = static_cast<unsigned>(parse_number(v, 64));
			if (!c.cpus)
				throw ScriptError("machine: cpus must be at least 1");
		} else if (w[i - 1].is("jiffies")) {
			c.start_ticks = parse_number(v, UINT32_MAX);
		} else if (w[i - 1].is("seed")) {
			c.seed = parse_number(v);
		} else {
			throw ScriptError("machine: unknown option " + w[i - 1].text);
		}
	}
	boot(c);
}

// ns add NS
void Runner::cmd_ns(const Words &w)
{
	expect_words(w, 3, 3, "ns add NS");
	if (!w[1].is("add"))
		throw ScriptError("usage: ns add NS");
	machine();
	if (kern::net_find(w[2].text))
		throw ScriptError("namespace exists: " + w[2].text);
	machine().add_namespace(w[2].text);
}

void Runner::cmd_dev(const Words &w)
{
	if (w.size() < 3)
		throw ScriptError("usage: dev add|del|set NAME ...");
	if (w[1].is("add"))
		return dev_add(w);
	if (w[1].is("set"))
		return dev_set(w);
	if (w[1].is("del")) {
		expect_words(w, 3, 3, "dev del NAME");
		// The lookup also records the ifindex, which lets a later capture still name the deleted
		// device.
		machine().delete_device(device(w[2].text));
		return;
	}
	throw ScriptError("usage: dev add|del|set NAME ...");
}

// dev add NAME [mtu N] [mac MAC] [ns NS] [down] [sysfs-mtu N|none|"TEXT"]
//              [sysfs-address none|"TEXT"]
void Runner::dev_add(const Words &w)
{
	sim::Machine &m = machine();
	sim::DeviceConfig c;
	c.name = w[2].text;
	std::optional<Mac> mac;
	// Gathered first and set after the loop, so that a bad option later on the line throws before
	// any attribute has been changed.
	std::vector<std::pair<std::string, std::optional<std::string>>> sysfs;
	for (std::size_t i = 3; i < w.size(); i++) {
		if (w[i].is("down")) {
			c.up = false;
			continue;
		}
		if (i + 1 >= w.size())
			throw ScriptError("dev add: " + w[i].text + " needs a value");
		const Word &key = w[i];
		const Word &v = w[++i];
		if (key.is("mtu"))
			c.mtu = static_cast<unsigned>(parse_number(v, UINT32_MAX));
		else if (key.is("mac"))
			mac = parse_mac(v);
		else if (key.is("ns"))
			c.net = namespace_of(v.text);
		else if (key.is("sysfs-mtu"))
			sysfs.emplace_back("mtu", sysfs_text(v, true));
		else if (key.is("sysfs-address"))
			sysfs.emplace_back("address", sysfs_text(v, false));
		else
			throw ScriptError("dev add: unknown option " + key.text);
	}
	if (mac) {
		c.mac = *mac;
	} else {
		// Without a mac option the address is derived from next_ifindex(), with 02 marking it as
		// locally administered: index 5 gives 02:00:00:00:00:05 and index 258 gives
		// 02:00:00:00:01:02. Only the low 16 bits of the index are used.
		int idx = m.next_ifindex();
		c.mac = {0x02, 0, 0, 0, static_cast<std::uint8_t>(idx >> 8), static_cast<std::uint8_t>(idx)};
	}
	// The module may read them while the device registers.
	for (auto &[attr, text] : sysfs)
		m.set_sysfs(c.name, attr, text);
	struct net_device *dev = nullptr;
	// A refused device is a result the scenario can show, so it is printed and the script goes on;
	// dev is not used in that case.
	if (int err = m.create_device(c, &dev)) {
		out_ << "dev add " << c.name << ": " << result_text(err) << "\n";
		return;
	}
	// The key has the form a script uses to refer to the device, NS:NAME or plain NAME, so its
	// index is known even if no command looks it up before it goes.
	std::string ref = c.net ? std::string(kern::net_name(c.net)) + ":" + c.name : c.name;
	if (!c.net)
		known_ifindex_[c.name] = dev->ifindex;
	else
		known_ifindex_[ref] = dev->ifindex;
}

// dev set NAME mtu N | address MAC | up | down | sysfs-mtu N|none|default|"TEXT"
//              | sysfs-address none|default|"TEXT"
void Runner::dev_set(const Words &w)
{
	sim::Machine &m = machine();
	const std::string &ref = w[2].text;
	if (w.size() == 4 && (w[3].is("up") || w[3].is("down"))) {
		if (int err = m.set_up(device(ref), w[3].is("up")))
			out_ << "dev set " << ref << " " << w[3].text << ": " << result_text(err) << "\n";
		return;
	}
	expect_words(w, 5, 5, "dev set NAME mtu N|address MAC|up|down|sysfs-mtu V|sysfs-address V");
	const Word &key = w[3];
	const Word &v = w[4];
	// Stays 0 for the sysfs settings, which have no result to print. The other settings print only
	// when they fail.
	int err = 0;
	if (key.is("mtu")) {
		err = m.set_mtu(device(ref), static_cast<unsigned>(parse_number(v, UINT32_MAX)));
	} else if (key.is("address")) {
		err = m.set_address(device(ref), parse_mac(v));
	} else if (key.is("sysfs-mtu") || key.is("sysfs-address")) {
		std::string attr = key.is("sysfs-mtu") ? "mtu" : "address";
		if (v.is("default"))
			m.reset_sysfs(ref, attr);
		else
			m.set_sysfs(ref, attr, sysfs_text(v, attr == "mtu"));
	} else {
		throw ScriptError("dev set: unknown setting " + key.text);
	}
	if (err)
		out_ << "dev set " << ref << " " << key.text << ": " << result_text(err) << "\n";
}

// addr add IP/PLEN dev NAME
void Runner::cmd_addr(const Words &w)
{
	expect_words(w, 5, 5, "addr add IP/PLEN dev NAME");
	if (!w[1].is("add") || !w[3].is("dev"))
		throw ScriptError("usage: addr add IP/PLEN dev NAME");
	if (int err = machine().add_address(device(w[4].text), w[2].text))
		out_ << "addr add " << w[2].text << ": " << result_text(err) << "\n";
}

// route add PREFIX/PLEN [via GW] dev NAME [src IP] [mtu N] | route del PREFIX/PLEN
void Runner::cmd_route(const Words &w)
{
	const char *usage = "route add PREFIX/PLEN [via GW] dev NAME [src IP] [mtu N] | route del PREFIX/PLEN";
	if (w.size() == 3 && w[1].is("del")) {
		if (int err = machine().delete_route(w[2].text))
			out_ << "route del " << w[2].text << ": " << result_text(err) << "\n";
		return;
	}
	if (w.size() < 5 || !w[1].is("add"))
		throw ScriptError(std::string("usage: ") + usage);
	// Empty strings and an mtu of 0 stand for options that were not given.
	std::string gw, src;
	struct net_device *dev = nullptr;
	unsigned mtu = 0;
	// Options are name and value pairs in any order after the prefix; a repeated one replaces the
	// earlier value. dev is the one that must be present, which is checked after the loop.
	for (std::size_t i = 3; i < w.size(); i += 2) {
		if (i + 1 >= w.size())
			throw ScriptError("route add: " + w[i].text + " needs a value");
		const Word &v = w[i + 1];
		if (w[i].is("via"))
			gw = v.text;
		else if (w[i].is("dev"))
			dev = device(v.text);
		else if (w[i].is("src"))
			src = v.text;
		else if (w[i].is("mtu"))
			mtu = static_cast<unsigned>(parse_number(v, UINT32_MAX));
		else
			throw ScriptError("route add: unknown option " + w[i].text);
	}
	if (!dev)
		throw ScriptError(std::string("usage: ") + usage);
	if (int err = machine().add_route(w[2].text, gw, dev, src, mtu))
		out_ << "route add " << w[2].text << ": " << result_text(err) << "\n";
}

// neigh add IP lladdr MAC dev NAME | neigh add IP dev NAME incomplete|failed:
// how the machine answers the kernel's resolution of IP.
void Runner::cmd_neigh(const Words &w)
{
	// The two forms differ in length as well as in keywords, so at most one of these is true, and
	// the word positions used below depend on which it is.
	bool resolved = w.size() == 7 && w[1].is("add") && w[3].is("lladdr") && w[5].is("dev");
	bool unresolved = w.size() == 6 && w[1].is("add") && w[3].is("dev") &&
			  (w[5].is("incomplete") || w[5].is("failed"));
	if (!resolved && !unresolved)
		throw ScriptError("usage: neigh add IP lladdr MAC dev NAME | neigh add IP dev NAME incomplete|failed");
	sim::Machine &m = machine();
	const std::string &ip = w[2].text;
	// Called only for its check: a malformed address throws here, before the device is looked up
	// or a neighbour set, and execute reports it as a script error.
	sim::Machine::ipv4(ip);
	int err;
	if (resolved)
		err = m.add_neighbour(ip, parse_mac(w[4]), device(w[6].text));
	else if (w[5].is("incomplete"))
		err = m.set_neighbour_incomplete(ip, device(w[4].text));
	else
		err = m.set_neighbour_failed(ip, device(w[4].text));
	if (err)
		out_ << "neigh add " << ip << ": " << result_text(err) << "\n";
}

// param NAME=VALUE
void Runner::cmd_param(const Words &w)
{
	expect_words(w, 2, 2, "param NAME=VALUE");
	// Split at the first equals sign, so the value may contain others or be empty: a=b=c sets a to
	// b=c. An empty name is refused.
	std::size_t eq = w[1].text.find('=');
	if (eq == std::string::npos || eq == 0)
		throw ScriptError("usage: param NAME=VALUE");
	std::string name = w[1].text.substr(0, eq);
	std::string value = w[1].text.substr(eq + 1);
	sim::Machine &m = machine();
	// Before the load, parameters are queued in order for cmd_load and nothing is printed. Once
	// the module is loaded they are written to it at once, and the result is printed even on
	// success.
	if (!m.loaded()) {
		params_.emplace_back(name, value);
		return;
	}
	int err = m.write_param(name, value);
	out_ << "param " << name << "=" << value << ": " << result_text(err) << "\n";
}

void Runner::cmd_load(const Words &w)
{
	expect_words(w, 1, 1, "load");
	int err = machine().load(params_);
	// Cleared whether or not the load worked, so a second load must be given its parameters again.
	params_.clear();
	out_ << "load: " << result_text(err) << "\n";
}

void Runner::cmd_unload(const Words &w)
{
	expect_words(w, 1, 1, "unload");
	if (!machine().loaded())
		throw ScriptError("unload: the module is not loaded");
	// A busy module stops the script, unlike a failed load, which is printed as a result.
	if (machine().unload() == -EBUSY)
		throw ScriptError("unload: the module is in use");
}

// Opens the admin or the unprivileged socket on first use and returns the same one until
// close_control, so successive ctl and nl commands share a port.
client::Transport &Runner::control(bool admin)
{
	machine();
	std::unique_ptr<client::KernelTransport> &t = admin ? admin_ : unpriv_;
	// Fixed port ids keep replies (and so the output) the same on every run.
	if (!t)
		t = std::make_unique<client::KernelTransport>(admin, admin ? control_port : control_port + 1);
	return *t;
}

void Runner::close_control()
{
	admin_.reset();
	unpriv_.reset();
}

// ctl ARGS... | ctl-unpriv ARGS...
void Runner::cmd_ctl(const Words &w)
{
	// These are views into the words of w, which outlive the call below.
	std::vector<std::string_view> args;
	for (std::size_t i = 1; i < w.size(); i++)
		args.push_back(w[i].text);
	std::ostringstream o, e;
	// The status view is the simulated machine's; -batch files are the
	// host's, as the scenario names them.
	zqvctl::Env env = zqvctl::Env::host();
	// The lambda needs its own copy of the host functions: env.open is about to be replaced, and
	// calling it from inside the lambda would only call the lambda again.
	const zqvctl::Env host = env;
	env.open = [this, host](const std::string &path) -> std::unique_ptr<std::istream> {
		if (path.starts_with("/proc/")) {
			std::optional<std::string> text = machine().read_proc(path);
			if (!text)
				throw client::Error::from_errno(path, ENOENT);
			return std::make_unique<std::istringstream>(*text);
		}
		return host.open(path);
	};
	env.in = nullptr;
	env.module_loaded = [this] { return machine().loaded(); };
	int status = zqvctl_main(args, control(w[0].is("ctl")), o, e, env);
	// Status 2 is treated as a mistake in the script. The first line of the error text becomes the
	// message, or all of it when there is no newline, without the 8 characters of the "zqvctl: "
	// prefix.
	if (status == 2) {
		std::string msg = e.str();
		msg = msg.substr(0, msg.find('\n'));
		if (msg.starts_with("zqvctl: "))
			msg.erase(0, 8);
		throw ScriptError(w[0].text + ": " + msg);
	}
	// Any other status, failures included, is ordinary scenario output. Error text follows normal
	// output here, whatever order the two were written in.
	out_ << o.str() << e.str();
}

// nl HEX...: one raw message; every reply message as a line of hex.
void Runner::cmd_nl(const Words &w)
{
	expect_words(w, 2, SIZE_MAX, "nl HEX");
	std::vector<std::uint8_t> msg = parse_hex(join_hex(w, 1));
	client::Transport &t = control(true);
	if (int err = t.send(msg)) {
		out_ << "nl: " << result_text(err) << "\n";
		return;
	}
	// Reads until nothing is pending; one read may hold several messages, which the inner loop
	// separates.
	for (;;) {
		std::vector<std::uint8_t> d = t.recv(nl_bufsize);
		if (d.empty())
			return;
		for (std::size_t at = 0; at < d.size();) {
			std::size_t left = d.size() - at;
			// A netlink message starts with its length, which counts the 16-byte header. With
			// fewer than four bytes left it stays 0, and the rest is printed as it is.
			std::uint32_t len = 0;
			if (left >= sizeof(len))
				std::memcpy(&len, d.data() + at, sizeof(len));
			// A message cut short, or a broken length: the rest as it came.
			std::size_t n = len < 16 || len > left ? left : len;
			out_ << hex_line(d.data() + at, n) << "\n";
			// Netlink pads messages to 4 bytes, so a length of 18 moves on by 20. n is at least 1,
			// so the loop always advances; the padding may carry at past the end, which the loop
			// condition allows for.
			at += (n + 3) & ~std::size_t{3};
		}
	}
}

void Runner::frames_in(const std::string &ref, const std::vector<std::vector<std::uint8_t>> &frames,
		       unsigned gso_mss)
{
	sim::Machine &m = machine();
	struct net_device *dev = device(ref);
	// Indexed by the numeric value of the verdict, so a verdict numbered above 2 would need a
	// larger array.
	unsigned counts[3] = {};
	for (const auto &f : frames) {
		sim::Verdict v = gso_mss ? m.receive_gso(dev, f, gso_mss) : m.receive(dev, f);
		counts[static_cast<int>(v)]++;
	}
	out_ << "send " << ref << ": " << frames.size() << " frames: "
	     << counts[static_cast<int>(sim::Verdict::accepted)] << " accepted, "
	     << counts[static_cast<int>(sim::Verdict::stolen)] << " stolen, "
	     << counts[static_cast<int>(sim::Verdict::dropped)] << " dropped\n";
}

// send DEV FILE.pcap [gso MSS] | send DEV hex HEX...
void Runner::cmd_send(const Words &w)
{
	const char *usage = "send DEV FILE.pcap [gso MSS] | send DEV hex HEX";
	if (w.size() < 3)
		throw ScriptError(std::string("usage: ") + usage);
	if (w[2].is("hex")) {
		if (w.size() < 4)
			throw ScriptError(std::string("usage: ") + usage);
		std::vector<std::uint8_t> frame = parse_hex(join_hex(w, 3));
		if (frame.empty())
			throw ScriptError("send: empty frame");
		return frames_in(w[1].text, {frame}, 0);
	}
	unsigned mss = 0;
	if (w.size() == 5 && w[3].is("gso")) {
		mss = static_cast<unsigned>(parse_number(w[4], 65535));
		if (!mss)
			throw ScriptError("send: gso: the segment size must be at least 1");
	} else if (w.size() != 3) {
		throw ScriptError(std::string("usage: ") + usage);
	}
	// Looked up only for its error, so that an unknown device is reported before the capture file
	// is read.
	device(w[1].text);
	std::vector<std::vector<std::uint8_t>> frames;
	// Only the bytes are kept: frames are handed over in file order and their capture times are
	// ignored.
	for (PcapFrame &f : read_pcap(input_path(w[2].text)))
		frames.push_back(std::move(f.bytes));
	frames_in(w[1].text, frames, mss);
}

void Runner::cmd_advance(const Words &w)
{
	expect_words(w, 2, 2, "advance DURATION");
	machine().advance(parse_duration(w[1]));
}

// capture DEV [stack] FILE.pcap
void Runner::cmd_capture(const Words &w)
{
	bool stack = w.size() == 4 && w[2].is("stack");
	if (w.size() != 3 && !stack)
		throw ScriptError("usage: capture DEV [stack] FILE.pcap");
	sim::Machine &m = machine();
	// Goes by index and not by device, so frames of a device that has since been deleted can still
	// be saved.
	int ifindex = ifindex_of(w[1].text);
	std::vector<sim::Captured> taken = stack ? m.take_accepted(ifindex) : m.take_transmitted(ifindex);
	std::vector<PcapFrame> frames;
	for (sim::Captured &c : taken) {
		// Ticks since boot, 10 ms each.
		std::uint64_t usec = static_cast<std::uint64_t>(c.ticks - m.boot_ticks()) * 10000;
		// 150 ticks after boot give 1500000 us, which write_pcap stores as 1.5 s.
		frames.push_back({usec, std::move(c.bytes)});
	}
	// The file name is the last word in both forms of the command.
	write_pcap(output_path(w.back().text), frames);
	out_ << "capture " << w[1].text << (stack ? " stack" : "") << ": " << frames.size()
	     << " frames\n";
}

// show status | show refs | show param NAME
void Runner::cmd_show(const Words &w)
{
	sim::Machine &m = machine();
	if (w.size() == 2 && w[1].is("status")) {
		std::optional<std::string> text = m.read_proc("/proc/net/zqv_brel");
		// A missing status file is shown as a result and does not stop the script.
		if (!text) {
			out_ << "show status: " << result_text(-ENOENT) << "\n";
			return;
		}
		out_ << *text;
		// Ends the text with a newline if it lacks one, so that the next output starts on its own
		// line.
		if (!text->empty() && text->back() != '\n')
			out_ << "\n";
		return;
	}
	if (w.size() == 2 && w[1].is("refs")) {
		// Frees already queued behind a grace period would make the count
		// depend on the RCU threads' timing.
		rcu_barrier();
		kern::Snapshot live = m.live();
		out_ << "refs: " << (live.empty() ? "none" : live.describe()) << "\n";
		return;
	}
	if (w.size() == 3 && w[1].is("param")) {
		std::optional<std::string> v = m.read_param(w[2].text);
		std::string text = v ? *v : result_text(-ENOENT);
		// The value may end in a newline of its own; one is dropped because the line printed below
		// adds its own.
		if (!text.empty() && text.back() == '\n')
			text.pop_back();
		out_ << "param " << w[2].text << ": " << text << "\n";
		return;
	}
	throw ScriptError("usage: show status|refs|param NAME");
}

// fail alloc N | fail kind KIND | fail op NAME | fail off
void Runner::cmd_fail(const Words &w)
{
	sim::Machine &m = machine();
	if (w.size() == 2 && w[1].is("off")) {
		m.fail_off();
		return;
	}
	if (w.size() != 3)
		throw ScriptError("usage: fail alloc N|kind KIND|op NAME|off");
	if (w[1].is("alloc")) {
		unsigned long n = parse_number(w[2], ULONG_MAX);
		if (!n)
			throw ScriptError("fail alloc: N counts from 1 (the next allocation)");
		m.fail_alloc(n);
	} else if (w[1].is("kind")) {
		// Set by kind_from_name and used only when that succeeds.
		kern::Kind k;
		if (!kern::kind_from_name(w[2].text, &k))
			throw ScriptError("fail kind: no kind " + w[2].text);
		m.fail_kind(k);
	} else if (w[1].is("op")) {
		m.fail_op(w[2].text);
	} else {
		throw ScriptError("usage: fail alloc N|kind KIND|op NAME|off");
	}
}

} // namespace zqvsim
