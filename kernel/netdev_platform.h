// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel layer's face towards the machine for networking: namespaces,
// devices appearing, changing and going away, and frames arriving. A machine
// (the simulator, later a live host) drives the kernel through these; module
// code never includes this.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct net;
struct net_device;
struct sk_buff;

namespace kern {

struct DeviceConfig {
	std::string name;
	unsigned int mtu = 1500;
	std::array<std::uint8_t, 6> mac{};
	// The initial namespace when null.
	struct net *net = nullptr;
	bool up = true;
};

// A new namespace, or nullptr when the name is taken. The initial namespace
// is "init".
struct net *net_create(std::string_view name);
struct net *net_find(std::string_view name);
// Deletes every device of the namespace, then the namespace itself.
void net_destroy(struct net *net);
std::string_view net_name(const struct net *net);

// Registers a device under RTNL (NETDEV_REGISTER, then NETDEV_UP when it is
// up). 0 and *out, or -EINVAL (bad name or MTU), -EEXIST (name taken).
int netdev_create(const DeviceConfig &config, struct net_device **out);
// Unregisters a device: under RTNL it goes down (NETDEV_GOING_DOWN,
// NETDEV_DOWN) if up, leaves the list and reports NETDEV_UNREGISTER while
// its reg_state is NETREG_UNREGISTERING; then, outside RTNL, waits for its
// references to drop to zero and frees it. References still held after a
// bounded wait are reported as a kernel bug and the device is kept (not
// freed) until the machine resets. Returns false in that case.
bool netdev_delete(struct net_device *dev);
// How long netdev_delete waits for references (default 2 s).
void set_netdev_unregister_wait(std::chrono::milliseconds wait);

// NETDEV_PRECHANGEMTU, then the change and NETDEV_CHANGEMTU; a veto from the
// first undoes it. 0 or a negative errno.
int netdev_set_mtu(struct net_device *dev, unsigned int mtu);
// NETDEV_PRE_CHANGEADDR, the change, NETDEV_CHANGEADDR.
int netdev_set_address(struct net_device *dev, const std::array<std::uint8_t, 6> &mac);
// NETDEV_CHANGENAME. -EEXIST when the new name is taken, -EINVAL when bad.
int netdev_rename(struct net_device *dev, std::string_view name);
// NETDEV_PRE_UP/NETDEV_UP, or NETDEV_GOING_DOWN/NETDEV_DOWN.
int netdev_set_up(struct net_device *dev, bool up);

// What the machine shows of a device (as sysfs would), read under RCU.
struct DeviceInfo {
	std::string name;
	int ifindex = 0;
	unsigned int mtu = 0;
	std::array<std::uint8_t, 6> mac{};
	bool up = false;
};
std::optional<DeviceInfo> netdev_info(struct net *net, std::string_view name);
// The registered device of that name (no reference taken), or nullptr.
struct net_device *netdev_find(struct net *net, std::string_view name);

// A frame arrives on a device, as a driver hands it to the receive path, in
// softirq context on the calling thread's CPU. Returns the ingress verdict:
// NF_ACCEPT (it reached the host's own stack), NF_STOLEN or NF_DROP.
int netdev_receive(struct net_device *dev, std::span<const std::uint8_t> frame);
// The same for a TCP packet (IPv4 or IPv6) that the receiving device merged
// from segments of size mss: it arrives as one GSO frame with a partial
// checksum, as receive offload hands it over. NF_DROP for other packets.
int netdev_receive_gso(struct net_device *dev, std::span<const std::uint8_t> frame, unsigned int mss);

// Called with each frame a device sends, before the machine takes its
// bytes, to show what the wire does not carry (its timestamp, say); none
// when empty. Set while no frame is in flight.
void set_xmit_tap(std::function<void(const struct sk_buff *)> tap);
// Called with each GSO frame a device is handed, before it is cut for the
// wire, as a packet socket on a device with the offload would see it; none
// when empty. Set while no frame is in flight.
void set_gso_tap(std::function<void(const struct sk_buff *)> tap);

// Whether the kernel was built with netdev-ingress hooks (default true).
void set_netfilter_ingress(bool supported);
bool netfilter_ingress_supported();

// Deletes what is left of devices and namespaces and starts numbering
// afresh; for a machine that shuts down.
void net_reset();

} // namespace kern
