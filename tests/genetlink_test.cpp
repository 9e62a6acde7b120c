// SPDX-License-Identifier: GPL-2.0-or-later
// Generic netlink through a user socket: validation and refusals, acks,
// replies with 64-bit padding, dumps across small reads, the controller,
// and family registration.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "kernel/accounting.h"
#include "kernel/fault.h"
#include <net/genetlink.h>
#include "kernel/netlink_socket.h"
#include "support/module_test.h"

using namespace zqvtest;

namespace {

using Bytes = std::vector<u8>;

// The numbering does double duty: test_policy is filled by position, so a new attribute needs a
// policy entry at the same place. The bounded attributes also have to stay together from
// T_ATTR_VID to the end, because the bounds test recognises them by their place in this list.
enum {
	T_ATTR_UNSPEC,
	T_ATTR_U8,
	T_ATTR_U16,
	T_ATTR_U32,
	T_ATTR_U64,
	T_ATTR_STR,
	T_ATTR_BIN,
	T_ATTR_UNSPECIFIED,
	// With bounds.
	T_ATTR_VID,
	T_ATTR_S8_RANGE,
	T_ATTR_U32_MIN,
	T_ATTR_BE16_RANGE,
	T_ATTR_BIN_RANGE,
	T_ATTR_MAC,
	T_ATTR_MAX = T_ATTR_MAC,
};

// Setting T_CMD_LIST to 5 leaves 4 without an operation, which gives the refusal test a gap in the
// middle of the table. T_CMD_FAIL then becomes 6.
enum {
	T_CMD_UNSPEC,
	T_CMD_ECHO,  // do: records what it got
	T_CMD_STATS, // do: a reply with 64-bit values
	T_CMD_ADMIN, // do, admin only
	T_CMD_LIST = 5, // dump
	T_CMD_FAIL,  // do: fails with -ENODEV
};

// Entries go by position and must follow the attribute enum. For NLA_NUL_STRING, len leaves out
// the terminator: "1234567" passes with 8 payload bytes and "12345678" does not. The two empty
// entries specify no type, and strict validation refuses attributes that use them.
const struct nla_policy test_policy[T_ATTR_MAX + 1] = {
	/* T_ATTR_UNSPEC */ {},
	/* T_ATTR_U8 */ { .type = NLA_U8 },
	/* T_ATTR_U16 */ { .type = NLA_U16 },
	/* T_ATTR_U32 */ { .type = NLA_U32 },
	/* T_ATTR_U64 */ { .type = NLA_U64 },
	/* T_ATTR_STR */ { .type = NLA_NUL_STRING, .len = 7 },
	/* T_ATTR_BIN */ { .type = NLA_BINARY, .len = 6 },
	/* T_ATTR_UNSPECIFIED */ {},
	/* T_ATTR_VID */ NLA_POLICY_MAX(NLA_U16, 4094),
	/* T_ATTR_S8_RANGE */ NLA_POLICY_RANGE(NLA_S8, -5, 5),
	/* T_ATTR_U32_MIN */ NLA_POLICY_MIN(NLA_U32, 68),
	/* T_ATTR_BE16_RANGE */ NLA_POLICY_RANGE(NLA_BE16, 1, 1023),
	/* T_ATTR_BIN_RANGE */ NLA_POLICY_RANGE(NLA_BINARY, 2, 4),
	/* T_ATTR_MAC */ NLA_POLICY_ETH_ADDR,
};

// Global because the handlers build their replies from it and registration works on its address.
// SetUp assigns it afresh for each test, and its id is known only after registration.
struct genl_family test_family;

// What the handlers saw.
int calls;
// Holds the attribute types from the latest recorded call, in ascending order whatever the order
// in the request, since record walks the table by index.
std::vector<int> seen_attrs;
// Tests that run several dumps must reset this to 0 before each one: t_list records the request's
// attributes only when the count reaches 1.
long dump_calls;
// How many records a dump produces, shared by t_list and t_gen_list. Indexes run from 0 to one
// below it, so 0 gives an empty dump.
long dump_records;

// An attribute missing from the request is a null entry in the table. The loop includes
// T_ATTR_MAX, so the table must have T_ATTR_MAX + 1 entries; an operation with a smaller maxattr
// needs its own handler, as t_echo_u16 is.
void record(struct nlattr **attrs)
{
	calls++;
	seen_attrs.clear();
	for (int i = 0; i <= T_ATTR_MAX; i++)
		if (attrs[i])
			seen_attrs.push_back(i);
}

int t_echo(struct sk_buff *, struct genl_info *info)
{
	record(info->attrs);
	return 0;
}

// Records before failing, so a test can tell an error returned by the handler (calls is 1) from a
// refusal made before it ran (calls is 0).
int t_fail(struct sk_buff *, struct genl_info *info)
{
	record(info->attrs);
	return -ENODEV;
}

// The order of the attributes matters: the 32-bit value between the second and third 64-bit ones
// moves the alignment, so the reply holds both padded and unpadded 64-bit attributes.
// T_ATTR_UNSPEC serves as the pad type.
int t_stats(struct sk_buff *, struct genl_info *info)
{
	record(info->attrs);
	struct sk_buff *msg = genlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!msg)
		return -ENOMEM;
	void *hdr = genlmsg_put_reply(msg, info, &test_family, 0, T_CMD_STATS);
	// Every byte of the three 64-bit values is different, so a byte out of place or in the wrong
	// order shows up in the comparison of the raw reply.
	if (!hdr || nla_put_u64_64bit(msg, T_ATTR_U64, 0x0102030405060708ULL, T_ATTR_UNSPEC) ||
	    nla_put_u64_64bit(msg, T_ATTR_U64, 0x1112131415161718ULL, T_ATTR_UNSPEC) ||
	    nla_put_u32(msg, T_ATTR_U32, 7) ||
	    nla_put_u64_64bit(msg, T_ATTR_U64, 0x2122232425262728ULL, T_ATTR_UNSPEC)) {
		genlmsg_cancel(msg, hdr);
		// Until genlmsg_reply takes the buffer over, it belongs to this handler, so the failure
		// path has to free it here.
		nlmsg_free(msg);
		return -EMSGSIZE;
	}
	genlmsg_end(msg, hdr);
	return genlmsg_reply(msg, info);
}

// Fills one part of the dump per call. Returning the buffer length asks for another call when
// records were added; once none are left the buffer stays empty, 0 is returned and the dump ends.
int t_list(struct sk_buff *skb, struct netlink_callback *cb)
{
	dump_calls++;
	if (dump_calls == 1)
		record(genl_info_dump(cb)->attrs);
	long idx;
	// Resumes at the index the previous call left in args[0], which is 0 for a new dump.
	for (idx = cb->args[0]; idx < dump_records; idx++) {
		void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &test_family,
					NLM_F_MULTI, T_CMD_LIST);
		if (!hdr)
			break;
		// The name grows by 0 to 6 letters, so messages differ in size: 16 + 4 bytes of headers, 8
		// for the number, and 12, 16 or 20 for the name, hence 40, 44 or 48. The policy's limit of
		// 7 characters applies to requests, not to what a handler sends.
		std::string name = "record-" + std::string(static_cast<size_t>(idx % 7), 'x');
		if (nla_put_u32(skb, T_ATTR_U32, static_cast<u32>(idx)) || nla_put_string(skb, T_ATTR_STR, name.c_str())) {
			// Takes the half-written message back out, so the part ends after a whole record. idx
			// is not advanced, and the same record is tried again in the next part.
			genlmsg_cancel(skb, hdr);
			break;
		}
		genlmsg_end(skb, hdr);
	}
	// Stores the first record not yet sent. Saving the last one sent instead would repeat a record
	// at each part boundary.
	cb->args[0] = idx;
	return static_cast<int>(skb->len);
}

const struct genl_small_ops test_ops[] = {
	{ .cmd = T_CMD_ECHO, .doit = t_echo },
	{ .cmd = T_CMD_STATS, .doit = t_stats },
	{ .cmd = T_CMD_ADMIN, .flags = GENL_ADMIN_PERM, .doit = t_echo },
	{ .cmd = T_CMD_LIST, .dumpit = t_list },
	{ .cmd = T_CMD_FAIL, .doit = t_fail },
};

// Returns an unregistered family by value. The caller must keep its copy in place while it is
// registered.
struct genl_family make_family(const char *name = "zqv_test")
{
	// With resv_start_op at 0 no command falls below it, so the reserved header field is checked
	// for all of them. With netnsok false the family is visible only in the initial namespace.
	struct genl_family f = {
		.version = 3,
		.maxattr = T_ATTR_MAX,
		.policy = test_policy,
		.netnsok = false,
		.parallel_ops = false,
		.resv_start_op = 0,
		.small_ops = test_ops,
		.n_small_ops = ARRAY_SIZE(test_ops),
	};
	// Members not named in the initializer are zero, so copying at most GENL_NAMSIZ - 1 characters
	// leaves the name terminated even when it is cut.
	std::strncpy(f.name, name, GENL_NAMSIZ - 1);
	return f;
}

// A family of full operations: a dump with start and done, whose parts
// take cb->seq from a generation the test changes.
struct genl_family full_family;
// Copied to cb->seq at the start of every part. A test changes it between reads to imitate data
// that changed while being dumped.
unsigned int generation;
// Counts of t_start and t_done calls; a non-zero start_error makes t_start fail with that value.
int starts, dones, start_error;
std::vector<int> start_attrs;

// Counts the call and notes the attributes before it looks at start_error, so a refused start is
// counted too.
int t_start(struct netlink_callback *cb)
{
	starts++;
	start_attrs.clear();
	for (int i = 0; i <= T_ATTR_MAX; i++)
		if (genl_info_dump(cb)->attrs[i])
			start_attrs.push_back(i);
	if (start_error)
		return start_error;
	// Uses args[1] because t_gen_list keeps its position in args[0]. t_done checks the mark, which
	// shows that one callback state lasts from start to done.
	cb->args[1] = 0x5eed;
	return 0;
}

int t_done(struct netlink_callback *cb)
{
	EXPECT_EQ(cb->args[1], 0x5eed) << "done sees what start left";
	dones++;
	return 0;
}

int t_gen_list(struct sk_buff *skb, struct netlink_callback *cb)
{
	// Set even when no records are left. That last, empty call is how a change made after the
	// final record reaches the check behind NLMSG_DONE.
	cb->seq = generation;
	long idx;
	for (idx = cb->args[0]; idx < dump_records; idx++) {
		void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &full_family,
					NLM_F_MULTI, T_CMD_LIST);
		if (!hdr)
			break;
		// Compares cb->seq with the value at the previous message, sets NLM_F_DUMP_INTR on a
		// difference, then remembers the new value. Further messages in the same part therefore
		// match and stay unflagged. A remembered value of 0 is not compared.
		genl_dump_check_consistent(cb, hdr);
		if (nla_put_u32(skb, T_ATTR_U32, static_cast<u32>(idx))) {
			genlmsg_cancel(skb, hdr);
			break;
		}
		genlmsg_end(skb, hdr);
	}
	cb->args[0] = idx;
	return static_cast<int>(skb->len);
}

// An operation's own policy takes the place of the family's.
const struct nla_policy echo_policy[T_ATTR_U16 + 1] = {
	/* T_ATTR_UNSPEC */ {},
	/* T_ATTR_U8 */ { .type = NLA_U8 },
	/* T_ATTR_U16 */ NLA_POLICY_MAX(NLA_U16, 9),
};

// Stops at T_ATTR_U16 because this operation's own maxattr sizes the attribute table. Using record
// here would read past its end.
int t_echo_u16(struct sk_buff *, struct genl_info *info)
{
	calls++;
	seen_attrs.clear();
	for (int i = 0; i <= T_ATTR_U16; i++)
		if (info->attrs[i])
			seen_attrs.push_back(i);
	return 0;
}

// T_CMD_ECHO brings its own policy and maxattr, while T_CMD_LIST names none and falls back on the
// family's. Together with full_small_ops these tables must not name a command twice.
const struct genl_ops full_ops[] = {
	{ .cmd = T_CMD_ECHO, .doit = t_echo_u16, .policy = echo_policy, .maxattr = T_ATTR_U16 },
	{ .cmd = T_CMD_LIST, .start = t_start, .dumpit = t_gen_list, .done = t_done },
};

const struct genl_small_ops full_small_ops[] = {
	{ .cmd = T_CMD_STATS, .doit = t_stats },
};

// A request as a client writes it.
class Req {
public:
	// Writes both headers, 20 bytes in all, with the length left at 0 for bytes() to fill in. The
	// default flags ask for an ack, so a test that expects silence or a lone reply has to pass its
	// own flags.
	Req(u16 type, u8 cmd, u16 flags = NLM_F_REQUEST | NLM_F_ACK, u32 seq = 42, u16 reserved = 0)
	{
		nlmsghdr h{ 0, type, flags, seq, 0 };
		genlmsghdr g{ cmd, 1, reserved };
		append(&h, sizeof(h));
		append(&g, sizeof(g));
	}
	Req &attr(u16 type, const Bytes &payload)
	{
		// nla_len counts the header and payload but not the padding: a payload of 6 bytes gives a
		// length of 10 while the buffer grows by 12. An empty payload gives a length of 4.
		nlattr a{ static_cast<u16>(NLA_HDRLEN + payload.size()), type };
		append(&a, sizeof(a));
		b_.insert(b_.end(), payload.begin(), payload.end());
		// Padding the whole buffer pads the attribute, because the headers before it already take
		// a multiple of four bytes. After raw() with an odd number of bytes this no longer holds,
		// so raw data goes last.
		b_.resize(NLA_ALIGN(b_.size()));
		return *this;
	}
	// The payload size comes from T, not from the attribute type. That is how tests write wrong
	// sizes on purpose: val<u16>(T_ATTR_U32, 1) makes a 2-byte attribute where 4 are required.
	template <typename T>
	Req &val(u16 type, T v)
	{
		Bytes p(sizeof(v));
		std::memcpy(p.data(), &v, sizeof(v));
		return attr(type, p);
	}
	// Adds the terminating NUL to the payload. To send a string without one, use attr with the
	// plain bytes.
	Req &str(u16 type, const std::string &s)
	{
		Bytes p(s.begin(), s.end());
		p.push_back(0);
		return attr(type, p);
	}
	// Appends bytes with no header or padding. The message length still counts them, so they reach
	// the validator as trailing or malformed attribute data.
	Req &raw(const Bytes &bytes)
	{
		b_.insert(b_.end(), bytes.begin(), bytes.end());
		return *this;
	}
	// Works on a copy, so a Req can be extended or serialised again. The length is the first field
	// of the netlink header, which is why it goes to offset 0.
	Bytes bytes() const
	{
		Bytes out = b_;
		u32 len = static_cast<u32>(out.size());
		std::memcpy(out.data(), &len, sizeof(len));
		return out;
	}

private:
	void append(const void *p, size_t n)
	{
		auto *c = static_cast<const u8 *>(p);
		b_.insert(b_.end(), c, c + n);
	}
	Bytes b_;
};

struct Msg {
	nlmsghdr h;
	Bytes payload; // after the netlink header
};

// The messages of one datagram; fails the test on a partial message.
std::vector<Msg> parse(const Bytes &buf)
{
	std::vector<Msg> out;
	size_t at = 0;
	while (at < buf.size()) {
		nlmsghdr h;
		// EXPECT only notes the failure and carries on, so the same condition is tested again to
		// leave the loop. Without that the copy would read past the buffer.
		EXPECT_GE(buf.size() - at, sizeof(h)) << "partial header";
		if (buf.size() - at < sizeof(h))
			break;
		std::memcpy(&h, buf.data() + at, sizeof(h));
		EXPECT_GE(h.nlmsg_len, sizeof(h));
		EXPECT_LE(at + h.nlmsg_len, buf.size()) << "partial message";
		// A length below the header size has to end the loop as well: with 0 the position would
		// never advance.
		if (h.nlmsg_len < sizeof(h) || at + h.nlmsg_len > buf.size())
			break;
		out.push_back({ h, Bytes(buf.begin() + at + sizeof(h), buf.begin() + at + h.nlmsg_len) });
		// The next message begins on a 4-byte boundary. If the last one is unpadded this can step
		// past the end, which ends the loop too.
		at += NLMSG_ALIGN(h.nlmsg_len);
	}
	return out;
}

// A payload too short for an error code gives 1, which is neither success nor a negative errno, so
// it matches no expected result.
int error_of(const Msg &m)
{
	EXPECT_EQ(m.h.nlmsg_type, NLMSG_ERROR);
	int err = 1;
	if (m.payload.size() >= sizeof(int))
		std::memcpy(&err, m.payload.data(), sizeof(err));
	return err;
}

// Attributes of a generic netlink message, by type (the last of each).
std::map<int, Bytes> attrs_of(const Msg &m)
{
	// Begins after the generic header; the netlink header is already off the payload. A malformed
	// length ends the walk and keeps what was found. Pad attributes appear under type 0.
	std::map<int, Bytes> out;
	size_t at = GENL_HDRLEN;
	while (at + NLA_HDRLEN <= m.payload.size()) {
		nlattr a;
		std::memcpy(&a, m.payload.data() + at, sizeof(a));
		if (a.nla_len < NLA_HDRLEN || at + a.nla_len > m.payload.size())
			break;
		// The mask removes the nested and byte-order flag bits, so the key is the plain attribute
		// type.
		out[a.nla_type & NLA_TYPE_MASK] = Bytes(m.payload.begin() + at + NLA_HDRLEN, m.payload.begin() + at + a.nla_len);
		at += NLA_ALIGN(a.nla_len);
	}
	return out;
}

// An attribute missing from the map arrives here as empty bytes. The size check then fails the
// test, and copying the smaller of the two sizes leaves the value at zero instead of reading past
// the data.
template <typename T>
T as(const Bytes &b)
{
	T v{};
	EXPECT_EQ(b.size(), sizeof(T));
	std::memcpy(&v, b.data(), std::min(b.size(), sizeof(T)));
	return v;
}

// Gives a namespace pointer that differs from the nullptr other sockets are opened with. The
// static object makes it the same pointer on each call.
struct net *other_net()
{
	static int token;
	return reinterpret_cast<struct net *>(&token);
}

class Genl : public MachineTest {
protected:
	void SetUp() override
	{
		calls = 0;
		seen_attrs.clear();
		dump_calls = 0;
		dump_records = 0;
		// A fresh family drops the id and any other state that registration left in it during the
		// previous test.
		test_family = make_family();
		ASSERT_EQ(genl_register_family(&test_family), 0);
	}
	void TearDown() override
	{
		// A test that unregisters the family itself must clear the flag, as a second
		// unregistration returns -ENOENT and would fail here.
		if (registered) {
			EXPECT_EQ(genl_unregister_family(&test_family), 0);
		}
		MachineTest::TearDown();
	}

	// One request, one datagram back.
	std::vector<Msg> exchange(kern::NetlinkSocket &s, const Bytes &req, size_t bufsize = 8192)
	{
		// send reports the full size even for a request that is refused; the refusal comes back as
		// a message. Only one datagram is read, so an ack that follows a reply stays queued for
		// the next read.
		EXPECT_EQ(s.send(req), static_cast<int>(req.size()));
		return parse(s.recv(bufsize));
	}
	// For requests answered by a single error message or ack. Returns 0 for an ack, a negative
	// errno for a refusal, and 1 when nothing came back.
	int request_error(kern::NetlinkSocket &s, const Bytes &req)
	{
		std::vector<Msg> msgs = exchange(s, req);
		EXPECT_EQ(msgs.size(), 1u);
		return msgs.empty() ? 1 : error_of(msgs[0]);
	}
	// The family id the controller gives for name, or its negative errno.
	int resolve(kern::NetlinkSocket &s, const char *name)
	{
		std::vector<Msg> msgs = exchange(s, Req(GENL_ID_CTRL, CTRL_CMD_GETFAMILY).str(CTRL_ATTR_FAMILY_NAME, name).bytes());
		if (msgs.empty())
			return 1;
		if (msgs[0].h.nlmsg_type == NLMSG_ERROR)
			return error_of(msgs[0]);
		// The ack must be read here, or the next exchange on this socket would take it for its own
		// answer. It is 36 bytes: a header of 16, the error code of 4 and the echoed request
		// header of 16.
		EXPECT_EQ(s.recv(8192).size(), 36u) << "the ack follows the reply";
		return as<u16>(attrs_of(msgs[0])[CTRL_ATTR_FAMILY_ID]);
	}

	// The family keeps its id in a wider type than the 16-bit message type that carries it. Valid
	// only once SetUp has registered the family.
	u16 id() const { return static_cast<u16>(test_family.id); }
	bool registered = true;
	// The arguments are port id, namespace and whether the socket has CAP_NET_ADMIN. As a member
	// it is created before SetUp and outlives TearDown, so it is still open when the family is
	// unregistered.
	kern::NetlinkSocket admin{ 4242, nullptr, true };
};

TEST_F(Genl, ControllerResolvesTheFamily)
{
	std::vector<Msg> msgs =
		exchange(admin, Req(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_REQUEST, 7).str(CTRL_ATTR_FAMILY_NAME, "zqv_test").bytes());
	ASSERT_EQ(msgs.size(), 1u);
	const Msg &m = msgs[0];
	EXPECT_EQ(m.h.nlmsg_type, GENL_ID_CTRL);
	EXPECT_EQ(m.h.nlmsg_seq, 7u);
	EXPECT_EQ(m.h.nlmsg_pid, 4242u);
	EXPECT_EQ(m.payload[0], CTRL_CMD_NEWFAMILY);
	EXPECT_EQ(m.payload[1], 2) << "controller version";
	std::map<int, Bytes> a = attrs_of(m);
	EXPECT_GE(test_family.id, GENL_START_ALLOC);
	EXPECT_EQ(as<u16>(a[CTRL_ATTR_FAMILY_ID]), id());
	EXPECT_EQ(a[CTRL_ATTR_FAMILY_NAME], (Bytes{ 'z', 'q', 'v', '_', 't', 'e', 's', 't', 0 }));
	EXPECT_EQ(as<u32>(a[CTRL_ATTR_VERSION]), 3u);
	EXPECT_EQ(as<u32>(a[CTRL_ATTR_HDRSIZE]), 0u);
	EXPECT_EQ(as<u32>(a[CTRL_ATTR_MAXATTR]), u32(T_ATTR_MAX));
	// Each operation takes 20 bytes: 4 for the nest header and 8 each for the id and flags
	// attributes. Adding an operation to test_ops changes the count of 5.
	EXPECT_EQ(a[CTRL_ATTR_OPS].size(), 5u * 20) << "one nest of id and flags per operation";
	EXPECT_TRUE(admin.recv(8192).empty()) << "no ack without NLM_F_ACK";

	// By id as well; unknown names and ids are -ENOENT, neither is -EINVAL.
	msgs = exchange(admin, Req(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_REQUEST).val<u16>(CTRL_ATTR_FAMILY_ID, id()).bytes());
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(attrs_of(msgs[0])[CTRL_ATTR_FAMILY_NAME].size(), 9u);
	EXPECT_EQ(resolve(admin, "nlctrl"), GENL_ID_CTRL);
	EXPECT_EQ(resolve(admin, "no_such"), -ENOENT);
	EXPECT_EQ(request_error(admin, Req(GENL_ID_CTRL, CTRL_CMD_GETFAMILY).val<u16>(CTRL_ATTR_FAMILY_ID, 999).bytes()), -ENOENT);
	EXPECT_EQ(request_error(admin, Req(GENL_ID_CTRL, CTRL_CMD_GETFAMILY).bytes()), -EINVAL);
}

TEST_F(Genl, ControllerDumpListsFamiliesOfTheNamespace)
{
	auto names = [](kern::NetlinkSocket &s) {
		EXPECT_EQ(s.send(Req(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_REQUEST | NLM_F_DUMP).bytes()), 20);
		std::vector<std::string> out;
		// The limit on reads turns a dump that never finishes into a failure instead of an endless
		// loop.
		for (int reads = 0; reads < 10; reads++) {
			for (const Msg &m : parse(s.recv(200))) {
				if (m.h.nlmsg_type == NLMSG_DONE)
					return out;
				Bytes n = attrs_of(m)[CTRL_ATTR_FAMILY_NAME];
				// Leaves out the terminating NUL, which would make the names unequal to the
				// expected strings.
				out.emplace_back(n.begin(), n.end() - 1);
			}
		}
		ADD_FAILURE() << "no NLMSG_DONE";
		return out;
	};
	EXPECT_EQ(names(admin), (std::vector<std::string>{ "nlctrl", "zqv_test" }));
	kern::NetlinkSocket elsewhere(77, other_net(), true);
	EXPECT_EQ(names(elsewhere), (std::vector<std::string>{ "nlctrl" }));
}

TEST_F(Genl, AcksCarryTheRequestHeaderOrTheWholeRequest)
{
	Bytes req = Req(id(), T_CMD_ECHO, NLM_F_REQUEST | NLM_F_ACK, 9).val<u32>(T_ATTR_U32, 5).bytes();
	admin.send(req);
	Bytes ack = admin.recv(8192);
	ASSERT_EQ(ack.size(), 36u);
	// A successful ack echoes just the request's header, marked by NLM_F_CAPPED: 16 + 4 + 16 = 36
	// bytes. The four zero bytes added to expect below are the error code 0.
	nlmsghdr want{ 36, NLMSG_ERROR, NLM_F_CAPPED, 9, 4242 };
	Bytes expect(sizeof(want) + 4, 0);
	std::memcpy(expect.data(), &want, sizeof(want));
	expect.insert(expect.end(), req.begin(), req.begin() + 16);
	EXPECT_EQ(ack, expect);
	EXPECT_EQ(calls, 1);

	// An error is answered even without NLM_F_ACK, with the request echoed.
	Bytes bad = Req(id(), T_CMD_FAIL, NLM_F_REQUEST, 10).val<u16>(T_ATTR_U16, 1).bytes();
	admin.send(bad);
	Bytes nack = admin.recv(8192);
	// An error echoes the whole request, so NLM_F_CAPPED is absent. The request here is 20 + 8 =
	// 28 bytes, which makes the answer 48.
	want = { static_cast<u32>(20 + bad.size()), NLMSG_ERROR, 0, 10, 4242 };
	expect.assign(sizeof(want), 0);
	std::memcpy(expect.data(), &want, sizeof(want));
	int err = -ENODEV;
	expect.insert(expect.end(), reinterpret_cast<u8 *>(&err), reinterpret_cast<u8 *>(&err) + 4);
	expect.insert(expect.end(), bad.begin(), bad.end());
	EXPECT_EQ(nack, expect);

	// Success without NLM_F_ACK: silence. Two requests in one send: two acks.
	admin.send(Req(id(), T_CMD_ECHO, NLM_F_REQUEST).bytes());
	EXPECT_TRUE(admin.recv(8192).empty());
	Bytes two = Req(id(), T_CMD_ECHO, NLM_F_REQUEST | NLM_F_ACK, 1).bytes();
	Bytes second = Req(id(), T_CMD_FAIL, NLM_F_REQUEST | NLM_F_ACK, 2).bytes();
	// The second message may follow directly because the first is 20 bytes long, already a
	// multiple of four.
	two.insert(two.end(), second.begin(), second.end());
	admin.send(two);
	std::vector<Msg> a1 = parse(admin.recv(8192)), a2 = parse(admin.recv(8192));
	ASSERT_EQ(a1.size() + a2.size(), 2u);
	EXPECT_EQ(a1[0].h.nlmsg_seq, 1u);
	EXPECT_EQ(error_of(a1[0]), 0);
	EXPECT_EQ(a2[0].h.nlmsg_seq, 2u);
	EXPECT_EQ(error_of(a2[0]), -ENODEV);
}

TEST_F(Genl, StrictValidationRefusesBeforeAnyHandlerRuns)
{
	struct Row {
		const char *what;
		Req req;
		int err;
		std::vector<int> seen;
	};
	auto echo = [this] { return Req(id(), T_CMD_ECHO); };
	// A row with err 0 must list the attributes the handler is to see, in ascending type order.
	// "attribute header too short" claims a length of 2, less than the 4-byte header itself.
	const Row rows[] = {
		{ "no attributes", echo(), 0, {} },
		{ "every type at its size",
		  echo().val<u8>(T_ATTR_U8, 1).val<u16>(T_ATTR_U16, 2).val<u32>(T_ATTR_U32, 3).val<u64>(T_ATTR_U64, 4)
			  .str(T_ATTR_STR, "1234567").attr(T_ATTR_BIN, Bytes(6, 1)),
		  0, { T_ATTR_U8, T_ATTR_U16, T_ATTR_U32, T_ATTR_U64, T_ATTR_STR, T_ATTR_BIN } },
		{ "empty binary", echo().attr(T_ATTR_BIN, {}), 0, { T_ATTR_BIN } },
		{ "u8 of 2 bytes", echo().val<u16>(T_ATTR_U8, 1), -EINVAL, {} },
		{ "u16 of 1 byte", echo().val<u8>(T_ATTR_U16, 1), -EINVAL, {} },
		{ "u16 of 4 bytes", echo().val<u32>(T_ATTR_U16, 1), -EINVAL, {} },
		{ "u32 of 2 bytes", echo().val<u16>(T_ATTR_U32, 1), -EINVAL, {} },
		{ "u32 of 8 bytes", echo().val<u64>(T_ATTR_U32, 1), -EINVAL, {} },
		{ "u64 of 4 bytes", echo().val<u32>(T_ATTR_U64, 1), -EINVAL, {} },
		{ "string over its length", echo().str(T_ATTR_STR, "12345678"), -EINVAL, {} },
		{ "string without NUL", echo().attr(T_ATTR_STR, { 'a', 'b', 'c' }), -EINVAL, {} },
		{ "empty string", echo().attr(T_ATTR_STR, {}), -EINVAL, {} },
		{ "binary over its length", echo().attr(T_ATTR_BIN, Bytes(7, 1)), -EINVAL, {} },
		{ "attribute type 0", echo().val<u32>(T_ATTR_UNSPEC, 1), -EINVAL, {} },
		{ "unspecified policy type", echo().val<u32>(T_ATTR_UNSPECIFIED, 1), -EINVAL, {} },
		{ "type above maxattr", echo().val<u32>(T_ATTR_MAX + 1, 1), -EINVAL, {} },
		{ "nested flag on a u32", echo().val<u32>(T_ATTR_U32 | NLA_F_NESTED, 1), -EINVAL, {} },
		{ "valid, then trailing bytes", echo().val<u32>(T_ATTR_U32, 1).raw({ 0, 0 }), -EINVAL, {} },
		{ "attribute header too short", echo().raw({ 2, 0, T_ATTR_U8, 0 }), -EINVAL, {} },
		{ "non-zero reserved byte", Req(id(), T_CMD_ECHO, NLM_F_REQUEST | NLM_F_ACK, 42, 1), -EINVAL, {} },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		calls = 0;
		EXPECT_EQ(request_error(admin, row.req.bytes()), row.err);
		EXPECT_EQ(calls, row.err ? 0 : 1);
		if (!row.err) {
			EXPECT_EQ(seen_attrs, row.seen);
		}
	}

	// Shorter than the generic header.
	Bytes cut = Req(id(), T_CMD_ECHO).bytes();
	// Leaves the netlink header and 2 of the 4 generic header bytes. The length field is lowered
	// from 20 to 18 to match; otherwise the message would claim more bytes than were sent.
	cut.resize(18);
	cut[0] = 18;
	calls = 0;
	EXPECT_EQ(request_error(admin, cut), -EINVAL);
	EXPECT_EQ(calls, 0);
}

TEST_F(Genl, RefusalsOfOperationPermissionAndNamespace)
{
	kern::NetlinkSocket user(500, nullptr, false);
	kern::NetlinkSocket elsewhere(501, other_net(), true);
	const u16 dump = NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP;
	struct Row {
		const char *what;
		kern::NetlinkSocket *sock;
		Bytes req;
		int err;
	};
	// Several rows could fail for more than one reason, and the expected code fixes which check
	// comes first. The admin row with a 2-byte u32, for example, must give -EPERM and not -EINVAL.
	const Row rows[] = {
		{ "command 0", &admin, Req(id(), T_CMD_UNSPEC).bytes(), -EOPNOTSUPP },
		{ "a gap in the table", &admin, Req(id(), 4).bytes(), -EOPNOTSUPP },
		{ "above the table", &admin, Req(id(), 200).bytes(), -EOPNOTSUPP },
		{ "dump of a do-only command", &admin, Req(id(), T_CMD_ECHO, dump).bytes(), -EOPNOTSUPP },
		{ "do of a dump-only command", &admin, Req(id(), T_CMD_LIST).bytes(), -EOPNOTSUPP },
		{ "admin command without CAP_NET_ADMIN", &user, Req(id(), T_CMD_ADMIN).bytes(), -EPERM },
		{ "permission is checked before the attributes", &user,
		  Req(id(), T_CMD_ADMIN).val<u16>(T_ATTR_U32, 1).bytes(), -EPERM },
		{ "admin command with CAP_NET_ADMIN", &admin, Req(id(), T_CMD_ADMIN).bytes(), 0 },
		{ "open command without CAP_NET_ADMIN", &user, Req(id(), T_CMD_ECHO).bytes(), 0 },
		{ "family from another namespace", &elsewhere, Req(id(), T_CMD_ECHO).bytes(), -ENOENT },
		{ "its name from another namespace", &elsewhere,
		  Req(GENL_ID_CTRL, CTRL_CMD_GETFAMILY).str(CTRL_ATTR_FAMILY_NAME, "zqv_test").bytes(), -ENOENT },
		{ "no family with that id", &admin, Req(0x3ff, T_CMD_ECHO).bytes(), -ENOENT },
		{ "a handler's own error", &admin, Req(id(), T_CMD_FAIL).bytes(), -ENODEV },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		calls = 0;
		EXPECT_EQ(request_error(*row.sock, row.req), row.err);
		// The handler runs for accepted requests and for T_CMD_FAIL, whose -ENODEV comes from the
		// handler itself. The other errors must arise before any handler is called.
		EXPECT_EQ(calls, row.err == 0 || row.err == -ENODEV ? 1 : 0);
		EXPECT_FALSE(row.sock->dump_running());
	}
}

TEST_F(Genl, U64AttributesArePaddedToEightBytes)
{
	std::vector<Msg> msgs = exchange(admin, Req(id(), T_CMD_STATS, NLM_F_REQUEST, 3).bytes());
	ASSERT_EQ(msgs.size(), 1u);
	// Puts the header back in front of the payload, so the reply is compared byte for byte from
	// offset 0, where the alignment is counted.
	Bytes raw(sizeof(nlmsghdr));
	std::memcpy(raw.data(), &msgs[0].h, sizeof(nlmsghdr));
	raw.insert(raw.end(), msgs[0].payload.begin(), msgs[0].payload.end());
	// The total is 20 for the headers, 12, 4 + 12, 8, and 4 + 12, which is 72. The third value
	// needs a pad as well: its attribute would start at 56 and its payload at 60, so the pad moves
	// the payload to 64. The sender's port 4242 appears as 0x92, 0x10.
	const Bytes want = {
		72, 0, 0, 0, static_cast<u8>(id()), static_cast<u8>(id() >> 8), 0, 0, 3, 0, 0, 0, 0x92, 0x10, 0, 0,
		T_CMD_STATS, 3, 0, 0,
		// payload at 24: no pad
		12, 0, T_ATTR_U64, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
		// tail at 32: a pad so that the payload sits at 40
		4, 0, T_ATTR_UNSPEC, 0,
		12, 0, T_ATTR_U64, 0, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,
		8, 0, T_ATTR_U32, 0, 7, 0, 0, 0,
		4, 0, T_ATTR_UNSPEC, 0,
		12, 0, T_ATTR_U64, 0, 0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21,
	};
	EXPECT_EQ(raw, want);

	// A reply longer than the read is cut, as a datagram is.
	admin.send(Req(id(), T_CMD_STATS, NLM_F_REQUEST).bytes());
	EXPECT_EQ(admin.recv(40).size(), 40u);
	EXPECT_TRUE(admin.truncated());
	// What did not fit the short read is gone; the next read does not return the rest.
	EXPECT_TRUE(admin.recv(8192).empty());
}

TEST_F(Genl, DumpResumesAcrossSmallReadsWithNothingLostOrRepeated)
{
	dump_records = 60;
	// Messages are 40 to 48 bytes long.
	std::vector<size_t> sizes{ 333, 4096 };
	// Starts at 48, the largest record, so that every record fits the smallest read. Steps of 4
	// place the part boundaries at many different records.
	for (size_t n = 48; n <= 200; n += 4)
		sizes.push_back(n);
	for (size_t bufsize : sizes) {
		SCOPED_TRACE(bufsize);
		dump_calls = 0;
		calls = 0;
		ASSERT_EQ(admin.send(Req(id(), T_CMD_LIST, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, 77)
					     .val<u32>(T_ATTR_U32, 1)
					     .bytes()),
			  28);
		EXPECT_EQ(dump_calls, 0) << "the first part waits for the first read";
		std::vector<long> got;
		int parts = 0;
		bool done = false;
		// The bound on parts stops the loop if the dump never sends NLMSG_DONE.
		while (!done && parts < 1000) {
			Bytes part = admin.recv(bufsize);
			ASSERT_FALSE(part.empty());
			ASSERT_LE(part.size(), bufsize);
			parts++;
			for (const Msg &m : parse(part)) {
				EXPECT_EQ(m.h.nlmsg_seq, 77u);
				EXPECT_EQ(m.h.nlmsg_pid, 4242u);
				EXPECT_TRUE(m.h.nlmsg_flags & NLM_F_MULTI);
				if (m.h.nlmsg_type == NLMSG_DONE) {
					EXPECT_EQ(m.payload, Bytes(4, 0)) << "NLMSG_DONE carries the dump's result, 0";
					done = true;
					continue;
				}
				ASSERT_FALSE(done) << "a message after NLMSG_DONE";
				EXPECT_EQ(m.h.nlmsg_type, id());
				std::map<int, Bytes> a = attrs_of(m);
				got.push_back(as<u32>(a[T_ATTR_U32]));
			}
		}
		std::vector<long> want(60);
		std::iota(want.begin(), want.end(), 0);
		EXPECT_EQ(got, want);
		// Sixty records of at least 40 bytes take 2400 bytes or more, so even the read of 333
		// needs at least eight parts. At 4096 all records can fit in one part.
		if (bufsize < 4096) {
			EXPECT_GT(parts, 2);
		}
		// t_list records on its first call only, which is why dump_calls was reset above. The list
		// holds one type because the request carried one attribute.
		EXPECT_EQ(seen_attrs, std::vector<int>{ T_ATTR_U32 }) << "the dump sees its validated request";
		EXPECT_FALSE(admin.dump_running());
		EXPECT_TRUE(admin.recv(bufsize).empty()) << "no ack after a dump";
	}
}

TEST_F(Genl, DumpPartLargerThanTheReadArrivesCut)
{
	// Records 5 and 6 take 48 bytes: they do not fit a read of 44. The part
	// holding them is made as large as the kernel makes one and is cut, as
	// a datagram is; the dump still ends.
	dump_records = 8;
	admin.send(Req(id(), T_CMD_LIST, NLM_F_REQUEST | NLM_F_DUMP).bytes());
	std::vector<long> whole;
	int cut = 0;
	bool done = false;
	for (int reads = 0; reads < 50 && !done; reads++) {
		Bytes part = admin.recv(44);
		ASSERT_FALSE(part.empty());
		if (admin.truncated()) {
			cut++;
			EXPECT_EQ(part.size(), 44u);
			// A cut part ends in the middle of a message, and parse would fail the test on it.
			continue;
		}
		for (const Msg &m : parse(part)) {
			if (m.h.nlmsg_type == NLMSG_DONE)
				done = true;
			else
				whole.push_back(as<u32>(attrs_of(m)[T_ATTR_U32]));
		}
	}
	EXPECT_TRUE(done);
	// Records 0 to 4 are 40 or 44 bytes and each fills a read alone. Record 5 does not fit, so the
	// larger part is built; it has room for 5, 6 and 7 together, and all three are lost in a
	// single cut.
	EXPECT_EQ(cut, 1);
	EXPECT_EQ(whole, (std::vector<long>{ 0, 1, 2, 3, 4 }));
}

TEST_F(Genl, DumpEdges)
{
	const u16 dump = NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP;
	// Empty: only NLMSG_DONE.
	admin.send(Req(id(), T_CMD_LIST, dump).bytes());
	std::vector<Msg> msgs = parse(admin.recv(100));
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].h.nlmsg_type, NLMSG_DONE);
	// A header of 16 bytes and the 4-byte result.
	EXPECT_EQ(msgs[0].h.nlmsg_len, 20u);

	// A dump request with a bad attribute is refused before it starts.
	EXPECT_EQ(request_error(admin, Req(id(), T_CMD_LIST, dump).val<u8>(T_ATTR_U32, 1).bytes()), -EINVAL);
	EXPECT_FALSE(admin.dump_running());

	// One dump at a time per socket; a do request still goes through.
	dump_records = 10;
	// Nothing is read yet, so the dump is still pending for the checks that follow. The refusal
	// and the ack are each read ahead of the dump's own parts.
	admin.send(Req(id(), T_CMD_LIST, dump).bytes());
	EXPECT_EQ(request_error(admin, Req(id(), T_CMD_LIST, dump).bytes()), -EBUSY);
	EXPECT_EQ(request_error(admin, Req(id(), T_CMD_ECHO).bytes()), 0);
	EXPECT_TRUE(admin.dump_running());

	// Unregistering the family ends the running dump: nothing more is read.
	ASSERT_FALSE(parse(admin.recv(100)).empty());
	// At most two of the ten records fit a read of 100, so the dump is unfinished when the family
	// goes.
	EXPECT_EQ(genl_unregister_family(&test_family), 0);
	// Keeps TearDown from unregistering the family again.
	registered = false;
	EXPECT_FALSE(admin.dump_running());
	EXPECT_TRUE(admin.recv(100).empty());
	EXPECT_EQ(genl_unregister_family(&test_family), -ENOENT);
	EXPECT_EQ(resolve(admin, "zqv_test"), -ENOENT);
}

TEST_F(Genl, AbandonedDumpAndUnreadRepliesAreReleased)
{
	dump_records = 30;
	{
		kern::NetlinkSocket s(900, nullptr, true);
		s.send(Req(id(), T_CMD_LIST, NLM_F_REQUEST | NLM_F_DUMP).bytes());
		ASSERT_FALSE(s.recv(120).empty());
		s.send(Req(id(), T_CMD_STATS, NLM_F_REQUEST).bytes());
		// Shows that buffers really are held at this point, with a half-read dump and an unread
		// reply. Without this, the zero counts after the block would prove little.
		EXPECT_GT(kern::acct_live(kern::Kind::skb), 0);
	}
	EXPECT_EQ(kern::acct_live(kern::Kind::skb), 0);
	EXPECT_EQ(kern::acct_live(kern::Kind::kmalloc), 0);
}

TEST_F(Genl, SocketsArePortIds)
{
	// The fixture's admin socket already holds 4242. Opening the second socket does not itself
	// report an error: bound() turns false and send returns -EADDRINUSE.
	kern::NetlinkSocket taken(4242, nullptr, true);
	EXPECT_FALSE(taken.bound());
	EXPECT_EQ(taken.send(Req(id(), T_CMD_ECHO).bytes()), -EADDRINUSE);
	// A port id of 0 asks for one to be chosen, so tests must read the result from portid().
	kern::NetlinkSocket a(0, nullptr, false), b(0, nullptr, false);
	EXPECT_NE(a.portid(), 0u);
	EXPECT_NE(a.portid(), b.portid());
	std::vector<Msg> msgs = exchange(a, Req(id(), T_CMD_ECHO).bytes());
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].h.nlmsg_pid, a.portid());
	EXPECT_TRUE(b.recv(100).empty()) << "replies go to the sender only";
}

TEST_F(Genl, RegistrationRefusals)
{
	// A separate object with the same name: it is the name that clashes, not the address.
	struct genl_family dup = make_family();
	EXPECT_EQ(genl_register_family(&dup), -EEXIST);

	const struct genl_small_ops no_handler[] = { { .cmd = 1 } };
	struct genl_family f = make_family("zqv_bad");
	f.small_ops = no_handler;
	f.n_small_ops = 1;
	EXPECT_EQ(genl_register_family(&f), -EINVAL);

	// One command with its do and its dump in two entries counts as a duplicate. Both handlers
	// belong in a single entry.
	const struct genl_small_ops twice[] = { { .cmd = 1, .doit = t_echo }, { .cmd = 1, .dumpit = t_list } };
	f.small_ops = twice;
	f.n_small_ops = 2;
	EXPECT_EQ(genl_register_family(&f), -EINVAL);

	struct genl_family other = make_family("zqv_other");
	kern::fault_fail_op("genl_register_family");
	EXPECT_EQ(genl_register_family(&other), -ENOMEM);
	// Must be off before the later registration of the same family, which is expected to succeed.
	kern::fault_off();
	EXPECT_EQ(resolve(admin, "zqv_other"), -ENOENT);
	// The one left is test_family; the failed registration kept nothing.
	EXPECT_EQ(kern::acct_live(kern::Kind::genl_family), 1);

	// Ids: the lowest free one, reused after unregistration.
	ASSERT_EQ(genl_register_family(&other), 0);
	// Also shows that the failed attempt above did not use up an id.
	EXPECT_EQ(other.id, test_family.id + 1);
	EXPECT_EQ(resolve(admin, "zqv_other"), other.id);
	// other is a local object, so it has to be unregistered before it goes out of scope.
	EXPECT_EQ(genl_unregister_family(&other), 0);
}

// The reason and the bad attribute's offset an extended ack carries.
struct Ack {
	// Matches no expected result until error_of replaces it.
	int error = 1;
	std::string reason;
	// Stays at -1 when the ack names no attribute; a real offset is at least 20, past the two
	// headers.
	int offset = -1;
};

Ack ack_of(const Msg &m)
{
	Ack a;
	a.error = error_of(m);
	if (!(m.h.nlmsg_flags & NLM_F_ACK_TLVS))
		return a;
	nlmsghdr echoed;
	std::memcpy(&echoed, m.payload.data() + 4, sizeof(echoed));
	// The ack's attributes follow the error code and whatever was echoed: at 4 + 16 = 20 for a
	// capped ack, or at 4 + 28 = 32 after a whole request of 28 bytes. The sum is not rounded up,
	// so it relies on requests that are a multiple of four long, as Req::attr leaves them.
	size_t at = 4 + ((m.h.nlmsg_flags & NLM_F_CAPPED) ? sizeof(echoed) : echoed.nlmsg_len);
	while (at + NLA_HDRLEN <= m.payload.size()) {
		nlattr h;
		std::memcpy(&h, m.payload.data() + at, sizeof(h));
		if (h.nla_len < NLA_HDRLEN || at + h.nla_len > m.payload.size())
			break;
		const u8 *p = m.payload.data() + at + NLA_HDRLEN;
		if (h.nla_type == NLMSGERR_ATTR_MSG)
			a.reason = reinterpret_cast<const char *>(p);
		// The offset counts from the start of the request's netlink header, so it can index the
		// sent bytes directly.
		if (h.nla_type == NLMSGERR_ATTR_OFFS)
			a.offset = static_cast<int>(as<u32>(Bytes(p, p + 4)));
		at += NLA_ALIGN(h.nla_len);
	}
	return a;
}

// Bounds refuse a value with -ERANGE and say so, pointing at the attribute;
// the type's own rules come first, with -EINVAL.
TEST_F(Genl, BoundsRefuseWithERangeBeforeAnyHandlerRuns)
{
	// Without this option the socket's acks carry no reason or offset for ack_of to find.
	admin.set_ext_ack(true);
	const char *const int_range = "integer out of range";
	struct Row {
		const char *what;
		Req req;
		int err;
		const char *reason;
	};
	auto echo = [this] { return Req(id(), T_CMD_ECHO); };
	const Row rows[] = {
		{ "max: 0", echo().val<u16>(T_ATTR_VID, 0), 0, nullptr },
		{ "max: at it", echo().val<u16>(T_ATTR_VID, 4094), 0, nullptr },
		{ "max: one above", echo().val<u16>(T_ATTR_VID, 4095), -ERANGE, int_range },
		{ "max: far above", echo().val<u16>(T_ATTR_VID, 5000), -ERANGE, int_range },
		{ "max: the type's top", echo().val<u16>(T_ATTR_VID, 65535), -ERANGE, int_range },
		{ "max: the wrong size first", echo().val<u32>(T_ATTR_VID, 1), -EINVAL, "invalid attribute length" },
		{ "signed range: low end", echo().val<s8>(T_ATTR_S8_RANGE, -5), 0, nullptr },
		{ "signed range: high end", echo().val<s8>(T_ATTR_S8_RANGE, 5), 0, nullptr },
		{ "signed range: below", echo().val<s8>(T_ATTR_S8_RANGE, -6), -ERANGE, int_range },
		{ "signed range: above", echo().val<s8>(T_ATTR_S8_RANGE, 6), -ERANGE, int_range },
		{ "min: below", echo().val<u32>(T_ATTR_U32_MIN, 67), -ERANGE, int_range },
		{ "min: at it", echo().val<u32>(T_ATTR_U32_MIN, 68), 0, nullptr },
		{ "min: the type's top", echo().val<u32>(T_ATTR_U32_MIN, 0xffffffffu), 0, nullptr },
		// Read in network order: 00 04 is 4, 04 00 is 1024.
		{ "big-endian: in range", echo().attr(T_ATTR_BE16_RANGE, { 0x00, 0x04 }), 0, nullptr },
		{ "big-endian: above", echo().attr(T_ATTR_BE16_RANGE, { 0x04, 0x00 }), -ERANGE, int_range },
		{ "big-endian: below", echo().attr(T_ATTR_BE16_RANGE, { 0x00, 0x00 }), -ERANGE, int_range },
		{ "binary: too short", echo().attr(T_ATTR_BIN_RANGE, { 1 }), -ERANGE, "binary attribute size out of range" },
		{ "binary: shortest", echo().attr(T_ATTR_BIN_RANGE, { 1, 2 }), 0, nullptr },
		{ "binary: longest", echo().attr(T_ATTR_BIN_RANGE, { 1, 2, 3, 4 }), 0, nullptr },
		{ "binary: too long", echo().attr(T_ATTR_BIN_RANGE, { 1, 2, 3, 4, 5 }), -ERANGE,
		  "binary attribute size out of range" },
		{ "Ethernet address", echo().attr(T_ATTR_MAC, { 2, 0, 0, 0, 0, 1 }), 0, nullptr },
		{ "Ethernet address: 5 bytes", echo().attr(T_ATTR_MAC, { 2, 0, 0, 0, 0 }), -ERANGE,
		  "binary attribute size out of range" },
		{ "Ethernet address: 7 bytes", echo().attr(T_ATTR_MAC, { 2, 0, 0, 0, 0, 1, 0 }), -ERANGE,
		  "binary attribute size out of range" },
		{ "the first bad one of several", echo().val<u8>(T_ATTR_U8, 1).val<u16>(T_ATTR_VID, 4095).val<u32>(T_ATTR_U32_MIN, 1),
		  -ERANGE, int_range },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		calls = 0;
		Bytes req = row.req.bytes();
		std::vector<Msg> msgs = exchange(admin, req);
		ASSERT_EQ(msgs.size(), 1u);
		Ack a = ack_of(msgs[0]);
		EXPECT_EQ(a.error, row.err);
		EXPECT_EQ(calls, row.err ? 0 : 1);
		// Accepted rows have a null reason, which must not reach the string comparison below.
		if (!row.err)
			continue;
		EXPECT_EQ(a.reason, row.reason);
		// The refused attribute: the one whose value or length is out.
		ASSERT_GE(a.offset, 20);
		ASSERT_LT(static_cast<size_t>(a.offset) + 4, req.size());
		nlattr bad;
		std::memcpy(&bad, req.data() + a.offset, sizeof(bad));
		// Holds for the wrong-size row too, since that one also uses T_ATTR_VID. It depends on the
		// bounded attributes closing the enum.
		EXPECT_TRUE(bad.nla_type == T_ATTR_VID || bad.nla_type >= T_ATTR_S8_RANGE) << bad.nla_type;
		if (std::string(row.what) == "the first bad one of several") {
			// The two bad attributes start at 28 and 36, after the valid one at 20. The ack must
			// name the one at 28, so validation stops at the first failure.
			EXPECT_EQ(bad.nla_type, T_ATTR_VID);
		}
	}
}

// A missing required attribute is marked in the extended ack, at the top
// level; one that is there leaves the ack as it was.
TEST(GenlReqAttrCheck, MarksTheMissingAttribute)
{
	// Only whether the pointer is null matters to the check, so an empty attribute is enough. The
	// info is filled in by hand and no socket or family is involved.
	struct nlattr present {};
	struct nlattr *attrs[T_ATTR_MAX + 1] = {};
	attrs[T_ATTR_U16] = &present;
	struct netlink_ext_ack extack {};
	struct genl_info info {};
	info.attrs = attrs;
	info.extack = &extack;

	EXPECT_FALSE(GENL_REQ_ATTR_CHECK(&info, T_ATTR_U16));
	EXPECT_EQ(extack.miss_type, 0);
	EXPECT_TRUE(GENL_REQ_ATTR_CHECK(&info, T_ATTR_VID));
	EXPECT_EQ(extack.miss_type, T_ATTR_VID);
	EXPECT_EQ(extack.miss_nest, nullptr);
	EXPECT_FALSE(GENL_REQ_ATTR_CHECK(&info, T_ATTR_U16));
	// A check that passes does not clear an earlier mark, so the attribute reported before is
	// still there.
	EXPECT_EQ(extack.miss_type, T_ATTR_VID);
}

class GenlFull : public Genl {
protected:
	void SetUp() override
	{
		// The base fixture comes first: it resets the shared counters and registers test_family,
		// which stays registered beside full_family.
		Genl::SetUp();
		generation = 1;
		starts = dones = start_error = 0;
		start_attrs.clear();
		full_family = make_family("zqv_full");
		// Replaces the table from make_family. Leaving test_ops in place would repeat T_CMD_ECHO
		// and T_CMD_LIST from full_ops, and registration would be refused.
		full_family.small_ops = full_small_ops;
		full_family.n_small_ops = ARRAY_SIZE(full_small_ops);
		full_family.ops = full_ops;
		full_family.n_ops = ARRAY_SIZE(full_ops);
		ASSERT_EQ(genl_register_family(&full_family), 0);
	}
	void TearDown() override
	{
		// Goes before the base TearDown, which unregisters test_family and then runs the machine's
		// own teardown.
		EXPECT_EQ(genl_unregister_family(&full_family), 0);
		Genl::TearDown();
	}

	u16 full_id() const { return static_cast<u16>(full_family.id); }

	// The dump's messages part by part; between(the parts so far) after
	// each but the last.
	std::vector<std::vector<Msg>> read_dump(kern::NetlinkSocket &s, size_t bufsize,
						const std::function<void(const std::vector<std::vector<Msg>> &)> &between = {})
	{
		std::vector<std::vector<Msg>> parts;
		for (bool done = false; !done && parts.size() < 1000;) {
			Bytes part = s.recv(bufsize);
			if (part.empty()) {
				ADD_FAILURE() << "no NLMSG_DONE";
				break;
			}
			parts.push_back(parse(part));
			// Looks at the last message only, as nothing follows NLMSG_DONE in a dump.
			done = parts.back().back().h.nlmsg_type == NLMSG_DONE;
			// Runs after a part has arrived and before the next read, so a generation changed here
			// takes effect in the following part.
			if (between && !done)
				between(parts);
		}
		return parts;
	}
};

// Full and small operations side by side; start runs once when the dump
// is asked for, with the validated request, done once when it ends, read to
// the end or abandoned. A start that fails refuses the dump: no part, no done.
TEST_F(GenlFull, StartAndDoneOfADump)
{
	const u16 dump = NLM_F_REQUEST | NLM_F_DUMP;
	dump_records = 20;
	admin.send(Req(full_id(), T_CMD_LIST, dump).val<u32>(T_ATTR_U32, 1).bytes());
	// start has run by the time send returns, before any part is read.
	EXPECT_EQ(starts, 1);
	EXPECT_EQ(start_attrs, std::vector<int>{ T_ATTR_U32 });
	EXPECT_EQ(dones, 0);
	std::vector<std::vector<Msg>> parts = read_dump(admin, 100);
	// A record is 16 + 4 + 8 = 28 bytes, so at most three fit a read of 100 and twenty need at
	// least seven parts.
	EXPECT_GT(parts.size(), 3u);
	EXPECT_EQ(starts, 1);
	EXPECT_EQ(dones, 1);
	EXPECT_FALSE(admin.dump_running());

	{
		kern::NetlinkSocket s(900, nullptr, true);
		s.send(Req(full_id(), T_CMD_LIST, dump).bytes());
		ASSERT_FALSE(s.recv(100).empty());
		// Not yet counted: the dump is still open, and closing the socket at the end of the block
		// is what ends it.
		EXPECT_EQ(dones, 1);
	}
	EXPECT_EQ(starts, 2);
	EXPECT_EQ(dones, 2) << "an abandoned dump is done when its socket goes";

	start_error = -ENOBUFS;
	EXPECT_EQ(request_error(admin, Req(full_id(), T_CMD_LIST, dump | NLM_F_ACK).bytes()), -ENOBUFS);
	EXPECT_EQ(starts, 3);
	EXPECT_EQ(dones, 2);
	EXPECT_FALSE(admin.dump_running());

	// The small operation is there as well; the echo takes its own policy.
	EXPECT_EQ(exchange(admin, Req(full_id(), T_CMD_STATS, NLM_F_REQUEST).bytes()).size(), 1u);
	calls = 0;
	EXPECT_EQ(request_error(admin, Req(full_id(), T_CMD_ECHO).val<u16>(T_ATTR_U16, 9).bytes()), 0);
	EXPECT_EQ(seen_attrs, std::vector<int>{ T_ATTR_U16 });
	// The family's policy sets no upper bound on this attribute, so -ERANGE for 10 shows that the
	// operation's bound of 9 applies.
	EXPECT_EQ(request_error(admin, Req(full_id(), T_CMD_ECHO).val<u16>(T_ATTR_U16, 10).bytes()), -ERANGE);
	EXPECT_EQ(request_error(admin, Req(full_id(), T_CMD_ECHO).val<u32>(T_ATTR_U32, 1).bytes()), -EINVAL)
		<< "beyond the operation's own maxattr";
	// Only the request with the value 9 reached the handler.
	EXPECT_EQ(calls, 1);

	// A command in both tables is refused at registration.
	const struct genl_small_ops clash[] = { { .cmd = T_CMD_LIST, .dumpit = t_list } };
	struct genl_family f = make_family("zqv_clash");
	f.ops = full_ops;
	f.n_ops = ARRAY_SIZE(full_ops);
	f.small_ops = clash;
	f.n_small_ops = 1;
	EXPECT_EQ(genl_register_family(&f), -EINVAL);
}

// A part that starts with another generation than the last message sent
// flags its first message NLM_F_DUMP_INTR, and only that one; NLMSG_DONE is
// flagged when the generation moved after the last message. 0 is no
// generation.
TEST_F(GenlFull, GenerationChangesFlagTheNextMessage)
{
	struct Row {
		const char *what;
		unsigned int first;
		// The generation after each part (0: unchanged).
		std::map<size_t, unsigned int> after;
		// Change once the last record has gone, before NLMSG_DONE.
		bool before_done;
		// The parts whose first message is flagged.
		std::vector<size_t> flagged;
	};
	// Flags follow from comparing neighbours. In "changed and changed back" the parts see
	// generations 1, 2, 1, 1 and so on, so parts 2 and 3 differ from what came before although the
	// final value equals the first.
	const Row rows[] = {
		{ "unchanged", 1, {}, false, {} },
		{ "changed after part 2", 1, { { 2, 2 } }, false, { 3 } },
		{ "changed after parts 1 and 3", 1, { { 1, 2 }, { 3, 9 } }, false, { 2, 4 } },
		{ "changed and changed back", 1, { { 1, 2 }, { 2, 1 } }, false, { 2, 3 } },
		{ "changed before NLMSG_DONE", 1, {}, true, {} },
		{ "from 0, no generation", 0, { { 1, 7 } }, false, {} },
	};
	dump_records = 20;
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		generation = row.first;
		admin.send(Req(full_id(), T_CMD_LIST, NLM_F_REQUEST | NLM_F_DUMP).bytes());
		// Called after each part except the one with NLMSG_DONE, so the size of so_far is the
		// 1-based number of the part just read.
		auto parts = read_dump(admin, 100, [&](const std::vector<std::vector<Msg>> &so_far) {
			if (auto it = row.after.find(so_far.size()); it != row.after.end())
				generation = it->second;
			size_t records = 0;
			for (const auto &part : so_far)
				records += part.size();
			// True once all twenty records have arrived, which leaves only NLMSG_DONE to carry the
			// flag.
			if (row.before_done && records == 20)
				generation++;
		});
		// The rows refer to parts up to 4, so the dump has to be longer than that for their flags
		// to have a place.
		ASSERT_GT(parts.size(), 5u);
		EXPECT_EQ(parts.back().size(), 1u) << "NLMSG_DONE in a part of its own";
		size_t records = 0;
		std::vector<size_t> flagged;
		bool done_flagged = false;
		for (size_t p = 0; p < parts.size(); p++) {
			for (size_t i = 0; i < parts[p].size(); i++) {
				const Msg &m = parts[p][i];
				const bool intr = m.h.nlmsg_flags & NLM_F_DUMP_INTR;
				if (m.h.nlmsg_type == NLMSG_DONE) {
					done_flagged = intr;
					continue;
				}
				records++;
				if (intr) {
					EXPECT_EQ(i, 0u) << "flagged inside part " << p + 1;
					// Stored 1-based, to match the part numbers in the rows.
					flagged.push_back(p + 1);
				}
			}
		}
		EXPECT_EQ(records, 20u);
		EXPECT_EQ(flagged, row.flagged);
		// A change before the last record has already been flagged on a record, so NLMSG_DONE
		// carries the flag in just the one row.
		EXPECT_EQ(done_flagged, row.before_done);
	}
}

} // namespace
