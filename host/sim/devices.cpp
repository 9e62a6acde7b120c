// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated machine's network: namespaces, devices, sysfs views of
// them, frames in and out. Everything goes through the kernel's machine
// face, as a live host's event and packet threads would.
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "host/sim/machine.h"
#include <linux/errno.h>
#include <net/ip.h>
#include <linux/netdevice.h>
#include <linux/netfilter.h>
#include <linux/proc_fs.h>

namespace sim {

// Gives the simulated machine its devices and namespaces and moves frames in and out of the kernel
// layer, mostly by forwarding to kern:: functions. Machine itself holds the highest interface
// index seen, the veth pairs, sysfs overrides and captured frames, all guarded by lock_. Received
// frames return a Verdict; frames that devices send or the host accepts arrive through transmit()
// and deliver_local() and wait per interface index until taken or cleared. Calls that create,
// change or delete devices run without lock_, since device events can lead back into the machine.
const char *verdict_name(Verdict v)
{
	switch (v) {
	case Verdict::accepted:
		return "accepted";
	case Verdict::stolen:
		return "stolen";
	case Verdict::dropped:
		return "dropped";
	}
	return "?";
}

struct net *Machine::add_namespace(const std::string &name)
{
	struct net *net = kern::net_create(name);
	if (!net)
		throw std::runtime_error("namespace exists: " + name);
	return net;
}

void Machine::delete_namespace(struct net *net)
{
	kern::net_destroy(net);
	kern::inet_net_exit(net);
}

// Returns 0 or the kernel layer's error. out may be null; otherwise it receives the device, or
// null on failure.
int Machine::create_device(const DeviceConfig &config, struct net_device **out)
{
	struct net_device *dev = nullptr;
	int err = kern::netdev_create(config, &dev);
	if (!err) {
		std::lock_guard g(lock_);
		// Taking the maximum keeps a device with a lower index from moving the mark back.
		last_ifindex_ = std::max(last_ifindex_, dev->ifindex);
	}
	if (out)
		*out = err ? nullptr : dev;
	return err;
}

// One more than the highest index seen so far: after devices 2 and 5 it returns 6, and deleting 5
// does not change that. Nothing is reserved by the call.
int Machine::next_ifindex() const
{
	std::lock_guard g(lock_);
	return last_ifindex_ + 1;
}

// For setups that cannot go on without the device: throws where create_device() returns an error.
struct net_device *Machine::add_device(const DeviceConfig &config)
{
	struct net_device *dev = nullptr;
	int err = create_device(config, &dev);
	if (err)
		throw std::runtime_error("cannot create device " + config.name + ": " +
					 std::to_string(err));
	return dev;
}

bool Machine::delete_device(struct net_device *dev)
{
	// The peer must be looked up before the pair is erased below. Erasing comes before the
	// deletion, so code that runs during it finds no peer any more.
	struct net_device *peer = veth_peer(dev);
	{
		std::lock_guard g(lock_);
		veth_peers_.erase(dev->ifindex);
		if (peer)
			veth_peers_.erase(peer->ifindex);
	}
	bool ok = kern::netdev_delete(dev);
	// The call stands left of &&, so the peer is deleted even when the first deletion failed.
	if (peer)
		ok = kern::netdev_delete(peer) && ok;
	return ok;
}

namespace {

// As eth_random_addr: unicast, locally administered.
std::array<std::uint8_t, 6> random_mac(Machine &m)
{
	std::array<std::uint8_t, 6> mac;
	m.random_bytes(mac.data(), mac.size());
	// Bit 0 marks multicast and is cleared, bit 1 marks a local address and is set: 0x01 becomes
	// 0x02 and 0xfd becomes 0xfe.
	mac[0] = static_cast<std::uint8_t>((mac[0] & 0xfe) | 0x02);
	return mac;
}

} // namespace

// Creates both ends, down and with random MACs, or neither. Returns 0 or a negative errno, -EEXIST
// when a name is taken or both names are the same.
int Machine::create_veth(const std::string &name, const std::string &peer)
{
	if (name == peer)
		return -EEXIST;
	DeviceConfig pc{.name = peer, .mac = random_mac(*this), .up = false};
	DeviceConfig nc{.name = name, .mac = random_mac(*this), .up = false};
	// Both names are checked before either end registers.
	if (device(name) || device(peer))
		return -EEXIST;
	struct net_device *p = nullptr;
	struct net_device *d = nullptr;
	int err = create_device(pc, &p);
	if (err)
		return err;
	err = create_device(nc, &d);
	if (err) {
		// The pair is not recorded yet, so this removes just the one end.
		delete_device(p);
		return err;
	}
	std::lock_guard g(lock_);
	// Stored in both directions, so that either end finds the other. Until this point veth_peer()
	// returns null for both, also in code that runs while they register.
	veth_peers_[d->ifindex] = p->ifindex;
	veth_peers_[p->ifindex] = d->ifindex;
	return 0;
}

struct net_device *Machine::veth_peer(const struct net_device *dev) const
{
	// The index is copied out under lock_, so that the device lookup can run without it.
	int peer;
	{
		std::lock_guard g(lock_);
		auto it = veth_peers_.find(dev->ifindex);
		if (it == veth_peers_.end())
			return nullptr;
		peer = it->second;
	}
	// Only an existence test: the machine holds no reference between calls.
	struct net_device *p = dev_get_by_index(&init_net, peer);
	dev_put(p);
	return p;
}

int Machine::set_mtu(struct net_device *dev, unsigned int mtu)
{
	return kern::netdev_set_mtu(dev, mtu);
}

int Machine::set_address(struct net_device *dev, const std::array<std::uint8_t, 6> &mac)
{
	return kern::netdev_set_address(dev, mac);
}

int Machine::rename_device(struct net_device *dev, const std::string &name)
{
	return kern::netdev_rename(dev, name);
}

int Machine::set_up(struct net_device *dev, bool up)
{
	return kern::netdev_set_up(dev, up);
}

struct net_device *Machine::device(const std::string &name, struct net *ns) const
{
	return kern::netdev_find(ns, name);
}

void Machine::set_netdev_ingress(bool supported)
{
	kern::set_netfilter_ingress(supported);
}

namespace {

// The key of an override; set_sysfs() and reset_sysfs() must build it the same way to meet the
// same entry.
std::string sysfs_path(const std::string &ifname, const std::string &attr)
{
	return "/sys/class/net/" + ifname + "/" + attr;
}

} // namespace

void Machine::set_sysfs(const std::string &ifname, const std::string &attr,
			std::optional<std::string> text)
{
	std::lock_guard g(lock_);
	// A nullopt is stored as an entry without text, which is not the same as reset_sysfs(), where
	// the entry itself goes.
	sysfs_[sysfs_path(ifname, attr)] = std::move(text);
}

void Machine::reset_sysfs(const std::string &ifname, const std::string &attr)
{
	std::lock_guard g(lock_);
	sysfs_.erase(sysfs_path(ifname, attr));
}

// sysfs is mounted in the initial namespace: its devices are the ones shown.
std::optional<std::string> Machine::sysfs_default(std::string_view path) const
{
	// Splits the path into device and attribute: "/sys/class/net/eth0/mtu" gives "eth0" and "mtu",
	// and with an MTU of 1400 the text is "1400\n". Other directories, unknown devices and other
	// attributes yield nullopt.
	constexpr std::string_view dir = "/sys/class/net/";
	if (path.substr(0, dir.size()) != dir)
		return std::nullopt;
	path.remove_prefix(dir.size());
	size_t slash = path.find('/');
	if (slash == std::string_view::npos)
		return std::nullopt;
	std::string_view attr = path.substr(slash + 1);
	std::optional<kern::DeviceInfo> d = kern::netdev_info(nullptr, path.substr(0, slash));
	if (!d)
		return std::nullopt;
	char text[32];
	if (attr == "mtu") {
		std::snprintf(text, sizeof(text), "%u\n", d->mtu);
	} else if (attr == "address") {
		const auto &a = d->mac;
		std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x\n", a[0], a[1], a[2],
			      a[3], a[4], a[5]);
	} else {
		return std::nullopt;
	}
	return text;
}

static Verdict verdict_of(int v)
{
	switch (v) {
	case NF_ACCEPT:
		return Verdict::accepted;
	case NF_STOLEN:
		return Verdict::stolen;
	// Whatever is neither accept nor stolen counts as dropped, error values included.
	default:
		return Verdict::dropped;
	}
}

Verdict Machine::receive(struct net_device *dev, std::span<const std::uint8_t> frame)
{
	return verdict_of(kern::netdev_receive(dev, frame));
}

Verdict Machine::receive_gso(struct net_device *dev, std::span<const std::uint8_t> frame, unsigned int mss)
{
	return verdict_of(kern::netdev_receive_gso(dev, frame, mss));
}

void Machine::transmit(int ifindex, std::span<const unsigned char> frame)
{
	// Relaxed order is enough, because the flag guards no other data. It affects sent frames;
	// deliver_local() stores its frames regardless.
	if (discard_transmitted_.load(std::memory_order_relaxed))
		return;
	unsigned long now = ticks();
	std::lock_guard g(lock_);
	transmitted_[ifindex].push_back({now, Frame(frame.begin(), frame.end())});
}

void Machine::deliver_local(int ifindex, std::span<const unsigned char> frame)
{
	unsigned long now = ticks();
	std::lock_guard g(lock_);
	accepted_[ifindex].push_back({now, Frame(frame.begin(), frame.end())});
}

namespace {

// Copies the frames without their time stamps and leaves the store as it is. The caller must hold
// lock_, as for take().
std::vector<Frame> frames_of(const std::map<int, std::vector<Captured>> &store, int ifindex)
{
	std::vector<Frame> out;
	if (auto it = store.find(ifindex); it != store.end())
		for (const Captured &c : it->second)
			out.push_back(c.bytes);
	return out;
}

// Moves the captures out with their time stamps and removes the entry, so a second call returns
// nothing until new frames arrive.
std::vector<Captured> take(std::map<int, std::vector<Captured>> &store, int ifindex)
{
	auto it = store.find(ifindex);
	if (it == store.end())
		return {};
	std::vector<Captured> out = std::move(it->second);
	store.erase(it);
	return out;
}

} // namespace

std::vector<Frame> Machine::transmitted(int ifindex) const
{
	std::lock_guard g(lock_);
	return frames_of(transmitted_, ifindex);
}

std::vector<Frame> Machine::accepted(int ifindex) const
{
	std::lock_guard g(lock_);
	return frames_of(accepted_, ifindex);
}

// Reads the index from the device, so dev must still exist. The overload by index also serves for
// a device that has been deleted.
std::vector<Frame> Machine::transmitted(const struct net_device *dev) const
{
	return transmitted(dev->ifindex);
}

std::vector<Frame> Machine::accepted(const struct net_device *dev) const
{
	return accepted(dev->ifindex);
}

void Machine::clear_frames()
{
	std::lock_guard g(lock_);
	transmitted_.clear();
	accepted_.clear();
}

std::vector<Captured> Machine::take_transmitted(int ifindex)
{
	std::lock_guard g(lock_);
	return take(transmitted_, ifindex);
}

std::vector<Captured> Machine::take_accepted(int ifindex)
{
	std::lock_guard g(lock_);
	return take(accepted_, ifindex);
}

std::optional<std::string> Machine::read_proc(std::string_view path, struct net *ns) const
{
	return kern::proc_read(path, ns);
}

} // namespace sim
