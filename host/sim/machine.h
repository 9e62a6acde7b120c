// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated machine: a deterministic host for the kernel layer. Time
// moves only when told; faults are injected on request.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kernel/host.h"
#include <linux/types.h>
#include "host/sim/ip_emulator.h"
#include "kernel/accounting.h"
#include "kernel/modules.h"
#include "kernel/netdev_platform.h"

struct net;
struct net_device;

namespace sim {

// The kernel's start value on a 32-bit target: five minutes before the
// 32-bit tick counter wraps.
inline constexpr unsigned long initial_jiffies = 0xFFFFFFFFUL - 300UL * 100 + 1;

struct Config {
	unsigned cpus = 2;
	// A kernel built without netdev-ingress hooks when false.
	bool netdev_ingress = true;
	unsigned long start_ticks = initial_jiffies;
	std::uint64_t seed = 0x7a71766272656cULL;
};

using DeviceConfig = kern::DeviceConfig;
using Frame = std::vector<std::uint8_t>;

// A frame with the tick at which it left or was taken in.
struct Captured {
	unsigned long ticks;
	Frame bytes;
};

// What the receive path did with a frame.
enum class Verdict { accepted, stolen, dropped };
const char *verdict_name(Verdict v);

struct LogLine {
	int level;
	std::string text;
	bool operator==(const LogLine &) const = default;
	friend void PrintTo(const LogLine &l, std::ostream *os) { *os << '<' << l.level << '>' << l.text; }
};

class Machine final : public host::Host {
public:
	explicit Machine(Config config = {});
	~Machine() override;
	Machine(const Machine &) = delete;
	Machine &operator=(const Machine &) = delete;

	// insmod with "name", "value" pairs; 0 or a negative errno.
	int load(const kern::ParamList &params = {});
	// rmmod; waits for all RCU callbacks. -EBUSY while the module is in use
	// (a dump of its family running), -ENOENT when none is loaded.
	int unload();
	bool loaded() const;
	void *symbol(const char *name) const;

	int write_param(const std::string &name, const std::string &value);
	std::optional<std::string> read_param(const std::string &name) const;

	void advance(std::chrono::milliseconds d);
	void advance_ticks(unsigned long ticks);
	// The tick counter (jiffies).
	unsigned long ticks() const;
	// The tick counter at boot.
	unsigned long boot_ticks() const { return config_.start_ticks; }

	std::vector<LogLine> log() const;
	// The log's texts, concatenated.
	std::string log_text() const;
	void clear_log();
	// Called with every log line as it is written.
	void on_log(std::function<void(const LogLine &)> fn);

	void fail_alloc(unsigned long nth);
	void fail_kind(kern::Kind kind);
	void fail_op(const std::string &name);
	// The Nth named operation from now on fails, whichever it is.
	void fail_nth_op(unsigned long nth);
	void fail_off();
	unsigned long faults_injected() const;
	// The named operation that failed last, or "".
	std::string failed_op() const;

	kern::Snapshot live() const;
	long bugs() const;

	unsigned cpus() const { return config_.cpus; }
	void set_cpu_online(unsigned cpu, bool online);
	// The calling thread runs on this CPU from now on.
	static void run_on_cpu(unsigned cpu);

	// Files the kernel reads. An absent file cannot be read.
	void set_file(const std::string &path, std::optional<std::string> contents);

	// Namespaces: the initial one always exists; further ones by name.
	struct net *add_namespace(const std::string &name);
	void delete_namespace(struct net *net);

	// Devices (host/sim/devices.cpp). Each change runs the device events
	// under RTNL, as the kernel would. add_device throws when the kernel
	// refuses the device.
	struct net_device *add_device(const DeviceConfig &config);
	int create_device(const DeviceConfig &config, struct net_device **out);
	// False when references were still held after the bounded wait (a
	// kernel bug is reported then). Deleting one end of a veth pair deletes
	// the other end after it.
	bool delete_device(struct net_device *dev);
	// A veth pair in the initial namespace: peer registers first, then
	// name; both down, MTU 1500, random locally administered addresses.
	// 0 or the kernel's negative errno (nothing is left then).
	int create_veth(const std::string &name, const std::string &peer);
	// The other end of a veth pair, or nullptr.
	struct net_device *veth_peer(const struct net_device *dev) const;
	// The ifindex the next device will get, unless a registration is vetoed
	// on the way.
	int next_ifindex() const;
	int set_mtu(struct net_device *dev, unsigned int mtu);
	int set_address(struct net_device *dev, const std::array<std::uint8_t, 6> &mac);
	int rename_device(struct net_device *dev, const std::string &name);
	int set_up(struct net_device *dev, bool up);
	// The registered device of that name, without a reference; nullptr if none.
	struct net_device *device(const std::string &name, struct net *ns = nullptr) const;
	void set_netdev_ingress(bool supported);

	// /sys/class/net/<ifname>/<attr> of devices of the initial namespace.
	// By default "mtu" and "address" read as sysfs shows the device
	// ("1500\n", "aa:bb:cc:dd:ee:ff\n"); set_sysfs replaces the text, or makes
	// the file unreadable with nullopt, until reset_sysfs.
	void set_sysfs(const std::string &ifname, const std::string &attr,
		       std::optional<std::string> text);
	void reset_sysfs(const std::string &ifname, const std::string &attr);

	// IPv4 (host/sim/routing.cpp), in the kernel's routing table. Addresses
	// are dotted text, prefixes "a.b.c.d/len"; "" is none. 0 or a negative
	// errno; malformed text throws.
	int add_address(struct net_device *dev, std::string_view cidr);
	int add_route(std::string_view prefix, std::string_view gw, struct net_device *dev,
		      std::string_view src = "", unsigned int mtu = 0, struct net *ns = nullptr);
	int delete_route(std::string_view prefix, struct net *ns = nullptr);
	// From dotted text.
	static __be32 ipv4(std::string_view dotted);

	// Neighbours (host/sim/neighbours.cpp): how the machine answers the
	// kernel's resolution of an IPv4 address (dotted text) on a device.
	// add_neighbour: reachable at mac, now (frames waiting for it are sent)
	// and whenever asked again. set_neighbour_failed: resolution fails; the
	// frames waiting are dropped, and so are later ones, each time the
	// kernel tries again. set_neighbour_incomplete: no answer; the entry
	// waits and frames queue (the kernel keeps the last 3) until the test
	// answers. An address nobody configured is never answered. 0, or
	// -ENOBUFS when the kernel cannot create the entry.
	int add_neighbour(std::string_view ip, const std::array<std::uint8_t, 6> &mac,
			  struct net_device *dev);
	int set_neighbour_incomplete(std::string_view ip, struct net_device *dev);
	int set_neighbour_failed(std::string_view ip, struct net_device *dev);
	// The kernel's entry for the address: its NUD_* state, or nullopt.
	std::optional<unsigned> neighbour_state(std::string_view ip, struct net_device *dev) const;
	// How often the kernel asked to resolve the address.
	unsigned solicitations(std::string_view ip, const struct net_device *dev) const;
	// Empties the neighbour tables (waiting frames freed) and the reassembly
	// queues of every namespace, and forgets identification state, as when
	// the machine's network stops; the test fixtures do this before their
	// final check.
	void flush_ip_state();

	// A frame arrives on a device; the calling thread is the softirq that
	// runs the receive path, on its CPU.
	Verdict receive(struct net_device *dev, std::span<const std::uint8_t> frame);
	// A TCP packet merged from segments of mss bytes, handed over as one GSO
	// frame (receive offload); dropped when it is not TCP.
	Verdict receive_gso(struct net_device *dev, std::span<const std::uint8_t> frame, unsigned int mss);
	// Frames sent out of a device (out-of-band tags written in), and frames
	// its host stack accepted, oldest first, kept after the device is gone.
	std::vector<Frame> transmitted(const struct net_device *dev) const;
	std::vector<Frame> accepted(const struct net_device *dev) const;
	std::vector<Frame> transmitted(int ifindex) const;
	std::vector<Frame> accepted(int ifindex) const;
	void clear_frames();
	// The frames sent out of (or accepted by the stack of) a device since
	// the last take, with their ticks; they are no longer kept.
	std::vector<Captured> take_transmitted(int ifindex);
	std::vector<Captured> take_accepted(int ifindex);
	// When true, frames sent out of devices are dropped instead of kept, so
	// that long runs (benchmarks) do not grow the capture store.
	void set_discard_transmitted(bool discard) { discard_transmitted_.store(discard, std::memory_order_relaxed); }

	// The machine's programs (/sbin/ip), their record and their faults.
	IpEmulator &ip() { return ip_; }
	const IpEmulator &ip() const { return ip_; }

	// The text a read of a proc file gives, e.g. "/proc/net/zqv_brel".
	std::optional<std::string> read_proc(std::string_view path, struct net *ns = nullptr) const;

	// host::Host
	void log(int level, std::string_view text) override;
	void random_bytes(void *buf, std::size_t len) override;
	std::optional<std::string> read_file(std::string_view path) override;
	void transmit(int ifindex, std::span<const unsigned char> frame) override;
	void deliver_local(int ifindex, std::span<const unsigned char> frame) override;
	int run_program(const std::string &path, const std::vector<std::string> &argv,
			const std::vector<std::string> &envp) override;
	void neigh_solicit(int ifindex, std::uint32_t addr) override;

	static std::string module_path();

private:
	Config config_;
	std::uint64_t rng_;
	mutable std::mutex lock_;
	std::vector<LogLine> log_;
	std::function<void(const LogLine &)> listener_;
	std::map<std::string, std::string, std::less<>> files_;
	// Replaced sysfs texts; nullopt: unreadable.
	std::map<std::string, std::optional<std::string>, std::less<>> sysfs_;
	std::map<int, std::vector<Captured>> transmitted_;
	std::atomic<bool> discard_transmitted_{false};
	std::map<int, std::vector<Captured>> accepted_;
	// Both directions of every veth pair, by ifindex.
	std::map<int, int> veth_peers_;
	int last_ifindex_ = 0;
	IpEmulator ip_{*this};
	struct NeighbourAnswer {
		struct net_device *dev;
		bool reachable;
		std::array<std::uint8_t, 6> mac;
	};
	// By (ifindex, address).
	std::map<std::pair<int, std::uint32_t>, NeighbourAnswer> neigh_answers_;
	std::map<std::pair<int, std::uint32_t>, unsigned> neigh_asked_;

	std::optional<std::string> sysfs_default(std::string_view path) const;
};

} // namespace sim
