// SPDX-License-Identifier: GPL-2.0-or-later
// Devices and namespaces, the receive path up to the netdev-ingress hooks
// and the host's own stack, and the transmit entry point. The device list
// of a namespace is read under RCU and changed under RTNL; device memory is
// owned here and freed only after its last reference is gone. Frames arrive
// from the machine as a NIC driver would hand them over, in softirq context.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kernel/accounting.h"
#include <asm/byteorder.h>
#include <net/checksum.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/etherdevice.h>
#include <net/gso.h>
#include <linux/if_vlan.h>
#include <linux/in.h>
#include <net/ip.h>
#include <linux/ipv6.h>
#include <linux/mutex.h>
#include "kernel/netdev_platform.h"
#include <linux/netdevice.h>
#include <linux/netfilter.h>
#include "kernel/platform.h"
#include <linux/printk.h>
#include <linux/proc_fs.h>
#include <linux/rcupdate.h>
#include <net/route.h>
#include <linux/skbuff.h>
#include <linux/tcp.h>

// The list head and init_net point at each other from static initialization, so the namespace list
// already holds init_net before any code runs.
struct list_head net_namespace_list = {&init_net.list, &init_net.list};
struct net init_net = {
	{&init_net.dev_base_head, &init_net.dev_base_head},
	{&net_namespace_list, &net_namespace_list},
	&kern::init_proc_net,
	0,
	0,
};

namespace {

// Owned objects, changed under their own lock (RTNL is not held while a
// device waits for its references).
std::mutex owned_lock;
// Owns the registered devices, keyed by their raw address so that release() can get from a plain
// pointer back to the owner.
std::map<const struct net_device *, std::unique_ptr<struct net_device>> devices;
struct Namespace {
	std::string name;
	std::unique_ptr<struct net> net;
};
// Each net sits behind a unique_ptr, so the pointers handed out by net_create stay valid when the
// vector grows.
std::vector<Namespace> namespaces;
unsigned int next_ns_id = 1;
int next_ifindex = 1;
// Devices whose references never came back: kept so late dev_puts stay safe.
std::vector<std::unique_ptr<struct net_device>> leaked;

// Pairs with refs_zero: dev_put notifies under this lock, and release() checks the count under it
// before sleeping.
std::mutex refs_lock;
std::condition_variable refs_zero;

// How long release() waits for the last reference before it gives up and keeps the device in
// leaked.
std::atomic<long> unregister_wait_ms{2000};

// Accepts a name that fits dev->name with its terminator, so 15 characters pass when IFNAMSIZ is
// 16 and 16 do not. Path separators, colons and whitespace are refused.
bool valid_name(std::string_view name)
{
	if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..")
		return false;
	for (char c : name)
		if (c == '/' || c == ':' || c == ' ' || c == '\t' || c == '\n')
			return false;
	return true;
}

// Under RTNL or inside a read-side section.
struct net_device *find_by_name(struct net *net, const char *name)
{
	struct net_device *dev;
	list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list, lockdep_rtnl_is_held())
		if (std::strncmp(dev->name, name, IFNAMSIZ) == 0)
			return dev;
	return nullptr;
}

struct net_device *find_by_index(struct net *net, int ifindex)
{
	struct net_device *dev;
	list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list, lockdep_rtnl_is_held())
		if (dev->ifindex == ifindex)
			return dev;
	return nullptr;
}

// Brings a device up under RTNL. Only the PRE_UP notifiers can veto, and they run before any state
// changes, so a refusal needs no undo. An already running device returns 0 without notifying
// again.
int dev_open(struct net_device *dev)
{
	if (dev->flags & IFF_UP)
		return 0;
	int err = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRE_UP, dev));
	if (err)
		return err;
	// The flags are written under RTNL but read without it by usable(), hence WRITE_ONCE.
	WRITE_ONCE(dev->flags, dev->flags | IFF_UP | IFF_RUNNING);
	kern::fib_link_change(dev, true);
	call_netdevice_notifiers(NETDEV_UP, dev);
	return 0;
}

// The reverse of dev_open, which cannot fail. GOING_DOWN is sent while the device still counts as
// up, DOWN only after the flag is cleared and the readers have drained.
void dev_close(struct net_device *dev)
{
	if (!(dev->flags & IFF_UP))
		return;
	call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
	WRITE_ONCE(dev->flags, dev->flags & ~(IFF_UP | IFF_RUNNING));
	// Receive paths that saw it up have finished before DOWN is reported.
	synchronize_net();
	kern::fib_link_change(dev, false);
	call_netdevice_notifiers(NETDEV_DOWN, dev);
}

// The part of unregistration done under RTNL.
void unlist_and_notify(struct net_device *dev)
{
	// Closing first gives listeners GOING_DOWN and DOWN before UNREGISTER.
	dev_close(dev);
	list_del_rcu(&dev->dev_list);
	WRITE_ONCE(dev->reg_state, NETREG_UNREGISTERING);
	// Once this returns, no reader that reached the device through the list is still running, so
	// the UNREGISTER handlers see it already out of reach for new lookups.
	synchronize_net();
	call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
	kern::fib_flush_dev(dev);
}

// The rest, outside RTNL: wait for the references, then free.
bool release(struct net_device *dev)
{
	// Tells the two endings apart: true lets the device be freed below, false means the wait ran
	// out and the memory must outlive the references still held.
	bool freed_refs;
	{
		std::unique_lock lk(refs_lock);
		freed_refs = refs_zero.wait_for(lk, std::chrono::milliseconds(unregister_wait_ms.load()),
						// Acquire: what the last holder did before its put
						// happens before the free.
						[dev] { return atomic_read_acquire(&dev->dev_refcnt) == 0; });
	}
	WRITE_ONCE(dev->reg_state, NETREG_UNREGISTERED);
	// Readers that found the device under RCU before its last reference went
	// finish before it is freed.
	synchronize_net();
	if (!freed_refs) {
		char what[96];
		std::snprintf(what, sizeof(what),
			      "unregister_netdevice: waiting for %s to become free. Usage count = %d",
			      dev->name, atomic_read(&dev->dev_refcnt));
		kern::report_bug(what);
	}
	// Hooks still registered at this point are reported with their number, whether the device is
	// about to be freed or kept.
	if (unsigned n = kern::nf_ingress_release(dev)) {
		char what[96];
		std::snprintf(what, sizeof(what), "%s freed with %u netdev-ingress hook(s) registered",
			      dev->name, n);
		kern::report_bug(what);
	}

	std::lock_guard g(owned_lock);
	auto it = devices.find(dev);
	if (it == devices.end())
		return false;
	if (!freed_refs) {
		// Ownership moves to leaked before the map entry is erased; erasing alone would destroy a
		// device that somebody still refers to.
		leaked.push_back(std::move(it->second));
		devices.erase(it);
		return false;
	}
	WRITE_ONCE(dev->reg_state, NETREG_RELEASED);
	devices.erase(it);
	return true;
}

} // namespace

// Null is accepted, so the lookups below can hold their result without testing it first.
void dev_hold(struct net_device *dev)
{
	if (!dev)
		return;
	atomic_inc(&dev->dev_refcnt);
	kern::acct_get(kern::Kind::dev_ref);
}

void dev_put(struct net_device *dev)
{
	if (!dev)
		return;
	kern::acct_put(kern::Kind::dev_ref);
	// Works from the value before the subtraction, so exactly one caller sees 1 and becomes the
	// one that wakes release(). With two references the puts see 2 and then 1.
	int before = dev->dev_refcnt.counter.fetch_sub(1);
	if (before <= 0) {
		// Undoes the subtraction, so a surplus put does not leave a negative count that release()
		// would never see as zero.
		dev->dev_refcnt.counter.fetch_add(1);
		kern::report_bug("dev_put: reference count underflow");
		return;
	}
	if (before == 1) {
		// Taking the lock keeps the wakeup from falling between the waiter's check of the count
		// and its going to sleep. The device itself is not touched after the count has dropped,
		// since it may be freed from then on.
		std::lock_guard g(refs_lock);
		refs_zero.notify_all();
	}
}

int netdev_refcnt_read(const struct net_device *dev)
{
	return atomic_read(&dev->dev_refcnt);
}

// For callers already inside a read-side section. No reference is taken, so the pointer must not
// be used after that section unless dev_hold was called within it.
struct net_device *dev_get_by_name_rcu(struct net *net, const char *name)
{
	return find_by_name(net, name);
}

struct net_device *__dev_get_by_name(struct net *net, const char *name)
{
	ASSERT_RTNL();
	return find_by_name(net, name);
}

struct net_device *dev_get_by_name(struct net *net, const char *name)
{
	rcu_read_lock();
	struct net_device *dev = find_by_name(net, name);
	// The hold must come before the read-side section ends; after it the device could be
	// unregistered and freed. The caller owes a dev_put for a non-null result.
	dev_hold(dev);
	rcu_read_unlock();
	return dev;
}

struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex)
{
	return find_by_index(net, ifindex);
}

struct net_device *__dev_get_by_index(struct net *net, int ifindex)
{
	ASSERT_RTNL();
	return find_by_index(net, ifindex);
}

struct net_device *dev_get_by_index(struct net *net, int ifindex)
{
	rcu_read_lock();
	struct net_device *dev = find_by_index(net, ifindex);
	dev_hold(dev);
	rcu_read_unlock();
	return dev;
}

// Adds inc, which may be negative, to a count of users, and keeps IFF_PROMISC set while that count
// is above zero.
int dev_set_promiscuity(struct net_device *dev, int inc)
{
	ASSERT_RTNL();
	unsigned int old = dev->promiscuity;
	unsigned int now = old + static_cast<unsigned int>(inc);
	// Unsigned wraparound shows as a move in the wrong direction: 0 with inc -1 becomes
	// 4294967295, which is larger than before, so -EOVERFLOW is returned and nothing changes.
	if ((inc < 0 && now > old) || (inc > 0 && now < old))
		return -EOVERFLOW;
	dev->promiscuity = now;
	unsigned int flags = now ? dev->flags | IFF_PROMISC : dev->flags & ~IFF_PROMISC;
	WRITE_ONCE(dev->flags, flags);
	return 0;
}

void synchronize_net(void)
{
	might_sleep();
	synchronize_rcu();
}

namespace kern {

void set_netdev_unregister_wait(std::chrono::milliseconds wait)
{
	unregister_wait_ms.store(static_cast<long>(wait.count()));
}

// Returns null when the name is taken; "init" is reserved for the static init_net. The namespace
// stays owned here and ends through net_destroy. RTNL is held from the check to the insertion, so
// two callers cannot both claim one name.
struct net *net_create(std::string_view name)
{
	rtnl_lock();
	if (name == "init" || net_find(name)) {
		rtnl_unlock();
		return nullptr;
	}
	auto net = std::make_unique<struct net>();
	INIT_LIST_HEAD(&net->dev_base_head);
	struct net *n = net.get();
	{
		std::lock_guard g(owned_lock);
		n->ns_id = next_ns_id++;
		namespaces.push_back({std::string(name), std::move(net)});
	}
	proc_net_init(n);
	// Published last, so a reader walking the list finds the namespace with its id, device list
	// and proc entries set up.
	list_add_tail_rcu(&n->list, &net_namespace_list);
	rtnl_unlock();
	return n;
}

struct net *net_find(std::string_view name)
{
	if (name == "init")
		return &init_net;
	std::lock_guard g(owned_lock);
	for (auto &ns : namespaces)
		if (ns.name == name)
			return ns.net.get();
	return nullptr;
}

// Gives an empty view for an unknown namespace. The view points into the stored name, so it must
// not be kept past changes to the namespace list.
std::string_view net_name(const struct net *net)
{
	if (net == &init_net)
		return "init";
	std::lock_guard g(owned_lock);
	for (auto &ns : namespaces)
		if (ns.net.get() == net)
			return ns.name;
	return {};
}

// Deletes the devices first, then the namespace itself. Null and init_net are ignored.
void net_destroy(struct net *net)
{
	if (!net || net == &init_net)
		return;
	for (;;) {
		rtnl_lock();
		struct net_device *dev = list_first_entry_or_null(&net->dev_base_head,
								   struct net_device, dev_list);
		// RTNL has to be dropped before netdev_delete, which takes it itself. The loop ends
		// because each deletion unlinks its device from the list, even if the device is later kept
		// as leaked.
		rtnl_unlock();
		if (!dev)
			break;
		netdev_delete(dev);
	}
	rtnl_lock();
	list_del_rcu(&net->list);
	rtnl_unlock();
	// Readers may still be standing on the unlinked entry; they finish before the proc entries and
	// the memory go.
	synchronize_net();
	proc_net_exit(net);
	std::lock_guard g(owned_lock);
	std::erase_if(namespaces, [net](const Namespace &ns) { return ns.net.get() == net; });
}

// Builds a device, registers it and optionally brings it up. *out is written only on success and
// carries no reference: the count of a new device starts at zero, and release() waits for it to
// return there.
int netdev_create(const DeviceConfig &config, struct net_device **out)
{
	if (!valid_name(config.name))
		return -EINVAL;
	struct net *net = config.net ? config.net : &init_net;

	auto owned = std::make_unique<struct net_device>();
	struct net_device *dev = owned.get();
	// The terminator comes from the zeroed allocation, as valid_name has limited the length to
	// less than the array.
	std::memcpy(dev->name, config.name.data(), config.name.size());
	dev->mtu = config.mtu;
	dev->min_mtu = 68;
	dev->max_mtu = 65535;
	dev->type = ARPHRD_ETHER;
	dev->hard_header_len = ETH_HLEN;
	dev->addr_len = ETH_ALEN;
	std::memcpy(dev->dev_addr, config.mac.data(), ETH_ALEN);
	std::memset(dev->broadcast, 0xff, ETH_ALEN);
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	dev->nd_net = net;

	rtnl_lock();
	if (find_by_name(net, dev->name)) {
		rtnl_unlock();
		return -EEXIST;
	}
	{
		std::lock_guard g(owned_lock);
		dev->ifindex = next_ifindex++;
		// The owning map takes the device before it is listed or announced, so that the failure
		// path below can find it in release().
		devices.emplace(dev, std::move(owned));
	}
	WRITE_ONCE(dev->reg_state, NETREG_REGISTERED);
	list_add_tail_rcu(&dev->dev_list, &net->dev_base_head);
	int err = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
	if (err) {
		// A listener refused the registration. The device was already listed and announced, so it
		// goes through the full unregistration, and the wait for its references happens after RTNL
		// is dropped.
		unlist_and_notify(dev);
		rtnl_unlock();
		release(dev);
		return err;
	}
	if (config.up)
		dev_open(dev);
	rtnl_unlock();
	if (out)
		*out = dev;
	return 0;
}

// Returns true only if the device was really freed; false means it was not registered or its
// references did not come back in time. The state is checked under RTNL, so of two competing
// deletes only one goes on.
bool netdev_delete(struct net_device *dev)
{
	rtnl_lock();
	if (dev->reg_state != NETREG_REGISTERED) {
		rtnl_unlock();
		report_bug("netdev_delete: device is not registered");
		return false;
	}
	unlist_and_notify(dev);
	rtnl_unlock();
	return release(dev);
}

// Listeners can veto twice, before the change and after it. The extra field carries the MTU being
// left: for 1500 to 9000 it reads 1500, and when a veto rolls the change back it reads 9000.
int netdev_set_mtu(struct net_device *dev, unsigned int mtu)
{
	rtnl_lock();
	unsigned int old = dev->mtu;
	if (mtu == old) {
		rtnl_unlock();
		return 0;
	}
	struct netdev_notifier_info_ext info = {{dev, nullptr}, {old}};
	int err = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_PRECHANGEMTU, &info.info));
	if (!err) {
		WRITE_ONCE(dev->mtu, mtu);
		err = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_CHANGEMTU, &info.info));
		if (err) {
			// A veto puts the old MTU back and tells everyone again.
			WRITE_ONCE(dev->mtu, old);
			info.ext.mtu = mtu;
			call_netdevice_notifiers_info(NETDEV_CHANGEMTU, &info.info);
		}
	}
	rtnl_unlock();
	return err;
}

int netdev_set_address(struct net_device *dev, const std::array<std::uint8_t, 6> &mac)
{
	rtnl_lock();
	// Only the notification before the change can refuse; the one after the copy just informs, and
	// its result is not used.
	int err = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRE_CHANGEADDR, dev));
	if (!err) {
		std::memcpy(dev->dev_addr, mac.data(), ETH_ALEN);
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	}
	rtnl_unlock();
	return err;
}

// Renames within the device's own namespace. The new name is in place when CHANGENAME is sent, and
// a veto restores the old one and sends the event again so that listeners follow it back.
int netdev_rename(struct net_device *dev, std::string_view name)
{
	if (!valid_name(name))
		return -EINVAL;
	rtnl_lock();
	// The view need not be terminated, while find_by_name compares C strings.
	std::string wanted(name);
	// The name found may be the device's own, in which case the rename succeeds without any event.
	if (find_by_name(dev_net(dev), wanted.c_str())) {
		rtnl_unlock();
		return std::strncmp(dev->name, wanted.c_str(), IFNAMSIZ) == 0 ? 0 : -EEXIST;
	}
	char old[IFNAMSIZ];
	std::memcpy(old, dev->name, IFNAMSIZ);
	// Clearing the whole array leaves no tail of a longer old name: without it "eth10" renamed to
	// "br0" would read "br010".
	std::memset(dev->name, 0, IFNAMSIZ);
	std::memcpy(dev->name, wanted.data(), wanted.size());
	int err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
	if (err) {
		std::memcpy(dev->name, old, IFNAMSIZ);
		call_netdevice_notifiers(NETDEV_CHANGENAME, dev);
	}
	rtnl_unlock();
	return err;
}

int netdev_set_up(struct net_device *dev, bool up)
{
	rtnl_lock();
	int err = 0;
	if (up)
		err = dev_open(dev);
	else
		dev_close(dev);
	rtnl_unlock();
	return err;
}

// Copies the values out inside the read-side section, so the result stays usable after the device
// is gone. A null net means init_net.
std::optional<DeviceInfo> netdev_info(struct net *net, std::string_view name)
{
	std::string key(name);
	std::optional<DeviceInfo> info;
	rcu_read_lock();
	if (struct net_device *dev = find_by_name(net ? net : &init_net, key.c_str())) {
		DeviceInfo d;
		d.name = dev->name;
		d.ifindex = dev->ifindex;
		d.mtu = READ_ONCE(dev->mtu);
		std::memcpy(d.mac.data(), dev->dev_addr, ETH_ALEN);
		d.up = netif_running(dev);
		info = d;
	}
	rcu_read_unlock();
	return info;
}

// Takes no reference, so the result is good only for as long as the caller knows the device is not
// being deleted.
struct net_device *netdev_find(struct net *net, std::string_view name)
{
	std::string key(name);
	rcu_read_lock();
	struct net_device *dev = find_by_name(net ? net : &init_net, key.c_str());
	rcu_read_unlock();
	return dev;
}

// Returns everything to the starting state: namespaces, then the devices of init_net, then the
// kept devices and the counters.
void net_reset()
{
	// Works on a snapshot, because net_destroy takes owned_lock itself and erases from the vector
	// being walked.
	std::vector<struct net *> nets;
	{
		std::lock_guard g(owned_lock);
		for (auto &ns : namespaces)
			nets.push_back(ns.net.get());
	}
	for (struct net *n : nets)
		net_destroy(n);
	for (;;) {
		rtnl_lock();
		struct net_device *dev = list_first_entry_or_null(&init_net.dev_base_head,
								   struct net_device, dev_list);
		rtnl_unlock();
		if (!dev)
			break;
		netdev_delete(dev);
	}
	std::lock_guard g(owned_lock);
	// Frees the devices whose references never came back, so no holder may use or put them after a
	// reset.
	leaked.clear();
	unregister_wait_ms.store(2000);
	next_ifindex = 1;
	next_ns_id = 1;
}

} // namespace kern

namespace {

// Values from here on are EtherTypes, smaller ones are frame lengths: 0x0800 is a type, 0x05DC a
// length of 1500.
constexpr u16 eth_p_802_3_min = 0x0600;
constexpr u16 eth_p_802_3 = 0x0001;
constexpr u16 eth_p_802_2 = 0x0004;

// Softirq context for the thread that runs the receive path.
struct Softirq {
	Softirq() { kern::atomic_enter(); }
	~Softirq() { kern::atomic_exit(); }
	Softirq(const Softirq &) = delete;
	Softirq &operator=(const Softirq &) = delete;
};

// Asks for both states, since a device can be registered but down. It takes no lock, so the answer
// can be outdated at once; dev_close waits for readers to cover that.
bool usable(const struct net_device *dev)
{
	return dev && READ_ONCE(dev->reg_state) == NETREG_REGISTERED && netif_running(dev);
}

// What eth_type_trans leaves: MAC header at the frame start, data after the
// Ethernet header, pkt_type from the destination, protocol from the type
// (or the 802.3/802.2 pseudo types for length fields).
__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	skb->dev = dev;
	skb_reset_mac_header(skb);
	const struct ethhdr *eth = reinterpret_cast<const struct ethhdr *>(skb->data);
	// Only moves skb->data forward, so eth still points at the header. The caller has made sure
	// that the frame holds at least these 14 bytes.
	skb_pull(skb, ETH_HLEN);

	if (is_multicast_ether_addr(eth->h_dest))
		skb->pkt_type = ether_addr_equal(eth->h_dest, dev->broadcast) ? PACKET_BROADCAST
									  : PACKET_MULTICAST;
	else if (!ether_addr_equal(eth->h_dest, dev->dev_addr))
		skb->pkt_type = PACKET_OTHERHOST;
	else
		skb->pkt_type = PACKET_HOST;

	if (ntohs(eth->h_proto) >= eth_p_802_3_min)
		return eth->h_proto;
	u16 first;
	// All bits are set in the compared value, so it reads the same in either byte order and needs
	// no conversion.
	if (skb->len >= 2 && skb_copy_bits(skb, 0, &first, 2) == 0 && first == 0xFFFF)
		return htons(eth_p_802_3);
	return htons(eth_p_802_2);
}

// The core's untagging: the tag goes out of band, the protocol becomes the
// type behind it, and the addresses move up over the tag so that the 14
// bytes before the network header read destination, source, inner type.
struct sk_buff *vlan_untag(struct sk_buff *skb)
{
	// There is room for one tag out of band, so a frame that already has one keeps any further tag
	// in its data.
	if (skb_vlan_tag_present(skb))
		return skb;
	// Needs the rest of the tag and the type behind it in the linear area. The frame is freed here
	// on failure, and the caller must not touch it again.
	if (!pskb_may_pull(skb, VLAN_HLEN + 2)) {
		kfree_skb(skb);
		return nullptr;
	}
	struct vlan_hdr vhdr;
	std::memcpy(&vhdr, skb->data, sizeof(vhdr));
	// At this point skb->protocol still holds the tag's own type, so it must be stored before it
	// is replaced by the inner one.
	__vlan_hwaccel_put_tag(skb, skb->protocol, ntohs(vhdr.h_vlan_TCI));
	skb_pull_rcsum(skb, VLAN_HLEN);
	if (ntohs(vhdr.h_vlan_encapsulated_proto) >= eth_p_802_3_min)
		skb->protocol = vhdr.h_vlan_encapsulated_proto;
	else
		skb->protocol = htons(eth_p_802_2);

	// Asks for no more headroom than there is; the purpose is a private header, since the move
	// below would otherwise write into bytes shared with a clone. The MAC pointer is taken
	// afterwards because the buffer may have been replaced.
	if (skb_cow(skb, skb_headroom(skb)) < 0) {
		kfree_skb(skb);
		return nullptr;
	}
	unsigned char *mac = skb_mac_header(skb);
	// Bytes 0 to 11 go to 4 to 15, over the tag at 12 to 15. With the inner type at 16 the header
	// now runs from 4 to 17, hence the MAC offset moved by 4.
	std::memmove(mac + VLAN_HLEN, mac, 2 * ETH_ALEN);
	skb->mac_header = static_cast<u16>(skb->mac_header + VLAN_HLEN);
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	skb_reset_mac_len(skb);
	return skb;
}

// Calls fn with the frame as Ethernet bytes from offset `from` (relative to
// data), an out-of-band tag written back in behind the addresses, as a NIC
// reads it for the wire. A linear untagged frame is handed over in place.
template <typename Fn>
void with_wire_bytes(const struct sk_buff *skb, int from, Fn &&fn)
{
	bool tag = skb_vlan_tag_present(skb);
	// A negative offset reaches back over pulled headers and lengthens the result: 46 bytes of
	// data with from -14 give a frame of 60.
	auto len = static_cast<size_t>(static_cast<int>(skb->len) - from);
	if (!tag && !skb->data_len) {
		fn(std::span<const unsigned char>(skb->data + from, len));
		return;
	}
	// The tag is added only if both addresses are there for it to follow. A 60-byte tagged frame
	// becomes 64 bytes; a shorter piece than 12 is handed over without the tag.
	size_t size = len + (tag && len >= 2 * ETH_ALEN ? VLAN_HLEN : 0);
	// Frames up to this size are assembled on the stack. Either buffer dies on return, so fn must
	// not keep the span.
	unsigned char local[2048];
	std::vector<unsigned char> large;
	unsigned char *out = local;
	if (size > sizeof(local)) {
		large.resize(size);
		out = large.data();
	}
	if (size == len) {
		if (skb_copy_bits(skb, from, out, static_cast<int>(len))) {
			kern::report_bug("frame shorter than its length");
			// fn is called even when the copy fails, and zeroing keeps it from reading
			// uninitialized bytes.
			std::memset(out, 0, len);
		}
		fn(std::span<const unsigned char>(out, len));
		return;
	}
	// Copies around a four-byte gap at offset 12, which the tag's type and TCI then fill in
	// network byte order: type 0x8100 is written as 81 00.
	if (skb_copy_bits(skb, from, out, 2 * ETH_ALEN) ||
	    skb_copy_bits(skb, from + 2 * ETH_ALEN, out + 2 * ETH_ALEN + VLAN_HLEN,
			  static_cast<int>(len) - 2 * ETH_ALEN)) {
		kern::report_bug("frame shorter than its length");
		std::memset(out, 0, size);
	}
	out[2 * ETH_ALEN] = static_cast<unsigned char>(ntohs(skb->vlan_proto) >> 8);
	out[2 * ETH_ALEN + 1] = static_cast<unsigned char>(ntohs(skb->vlan_proto));
	out[2 * ETH_ALEN + 2] = static_cast<unsigned char>(skb->vlan_tci >> 8);
	out[2 * ETH_ALEN + 3] = static_cast<unsigned char>(skb->vlan_tci);
	fn(std::span<const unsigned char>(out, size));
}

// The host's own stack takes the frame, as it stands after the hooks.
void deliver_local(struct sk_buff *skb)
{
	// On receive the data starts behind the MAC header, so the offset is negative, -14 for a plain
	// Ethernet frame. The min keeps a MAC header lying after the data from cutting off bytes.
	int from = skb_mac_header_was_set(skb) ? std::min(skb_mac_offset(skb), 0) : 0;
	if (host::Host *h = kern::current_host())
		with_wire_bytes(skb, from, [&](std::span<const unsigned char> frame) {
			h->deliver_local(skb->dev->ifindex, frame);
		});
	consume_skb(skb);
}

std::function<void(const struct sk_buff *)> xmit_tap;
std::function<void(const struct sk_buff *)> gso_tap;

// Sends one frame that needs no more segmentation and consumes it. The tap sees the skb itself,
// before an out-of-band tag is written into the bytes for the host.
int xmit_one(struct sk_buff *skb, struct net_device *dev)
{
	if (xmit_tap)
		xmit_tap(skb);
	if (host::Host *h = kern::current_host())
		with_wire_bytes(skb, 0, [&](std::span<const unsigned char> frame) { h->transmit(dev->ifindex, frame); });
	consume_skb(skb);
	return NET_XMIT_SUCCESS;
}

} // namespace

// Takes over the skb whatever it returns, so the caller must not use it afterwards. A GSO frame is
// replaced by its segments, anything else gets its checksum completed and is sent as it is.
int dev_queue_xmit(struct sk_buff *skb)
{
	Softirq bh;
	struct net_device *dev = skb->dev;
	if (!usable(dev)) {
		kfree_skb(skb);
		return NET_XMIT_DROP;
	}
	// The devices here have no offloads: GSO frames are cut in software and
	// checksums completed, as the kernel's transmit validation does.
	if (skb_is_gso(skb)) {
		if (gso_tap)
			gso_tap(skb);
		struct sk_buff *segs = skb_gso_segment(skb, 0);
		// No list is a frame of one segment's worth, which
		// validate_xmit_skb leaves as it is; its checksum help then
		// refuses a GSO frame, and a device without offloads drops it.
		if (IS_ERR_OR_NULL(segs)) {
			kfree_skb(skb);
			return NET_XMIT_DROP;
		}
		// The segments carry their own copies of the data, so the original can go before they are
		// sent.
		consume_skb(skb);
		while (segs) {
			// The link must be read and cleared first, because xmit_one consumes the segment.
			struct sk_buff *next = segs->next;
			segs->next = segs->prev = nullptr;
			xmit_one(segs, dev);
			segs = next;
		}
		return NET_XMIT_SUCCESS;
	}
	if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_help(skb)) {
		kfree_skb(skb);
		return NET_XMIT_DROP;
	}
	return xmit_one(skb, dev);
}

namespace kern {

// A merged TCP packet becomes a GSO frame: the segment size and count, and
// the checksum left to complete over the pseudo-header. Only headers GRO
// could have merged qualify; anything else is dropped.
static bool mark_gso(struct sk_buff *skb, unsigned int mss)
{
	unsigned int nh = static_cast<unsigned int>(skb_network_offset(skb));
	unsigned int l3_len, l4_off, payload;
	u16 proto = ntohs(skb->protocol);
	struct tcphdr *th;

	// 40 bytes are the least either family needs here: IPv4 and TCP headers of 20 each, or the
	// fixed IPv6 header alone.
	if (!mss || !pskb_may_pull(skb, nh + 40))
		return false;
	if (proto == ETH_P_IP) {
		struct iphdr *iph = ip_hdr(skb);
		if (iph->protocol != IPPROTO_TCP || ip_is_fragment(iph) || iph->ihl < 5 ||
		    ntohs(iph->tot_len) < iph->ihl * 4u || ntohs(iph->tot_len) > skb->len - nh)
			return false;
		l4_off = nh + iph->ihl * 4u;
		l3_len = ntohs(iph->tot_len) - iph->ihl * 4u;
		if (!pskb_may_pull(skb, l4_off + sizeof(struct tcphdr)))
			return false;
		// The pull may have moved the header into a new buffer, so the pointer is fetched again.
		iph = ip_hdr(skb);
		skb_set_transport_header(skb, static_cast<int>(l4_off));
		th = tcp_hdr(skb);
		// For a partial checksum the field holds the uninverted sum over the pseudo-header.
		// Despite its name l3_len is the TCP length, header and payload: a tot_len of 3040 with a
		// 20-byte IP header gives 3020.
		th->check = ~csum_tcpudp_magic(iph->saddr, iph->daddr, l3_len, IPPROTO_TCP, 0);
		skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	} else if (proto == ETH_P_IPV6) {
		struct ipv6hdr *ip6 = ipv6_hdr(skb);
		if (ip6->nexthdr != IPPROTO_TCP || ntohs(ip6->payload_len) > skb->len - nh - sizeof(*ip6))
			return false;
		l4_off = nh + sizeof(struct ipv6hdr);
		l3_len = ntohs(ip6->payload_len);
		if (!pskb_may_pull(skb, l4_off + sizeof(struct tcphdr)))
			return false;
		ip6 = ipv6_hdr(skb);
		skb_set_transport_header(skb, static_cast<int>(l4_off));
		th = tcp_hdr(skb);
		th->check = ~csum_ipv6_magic(&ip6->saddr, &ip6->daddr, l3_len, IPPROTO_TCP, 0);
		skb_shinfo(skb)->gso_type = SKB_GSO_TCPV6;
	} else {
		return false;
	}
	// A segment without payload does not qualify, and the test also keeps the subtraction below
	// from wrapping.
	if (th->doff < 5 || l3_len <= th->doff * 4u)
		return false;
	payload = l3_len - th->doff * 4u;
	skb_shinfo(skb)->gso_size = static_cast<unsigned short>(mss);
	// Rounds up: 3000 bytes of payload with an mss of 1460 give 3 segments, the last one of 80
	// bytes.
	skb_shinfo(skb)->gso_segs = static_cast<unsigned short>((payload + mss - 1) / mss);
	skb->ip_summed = CHECKSUM_PARTIAL;
	// Counted from skb->head rather than data, so it stays right when headers are pushed or pulled
	// later.
	skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
	skb->csum_offset = offsetof(struct tcphdr, check);
	return true;
}

// Copies the frame into a fresh skb, sets it up as a driver and the core would, and runs the
// ingress hooks. NF_DROP also stands for a frame that never reached them. An mss of zero means an
// ordinary frame.
static int receive(struct net_device *dev, std::span<const std::uint8_t> frame, unsigned int mss)
{
	Softirq bh;
	if (!usable(dev) || frame.size() < ETH_HLEN)
		return NF_DROP;
	struct sk_buff *skb = netdev_alloc_skb(dev, static_cast<unsigned int>(frame.size()));
	if (!skb)
		return NF_DROP;
	skb_put_data(skb, frame.data(), static_cast<unsigned int>(frame.size()));
	skb->skb_iif = dev->ifindex;
	skb->protocol = eth_type_trans(skb, dev);
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	skb_reset_mac_len(skb);

	u16 proto = ntohs(skb->protocol);
	// Tested once, so only the outermost tag is taken out and a second one stays in the data.
	if (proto == ETH_P_8021Q || proto == ETH_P_8021AD) {
		skb = vlan_untag(skb);
		if (!skb)
			return NF_DROP;
	}
	// Comes after the untagging, since it reads the IP header at the network offset and picks the
	// family from the inner protocol.
	if (mss && !mark_gso(skb, mss)) {
		kfree_skb(skb);
		return NF_DROP;
	}

	// One read-side section covers both the hooks and the delivery, so dev_close and
	// unregistration wait until this frame is done with the device.
	rcu_read_lock();
	unsigned int verdict = nf_hook_ingress(skb);
	// Only an accepted frame still belongs to this function; after any other verdict the skb is
	// not touched again.
	if (verdict == NF_ACCEPT)
		deliver_local(skb);
	rcu_read_unlock();
	return static_cast<int>(verdict);
}

int netdev_receive(struct net_device *dev, std::span<const std::uint8_t> frame)
{
	return receive(dev, frame, 0);
}

int netdev_receive_gso(struct net_device *dev, std::span<const std::uint8_t> frame, unsigned int mss)
{
	return receive(dev, frame, mss);
}

// An empty function switches the tap off. It runs for every frame sent, so a GSO frame shows up
// here as its separate segments.
void set_xmit_tap(std::function<void(const struct sk_buff *)> tap)
{
	xmit_tap = std::move(tap);
}

// This tap sees a GSO frame whole, before it is cut, and even if segmentation then fails.
void set_gso_tap(std::function<void(const struct sk_buff *)> tap)
{
	gso_tap = std::move(tap);
}

} // namespace kern
