// SPDX-License-Identifier: GPL-2.0-or-later
// /sbin/ip as the diagnostic pairs use it. Exit codes follow the tool: 0,
// 1 when the device named does not exist, 2 when the command line is wrong
// or the kernel refuses the change ("RTNETLINK answers: ..."). It prints
// nothing on success.
#include "host/sim/ip_emulator.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/sim/machine.h"
#include <linux/netdevice.h>

namespace sim {

namespace {

using Args = std::vector<std::string>;

// Carries out "ip link add", "del" and "set" on the simulated machine in place of the real
// program. run() first asks injected() for a planned fault, then lets ip() pass the words to
// link_add(), link_del() or link_set(), and records the outcome. Each of these parses its whole
// command line before it touches a device, so a usage error changes nothing. Error text collects
// in a string that run() keeps with the record, while records and planned faults are shared under
// lock_.
constexpr int exit_missing = 1;
constexpr int exit_usage = 2;
constexpr int exit_kernel = 2;

// IFNAMSIZ counts the terminating NUL, so with its value of 16 the longest valid name has 15
// characters.
bool valid_ifname(std::string_view name)
{
	if (name.empty() || name.size() >= IFNAMSIZ)
		return false;
	return name.find_first_of("/: \t\n") == std::string_view::npos;
}

// Expects a negative errno and returns the exit code, so callers can return the result directly:
// -EEXIST adds "RTNETLINK answers: File exists".
int rtnetlink_error(int err, std::string &msg)
{
	msg += "RTNETLINK answers: ";
	msg += std::strerror(-err);
	msg += '\n';
	return exit_kernel;
}

int cannot_find(const std::string &name, std::string &msg)
{
	msg += "Cannot find device \"" + name + "\"\n";
	return exit_missing;
}

int bad_argument(const std::string &arg, const char *what, std::string &msg)
{
	msg += "Error: argument \"" + arg + "\" is wrong: " + what + "\n";
	return exit_usage;
}

int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Six colon-separated groups of one or two hex digits.
std::optional<std::array<std::uint8_t, 6>> parse_mac(const std::string &text)
{
	std::array<std::uint8_t, 6> mac{};
	std::size_t pos = 0;
	for (std::size_t i = 0; i < mac.size(); i++) {
		// Each group but the first must follow a colon, which the test consumes.
		if (i && (pos >= text.size() || text[pos++] != ':'))
			return std::nullopt;
		int v = 0;
		std::size_t digits = 0;
		// Takes at most two digits, so "0:1:2:a:b:c" parses, while "001:..." fails because the
		// next group finds a digit where its colon should be.
		for (; pos < text.size() && digits < 2 && hex_digit(text[pos]) >= 0; pos++, digits++)
			v = v * 16 + hex_digit(text[pos]);
		if (!digits)
			return std::nullopt;
		mac[i] = static_cast<std::uint8_t>(v);
	}
	// Anything after the sixth group makes the address invalid.
	if (pos != text.size())
		return std::nullopt;
	return mac;
}

std::optional<unsigned> parse_uint(const std::string &text)
{
	// The digit test refuses signs and spaces, which stoul() would let through. Nine digits reach
	// at most 999999999, which fits a 32-bit unsigned, so the conversion cannot overflow or throw.
	if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
		return std::nullopt;
	return static_cast<unsigned>(std::stoul(text));
}

// "dev NAME" or "NAME" at args[i]; advances i.
std::optional<std::string> device_word(const Args &args, std::size_t &i)
{
	// A leading "dev" is taken as the keyword: from index 2, {"link", "del", "dev", "d0"} gives
	// "d0", while without the last word there is no name.
	if (i < args.size() && args[i] == "dev")
		i++;
	if (i >= args.size())
		return std::nullopt;
	return args[i++];
}

} // namespace

int IpEmulator::run(const std::string &path, const std::vector<std::string> &argv,
		    const std::vector<std::string> &envp)
{
	ProgramRun r;
	r.path = path;
	r.argv = argv;
	r.envp = envp;
	// A planned fault wins before path and words are looked at, so the command has no effect on
	// the devices and its result is returned unchanged.
	if (std::optional<int> result = injected(argv)) {
		r.result = *result;
		r.injected = true;
	} else if (path != IpEmulator::path) {
		// A negative errno instead of an exit status: the program could not be started at all.
		r.result = -ENOENT;
	} else {
		// Drops argv[0], the program name; an empty argv gives empty args and ends in the usage
		// error.
		Args args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
		// Not under lock_: the changes run device events that reach the
		// module, which may run another program.
		int code = ip(args, r.err);
		r.result = exit_status(code);
	}
	std::lock_guard g(lock_);
	// Makes room for one more record by dropping the oldest, so the list stays within max_runs.
	// Records are added when a run ends, so a run started from within another one comes first.
	if (runs_.size() >= max_runs)
		runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(runs_.size() - max_runs + 1));
	runs_.push_back(r);
	return r.result;
}

std::optional<int> IpEmulator::injected(const std::vector<std::string> &argv)
{
	std::lock_guard g(lock_);
	// Counts down to the chosen run: with nth_ at 3 the third call returns the fault. The counter
	// then rests at 0, which switches it off.
	if (nth_ && --nth_ == 0)
		return nth_result_;
	for (const Match &m : matches_) {
		// Word k of a pattern is compared with argv[k + 1], since argv[0] is the program. Patterns
		// match as prefixes: {"link", "add"} hits any "ip link add ...", and "*" stands for one
		// arbitrary word. The earliest added pattern that matches decides.
		if (argv.size() < m.words.size() + 1)
			continue;
		bool hit = true;
		for (std::size_t i = 0; i < m.words.size() && hit; i++)
			hit = m.words[i] == "*" || m.words[i] == argv[i + 1];
		if (hit)
			return m.result;
	}
	return std::nullopt;
}

std::vector<ProgramRun> IpEmulator::runs() const
{
	std::lock_guard g(lock_);
	return runs_;
}

void IpEmulator::clear_runs()
{
	std::lock_guard g(lock_);
	runs_.clear();
}

// Counts from the next run, so 1 fails that one; 0 disarms the fault. A new call replaces the
// earlier setting.
void IpEmulator::fail_nth(unsigned long nth, int result)
{
	std::lock_guard g(lock_);
	nth_ = nth;
	nth_result_ = result;
}

// Patterns add up and keep applying until clear_faults().
void IpEmulator::fail_matching(std::vector<std::string> words, int result)
{
	std::lock_guard g(lock_);
	matches_.push_back({std::move(words), result});
}

// Stays in force for each later successful "link add" until clear_faults().
void IpEmulator::hide_after_add(VethEnd end)
{
	std::lock_guard g(lock_);
	hide_ = end;
}

// Leaves the recorded runs alone; clear_runs() is for those.
void IpEmulator::clear_faults()
{
	std::lock_guard g(lock_);
	nth_ = 0;
	matches_.clear();
	hide_.reset();
}

int IpEmulator::ip(const Args &args, std::string &err)
{
	if (args.empty()) {
		err += "Usage: ip [ OPTIONS ] OBJECT { COMMAND | help }\n";
		return exit_usage;
	}
	if (args[0] != "link") {
		err += "Object \"" + args[0] + "\" is unknown, try \"ip help\".\n";
		return exit_usage;
	}
	// A bare "ip link" gives an empty command, which ends in the error for unknown ones. Words
	// must match in full, without abbreviations.
	std::string cmd = args.size() > 1 ? args[1] : "";
	if (cmd == "add")
		return link_add(args, err);
	if (cmd == "del" || cmd == "delete")
		return link_del(args, err);
	if (cmd == "set")
		return link_set(args, err);
	err += "Command \"" + cmd + "\" is unknown, try \"ip link help\".\n";
	return exit_usage;
}

// link add [name] NAME type veth [peer [name] PEER]
int IpEmulator::link_add(const Args &args, std::string &err)
{
	std::size_t i = 2;
	if (i < args.size() && args[i] == "name")
		i++;
	if (i >= args.size()) {
		err += "Not enough information: \"dev\" argument is required.\n";
		return exit_usage;
	}
	std::string name = args[i++];
	if (!valid_ifname(name))
		return bad_argument(name, "\"name\" not a valid ifname", err);
	// Requires a word after "type" too, so that args[i + 1] can be read below.
	if (i + 1 >= args.size() || args[i] != "type") {
		err += "Not enough information: \"type\" argument is required.\n";
		return exit_usage;
	}
	if (args[i + 1] != "veth") {
		err += "Error: Unknown device type.\n";
		return exit_kernel;
	}
	i += 2;
	std::string peer;
	if (i < args.size()) {
		// i moves past the word even when it is wrong, which is why the message uses args[i - 1].
		if (args[i++] != "peer") {
			err += "Error: either \"dev\" is duplicate, or \"" + args[i - 1] + "\" is a garbage.\n";
			return exit_usage;
		}
		if (i < args.size() && args[i] == "name")
			i++;
		if (i >= args.size()) {
			err += "Error: argument \"peer\" is wrong: missing name\n";
			return exit_usage;
		}
		peer = args[i++];
		if (!valid_ifname(peer))
			return bad_argument(peer, "\"name\" not a valid ifname", err);
		if (i < args.size()) {
			err += "Error: either \"dev\" is duplicate, or \"" + args[i] + "\" is a garbage.\n";
			return exit_usage;
		}
	} else {
		// The kernel names an unnamed peer.
		for (unsigned n = 0; peer.empty(); n++)
			if (!machine_.device("veth" + std::to_string(n)))
				peer = "veth" + std::to_string(n);
	}
	// The first change to the machine; a refusal up to here leaves no device behind.
	if (int e = machine_.create_veth(name, peer))
		return rtnetlink_error(e, err);

	std::optional<VethEnd> hide;
	{
		// Copied under lock_ and used after its release, because the rename below can run device
		// events.
		std::lock_guard g(lock_);
		hide = hide_;
	}
	if (hide) {
		// Renames one end, so that the command reports success although the device is not found
		// under its name. The index keeps the new name distinct: device 7 becomes "hidden7".
		struct net_device *dev = machine_.device(*hide == VethEnd::name ? name : peer);
		machine_.rename_device(dev, "hidden" + std::to_string(dev->ifindex));
	}
	return 0;
}

// link del [dev] NAME
int IpEmulator::link_del(const Args &args, std::string &err)
{
	std::size_t i = 2;
	std::optional<std::string> name = device_word(args, i);
	if (!name) {
		err += "Not enough information: \"dev\" argument is required.\n";
		return exit_usage;
	}
	if (i < args.size()) {
		err += "Error: either \"dev\" is duplicate, or \"" + args[i] + "\" is a garbage.\n";
		return exit_usage;
	}
	struct net_device *dev = machine_.device(*name);
	if (!dev)
		return cannot_find(*name, err);
	// Only devices made through rtnetlink can be deleted through it.
	if (!machine_.veth_peer(dev))
		return rtnetlink_error(-EOPNOTSUPP, err);
	// Removes the other end of the pair as well.
	machine_.delete_device(dev);
	return 0;
}

// link set [dev] NAME { address MAC | mtu N | up | down } ...
int IpEmulator::link_set(const Args &args, std::string &err)
{
	// One parsed setting. what tells which value counts: mac for address, mtu_value for mtu,
	// neither for up and down.
	struct Change {
		enum { address, mtu, up, down } what;
		std::array<std::uint8_t, 6> mac{};
		unsigned mtu_value = 0;
	};
	std::size_t i = 2;
	std::optional<std::string> name = device_word(args, i);
	if (!name) {
		err += "Not enough information: \"dev\" argument is required.\n";
		return exit_usage;
	}
	// Settings are collected first and applied later in the order given, so in "mtu 1400 foo" the
	// bad word stops the command before the MTU changes.
	std::vector<Change> changes;
	while (i < args.size()) {
		const std::string &word = args[i++];
		if (word == "up" || word == "down") {
			changes.push_back({word == "up" ? Change::up : Change::down});
			continue;
		}
		if (word != "address" && word != "mtu") {
			err += "Error: either \"dev\" is duplicate, or \"" + word + "\" is a garbage.\n";
			return exit_usage;
		}
		if (i >= args.size()) {
			err += "Command line is not complete. Try option \"help\"\n";
			return exit_usage;
		}
		const std::string &value = args[i++];
		Change c{word == "mtu" ? Change::mtu : Change::address};
		if (c.what == Change::mtu) {
			std::optional<unsigned> mtu = parse_uint(value);
			if (!mtu)
				return bad_argument(value, "Invalid \"mtu\" value", err);
			c.mtu_value = *mtu;
		} else {
			std::optional<std::array<std::uint8_t, 6>> mac = parse_mac(value);
			if (!mac) {
				err += "\"" + value + "\" is invalid lladdr.\n";
				return exit_usage;
			}
			c.mac = *mac;
		}
		changes.push_back(c);
	}
	// Looked up after parsing, so a wrong command line exits with 2 even when the device is
	// missing too.
	struct net_device *dev = machine_.device(*name);
	if (!dev)
		return cannot_find(*name, err);
	for (const Change &c : changes) {
		int e = 0;
		switch (c.what) {
		case Change::address: {
			// A multicast address, with bit 0 of the first byte set, or an all-zero one is refused
			// here and does not reach set_address().
			bool zero = true;
			for (std::uint8_t b : c.mac)
				zero = zero && b == 0;
			e = (c.mac[0] & 1) || zero ? -EADDRNOTAVAIL : machine_.set_address(dev, c.mac);
			break;
		}
		case Change::mtu:
			// The limits come from the device itself and both are inclusive: with min_mtu 68, 68
			// passes and 67 exits with 2.
			if (c.mtu_value < dev->min_mtu) {
				err += "Error: mtu less than device minimum.\n";
				return exit_kernel;
			}
			if (c.mtu_value > dev->max_mtu) {
				err += "Error: mtu greater than device maximum.\n";
				return exit_kernel;
			}
			e = machine_.set_mtu(dev, c.mtu_value);
			break;
		case Change::up:
		case Change::down:
			e = machine_.set_up(dev, c.what == Change::up);
			break;
		}
		// The first refusal ends the command, and settings applied before it stay: in "mtu 1400
		// address 01:00:00:00:00:00" the new MTU remains.
		if (e)
			return rtnetlink_error(e, err);
	}
	return 0;
}

} // namespace sim
