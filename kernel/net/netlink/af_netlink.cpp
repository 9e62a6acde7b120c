// SPDX-License-Identifier: GPL-2.0-or-later
// The netlink socket layer: user sockets by port id, unicast into their
// receive queues, acks, and dumps run one part per read.
#include <net/netlink.h>

#include <atomic>
#include <climits>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <linux/netdevice.h>
#include <net/genetlink.h>
#include "kernel/netlink_socket.h"
// Last: its __init would clash with the C++ library's own names.
#include <linux/module.h>

namespace kern {

struct NetlinkSocket::State {
	u32 portid = 0;
	struct net *net = nullptr;
	u64 caps = 0;
	bool bound = false;
	// NETLINK_EXT_ACK: acks carry the error message and the bad attribute.
	std::atomic<bool> ext_ack{false};

	std::mutex lock; // queue, groups and dump_running
	std::deque<sk_buff *> queue;
	std::set<u32> groups;

	std::mutex recv_lock; // one reader at a time
	bool truncated = false;

	// The running dump; its callback state is touched by the reader and by
	// netlink_end_dumps, which dumps_lock keeps apart.
	bool dump_running = false;
	netlink_callback cb{};
	int done_errno = 0;
};

namespace {

std::atomic<struct net *> initial_net{nullptr};

std::mutex sockets_lock;
std::map<u32, NetlinkSocket::State *> sockets;
u32 rover = static_cast<u32>(-4096);

// Shared while a dump part is made, exclusive while dumps are ended.
std::shared_mutex dumps_lock;

NetlinkSocket::State *lookup(u32 portid)
{
	auto it = sockets.find(portid);
	return it == sockets.end() ? nullptr : it->second;
}

// After the dump has left its socket: its done, and what it held.
void finish_dump(netlink_callback &cb)
{
	if (cb.done)
		cb.done(&cb);
	module_put(cb.module);
	consume_skb(cb.skb);
}

std::vector<uint8_t> take_bytes(sk_buff *skb, std::size_t max)
{
	std::size_t n = std::min<std::size_t>(skb->len, max);
	std::vector<uint8_t> out(skb->data, skb->data + n);
	consume_skb(skb);
	return out;
}

void run_dump(NetlinkSocket::State &s, sk_buff *skb)
{
	s.done_errno = s.cb.dump(skb, &s.cb);
	// A full buffer: more to come, whatever the callback says.
	if (s.done_errno == -EMSGSIZE && skb->len)
		s.done_errno = static_cast<int>(skb->len);
}

// Makes the next part of the socket's dump into a buffer of bufsize bytes.
std::vector<uint8_t> dump_part(NetlinkSocket::State &s, std::size_t bufsize)
{
	std::shared_lock d(dumps_lock);
	{
		std::lock_guard g(s.lock);
		if (!s.dump_running)
			return {};
	}
	// Messages are 4-byte aligned: a part never uses the odd rest.
	auto room = static_cast<unsigned>(bufsize) & ~(NLMSG_ALIGNTO - 1);
	sk_buff *skb = alloc_skb(room, GFP_KERNEL);
	if (!skb)
		return {};
	skb_reserve(skb, skb_tailroom(skb) - static_cast<int>(room));
	if (s.done_errno > 0) {
		run_dump(s, skb);
		if (s.done_errno == 0 && skb->len == 0 && bufsize < NLMSG_GOODSIZE) {
			// Nothing fitted. The kernel never makes a part smaller than
			// this, so a message that does not fit the reader's buffer
			// reaches it cut, as an oversized datagram would.
			sk_buff *big = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
			if (big) {
				run_dump(s, big);
				if (big->len) {
					kfree_skb(skb);
					s.truncated = big->len > bufsize;
					return take_bytes(big, bufsize);
				}
				kfree_skb(big);
			}
		}
	}
	if (s.done_errno > 0 || skb_tailroom(skb) < nlmsg_total_size(sizeof(s.done_errno)))
		return take_bytes(skb, bufsize);

	struct nlmsghdr *nlh = nlmsg_put_answer(skb, &s.cb, NLMSG_DONE, sizeof(s.done_errno),
						NLM_F_MULTI | s.cb.answer_flags);
	nl_dump_check_consistent(&s.cb, nlh);
	std::memcpy(nlmsg_data(nlh), &s.done_errno, sizeof(s.done_errno));
	nlmsg_end(skb, nlh);
	netlink_callback cb;
	{
		std::lock_guard g(s.lock);
		cb = s.cb;
		s.cb = {};
		s.dump_running = false;
	}
	// Outside the socket's lock: done may take genl_lock, under which
	// replies are queued on this socket.
	finish_dump(cb);
	return take_bytes(skb, bufsize);
}

} // namespace

void set_initial_net(struct net *net)
{
	initial_net.store(net);
}

bool net_is_initial(const struct net *net)
{
	return net == nullptr || net == initial_net.load();
}

NetlinkSocket::NetlinkSocket(uint32_t portid, struct net *net, bool cap_net_admin)
	: s_(std::make_unique<State>())
{
	s_->net = net;
	s_->caps = cap_net_admin ? 1ULL << CAP_NET_ADMIN : 0;
	std::lock_guard g(sockets_lock);
	if (portid == 0) {
		while (lookup(rover) || rover == 0)
			rover--;
		portid = rover--;
	}
	s_->portid = portid;
	if (!lookup(portid)) {
		sockets[portid] = s_.get();
		s_->bound = true;
	}
}

NetlinkSocket::~NetlinkSocket()
{
	{
		std::lock_guard g(sockets_lock);
		if (s_->bound)
			sockets.erase(s_->portid);
	}
	std::unique_lock d(dumps_lock);
	netlink_callback cb{};
	bool running;
	{
		std::lock_guard g(s_->lock);
		running = s_->dump_running;
		if (running) {
			cb = s_->cb;
			s_->cb = {};
			s_->dump_running = false;
		}
	}
	// Outside the socket's lock, as dump_part does: done may take
	// genl_lock, under which replies are queued on sockets.
	if (running)
		finish_dump(cb);
	for (sk_buff *skb : s_->queue)
		kfree_skb(skb);
}

int NetlinkSocket::add_membership(uint32_t group)
{
	if (!group)
		return -EINVAL;
	std::lock_guard g(sockets_lock);
	std::lock_guard sg(s_->lock);
	s_->groups.insert(group);
	return 0;
}

int NetlinkSocket::drop_membership(uint32_t group)
{
	if (!group)
		return -EINVAL;
	std::lock_guard g(sockets_lock);
	std::lock_guard sg(s_->lock);
	s_->groups.erase(group);
	return 0;
}

void NetlinkSocket::set_ext_ack(bool on)
{
	s_->ext_ack.store(on, std::memory_order_relaxed);
}

uint32_t NetlinkSocket::portid() const
{
	return s_->portid;
}

struct net *NetlinkSocket::net() const
{
	return s_->net;
}

bool NetlinkSocket::bound() const
{
	return s_->bound;
}

int NetlinkSocket::send(std::span<const uint8_t> bytes)
{
	if (!s_->bound)
		return -EADDRINUSE;
	if (bytes.empty())
		return 0;
	sk_buff *skb = alloc_skb(static_cast<unsigned>(bytes.size()), GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	skb_put_data(skb, bytes.data(), static_cast<unsigned>(bytes.size()));
	NETLINK_CB(skb) = { .portid = s_->portid, .net = s_->net, .caps = s_->caps };
	genl_rcv(skb);
	consume_skb(skb);
	return static_cast<int>(bytes.size());
}

std::vector<uint8_t> NetlinkSocket::recv(std::size_t bufsize)
{
	std::lock_guard r(s_->recv_lock);
	s_->truncated = false;
	if (bufsize == 0)
		return {};
	sk_buff *skb = nullptr;
	{
		std::lock_guard g(s_->lock);
		if (!s_->queue.empty()) {
			skb = s_->queue.front();
			s_->queue.pop_front();
		}
	}
	if (!skb)
		return dump_part(*s_, bufsize);
	s_->truncated = skb->len > bufsize;
	return take_bytes(skb, bufsize);
}

bool NetlinkSocket::truncated() const
{
	return s_->truncated;
}

bool NetlinkSocket::dump_running() const
{
	std::lock_guard g(s_->lock);
	return s_->dump_running;
}

void netlink_end_dumps(bool (*match)(const struct netlink_callback *cb, const void *arg), const void *arg)
{
	std::unique_lock d(dumps_lock);
	std::vector<netlink_callback> ended;
	{
		std::lock_guard g(sockets_lock);
		for (auto &[portid, s] : sockets) {
			std::lock_guard sg(s->lock);
			if (s->dump_running && match(&s->cb, arg)) {
				ended.push_back(s->cb);
				s->cb = {};
				s->dump_running = false;
			}
		}
	}
	// Outside the sockets' locks, for the reason dump_part gives.
	for (netlink_callback &cb : ended)
		finish_dump(cb);
}

void netlink_clear_multicast_users(unsigned int group)
{
	std::lock_guard g(sockets_lock);
	for (auto &[portid, s] : sockets) {
		std::lock_guard sg(s->lock);
		s->groups.erase(group);
	}
}

} // namespace kern

bool netlink_capable(const struct sk_buff *skb, int cap)
{
	const auto &parms = *reinterpret_cast<const struct netlink_skb_parms *>(&skb->cb);
	return cap >= 0 && cap < 64 && (parms.caps >> cap) & 1;
}

int netlink_unicast(struct sock *ssk, struct sk_buff *skb, __u32 portid, int nonblock)
{
	(void)ssk;
	(void)nonblock;
	std::lock_guard g(kern::sockets_lock);
	kern::NetlinkSocket::State *s = kern::lookup(portid);
	if (!s) {
		kfree_skb(skb);
		return -ECONNREFUSED;
	}
	int len = static_cast<int>(skb->len);
	std::lock_guard sg(s->lock);
	s->queue.push_back(skb);
	return len;
}

int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, __u32 portid, __u32 group, gfp_t allocation)
{
	(void)ssk;
	bool delivered = false;
	{
		std::lock_guard g(kern::sockets_lock);
		for (auto &[port, s] : kern::sockets) {
			if (port == portid || !kern::net_is_initial(s->net))
				continue;
			std::lock_guard sg(s->lock);
			if (!s->groups.count(group))
				continue;
			// A copy the socket cannot get is its loss, as an overrun is.
			sk_buff *copy = skb_clone(skb, allocation);
			if (!copy)
				continue;
			s->queue.push_back(copy);
			delivered = true;
		}
	}
	consume_skb(skb);
	return delivered ? 0 : -ESRCH;
}

int netlink_has_listeners_net(const struct net *net, unsigned int group)
{
	// The module names the initial namespace by init_net, sockets by null.
	const bool initial = net == &init_net || kern::net_is_initial(net);
	std::lock_guard g(kern::sockets_lock);
	for (auto &[port, s] : kern::sockets) {
		if (initial ? !kern::net_is_initial(s->net) : s->net != net)
			continue;
		std::lock_guard sg(s->lock);
		if (s->groups.count(group))
			return 1;
	}
	return 0;
}

int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
			 struct netlink_dump_control *control)
{
	(void)ssk;
	kern::NetlinkSocket::State *s;
	{
		std::lock_guard g(kern::sockets_lock);
		s = kern::lookup(NETLINK_CB(skb).portid);
		if (!s)
			return -ECONNREFUSED;
		std::lock_guard sg(s->lock);
		if (s->dump_running)
			return -EBUSY;
	}
	// The dump calls into its module until it ends; that pins the module.
	if (!try_module_get(control->module))
		return -EPROTONOSUPPORT;
	netlink_callback cb{};
	cb.dump = control->dump;
	cb.done = control->done;
	cb.nlh = nlh;
	cb.data = control->data;
	cb.module = control->module;
	cb.min_dump_alloc = control->min_dump_alloc;
	cb.skb = skb;
	cb.strict_check = true;
	if (control->start) {
		cb.extack = control->extack;
		int err = control->start(&cb);
		cb.extack = nullptr;
		if (err) {
			module_put(control->module);
			return err;
		}
	}
	skb_get(skb);
	std::lock_guard sg(s->lock);
	s->cb = cb;
	s->done_errno = INT_MAX;
	s->dump_running = true;
	// Started: the dump's NLMSG_DONE stands in for the ack.
	return -EINTR;
}

namespace {

bool socket_wants_ext_ack(u32 portid)
{
	std::lock_guard g(kern::sockets_lock);
	kern::NetlinkSocket::State *s = kern::lookup(portid);
	return s && s->ext_ack.load(std::memory_order_relaxed);
}

// The bad attribute's offset in the request, when it lies inside it.
bool bad_attr_offset(const struct nlmsghdr *nlh, const struct netlink_ext_ack *extack, u32 *off)
{
	const auto *start = reinterpret_cast<const u8 *>(nlh);
	const auto *attr = reinterpret_cast<const u8 *>(extack->bad_attr);
	if (!attr || attr < start || attr >= start + nlh->nlmsg_len)
		return false;
	*off = static_cast<u32>(attr - start);
	return true;
}

} // namespace

void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err, const struct netlink_ext_ack *extack)
{
	u32 portid = NETLINK_CB(in_skb).portid;
	int payload = sizeof(struct nlmsgerr);
	int flags = 0;
	// An error echoes the whole request, a success only its header.
	if (err)
		payload += nlmsg_len(nlh);
	else
		flags |= NLM_F_CAPPED;

	const char *msg = nullptr;
	u32 offs = 0;
	bool has_offs = false;
	size_t tlvlen = 0;
	if (extack && socket_wants_ext_ack(portid)) {
		msg = extack->_msg;
		if (msg)
			tlvlen += nla_total_size(static_cast<int>(std::strlen(msg) + 1));
		has_offs = err && bad_attr_offset(nlh, extack, &offs);
		if (has_offs)
			tlvlen += nla_total_size(sizeof(u32));
	}
	if (tlvlen)
		flags |= NLM_F_ACK_TLVS;

	sk_buff *skb = nlmsg_new(static_cast<size_t>(payload) + tlvlen, GFP_KERNEL);
	if (!skb)
		return;
	struct nlmsghdr *rep = nlmsg_put(skb, portid, nlh->nlmsg_seq, NLMSG_ERROR, payload, flags);
	auto *errmsg = static_cast<struct nlmsgerr *>(nlmsg_data(rep));
	errmsg->error = err;
	std::memcpy(&errmsg->msg, nlh, err ? nlh->nlmsg_len : sizeof(*nlh));
	// Room was reserved for both, so neither put can fail.
	if (msg)
		nla_put_string(skb, NLMSGERR_ATTR_MSG, msg);
	if (has_offs)
		nla_put_u32(skb, NLMSGERR_ATTR_OFFS, offs);
	nlmsg_end(skb, rep);
	netlink_unicast(nullptr, skb, portid, MSG_DONTWAIT);
}

int netlink_rcv_skb(struct sk_buff *skb, int (*cb)(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *))
{
	while (skb->len >= static_cast<unsigned>(nlmsg_total_size(0))) {
		struct netlink_ext_ack extack{};
		struct nlmsghdr *nlh = nlmsg_hdr(skb);
		int err = 0;
		if (nlh->nlmsg_len < static_cast<u32>(NLMSG_HDRLEN) || skb->len < nlh->nlmsg_len)
			return 0;
		// Only requests are handled, and control messages are skipped.
		if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
			err = cb(skb, nlh, &extack);
			if (err == -EINTR)
				goto skip;
		}
		if ((nlh->nlmsg_flags & NLM_F_ACK) || err)
			netlink_ack(skb, nlh, err, &extack);
skip:
		unsigned int msglen = NLMSG_ALIGN(nlh->nlmsg_len);
		skb_pull(skb, std::min(msglen, skb->len));
	}
	return 0;
}

struct sk_buff *nlmsg_new(size_t payload, gfp_t flags)
{
	return alloc_skb(static_cast<unsigned>(nlmsg_total_size(static_cast<int>(payload))), flags);
}

struct nlmsghdr *nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int payload, int flags)
{
	if (skb_tailroom(skb) < nlmsg_total_size(payload))
		return nullptr;
	int size = nlmsg_msg_size(payload);
	auto *nlh = static_cast<struct nlmsghdr *>(skb_put(skb, NLMSG_ALIGN(size)));
	nlh->nlmsg_type = static_cast<u16>(type);
	nlh->nlmsg_len = static_cast<u32>(size);
	nlh->nlmsg_flags = static_cast<u16>(flags);
	nlh->nlmsg_pid = portid;
	nlh->nlmsg_seq = seq;
	std::memset(static_cast<unsigned char *>(nlmsg_data(nlh)) + payload, 0,
		    NLMSG_ALIGN(size) - static_cast<unsigned>(size));
	return nlh;
}

struct nlmsghdr *nlmsg_put_answer(struct sk_buff *skb, struct netlink_callback *cb, int type, int payload,
				  int flags)
{
	return nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, type, payload, flags);
}
