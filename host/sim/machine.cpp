// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/sim/machine.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "kernel/fault.h"
#include <net/ip.h>
#include "kernel/platform.h"

namespace sim {

// Boots the kernel layer with this object as its host and then forwards loading, clock, CPU and
// fault requests to free functions in kern. Calls return the other way through log, random_bytes,
// read_file and run_program. After construction, the log, its listener, the file maps and the
// generator state are used here under lock_; the kernel layer's own state stays behind the free
// functions.
Machine::Machine(Config config) : config_(config), rng_(config.seed)
{
	kern::boot(this, config_.cpus, config_.start_ticks);
	kern::set_netfilter_ingress(config_.netdev_ingress);
}

Machine::~Machine()
{
	// The module is unloaded first, while the network state and the host that its exit path may
	// use still exist.
	if (loaded())
		unload();
	kern::net_reset();
	kern::inet_reset();
	// The ingress setting lives outside this object, so a machine configured without it must not
	// leave it off for the next one.
	kern::set_netfilter_ingress(true);
	kern::shutdown();
}

std::string Machine::module_path()
{
	// A set variable wins even when it is empty, as getenv returns null only for an unset one.
	if (const char *p = std::getenv("ZQV_MODULE"))
		return p;
	return ZQV_MODULE_PATH;
}

int Machine::load(const kern::ParamList &params)
{
	// Receives the loader's reason. Only a text that starts with "image: " becomes an exception;
	// other errors go back to the caller as an errno.
	std::string why;
	int err = kern::module_load(module_path(), params, &why);
	// A module image that cannot be mapped is a broken build, not a result.
	if (err && why.rfind("image: ", 0) == 0)
		throw std::runtime_error("cannot load " + module_path() + ": " + why);
	return err;
}

int Machine::unload()
{
	return kern::module_unload();
}

bool Machine::loaded() const
{
	return kern::module_loaded();
}

void *Machine::symbol(const char *name) const
{
	return kern::module_symbol(name);
}

int Machine::write_param(const std::string &name, const std::string &value)
{
	return kern::param_write(name, value);
}

std::optional<std::string> Machine::read_param(const std::string &name) const
{
	return kern::param_read(name);
}

void Machine::advance(std::chrono::milliseconds d)
{
	// A tick is 10 ms and the division truncates: 25 ms advances 2 ticks, 9 ms none. The duration
	// must not be negative, because the count is cast to unsigned.
	advance_ticks(static_cast<unsigned long>(d.count() / 10));
}

void Machine::advance_ticks(unsigned long ticks)
{
	kern::clock_advance(ticks);
}

unsigned long Machine::ticks() const
{
	return kern::jiffies_now();
}

std::vector<LogLine> Machine::log() const
{
	std::lock_guard g(lock_);
	return log_;
}

std::string Machine::log_text() const
{
	std::lock_guard g(lock_);
	std::string out;
	for (const auto &l : log_)
		out += l.text;
	return out;
}

void Machine::clear_log()
{
	std::lock_guard g(lock_);
	log_.clear();
}

void Machine::on_log(std::function<void(const LogLine &)> fn)
{
	std::lock_guard g(lock_);
	listener_ = std::move(fn);
}

void Machine::fail_alloc(unsigned long nth)
{
	kern::fault_fail_nth(nth);
}

void Machine::fail_kind(kern::Kind kind)
{
	kern::fault_fail_kind(kind);
}

void Machine::fail_op(const std::string &name)
{
	kern::fault_fail_op(name);
}

void Machine::fail_nth_op(unsigned long nth)
{
	kern::fault_fail_nth_op(nth);
}

void Machine::fail_off()
{
	kern::fault_off();
}

std::string Machine::failed_op() const
{
	return kern::fault_failed_op();
}

unsigned long Machine::faults_injected() const
{
	return kern::fault_injected();
}

kern::Snapshot Machine::live() const
{
	return kern::acct_snapshot();
}

long Machine::bugs() const
{
	return kern::bug_count();
}

void Machine::set_cpu_online(unsigned cpu, bool online)
{
	kern::set_cpu_online(cpu, online);
}

void Machine::run_on_cpu(unsigned cpu)
{
	kern::set_this_cpu(cpu);
}

void Machine::set_file(const std::string &path, std::optional<std::string> contents)
{
	std::lock_guard g(lock_);
	if (contents)
		files_[path] = *contents;
	else
		files_.erase(path);
}

void Machine::log(int level, std::string_view text)
{
	// The listener is copied under the lock and called after its release, so it may call
	// log_text() or clear_log() without deadlocking on the non-recursive mutex.
	std::function<void(const LogLine &)> fn;
	LogLine line{level, std::string(text)};
	{
		std::lock_guard g(lock_);
		log_.push_back(line);
		fn = listener_;
	}
	if (fn)
		fn(line);
}

// splitmix64: small, fast and reproducible from the seed.
void Machine::random_bytes(void *buf, std::size_t len)
{
	std::lock_guard g(lock_);
	auto *out = static_cast<unsigned char *>(buf);
	while (len) {
		std::uint64_t z = (rng_ += 0x9E3779B97F4A7C15ULL);
		z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
		z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
		z ^= z >> 31;
		// Each round yields 8 bytes and drops what is not needed: a 10-byte request uses 8, then 2
		// of the next word. Two 4-byte calls therefore give other bytes than one 8-byte call.
		std::size_t n = len < sizeof(z) ? len : sizeof(z);
		std::memcpy(out, &z, n);
		out += n;
		len -= n;
	}
}

std::optional<std::string> Machine::read_file(std::string_view path)
{
	{
		std::lock_guard g(lock_);
		// A replaced sysfs text comes first. Its nullopt is returned as it is, so an unreadable
		// file does not fall through to files_ or the default.
		if (auto s = sysfs_.find(path); s != sysfs_.end())
			return s->second;
		if (auto it = files_.find(path); it != files_.end())
			return it->second;
	}
	return sysfs_default(path);
}

int Machine::run_program(const std::string &path, const std::vector<std::string> &argv,
			 const std::vector<std::string> &envp)
{
	return ip_.run(path, argv, envp);
}

} // namespace sim
