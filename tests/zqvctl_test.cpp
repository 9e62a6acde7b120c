// SPDX-License-Identifier: GPL-2.0-or-later
// zqvctl and its netlink client against a scripted gateway: the request bytes
// each command sends, the parsing of replies, dumps and acks, and what the
// program prints and returns.
#include <gtest/gtest.h>

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "module/zqv_brel_uapi.h"
#include "tools/client/client.h"
#include "tools/client/error.h"
#include "tools/client/socket_transport.h"
#include "tools/zqvctl/config.h"
#include "tools/zqvctl/zqvctl.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Reads = std::vector<Bytes>;

// Given out by lookup() in CTRL_ATTR_FAMILY_ID and expected back as the type of each command. It
// must differ from GENL_ID_CTRL, since FakeGateway::send() tells a lookup from a command by the
// message type alone.
constexpr std::uint16_t family_id = 0x2b;
// Stamped into nlmsg_pid by Msg, control_msg() and header_only(), and returned by
// FakeGateway::port_id(), so the replies look addressed to the socket that asked.
constexpr std::uint32_t port_id = 0x5150;

// Copies the object representation, so the result is in host byte order and an expected value
// built here matches on hosts of either endianness. IPv4 addresses and UDP ports travel in network
// order and are therefore written out byte by byte in the tests, not passed through this.
template <typename T> Bytes host_bytes(T v)
{
	Bytes b(sizeof v);
	std::memcpy(b.data(), &v, sizeof v);
	return b;
}

// The terminating NUL counts as payload of a netlink string attribute: "lan1" becomes 5 bytes.
// Comparing a sent attribute with this result therefore also checks that the NUL went out.
Bytes strz(std::string_view s)
{
	Bytes b(s.begin(), s.end());
	b.push_back(0);
	return b;
}

// A reply message built with libmnl, as the kernel would lay it out.
class Msg {
public:
	// Lays out the 16-byte netlink header and the 4-byte generic netlink header, so attributes
	// start at offset 20. The buffer has its full size from the start, and libmnl tracks the used
	// part in nlmsg_len.
	Msg(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, std::uint8_t cmd)
		: buf_(MNL_SOCKET_BUFFER_SIZE)
	{
		nlh_ = mnl_nlmsg_put_header(buf_.data());
		nlh_->nlmsg_type = type;
		nlh_->nlmsg_flags = flags;
		nlh_->nlmsg_seq = seq;
		nlh_->nlmsg_pid = port_id;
		auto *g = static_cast<genlmsghdr *>(mnl_nlmsg_put_extra_header(nlh_, sizeof(genlmsghdr)));
		g->cmd = cmd;
		g->version = ZQV_GENL_VERSION;
	}
	// The setters return the message, so calls chain, and the order of the calls is the order of
	// the attributes on the wire. Integers go in host byte order.
	Msg &u8(std::uint16_t t, std::uint8_t v) { return put(t, host_bytes(v)); }
	Msg &u16(std::uint16_t t, std::uint16_t v) { return put(t, host_bytes(v)); }
	Msg &u32(std::uint16_t t, std::uint32_t v) { return put(t, host_bytes(v)); }
	Msg &str(std::uint16_t t, std::string_view s) { return put(t, strz(s)); }
	// As nla_put_u64_64bit: with align, a padding attribute first when the
	// payload would not be 8-byte aligned.
	Msg &u64(std::uint16_t t, std::uint64_t v, bool align)
	{
		// The new payload would start 4 bytes after the present end. With 28 bytes used it starts
		// at 32 and needs nothing; with 40 used it would start at 44, so an empty 4-byte attribute
		// moves it to 48. One such attribute is always enough, because libmnl keeps nlmsg_len a
		// multiple of 4.
		if (align && (nlh_->nlmsg_len + sizeof(nlattr)) % 8)
			put(ZQV_ATTR_UNSPEC, {});
		return put(t, host_bytes(v));
	}
	// mnl_attr_put() appends at nlmsg_len and does not check the room left, so everything put into
	// one message must fit in MNL_SOCKET_BUFFER_SIZE.
	Msg &put(std::uint16_t t, const Bytes &payload)
	{
		mnl_attr_put(nlh_, t, payload.size(), payload.data());
		return *this;
	}
	// Only the used part is copied out. Its length is a multiple of 4, padding of the last
	// attribute included, which is what lets join() place messages back to back.
	Bytes bytes() const { return Bytes(buf_.begin(), buf_.begin() + nlh_->nlmsg_len); }

private:
	Bytes buf_;
	// Points into buf_, so buf_ must not be resized or replaced while the message is being built.
	// Callers finish with bytes(), which returns an independent copy.
	nlmsghdr *nlh_;
};

// Builds the two messages that end an exchange. NLMSG_ERROR carries a struct nlmsgerr, whose copy
// of the request header stays zero here, while NLMSG_DONE carries a bare int. In both, 0 means
// success and a failure is a negative errno.
Bytes control_msg(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, int error)
{
	Bytes buf(MNL_SOCKET_BUFFER_SIZE);
	nlmsghdr *nlh = mnl_nlmsg_put_header(buf.data());
	nlh->nlmsg_type = type;
	nlh->nlmsg_flags = flags;
	nlh->nlmsg_seq = seq;
	nlh->nlmsg_pid = port_id;
	if (type == NLMSG_ERROR)
		static_cast<nlmsgerr *>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr)))->error = error;
	else
		*static_cast<int *>(mnl_nlmsg_put_extra_header(nlh, sizeof(int))) = error;
	buf.resize(nlh->nlmsg_len);
	return buf;
}

// A netlink header and nothing after it.
Bytes header_only(std::uint16_t type, std::uint32_t seq)
{
	// The result is 16 bytes long and its nlmsg_len says so: a well-formed netlink message that is
	// nevertheless too short to hold a generic netlink header.
	Bytes buf(MNL_SOCKET_BUFFER_SIZE);
	nlmsghdr *nlh = mnl_nlmsg_put_header(buf.data());
	nlh->nlmsg_type = type;
	nlh->nlmsg_seq = seq;
	nlh->nlmsg_pid = port_id;
	buf.resize(nlh->nlmsg_len);
	return buf;
}

// A plain acknowledgement is an NLMSG_ERROR with error 0; a refusal is the same message with a
// negative errno such as -EINVAL.
Bytes ack(std::uint32_t seq, int error = 0)
{
	return control_msg(NLMSG_ERROR, 0, seq, error);
}

// Ends a dump. A non-zero error here is a dump that failed after it had started, as opposed to one
// refused at once with ack().
Bytes done(std::uint32_t seq, int error = 0)
{
	return control_msg(NLMSG_DONE, NLM_F_MULTI, seq, error);
}

// Several messages in one read.
Bytes join(std::initializer_list<Bytes> msgs)
{
	// Netlink messages in one buffer must start on 4-byte boundaries. No padding is inserted here,
	// so each part must already have a length that is a multiple of 4, as the results of
	// Msg::bytes(), ack() and done() do.
	Bytes out;
	for (const Bytes &m : msgs)
		out.insert(out.end(), m.begin(), m.end());
	return out;
}

// A request as it went out, decoded by hand rather than with the library
// that built it.
struct Sent {
	// The length the header claims, kept apart from size, the bytes really handed to send(), so
	// that a test can compare the two.
	std::uint32_t len = 0;
	std::uint16_t type = 0;
	std::uint16_t flags = 0;
	std::uint32_t seq = 0;
	std::uint8_t cmd = 0;
	std::uint8_t version = 0;
	std::uint16_t reserved = 0;
	// In wire order, with the type as sent and the payload without its alignment padding. Tests
	// compare this list whole, so a missing, extra or reordered attribute shows up.
	std::vector<std::pair<std::uint16_t, Bytes>> attrs;
	std::size_t size = 0;
};

// Turns request bytes into a Sent. Malformed input fails the running test through ADD_FAILURE()
// but still returns what was read up to that point, so the exchange can go on.
Sent decode(std::span<const std::uint8_t> b)
{
	Sent s;
	s.size = b.size();
	// The fixed part is 20 bytes: 16 of netlink header and 4 of generic netlink header. The reads
	// at fixed offsets below rely on this check.
	if (b.size() < 20) {
		ADD_FAILURE() << "request of " << b.size() << " bytes";
		return s;
	}
	// Offsets follow struct nlmsghdr: length at 0, type at 4, flags at 6, sequence at 8. The
	// sender's port id at 12 is not kept. memcpy avoids any assumption about the alignment of the
	// span.
	std::memcpy(&s.len, &b[0], 4);
	std::memcpy(&s.type, &b[4], 2);
	std::memcpy(&s.flags, &b[6], 2);
	std::memcpy(&s.seq, &b[8], 4);
	s.cmd = b[16];
	s.version = b[17];
	std::memcpy(&s.reserved, &b[18], 2);
	for (std::size_t off = 20; off < b.size();) {
		std::uint16_t len, type;
		std::memcpy(&len, &b[off], 2);
		std::memcpy(&type, &b[off + 2], 2);
		// An attribute's length includes its own 4-byte header, so less than 4 is invalid. It
		// would give a payload that ends before it begins, and a length of 0 would never move the
		// offset on.
		if (len < 4 || off + len > b.size()) {
			ADD_FAILURE() << "bad attribute at " << off;
			break;
		}
		s.attrs.emplace_back(type, Bytes(b.begin() + off + 4, b.begin() + off + len));
		// The next attribute starts at the next multiple of 4. A VLAN attribute has length 6, 4 of
		// header and 2 of value, and takes up 8 bytes.
		off += (len + 3) & ~3u;
	}
	return s;
}

// The gateway's side of the exchange: the controller knows one family, and
// answer() scripts the reads that follow each zqv_brel request.
class FakeGateway final : public client::Transport {
public:
	// The default is a willing module with nothing configured: dumps end at once with no entries,
	// status carries only the ABI version, and other commands are acknowledged. A dump ends with
	// NLMSG_DONE and gets no ack after it. Tests replace this function to script anything else;
	// lookups of the family do not pass through it.
	std::function<Reads(const Sent &)> answer = [](const Sent &s) -> Reads {
		if (s.flags & NLM_F_DUMP)
			return {done(s.seq)};
		if (s.cmd == ZQV_CMD_GET_STATUS)
			return {Msg(family_id, 0, s.seq, s.cmd).u32(ZQV_ATTR_ABI_VERSION, 3).bytes(),
				ack(s.seq)};
		return {ack(s.seq)};
	};
	// The one name lookup() resolves. Setting it to another name makes zqv_brel unknown to the
	// controller, which is how tests play a missing module.
	std::string known_family = ZQV_GENL_NAME;
	// The negative errno with which an unknown name is refused.
	int lookup_error = -ENOENT;
	// When non-zero, send() returns it at once, and the request is neither recorded in sent nor
	// answered.
	int send_error = 0;
	// Requests in the order they went out, lookups included. A simple command leaves two entries:
	// the lookup at index 0 and the command at index 1.
	std::vector<Sent> sent;
	// The buffer size passed to each recv(), including the reads that belong to the lookup.
	std::vector<std::size_t> read_sizes;

	// Records the request first and then queues its replies, so recv() never has to wait. The
	// reference into sent stays valid because answer() only computes reads and does not send
	// anything itself.
	int send(std::span<const std::uint8_t> msg) override
	{
		if (send_error)
			return send_error;
		sent.push_back(decode(msg));
		const Sent &s = sent.back();
		Reads reads = s.type == GENL_ID_CTRL ? lookup(s) : answer(s);
		pending_.insert(pending_.end(), reads.begin(), reads.end());
		return 0;
	}

	// Hands out one queued element per call, as a socket hands out one datagram. An empty result
	// means that nothing was queued, which the tool is expected to report as "recv: no reply".
	std::vector<std::uint8_t> recv(std::size_t bufsize) override
	{
		read_sizes.push_back(bufsize);
		if (pending_.empty())
			return {};
		Bytes b = std::move(pending_.front());
		pending_.pop_front();
		// A real socket would cut a datagram that is larger than the buffer. The fake returns it
		// whole and fails the test instead.
		EXPECT_LE(b.size(), bufsize);
		return b;
	}

	// The qualification is needed: inside the class, plain port_id names this member function and
	// not the constant above.
	std::uint32_t port_id() const override { return ::port_id; }

private:
	Reads lookup(const Sent &s)
	{
		// Only the first attribute is looked at, and it is compared with its terminating NUL. A
		// request without attributes yields an empty name, which matches no family and is refused.
		Bytes name = s.attrs.empty() ? Bytes{} : s.attrs[0].second;
		if (name != strz(known_family))
			return {ack(s.seq, lookup_error)};
		// The id comes after other attributes, as in the kernel's reply.
		Bytes ops = Msg(0, 0, 0, 0).u32(CTRL_ATTR_OP_ID, 1).bytes();
		// The nested operations are made by building a whole message and cutting off its 20 header
		// bytes, which leaves one bare attribute as the payload of the nest. The family id stands
		// in the middle, so a client that took the first or last attribute would fail.
		return {Msg(GENL_ID_CTRL, 0, s.seq, CTRL_CMD_NEWFAMILY)
				.str(CTRL_ATTR_FAMILY_NAME, ZQV_GENL_NAME)
				.u32(CTRL_ATTR_VERSION, ZQV_GENL_VERSION)
				.u16(CTRL_ATTR_FAMILY_ID, family_id)
				.u32(CTRL_ATTR_MAXATTR, ZQV_ATTR_MAX)
				.put(CTRL_ATTR_OPS | NLA_F_NESTED, Bytes(ops.begin() + 20, ops.end()))
				.bytes(),
			ack(s.seq)};
	}

	// Reads still to be fetched, oldest first. They survive the end of a command, so replies that
	// one run left unread would come before those of the next run on the same gateway.
	std::deque<Bytes> pending_;
};

struct Outcome {
	int rc;
	std::string out;
	std::string err;
};

// Uses zqvctl_main() without an Env, so the program falls back on its own way of opening files;
// BatchFromTheFileSystem depends on that. The views in args point into words, which outlives the
// call.
Outcome run(FakeGateway &g, const std::vector<std::string> &words)
{
	std::vector<std::string_view> args(words.begin(), words.end());
	std::ostringstream out, err;
	int rc = zqvctl_main(args, g, out, err);
	return {rc, out.str(), err.str()};
}

// The same with a given Env, for commands that read a batch file, standard input or the status
// view, or that ask whether the module is loaded.
Outcome run(FakeGateway &g, const std::vector<std::string> &words, const zqvctl::Env &env)
{
	std::vector<std::string_view> args(words.begin(), words.end());
	std::ostringstream out, err;
	int rc = zqvctl_main(args, g, out, err, env);
	return {rc, out.str(), err.str()};
}

// Files by path, in memory; any other path does not exist.
zqvctl::Env files_env(std::map<std::string, std::string> files, std::istream *in = nullptr)
{
	zqvctl::Env env;
	// Not owned: the stream must outlive each run that uses this Env. Null leaves the Env without
	// a standard input.
	env.in = in;
	// The closure owns the map, and each open returns a new stream at the start of the text, so
	// one Env serves several runs that read the same file.
	env.open = [files = std::move(files)](const std::string &path) -> std::unique_ptr<std::istream> {
		auto f = files.find(path);
		if (f == files.end())
			throw client::Error::from_errno(path, ENOENT);
		return std::make_unique<std::istringstream>(f->second);
	};
	return env;
}

// Splits on blanks without any quoting, so an empty argument or one with a blank inside cannot be
// written this way. Cases that need one list their words separately.
std::vector<std::string> words(std::string_view line)
{
	std::vector<std::string> w;
	std::istringstream in{std::string(line)};
	for (std::string s; in >> s;)
		w.push_back(s);
	return w;
}

// The usual form for tests: the whole command line after "zqvctl" in one string, split by words().
Outcome run(FakeGateway &g, std::string_view line)
{
	return run(g, words(line));
}

using Attrs = std::vector<std::pair<std::uint16_t, Bytes>>;

struct RequestCase {
	std::string line;
	std::uint8_t cmd;
	// Selects the flags expected of the command: NLM_F_DUMP for a listing, NLM_F_ACK for the
	// others.
	bool dump;
	// The exact attributes in the order they must be sent, not the order of the words in line.
	Attrs attrs;
};

// GoogleTest finds this overload through the parameter's type and prints the command line for a
// failing case, where it would otherwise dump the bytes of the struct.
void PrintTo(const RequestCase &c, std::ostream *os)
{
	*os << "zqvctl " << c.line;
}

class Requests : public ::testing::TestWithParam<RequestCase> {};

// Runs one command line and checks both requests it causes. Exactly two are expected, so an
// additional or repeated exchange fails as well; the check is an ASSERT because the entries are
// indexed below.
TEST_P(Requests, CarryTheirAttributesInOrderWithTheRightBytes)
{
	const RequestCase &c = GetParam();
	FakeGateway g;
	Outcome r = run(g, c.line);
	EXPECT_EQ(r.rc, 0) << r.err;
	EXPECT_EQ(r.err, "");
	ASSERT_EQ(g.sent.size(), 2u);

	// The first request must ask the controller for the family by name. The name is spelled out
	// here, so a change of the constant that both sides share would be noticed.
	const Sent &lookup = g.sent[0];
	EXPECT_EQ(lookup.type, GENL_ID_CTRL);
	EXPECT_EQ(lookup.flags, NLM_F_REQUEST | NLM_F_ACK);
	EXPECT_EQ(lookup.cmd, CTRL_CMD_GETFAMILY);
	EXPECT_EQ(lookup.attrs, (Attrs{{CTRL_ATTR_FAMILY_NAME, strz("zqv_brel")}}));

	const Sent &s = g.sent[1];
	EXPECT_EQ(s.len, s.size);
	EXPECT_EQ(s.type, family_id);
	EXPECT_EQ(s.flags, c.dump ? NLM_F_REQUEST | NLM_F_DUMP : NLM_F_REQUEST | NLM_F_ACK);
	// The command needs a sequence number of its own, otherwise a late reply to the lookup could
	// pass for a reply to the command.
	EXPECT_NE(s.seq, lookup.seq);
	EXPECT_EQ(s.cmd, c.cmd);
	EXPECT_EQ(s.version, ZQV_GENL_VERSION);
	EXPECT_EQ(s.reserved, 0);
	EXPECT_EQ(s.attrs, c.attrs);
}

const Bytes vlan100 = host_bytes<std::uint16_t>(100);

// Port 4789 is 0x12b5 and must go out as 12 b5, while key 70000 and the VLAN ids stay in host
// order. Names map to numbers, such as vxlan to 2 and softgre to 4, and a number like 255 is
// passed on as it is. Options left out send no attribute, but an explicit 0, as in vlan 0 or key
// 0, does. The 15-character interface name is the longest one accepted, and 4294967295 the largest
// 32-bit value.
INSTANTIATE_TEST_SUITE_P(
	Zqvctl, Requests,
	::testing::Values(
		RequestCase{"status", ZQV_CMD_GET_STATUS, false, {}},
		RequestCase{"-j status", ZQV_CMD_GET_STATUS, false, {}},
		RequestCase{"tunnel show", ZQV_CMD_LIST_TUNNELS, true, {}},
		RequestCase{"mac show", ZQV_CMD_DUMP_MACS, true, {}},
		RequestCase{"-j -j mac show", ZQV_CMD_DUMP_MACS, true, {}},
		RequestCase{"tunnel add vlan 100 encap vxlan remote 192.0.2.1 local 198.51.100.7 "
			    "key 70000 port 4789",
			    ZQV_CMD_ADD_TUNNEL,
			    false,
			    {{ZQV_ATTR_VLAN_ID, vlan100},
			     {ZQV_ATTR_ENCAP_TYPE, {2}},
			     {ZQV_ATTR_REMOTE_IP, {192, 0, 2, 1}},
			     {ZQV_ATTR_LOCAL_IP, {198, 51, 100, 7}},
			     {ZQV_ATTR_TUNNEL_KEY, host_bytes<std::uint32_t>(70000)},
			     {ZQV_ATTR_DST_PORT, {0x12, 0xb5}}}},
		// Words in any order, attributes in one; values unjudged beyond
		// their range.
		RequestCase{"tunnel add port 65535 encap 255 vlan 4094",
			    ZQV_CMD_ADD_TUNNEL,
			    false,
			    {{ZQV_ATTR_VLAN_ID, host_bytes<std::uint16_t>(4094)},
			     {ZQV_ATTR_ENCAP_TYPE, {255}},
			     {ZQV_ATTR_DST_PORT, {0xff, 0xff}}}},
		RequestCase{"tunnel add vlan 0 encap softgre key 0",
			    ZQV_CMD_ADD_TUNNEL,
			    false,
			    {{ZQV_ATTR_VLAN_ID, host_bytes<std::uint16_t>(0)},
			     {ZQV_ATTR_ENCAP_TYPE, {4}},
			     {ZQV_ATTR_TUNNEL_KEY, host_bytes<std::uint32_t>(0)}}},
		RequestCase{"tunnel add vlan 7 encap gre-udp remote 10.0.0.255",
			    ZQV_CMD_ADD_TUNNEL,
			    false,
			    {{ZQV_ATTR_VLAN_ID, host_bytes<std::uint16_t>(7)},
			     {ZQV_ATTR_ENCAP_TYPE, {3}},
			     {ZQV_ATTR_REMOTE_IP, {10, 0, 0, 255}}}},
		RequestCase{"tunnel del vlan 100", ZQV_CMD_DEL_TUNNEL, false,
			    {{ZQV_ATTR_VLAN_ID, vlan100}}},
		RequestCase{"eth set 0123456789abcde", ZQV_CMD_SET_ETH, false,
			    {{ZQV_ATTR_ETH_IFNAME, strz("0123456789abcde")}}},
		RequestCase{"port add lan1 vlan 20", ZQV_CMD_ADD_PORT, false,
			    {{ZQV_ATTR_PORT_IFNAME, strz("lan1")},
			     {ZQV_ATTR_VLAN_ID, host_bytes<std::uint16_t>(20)}}},
		RequestCase{"port del lan1", ZQV_CMD_DEL_PORT, false,
			    {{ZQV_ATTR_PORT_IFNAME, strz("lan1")}}},
		RequestCase{"mac flush", ZQV_CMD_FLUSH_MACS, false, {}},
		RequestCase{"mac timeout 4294967295", ZQV_CMD_SET_TIMEOUT, false,
			    {{ZQV_ATTR_MAC_TIMEOUT, host_bytes<std::uint32_t>(4294967295u)}}},
		RequestCase{"-j mtu set 1", ZQV_CMD_SET_TUNNEL_MTU, false,
			    {{ZQV_ATTR_TUNNEL_MTU, host_bytes<std::uint32_t>(1)}}},
		RequestCase{"diag create vlan 4094", ZQV_CMD_CREATE_DIAG, false,
			    {{ZQV_ATTR_VLAN_ID, host_bytes<std::uint16_t>(4094)}}},
		RequestCase{"diag destroy vlan 100", ZQV_CMD_DESTROY_DIAG, false,
			    {{ZQV_ATTR_VLAN_ID, vlan100}}}));

// Success is silent. With -j too there is no empty object or list, so a script must go by the exit
// code.
TEST(Zqvctl, ConfigurationCommandsPrintNothing)
{
	for (std::string line : {"mac flush", "-j mac flush", "-j tunnel del vlan 1"}) {
		FakeGateway g;
		Outcome r = run(g, line);
		EXPECT_EQ(r.rc, 0) << line;
		EXPECT_EQ(r.out, "") << line;
		EXPECT_EQ(r.err, "") << line;
	}
}

// The words are kept as a list because some cases have none at all or hold an empty one.
struct UsageCase {
	std::vector<std::string> words;
	// The complete text between the "zqvctl: " prefix and the newline before the usage line.
	std::string message;
};

// Each word is quoted, so that an empty argument is visible in the name of a failing case.
void PrintTo(const UsageCase &c, std::ostream *os)
{
	*os << "zqvctl";
	for (const std::string &w : c.words)
		*os << " '" << w << "'";
}

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

// The arguments must be judged completely before the transport is used: not even the family lookup
// may be sent. The prefix comparison includes the newline and the start of the usage line, so
// extra text at the end of a message fails too.
TEST_P(UsageErrors, ExitTwoWithAUsageLineAndSendNothing)
{
	const UsageCase &c = GetParam();
	FakeGateway g;
	Outcome r = run(g, c.words);
	EXPECT_EQ(r.rc, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_TRUE(r.err.starts_with("zqvctl: " + c.message + "\nusage: zqvctl [")) << r.err;
	EXPECT_TRUE(r.err.ends_with("\n"));
	EXPECT_TRUE(g.sent.empty());
}

// Already a complete command, so the error in the cases built on it comes from what they append.
const std::string tadd = "tunnel add vlan 1 encap vxlan ";

// Options count only in front of the object: "status -j" has an unexpected argument. Numbers are
// plain decimal, so 0x10, 12s and -1 are refused. The limits are tried one step outside: 4095 for
// a VLAN, 256 for an encapsulation, 65536 for a port and 4294967296 for 32-bit values. A numeric
// encapsulation out of range gets the range as its message, an unknown word gets the list of
// names.
INSTANTIATE_TEST_SUITE_P(
	Zqvctl, UsageErrors,
	::testing::Values(
		UsageCase{{}, "missing OBJECT"},
		UsageCase{{"-j"}, "missing OBJECT"},
		UsageCase{{"-x", "status"}, "unknown option '-x'"},
		UsageCase{{"tunnels", "show"}, "unknown object 'tunnels'"},
		UsageCase{{"status", "-j"}, "unexpected argument '-j'"},
		UsageCase{{"status", "show"}, "unexpected argument 'show'"},
		UsageCase{{"tunnel"}, "missing COMMAND"},
		UsageCase{{"tunnel", "list"}, "unknown tunnel command 'list'"},
		UsageCase{{"mac", "show", "all"}, "unexpected argument 'all'"},
		UsageCase{words("tunnel add vlan 1"), "missing encap TYPE"},
		UsageCase{words("tunnel add encap vxlan"), "missing vlan ID"},
		UsageCase{words("tunnel add vlan 1 encap"), "missing encap TYPE"},
		UsageCase{words(tadd + "remote"), "missing remote IP"},
		UsageCase{words(tadd + "vlan 2"), "duplicate vlan"},
		UsageCase{words(tadd + "ttl 64"), "unexpected argument 'ttl'"},
		UsageCase{words("tunnel add vlan 65536 encap vxlan"),
			  "invalid vlan ID '65536' (0 to 4094)"},
		UsageCase{words("tunnel add vlan -1 encap vxlan"), "invalid vlan ID '-1' (0 to 4094)"},
		// 4095 is reserved: every command that takes a VLAN says so.
		UsageCase{words("tunnel add vlan 4095 encap vlan"), "invalid vlan ID '4095' (0 to 4094)"},
		UsageCase{words("tunnel del vlan 5000"), "invalid vlan ID '5000' (0 to 4094)"},
		UsageCase{words("port add lan1 vlan 65535"), "invalid vlan ID '65535' (0 to 4094)"},
		UsageCase{words("diag create vlan 4095"), "invalid vlan ID '4095' (0 to 4094)"},
		UsageCase{words("diag destroy vlan 5000"), "invalid vlan ID '5000' (0 to 4094)"},
		UsageCase{words("tunnel add vlan 1 encap 256"), "invalid encap '256' (0 to 255)"},
		UsageCase{words("tunnel add vlan 1 encap gre"),
			  "invalid encap 'gre' (none, vlan, vxlan, gre-udp, softgre or 0 to 255)"},
		UsageCase{words(tadd + "remote 256.0.0.1"), "invalid remote address '256.0.0.1'"},
		UsageCase{words(tadd + "local 10.1.2"), "invalid local address '10.1.2'"},
		UsageCase{words(tadd + "key 4294967296"), "invalid key '4294967296' (0 to 4294967295)"},
		UsageCase{words(tadd + "key 0x10"), "invalid key '0x10' (0 to 4294967295)"},
		UsageCase{words(tadd + "port 65536"), "invalid port '65536' (0 to 65535)"},
		UsageCase{words("tunnel del"), "missing vlan ID"},
		UsageCase{words("tunnel del 5"), "unexpected argument '5'"},
		UsageCase{words("eth set"), "missing IFNAME"},
		UsageCase{words("eth set 0123456789abcdef"),
			  "interface name '0123456789abcdef' longer than 15 characters"},
		UsageCase{{"eth", "set", ""}, "empty interface name"},
		UsageCase{words("eth set eth0 eth1"), "unexpected argument 'eth1'"},
		UsageCase{words("port add lan1"), "missing vlan ID"},
		UsageCase{words("port add lan1 vlan 1 x"), "unexpected argument 'x'"},
		UsageCase{words("port del"), "missing IFNAME"},
		UsageCase{words("mac timeout"), "missing SECONDS"},
		UsageCase{words("mac timeout 12s"), "invalid SECONDS '12s' (0 to 4294967295)"},
		UsageCase{words("mtu set 4294967296"), "invalid MTU '4294967296' (0 to 4294967295)"},
		UsageCase{words("mtu set 1500 1500"), "unexpected argument '1500'"},
		UsageCase{words("diag create vlan"), "missing vlan ID"}));

// The more words were recognised, the narrower the usage text. "mtu set x" shows the one command,
// "port" shows all commands of that object, and an unknown object shows the general synopsis.
TEST(Zqvctl, UsageLineNamesWhatWasRecognised)
{
	FakeGateway g;
	EXPECT_EQ(run(g, "mtu set x").err,
		  "zqvctl: invalid MTU 'x' (0 to 4294967295)\nusage: zqvctl [-j] mtu set N\n");
	EXPECT_EQ(run(g, "port").err, "zqvctl: missing COMMAND\n"
				      "usage: zqvctl [-j] port add IFNAME vlan ID\n"
				      "usage: zqvctl [-j] port del IFNAME\n"
				      "usage: zqvctl [-j] port show [IFNAME]\n");
	EXPECT_EQ(run(g, "frobnicate").err,
		  "zqvctl: unknown object 'frobnicate'\n"
		  "usage: zqvctl [OPTIONS] OBJECT COMMAND [ARGS]\n"
		  "       zqvctl [OPTIONS] -batch FILE\n"
		  "       zqvctl syncconf [--dry-run] FILE\n"
		  "       zqvctl { -h | --help | -V | --version }\n"
		  "OBJECT := { status | tunnel | eth | port | mac | mtu | diag | config | metrics | monitor }\n"
		  "OPTIONS := { -j[son] | -p[retty] | -s[tats] | -force }\n");
}

// Exchanges that end in failure: exit 1, nothing on stdout, the reason on
// stderr, whether the module refused or its reply was broken.
struct FailureCase {
	// Becomes the last part of the test name through the generator passed to
	// INSTANTIATE_TEST_SUITE_P, so it may hold only letters, digits and underscores and must be
	// unique within its suite.
	std::string name;
	std::string line;
	// Called with the sequence number of the command, which the replies have to carry to be taken
	// as its own. The lookup before it is answered by FakeGateway as usual.
	std::function<Reads(std::uint32_t seq)> reads;
	std::string err;
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
	*os << c.name;
}

class FailedExchanges : public ::testing::TestWithParam<FailureCase> {};

// Shared by two sets of cases, Refusals and BrokenReplies. Standard output must stay empty even
// where valid entries arrived before the failure, so a listing may print only after its whole dump
// has been read and parsed.
TEST_P(FailedExchanges, ExitOneAndPrintTheReason)
{
	const FailureCase &c = GetParam();
	FakeGateway g;
	g.answer = [&](const Sent &s) { return c.reads(s.seq); };
	Outcome r = run(g, c.line);
	EXPECT_EQ(r.rc, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.err);
}

// Errors arrive as negative errnos, and the message is the command's name followed by the system's
// text for the errno. In DumpFailsPartWay one entry arrives and then NLMSG_DONE carries -EMSGSIZE:
// the error in the final message must count, and the entry must not be printed.
INSTANTIATE_TEST_SUITE_P(
	Refusals, FailedExchanges,
	::testing::Values(
		FailureCase{"AddTunnelInvalid", "tunnel add vlan 100 encap 5",
			    [](std::uint32_t seq) { return Reads{ack(seq, -EINVAL)}; },
			    "zqvctl: tunnel add: Invalid argument\n"},
		FailureCase{"DelTunnelMissing", "tunnel del vlan 9",
			    [](std::uint32_t seq) { return Reads{ack(seq, -ENOENT)}; },
			    "zqvctl: tunnel del: No such file or directory\n"},
		FailureCase{"StatusNotPermitted", "status", [](std::uint32_t seq) { return Reads{ack(seq, -EPERM)}; },
			    "zqvctl: status: Operation not permitted\n"},
		// A dump refused at its start, and one failing part-way.
		FailureCase{"DumpRefusedAtStart", "-j tunnel show",
			    [](std::uint32_t seq) { return Reads{ack(seq, -EOPNOTSUPP)}; },
			    "zqvctl: tunnel show: Operation not supported\n"},
		FailureCase{"DumpFailsPartWay", "mac show",
			    [](std::uint32_t seq) {
				    return Reads{Msg(family_id, NLM_F_MULTI, seq, ZQV_CMD_DUMP_MACS)
							 .u16(ZQV_ATTR_VLAN_ID, 1)
							 .bytes(),
						 done(seq, -EMSGSIZE)};
			    },
			    "zqvctl: mac show: Message too long\n"}),
	[](const auto &info) { return info.param.name; });

// The GET_STATUS reply in the module's attribute order; with align, u64
// values are padded as on the 32-bit target, without, some lie at 4 mod 8.
// A module from before the refused-MAC count sends none.
Bytes status_reply(std::uint32_t seq, bool align, bool with_refused = true)
{
	Msg m(family_id, 0, seq, ZQV_CMD_GET_STATUS);
	// The values are picked to expose wrong reads. 5000000000 does not fit in 32 bits, UINT64_MAX
	// would print as -1 if taken as signed, and 0x0102030405060708, or 72623859790382856, changes
	// when its bytes or halves are swapped. Without padding the first 64-bit payload lies at
	// offset 32 and the second at 44, which is not a multiple of 8.
	m.u32(ZQV_ATTR_MAC_TIMEOUT, 300)
		.u64(ZQV_ATTR_PKT_COUNT, 5000000000ULL, align)
		.u64(ZQV_ATTR_BYTE_COUNT, 0x0102030405060708ULL, align)
		.str(ZQV_ATTR_ETH_IFNAME, "eth0")
		.u32(ZQV_ATTR_NUM_MACS, 2)
		.u32(ZQV_ATTR_NUM_TUNNELS, 3)
		.u32(ZQV_ATTR_NUM_HOOKS, 4)
		.u64(ZQV_ATTR_TUNNEL_TX_PKTS, 7, align)
		.u64(ZQV_ATTR_TUNNEL_TX_BYTES, UINT64_MAX, align)
		.u32(ZQV_ATTR_LINK_MTU, 1500)
		.u32(ZQV_ATTR_TUNNEL_MTU, 0)
		.u32(ZQV_ATTR_EFFECTIVE_MTU, 1500)
		.str(ZQV_ATTR_MODULE_VERSION, "3.0.0-4-gabc")
		.str(ZQV_ATTR_MODULE_GIT_HASH, "abc123def456")
		.u32(ZQV_ATTR_ABI_VERSION, 3);
	if (with_refused)
		m.u64(ZQV_ATTR_MAC_REFUSED, 123456789012ULL, align);
	return m.bytes();
}

TEST(Zqvctl, StatusReplyReadWithAndWithoutPadding)
{
	// Makes sure that the two layouts really differ; otherwise both rounds of the loop would test
	// the same bytes.
	ASSERT_GT(status_reply(1, true).size(), status_reply(1, false).size());
	for (bool align : {true, false}) {
		SCOPED_TRACE(align ? "padded" : "unpadded");
		FakeGateway g;
		// The reply and the ack come in separate reads.
		g.answer = [&](const Sent &s) { return Reads{status_reply(s.seq, align), ack(s.seq)}; };
		Outcome text = run(g, "status");
		EXPECT_EQ(text.rc, 0) << text.err;
		EXPECT_EQ(text.out, "mac_timeout: 300\n"
				    "vlan_pkts: 5000000000\n"
				    "vlan_bytes: 72623859790382856\n"
				    "eth: eth0\n"
				    "num_macs: 2\n"
				    "num_tunnels: 3\n"
				    "num_hooks: 4\n"
				    "tunnel_tx_pkts: 7\n"
				    "tunnel_tx_bytes: 18446744073709551615\n"
				    "link_mtu: 1500\n"
				    "tunnel_mtu: 0\n"
				    "effective_mtu: 1500\n"
				    "version: 3.0.0-4-gabc\n"
				    "git_hash: abc123def456\n"
				    "abi_version: 3\n"
				    "mac_refused: 123456789012\n");
		// JSON keeps a fixed set of members: eth_wanted and events_lost, which this reply does not
		// carry, appear as null, while the text form has no line for them.
		Outcome json = run(g, "-j status");
		EXPECT_EQ(json.rc, 0) << json.err;
		EXPECT_EQ(json.out,
			  "{\"mac_timeout\":300,\"vlan_pkts\":5000000000,"
			  "\"vlan_bytes\":72623859790382856,\"eth\":\"eth0\",\"num_macs\":2,"
			  "\"num_tunnels\":3,\"num_hooks\":4,\"tunnel_tx_pkts\":7,"
			  "\"tunnel_tx_bytes\":18446744073709551615,\"link_mtu\":1500,"
			  "\"tunnel_mtu\":0,\"effective_mtu\":1500,\"version\":\"3.0.0-4-gabc\","
			  "\"git_hash\":\"abc123def456\",\"abi_version\":3,\"mac_refused\":123456789012,"
			  "\"eth_wanted\":null,\"events_lost\":null}\n");
	}
	// From an older module: no line, a null member.
	FakeGateway g;
	// The third argument leaves out ZQV_ATTR_MAC_REFUSED, so abi_version becomes the last line of
	// the text.
	g.answer = [&](const Sent &s) { return Reads{status_reply(s.seq, true, false), ack(s.seq)}; };
	Outcome text = run(g, "status");
	EXPECT_EQ(text.rc, 0) << text.err;
	EXPECT_EQ(text.out.find("mac_refused"), std::string::npos);
	EXPECT_TRUE(text.out.ends_with("\nabi_version: 3\n")) << text.out;
	Outcome json = run(g, "-j status");
	EXPECT_TRUE(json.out.ends_with(",\"abi_version\":3,\"mac_refused\":null,\"eth_wanted\":null,"
				       "\"events_lost\":null}\n")) << json.out;
}

// One entry of a tunnel dump. VLAN and encapsulation are always present and come first; more
// appends the optional attributes, and when it is empty the entry has just those two.
Bytes tunnel(std::uint32_t seq, std::uint16_t vlan, std::uint8_t encap,
	     std::function<void(Msg &)> more = {})
{
	Msg m(family_id, NLM_F_MULTI, seq, ZQV_CMD_LIST_TUNNELS);
	m.u16(ZQV_ATTR_VLAN_ID, vlan).u8(ZQV_ATTR_ENCAP_TYPE, encap);
	if (more)
		more(m);
	return m.bytes();
}

// A dump may be split over reads in any way: here three entries share one read, one comes alone,
// two share another, and the end comes by itself. The output keeps the order of arrival and is not
// sorted by VLAN. An encapsulation without a name is printed as its number, and in JSON as the
// string "7", so the member keeps one type.
TEST(Zqvctl, TunnelDumpAcrossSeveralReads)
{
	FakeGateway g;
	g.answer = [](const Sent &s) {
		auto full = [](Msg &m) {
			m.put(ZQV_ATTR_REMOTE_IP, {192, 0, 2, 1})
				.put(ZQV_ATTR_LOCAL_IP, {198, 51, 100, 7})
				.u32(ZQV_ATTR_TUNNEL_KEY, 70000)
				.put(ZQV_ATTR_DST_PORT, {0x12, 0xb5});
		};
		auto gre = [](Msg &m) { m.put(ZQV_ATTR_REMOTE_IP, {10, 0, 0, 1}); };
		// A stale message of an earlier sequence is passed over.
		return Reads{join({tunnel(s.seq - 1, 999, 1), tunnel(s.seq, 100, ZQV_ENCAP_VXLAN, full),
				   tunnel(s.seq, 20, ZQV_ENCAP_VLAN)}),
			     tunnel(s.seq, 30, ZQV_ENCAP_SOFTGRE, gre),
			     join({tunnel(s.seq, 40, 7), tunnel(s.seq, 0, ZQV_ENCAP_NONE)}),
			     done(s.seq)};
	};
	Outcome text = run(g, "tunnel show");
	EXPECT_EQ(text.rc, 0) << text.err;
	EXPECT_EQ(text.out, "vlan 100 encap vxlan remote 192.0.2.1 local 198.51.100.7 key 70000 port 4789\n"
			    "vlan 20 encap vlan\n"
			    "vlan 30 encap softgre remote 10.0.0.1\n"
			    "vlan 40 encap 7\n"
			    "vlan 0 encap none\n");
	Outcome json = run(g, "-j tunnel show");
	EXPECT_EQ(json.rc, 0) << json.err;
	EXPECT_EQ(json.out, "[{\"vlan\":100,\"encap\":\"vxlan\",\"remote\":\"192.0.2.1\","
			    "\"local\":\"198.51.100.7\",\"key\":70000,\"port\":4789},"
			    "{\"vlan\":20,\"encap\":\"vlan\",\"remote\":null,\"local\":null,\"key\":null,\"port\":null},"
			    "{\"vlan\":30,\"encap\":\"softgre\",\"remote\":\"10.0.0.1\",\"local\":null,\"key\":null,\"port\":null},"
			    "{\"vlan\":40,\"encap\":\"7\",\"remote\":null,\"local\":null,\"key\":null,\"port\":null},"
			    "{\"vlan\":0,\"encap\":\"none\",\"remote\":null,\"local\":null,\"key\":null,\"port\":null}]\n");
}

Bytes mac(std::uint32_t seq, Bytes addr, std::string_view dev, std::uint32_t age,
	  std::uint16_t vlan)
{
	return Msg(family_id, NLM_F_MULTI, seq, ZQV_CMD_DUMP_MACS)
		.put(ZQV_ATTR_MAC_ADDR, addr)
		.str(ZQV_ATTR_WLAN_IFNAME, dev)
		.u32(ZQV_ATTR_MAC_AGE, age)
		.u16(ZQV_ATTR_VLAN_ID, vlan)
		.bytes();
}

// The second interface name holds a quote and a backslash. Text output prints them as they are,
// JSON must escape both. The last entry shares its read with NLMSG_DONE, so it must be taken
// before the end of the dump is acted on.
TEST(Zqvctl, MacDumpTextAndEscapedJson)
{
	FakeGateway g;
	g.answer = [](const Sent &s) {
		return Reads{mac(s.seq, {0x02, 0, 0, 0, 0, 0x01}, "zqv-v100", 2, 100),
			     join({mac(s.seq, {0xde, 0xad, 0xbe, 0xef, 0xab, 0xcd}, "we\"ird\\", 300, 4094),
				   done(s.seq)})};
	};
	Outcome text = run(g, "mac show");
	EXPECT_EQ(text.rc, 0) << text.err;
	EXPECT_EQ(text.out, "02:00:00:00:00:01 dev zqv-v100 age 2 vlan 100\n"
			    "de:ad:be:ef:ab:cd dev we\"ird\\ age 300 vlan 4094\n");
	Outcome json = run(g, "-j mac show");
	EXPECT_EQ(json.rc, 0) << json.err;
	EXPECT_EQ(json.out,
		  "[{\"mac\":\"02:00:00:00:00:01\",\"dev\":\"zqv-v100\",\"age\":2,\"vlan\":100},"
		  "{\"mac\":\"de:ad:be:ef:ab:cd\",\"dev\":\"we\\\"ird\\\\\",\"age\":300,\"vlan\":4094}]\n");
}

// A ZQV_ATTR_DROPS nest as the module builds it: only the reasons that
// counted, each a u64, a padding attribute where one would be unaligned.
Bytes drops_nest(std::initializer_list<std::pair<std::uint16_t, std::uint64_t>> members)
{
	Bytes b;
	// Writes the attribute header by hand, because a nest is only a payload and has no message for
	// libmnl to append to. No trailing padding is needed: the payloads here have 0 or 8 bytes,
	// which makes attributes of 4 or 12.
	auto attr = [&](std::uint16_t type, const Bytes &payload) {
		Bytes h = host_bytes(static_cast<std::uint16_t>(4 + payload.size()));
		Bytes t = host_bytes(type);
		b.insert(b.end(), h.begin(), h.end());
		b.insert(b.end(), t.begin(), t.end());
		b.insert(b.end(), payload.begin(), payload.end());
	};
	// The empty attribute is put in front in any case, so whoever reads the nest has to pass over
	// ZQV_DROP_UNSPEC and not count it as a reason.
	attr(ZQV_DROP_UNSPEC, {});
	for (auto [why, n] : members)
		attr(why, host_bytes(n));
	return b;
}

TEST(Zqvctl, StatisticsOnlyWithS)
{
	// Two gateways give the same status, except that new_module appends further counters. That
	// lets the expected output be written as the old module's output plus the additions.
	FakeGateway old_module, new_module;
	old_module.answer = [](const Sent &s) { return Reads{status_reply(s.seq, true), ack(s.seq)}; };
	new_module.answer = [](const Sent &s) {
		Bytes b = status_reply(s.seq, true);
		// This message is built only for its attributes; its own header is removed below before
		// they are appended to the status reply.
		Msg extra(family_id, 0, s.seq, ZQV_CMD_GET_STATUS);
		extra.u64(ZQV_ATTR_DECAP_PKTS, 11, true)
			.u64(ZQV_ATTR_DECAP_BYTES, 1100, true)
			.u64(ZQV_ATTR_FLOOD_PKTS, 2, true)
			.u64(ZQV_ATTR_DELIVER_PKTS, 9, true)
			.u64(ZQV_ATTR_TUNNEL_RX_PKTS, 12, true)
			.u64(ZQV_ATTR_TUNNEL_RX_BYTES, 1200, true)
			.put(ZQV_ATTR_DROPS | NLA_F_NESTED, drops_nest({{ZQV_DROP_WRONG_REMOTE, 3}, {ZQV_DROP_NO_DEST, 5000000000ULL}}));
		// What a newer module adds behind the old reply's attributes.
		Bytes tail = extra.bytes();
		// 16 bytes of netlink header and 4 of generic netlink header go, so that the rest
		// continues the attribute list of b without a break.
		tail.erase(tail.begin(), tail.begin() + NLMSG_HDRLEN + GENL_HDRLEN);
		b.insert(b.end(), tail.begin(), tail.end());
		// nlmsg_len is the first field of the message and still holds the length before the
		// addition. Without this update the appended attributes would lie outside the message.
		std::uint32_t len = static_cast<std::uint32_t>(b.size());
		std::memcpy(b.data(), &len, sizeof len);
		return Reads{b, ack(s.seq)};
	};
	// Without -s the additional counters must leave no trace, in text or in JSON.
	for (std::string opts : {"", "-j "})
		EXPECT_EQ(run(new_module, opts + "status").out, run(old_module, opts + "status").out) << opts;

	Outcome text = run(new_module, "-s status");
	EXPECT_EQ(text.rc, 0) << text.err;
	// The order of the lines is the tool's own: the receive counters come first although their
	// attributes arrived after the decap ones. The reply holds just two drop reasons, and the
	// others are printed as 0.
	EXPECT_EQ(text.out, run(old_module, "status").out + "tunnel_rx_pkts: 12\n"
							      "tunnel_rx_bytes: 1200\n"
							      "decap_pkts: 11\n"
							      "decap_bytes: 1100\n"
							      "flood_pkts: 2\n"
							      "deliver_pkts: 9\n"
							      "drop_no_tunnel: 0\n"
							      "drop_wrong_remote: 3\n"
							      "drop_bad_header: 0\n"
							      "drop_no_route: 0\n"
							      "drop_no_memory: 0\n"
							      "drop_too_big: 0\n"
							      "drop_no_upstream: 0\n"
							      "drop_xmit: 0\n"
							      "drop_no_dest: 5000000000\n");
	Outcome json = run(new_module, "-stats -j status");
	EXPECT_EQ(json.rc, 0) << json.err;
	std::string plain = run(old_module, "-j status").out;
	// Removes the closing brace and the newline, so the stats member can be appended to the plain
	// object. The transmit figures in it, 7 and UINT64_MAX, repeat values that the plain status
	// already shows.
	plain.resize(plain.size() - 2);
	EXPECT_EQ(json.out, plain + ",\"stats\":{\"tx_packets\":7,\"tx_bytes\":18446744073709551615,"
				    "\"rx_packets\":12,\"rx_bytes\":1200,\"decap_packets\":11,\"decap_bytes\":1100,"
				    "\"flood_packets\":2,\"deliver_packets\":9,\"drops\":{\"no_tunnel\":0,"
				    "\"wrong_remote\":3,\"bad_header\":0,\"no_route\":0,\"no_memory\":0,"
				    "\"too_big\":0,\"no_upstream\":0,\"xmit\":0,\"no_dest\":5000000000}}}\n");
	// An older module's reply has no figures to add.
	EXPECT_EQ(run(old_module, "-s status").out, run(old_module, "status").out);
}

// The first tunnel has counters and the second has none. With -s the second gets no additional
// lines in text and an empty stats object in JSON, so missing figures can be told from figures
// that are 0.
TEST(Zqvctl, TunnelFiguresWithS)
{
	FakeGateway g;
	g.answer = [](const Sent &s) {
		auto figures = [](Msg &m) {
			m.put(ZQV_ATTR_REMOTE_IP, {192, 0, 2, 1})
				.u32(ZQV_ATTR_TUNNEL_KEY, 100)
				.put(ZQV_ATTR_DST_PORT, {0x12, 0xb5})
				.u64(ZQV_ATTR_TUNNEL_TX_PKTS, 3, true)
				.u64(ZQV_ATTR_TUNNEL_TX_BYTES, 258, true)
				.u64(ZQV_ATTR_TUNNEL_RX_PKTS, 1234567, true)
				.u64(ZQV_ATTR_TUNNEL_RX_BYTES, 250, true)
				.put(ZQV_ATTR_DROPS | NLA_F_NESTED, drops_nest({{ZQV_DROP_NO_ROUTE, 42}}));
		};
		// The second as an older module lists it.
		return Reads{join({tunnel(s.seq, 100, ZQV_ENCAP_VXLAN, figures), tunnel(s.seq, 20, ZQV_ENCAP_VLAN)}),
			     done(s.seq)};
	};
	// The counters are in the reply here too, but without -s they are not shown.
	EXPECT_EQ(run(g, "tunnel show").out, "vlan 100 encap vxlan remote 192.0.2.1 key 100 port 4789\n"
					     "vlan 20 encap vlan\n");
	Outcome text = run(g, "-s tunnel show");
	EXPECT_EQ(text.rc, 0) << text.err;
	// Numbers are right-aligned under their headings. 1234567 has 7 digits and fills the width of
	// "packets" exactly, while 3 and 42 are padded on the left. A drops nest with a single reason
	// still prints all nine columns.
	EXPECT_EQ(text.out, "vlan 100 encap vxlan remote 192.0.2.1 key 100 port 4789\n"
			    "    TX: packets bytes\n"
			    "              3   258\n"
			    "    RX: packets bytes\n"
			    "        1234567   250\n"
			    "    drops: no_tunnel wrong_remote bad_header no_route no_memory too_big no_upstream xmit no_dest\n"
			    "                   0            0          0       42         0       0           0    0       0\n"
			    "vlan 20 encap vlan\n");
	Outcome json = run(g, "-j -s tunnel show");
	EXPECT_EQ(json.rc, 0) << json.err;
	EXPECT_EQ(json.out, "[{\"vlan\":100,\"encap\":\"vxlan\",\"remote\":\"192.0.2.1\",\"local\":null,"
			    "\"key\":100,\"port\":4789,\"stats\":{\"tx_packets\":3,\"tx_bytes\":258,\"rx_packets\":1234567,"
			    "\"rx_bytes\":250,\"drops\":{\"no_tunnel\":0,\"wrong_remote\":0,\"bad_header\":0,"
			    "\"no_route\":42,\"no_memory\":0,\"too_big\":0,\"no_upstream\":0,\"xmit\":0,"
			    "\"no_dest\":0}}},"
			    "{\"vlan\":20,\"encap\":\"vlan\",\"remote\":null,\"local\":null,\"key\":null,"
			    "\"port\":null,\"stats\":{}}]\n");
}

// The default answer ends a dump with no entries. That is a success: no text at all, and an empty
// JSON list, so a reader of JSON always gets a valid document.
TEST(Zqvctl, EmptyDumps)
{
	for (std::string object : {"tunnel", "mac"}) {
		FakeGateway g;
		Outcome text = run(g, object + " show");
		EXPECT_EQ(text.rc, 0) << text.err;
		EXPECT_EQ(text.out, "");
		Outcome json = run(g, "-j " + object + " show");
		EXPECT_EQ(json.rc, 0) << json.err;
		EXPECT_EQ(json.out, "[]\n");
	}
}

// Interface names are any bytes the kernel holds: JSON escapes what it must,
// passes UTF-8 through and replaces what is not UTF-8 by U+FFFD (written as
// itself, EF BF BD), one per byte, or one for a truncated sequence.
TEST(Zqvctl, JsonQuotingOfNames)
{
	const std::string fffd = "\xef\xbf\xbd";
	// Each pair holds the name as sent and the text expected between the JSON quotes. The slash
	// and DEL (0x7f) are left as they are. The surrogate ED A0 80 gives three replacements, one
	// per byte, whereas E2 82 followed by x is a valid start cut short and gives a single one,
	// after which x is kept.
	const std::pair<std::string, std::string> cases[] = {
		{"", ""},
		{"a\"b\\c/", "a\\\"b\\\\c/"},
		{"\n\t\r\b\f", "\\n\\t\\r\\b\\f"},
		{std::string("\x01\x1f\x7f", 3), "\\u0001\\u001f\x7f"},
		{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
		// Stray continuation, truncated sequence, overlong form, surrogate,
		// above U+10FFFF, a cut three-byte sequence.
		{"\x80x\xc3", fffd + "x" + fffd},
		{"\xc0\xaf", fffd + fffd},
		{"\xed\xa0\x80", fffd + fffd + fffd},
		{"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
		{"\xe2\x82x", fffd + "x"},
	};
	for (const auto &[name, want] : cases) {
		SCOPED_TRACE(want);
		FakeGateway g;
		// The init-capture gives the structured binding a name of its own, as not every compiler
		// lets a lambda capture such a binding directly.
		g.answer = [&dev = name](const Sent &s) {
			return Reads{join({mac(s.seq, {2, 0, 0, 0, 0, 1}, dev, 1, 1), done(s.seq)})};
		};
		Outcome r = run(g, "-j mac show");
		EXPECT_EQ(r.rc, 0) << r.err;
		EXPECT_EQ(r.out, "[{\"mac\":\"02:00:00:00:00:01\",\"dev\":\"" + want +
					 "\",\"age\":1,\"vlan\":1}]\n");
	}
}

// Replies the client must refuse, not read past or print in part. NoReply differs from
// StatusWithoutMessage: in the first nothing can be read at all, in the second the command is
// acknowledged but the status message never came.
INSTANTIATE_TEST_SUITE_P(
	BrokenReplies, FailedExchanges,
	::testing::Values(
		FailureCase{"NoReply", "mac flush", [](std::uint32_t) { return Reads{}; },
			   "zqvctl: recv: no reply\n"},
		FailureCase{"StatusWithoutMessage", "status",
			   [](std::uint32_t seq) { return Reads{ack(seq)}; }, "zqvctl: status: no reply\n"},
		FailureCase{"WrongAttributeSize", "-j tunnel show",
			   [](std::uint32_t seq) {
				   // The first entry is valid and the second carries its VLAN as 4 bytes where 2
				   // are expected. Standard output must still be empty, so the valid entry is not
				   // printed ahead of the error.
				   return Reads{join({tunnel(seq, 1, 1),
						      Msg(family_id, NLM_F_MULTI, seq, ZQV_CMD_LIST_TUNNELS)
							      .u32(ZQV_ATTR_VLAN_ID, 2)
							      .bytes(),
						      done(seq)})};
			   },
			   "zqvctl: malformed reply: attribute 9 has 4 bytes, expected 2\n"},
		FailureCase{"ShortMac", "mac show",
			   [](std::uint32_t seq) {
				   return Reads{Msg(family_id, NLM_F_MULTI, seq, ZQV_CMD_DUMP_MACS)
							.put(ZQV_ATTR_MAC_ADDR, {1, 2, 3})
							.bytes(),
						done(seq)};
			   },
			   "zqvctl: malformed reply: attribute 2 has 3 bytes, expected 6\n"},
		FailureCase{"TruncatedMessage", "tunnel show",
			   [](std::uint32_t seq) {
				   Bytes b = tunnel(seq, 1, 1);
				   // The message is 36 bytes long: 20 of headers and two attributes of 8 with
				   // padding. The byte removed is only padding, but the header still claims 36
				   // bytes and 35 are left.
				   b.pop_back();
				   return Reads{b};
			   },
			   "zqvctl: malformed reply: truncated netlink message\n"},
		FailureCase{"AttributeOverrun", "tunnel show",
			   [](std::uint32_t seq) {
				   Bytes b = tunnel(seq, 1, 1);
				   // Offset 20 is the first byte after the headers. The attribute's true length is
				   // 6; with 0x40 in this byte it claims at least 64 bytes, more than the 16 that
				   // are left in the message.
				   b[20] = 0x40; // the first attribute's length
				   return Reads{b, done(seq)};
			   },
			   "zqvctl: malformed reply: attribute overruns its message\n"},
		FailureCase{"NoGenlHeader", "tunnel show",
			   [](std::uint32_t seq) { return Reads{header_only(family_id, seq), done(seq)}; },
			   "zqvctl: malformed reply: message shorter than its generic netlink header\n"}),
	[](const auto &info) { return info.param.name; });

// Errors before the command itself. The failing send() is already hit by the family lookup, so the
// message names the step "send" and not "mac flush".
TEST(Zqvctl, TransportAndLookupFailures)
{
	FakeGateway refusing;
	refusing.send_error = -ECONNREFUSED;
	Outcome r = run(refusing, "mac flush");
	EXPECT_EQ(r.rc, 1);
	EXPECT_EQ(r.err, "zqvctl: send: Connection refused\n");

	// A controller that does not know the family: the command is never sent.
	FakeGateway unknown;
	unknown.known_family = "zqv_other";
	r = run(unknown, "mac flush");
	EXPECT_EQ(r.rc, 1);
	EXPECT_EQ(r.err, "zqvctl: the zqv_brel module is not loaded (no generic netlink family zqv_brel)\n");
	// Only the lookup went out.
	EXPECT_EQ(unknown.sent.size(), 1u);

	// Another errno of the lookup is not taken for a missing module.
	FakeGateway denied;
	denied.known_family = "zqv_other";
	denied.lookup_error = -EPERM;
	r = run(denied, "mac flush");
	EXPECT_EQ(r.rc, 1);
	EXPECT_EQ(r.err, "zqvctl: family zqv_brel: Operation not permitted\n");

	// Calls the client without the program around it. The controller refuses this name too, and
	// the exception carries the positive errno although the message on the wire held a negative
	// one.
	client::Client c(unknown);
	try {
		c.resolve("nlctrl");
		// Reached only when resolve() returns; it has to throw for an unknown name.
		ADD_FAILURE() << "resolved";
	} catch (const client::Error &e) {
		EXPECT_EQ(e.code(), ENOENT);
		EXPECT_EQ(e.context(), "family nlctrl");
	}
}

// The given size must be used for all reads, those of the lookup included. 128 bytes are enough
// here because every reply comes in a read of its own, and FakeGateway::recv() fails the test if
// one were larger.
TEST(Client, ReadsWithTheBufferSizeItWasGiven)
{
	FakeGateway g;
	g.answer = [](const Sent &s) {
		return Reads{tunnel(s.seq, 1, 1), tunnel(s.seq, 2, 1), done(s.seq)};
	};
	client::Client c(g, 128);
	const std::uint16_t id = c.resolve(ZQV_GENL_NAME);
	EXPECT_EQ(id, family_id);
	client::Request req(ZQV_CMD_LIST_TUNNELS, ZQV_GENL_VERSION);
	client::Reply r = c.dump(id, req);
	EXPECT_EQ(r.error, 0);
	ASSERT_EQ(r.messages.size(), 2u);
	EXPECT_EQ(r.messages[1].attrs.u16(ZQV_ATTR_VLAN_ID), 2);
	EXPECT_EQ(r.messages[1].cmd, ZQV_CMD_LIST_TUNNELS);
	EXPECT_EQ(r.messages[1].version, ZQV_GENL_VERSION);
	EXPECT_FALSE(r.messages[1].attrs.has(ZQV_ATTR_REMOTE_IP));
	for (std::size_t n : g.read_sizes)
		EXPECT_EQ(n, 128u);
}

// The host's own generic netlink controller, through a real socket: it knows
// itself and not zqv_brel.
TEST(SocketTransport, ResolvesThroughTheHostController)
{
	client::SocketTransport t;
	client::Client c(t);
	try {
		EXPECT_EQ(c.resolve("nlctrl"), GENL_ID_CTRL);
	} catch (const client::Error &e) {
		// Skips only when the netlink socket cannot be created or bound, as in a restricted build
		// environment. An error of the lookup itself is thrown on and fails the test.
		if (e.context() == "netlink socket" || e.context() == "netlink bind")
			GTEST_SKIP() << e.what();
		throw;
	}
	// The kernel assigns a non-zero port id when the socket is bound.
	EXPECT_NE(t.port_id(), 0u);
	try {
		// Expects a host on which the module is not loaded.
		c.resolve(ZQV_GENL_NAME);
		ADD_FAILURE() << "zqv_brel resolved on the host";
	} catch (const client::Error &e) {
		EXPECT_EQ(e.code(), ENOENT);
	}
}

// Help at every level: stdout, exit 0, nothing sent; the rest of the words
// is not judged once a help option is seen, as with ip.
TEST(Zqvctl, HelpGoesToStdout)
{
	const std::string tunnel_usage =
		"usage: zqvctl [-j] tunnel show\n"
		"usage: zqvctl [-j] tunnel add vlan ID encap {none|vlan|vxlan|gre-udp|softgre|N} "
		"[remote IP] [local IP] [key N] [port N]\n"
		"usage: zqvctl [-j] tunnel del vlan ID\n";
	// An empty out stands for the full help text, which is fetched from the tool below and not
	// repeated here. Where a command was already named, its own usage is expected, and for an
	// object alone that of all its commands.
	const struct {
		std::vector<std::string> words;
		// Empty: the full help.
		std::string out;
	} cases[] = {
		{{"help"}, ""},
		{{"-h"}, ""},
		{{"--help"}, ""},
		{{"-j", "-help", "status"}, ""},
		{{"tunnel", "help"}, tunnel_usage},
		{{"tunnel", "--help"}, tunnel_usage},
		{{"status", "help"}, "usage: zqvctl [-j] status\n"},
		{{"mac", "timeout", "help"}, "usage: zqvctl [-j] mac timeout SECONDS\n"},
		{{"config", "help"}, "usage: zqvctl [-j] config show\n"},
		{{"port", "add", "-h"}, "usage: zqvctl [-j] port add IFNAME vlan ID\n"},
	};
	FakeGateway any;
	// Taken from the tool itself, so comparing with it only shows that the help options agree. The
	// loop after it checks that the text really mentions the commands.
	const std::string full = run(any, "help").out;
	// Every object and every command is in it.
	for (std::string_view w : {"-batch FILE", "config show", "tunnel add vlan ID", "diag destroy",
				   "mac timeout", "port del", "mtu set", "--version", "-p[retty]"})
		EXPECT_NE(full.find(w), std::string::npos) << w;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.words.front() + " " + c.words.back());
		FakeGateway g;
		Outcome r = run(g, c.words);
		EXPECT_EQ(r.rc, 0);
		EXPECT_EQ(r.out, c.out.empty() ? full : c.out);
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(g.sent.empty());
	}
	// "help" as a value is the command's; "help" with more words is an error.
	FakeGateway g;
	// Here "help" stands in the place of IFNAME and more words follow, so it is an interface name
	// and goes out as one.
	EXPECT_EQ(run(g, "port add help vlan 1").rc, 0);
	ASSERT_EQ(g.sent.size(), 2u);
	EXPECT_EQ(g.sent[1].attrs.front().second, strz("help"));
	Outcome r = run(g, "help me");
	EXPECT_EQ(r.rc, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err.rfind("zqvctl: unexpected argument 'me'\n", 0), 0u) << r.err;
}

// The tool's line, then the module's from GET_STATUS, or "not loaded"
// with exit 0 when the family is missing.
TEST(Zqvctl, Version)
{
	// "zqvctl VERSION (git HASH)", neither empty nor holding a blank.
	const auto is_tool_line = [](std::string_view l) {
		// Finds the parts by fixed distances: the version starts after the 7 characters of "zqvctl
		// ", the hash after the 6 of " (git ", and the 2 of ")\n" end the line. For "zqvctl 1.2
		// (git ab)\n" the mark is at 10 and the line has 20 characters, so the hash has 20 - 10 -
		// 8 = 2. Only the form is checked, as the tool's own version depends on the build.
		const std::size_t git = l.find(" (git ");
		if (!l.starts_with("zqvctl ") || git == std::string_view::npos || !l.ends_with(")\n"))
			return false;
		std::string_view version = l.substr(7, git - 7);
		std::string_view hash = l.substr(git + 6, l.size() - git - 8);
		return !version.empty() && !hash.empty() && version.find(' ') == std::string_view::npos &&
		       hash.find(' ') == std::string_view::npos;
	};
	FakeGateway loaded;
	loaded.answer = [](const Sent &s) { return Reads{status_reply(s.seq, true), ack(s.seq)}; };
	FakeGateway missing;
	missing.known_family = "zqv_other";
	FakeGateway failing;
	failing.answer = [](const Sent &s) { return Reads{ack(s.seq, -EPERM)}; };
	// In module stands what follows the tool's own line, or with -j the end of the object.
	const struct {
		FakeGateway *g;
		std::string line;
		int rc;
		std::string module, err;
	} cases[] = {
		{&loaded, "-V", 0, "zqv_brel module 3.0.0-4-gabc (git abc123def456), ABI 3\n", ""},
		{&loaded, "--version status", 0, "zqv_brel module 3.0.0-4-gabc (git abc123def456), ABI 3\n", ""},
		{&loaded, "-j -V",
		 0, "\"module\":{\"version\":\"3.0.0-4-gabc\",\"git_hash\":\"abc123def456\",\"abi_version\":3}}\n", ""},
		{&missing, "-version", 0, "zqv_brel module: not loaded\n", ""},
		{&missing, "-json --version", 0, "\"module\":null}\n", ""},
		{&failing, "-V", 1, "", "zqvctl: version: Operation not permitted\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		Outcome r = run(*c.g, c.line);
		EXPECT_EQ(r.rc, c.rc);
		EXPECT_EQ(r.err, c.err);
		// Also matches -json. JSON is one line for tool and module together, so it is checked by
		// its start and its end and not split at the newline.
		if (c.line.starts_with("-j")) {
			EXPECT_TRUE(r.out.starts_with("{\"version\":\"")) << r.out;
			EXPECT_NE(r.out.find("\",\"git_hash\":\""), std::string::npos) << r.out;
			EXPECT_TRUE(r.out.ends_with(c.module)) << r.out;
			continue;
		}
		const std::size_t nl = r.out.find('\n');
		ASSERT_NE(nl, std::string::npos) << r.out;
		EXPECT_TRUE(is_tool_line(r.out.substr(0, nl + 1))) << r.out;
		// For the failing gateway module is empty: the tool's own line is still printed, and the
		// refusal shows on standard error and in the exit code.
		EXPECT_EQ(r.out.substr(nl + 1), c.module);
	}
}

// -p changes only the layout of JSON, four spaces per level with one member to a line. It implies
// nothing by itself: without -j the output is the normal text.
TEST(Zqvctl, PrettyJson)
{
	FakeGateway g;
	g.answer = [](const Sent &s) {
		return Reads{tunnel(s.seq, 20, ZQV_ENCAP_VLAN),
			     tunnel(s.seq, 30, ZQV_ENCAP_SOFTGRE,
				    [](Msg &m) { m.put(ZQV_ATTR_REMOTE_IP, {10, 0, 0, 1}); }),
			     done(s.seq)};
	};
	const std::string pretty = "[\n"
				   "    {\n"
				   "        \"vlan\": 20,\n"
				   "        \"encap\": \"vlan\",\n"
				   "        \"remote\": null,\n"
				   "        \"local\": null,\n"
				   "        \"key\": null,\n"
				   "        \"port\": null\n"
				   "    },\n"
				   "    {\n"
				   "        \"vlan\": 30,\n"
				   "        \"encap\": \"softgre\",\n"
				   "        \"remote\": \"10.0.0.1\",\n"
				   "        \"local\": null,\n"
				   "        \"key\": null,\n"
				   "        \"port\": null\n"
				   "    }\n"
				   "]\n";
	for (std::string line : {"-j -p tunnel show", "--pretty -json tunnel show"})
		EXPECT_EQ(run(g, line).out, pretty) << line;
	// Without -j the text is as ever.
	EXPECT_EQ(run(g, "-p tunnel show").out, "vlan 20 encap vlan\nvlan 30 encap softgre remote 10.0.0.1\n");
}

// Reads as the gateway answers each request, by command: the refusals a
// batch runs into.
std::function<Reads(const Sent &)> refusing(std::map<std::uint8_t, int> errors)
{
	// Refusals are looked up before the dump flag, so a listing can be refused with an ack instead
	// of being ended normally. The map is captured by value because the returned function outlives
	// the parameter.
	return [errors](const Sent &s) -> Reads {
		if (auto e = errors.find(s.cmd); e != errors.end())
			return {ack(s.seq, e->second)};
		if (s.flags & NLM_F_DUMP)
			return {done(s.seq)};
		return {ack(s.seq)};
	};
}

struct BatchCase {
	std::string name;
	std::string args;
	// Offered both as the file "saved" and as standard input, so the same field serves "-batch
	// saved" and "-b -".
	std::string file;
	// Commands that fail in the gateway, with their errno.
	std::map<std::uint8_t, int> errors;
	int rc;
	std::string out, err;
	// The zqv_brel commands sent, in order.
	std::vector<std::uint8_t> sent;
};

void PrintTo(const BatchCase &c, std::ostream *os)
{
	*os << c.name;
}

class Batch : public ::testing::TestWithParam<BatchCase> {};

// Runs a batch and compares the output, the exit code and the commands that reached the gateway.
// The last shows where the batch stopped, which the messages alone would not prove.
TEST_P(Batch, RunsLinesUntilTheFirstError)
{
	const BatchCase &c = GetParam();
	FakeGateway g;
	g.answer = refusing(c.errors);
	std::istringstream in(c.file);
	Outcome r = run(g, words(c.args), files_env({{"saved", c.file}, {"/proc/net/zqv_brel", ""}}, &in));
	EXPECT_EQ(r.rc, c.rc);
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, c.err);
	std::vector<std::uint8_t> cmds;
	// Lookups are counted apart from the commands. A batch that sends no command must not look up
	// the family either, so the lookup has to wait for the first line that needs it.
	std::size_t lookups = 0;
	for (const Sent &s : g.sent) {
		if (s.type == GENL_ID_CTRL)
			lookups++;
		else
			cmds.push_back(s.cmd);
	}
	EXPECT_EQ(cmds, c.sent);
	// The family is looked up once for the whole batch.
	EXPECT_EQ(lookups, c.sent.empty() ? 0u : 1u);
}

const std::string five_lines = "# saved configuration\n"
			       "\n"
			       "mac flush\n"
			       "  tunnel del vlan 5   # trailing comment\n"
			       "\tmac timeout 12s\n"
			       "mtu set 1400\n";
const std::string timeout_usage = "invalid SECONDS '12s' (0 to 4294967295)\n"
				  "usage: zqvctl [-j] mac timeout SECONDS\n";

// Lines are parsed as they are reached, so commands before a faulty line have already taken
// effect. A usage error that stops the batch gives 2 and a refusal gives 1; with -force the batch
// goes on, reports each failure and ends with 1 even when the only failure was a usage error. In
// AllGood the last line has no newline and still runs.
INSTANTIATE_TEST_SUITE_P(
	Zqvctl, Batch,
	::testing::Values(
		BatchCase{"AllGood", "-batch saved", "# only\nmac flush\n\n  \nmtu set 0", {}, 0, "", "",
			  {ZQV_CMD_FLUSH_MACS, ZQV_CMD_SET_TUNNEL_MTU}},
		BatchCase{"UsageErrorStops", "-batch saved", five_lines, {}, 2, "",
			  "zqvctl: saved:5: " + timeout_usage,
			  {ZQV_CMD_FLUSH_MACS, ZQV_CMD_DEL_TUNNEL}},
		BatchCase{"ForceGoesOn", "-force -batch saved", five_lines, {}, 1, "",
			  "zqvctl: saved:5: " + timeout_usage,
			  {ZQV_CMD_FLUSH_MACS, ZQV_CMD_DEL_TUNNEL, ZQV_CMD_SET_TUNNEL_MTU}},
		BatchCase{"RefusalStops", "-batch saved", five_lines, {{ZQV_CMD_DEL_TUNNEL, -ENOENT}}, 1, "",
			  "zqvctl: saved:4: tunnel del: No such file or directory\n",
			  {ZQV_CMD_FLUSH_MACS, ZQV_CMD_DEL_TUNNEL}},
		BatchCase{"ForceReportsEveryFailure", "-batch saved -force", five_lines,
			  {{ZQV_CMD_DEL_TUNNEL, -ENOENT}, {ZQV_CMD_SET_TUNNEL_MTU, -EINVAL}}, 1, "",
			  "zqvctl: saved:4: tunnel del: No such file or directory\n"
			  "zqvctl: saved:5: " + timeout_usage + "zqvctl: saved:6: mtu set: Invalid argument\n",
			  {ZQV_CMD_FLUSH_MACS, ZQV_CMD_DEL_TUNNEL, ZQV_CMD_SET_TUNNEL_MTU}},
		BatchCase{"StandardInput", "-b -", "mac flush\nmac  show  extra\n", {}, 2, "",
			  "zqvctl: -:2: unexpected argument 'extra'\nusage: zqvctl [-j] mac show\n",
			  {ZQV_CMD_FLUSH_MACS}},
		// Options before -batch apply to every line; a line may add its own.
		BatchCase{"JsonApplies", "-j --batch saved", "tunnel show\nmac show\n", {}, 0, "[]\n[]\n", "",
			  {ZQV_CMD_LIST_TUNNELS, ZQV_CMD_DUMP_MACS}},
		BatchCase{"LineOptions", "-batch saved", "-j tunnel show\nmac show\n", {}, 0, "[]\n", "",
			  {ZQV_CMD_LIST_TUNNELS, ZQV_CMD_DUMP_MACS}},
		BatchCase{"NoBatchInABatch", "-batch saved", "mac flush\n-batch saved\n", {}, 2, "",
			  "zqvctl: saved:2: option '-batch' is not allowed in a batch\n", {ZQV_CMD_FLUSH_MACS}},
		BatchCase{"MissingFile", "-batch nosuch", "", {}, 1, "",
			  "zqvctl: nosuch: No such file or directory\n", {}},
		BatchCase{"EmptyFile", "-batch saved", "\n# nothing\n", {}, 0, "", "", {}}),
	[](const auto &info) { return info.param.name; });

// Mistakes in the command line around -batch are found before a line of the file is run, although
// the file exists and its command is valid.
TEST(Zqvctl, BatchUsageErrorsSayWhat)
{
	FakeGateway g;
	zqvctl::Env env = files_env({{"saved", "mac flush\n"}});
	Outcome r = run(g, words("-batch saved status"), env);
	EXPECT_EQ(r.err.rfind("zqvctl: unexpected argument 'status' after -batch FILE\nusage: zqvctl [OPTIONS]", 0), 0u)
		<< r.err;
	r = run(g, words("-batch"), env);
	EXPECT_EQ(r.err.rfind("zqvctl: missing FILE after -batch\nusage: zqvctl [OPTIONS]", 0), 0u) << r.err;
	EXPECT_TRUE(g.sent.empty());
}

TEST(Zqvctl, BatchWithoutTheModule)
{
	const std::string file = "mac flush\nmtu set 1400\n";
	const std::string msg = "the zqv_brel module is not loaded (no generic netlink family zqv_brel)\n";
	// Without the family each line would fail in the same way. The batch stops at the first one,
	// and with -force the message is repeated with each line's number.
	for (bool force : {false, true}) {
		FakeGateway g;
		g.known_family = "zqv_other";
		Outcome r = run(g, words(force ? "-force -batch f" : "-batch f"), files_env({{"f", file}}));
		EXPECT_EQ(r.rc, 1);
		EXPECT_EQ(r.err, force ? "zqvctl: f:1: " + msg + "zqvctl: f:2: " + msg : "zqvctl: f:1: " + msg);
	}
}

// A status view full of near misses. Hooks without [port] belong to tunnels or diagnostics and are
// not wired ports, one port's name itself contains "(vlan)", and the lan9 line looks like a port
// but stands after the blank line that ends the section.
const std::string hooks_view = "vlan_pkts: 0  vlan_bytes: 0  macs: 0  timeout: 300s\n"
			       "tunnel_tx_pkts: 0  tunnel_tx_bytes: 0\n"
			       "eth: eth0  link_mtu: 1500  tunnel_mtu: 1500  effective: 1500\n"
			       "\n"
			       "Tunnels:\n"
			       "  VLAN  Type      Remote           Key       Port\n"
			       "  100   vxlan     192.0.2.1  100       4789\n"
			       "\n"
			       "Ingress hooks:\n"
			       "  phy0-ap0-v100 (vlan 100)\n"
			       "  lan1 (vlan 20) [port]\n"
			       "  zqv-diag5 (vlan 5)\n"
			       "  (vlan)x (vlan 65535) [port]\n"
			       "\n"
			       "MAC                Interface      VLAN  Age(s)\n"
			       "  lan9 (vlan 9) [port]\n";

TEST(Zqvctl, WiredPortsOfTheStatusView)
{
	using zqvctl::Port;
	// An empty error marks a view that must parse. The section must exist, though it may be empty,
	// and a last line without a newline counts. VLAN 70000 exceeds 16 bits and is malformed, as is
	// an empty number or an empty name. Messages quote the line without its indentation and its
	// [port] mark.
	const struct {
		std::string view;
		std::vector<Port> ports;
		std::string error;
	} cases[] = {
		{hooks_view, {{"lan1", 20}, {"(vlan)x", 65535}}, ""},
		{"Ingress hooks:\n", {}, ""},
		{"Ingress hooks:\n  lan1 (vlan 20) [port]", {{"lan1", 20}}, ""},
		{"Tunnels:\n", {}, "v: no \"Ingress hooks:\" section"},
		{"Ingress hooks:\n  lan1 (vlan 70000) [port]\n", {}, "v: malformed hook line 'lan1 (vlan 70000)'"},
		{"Ingress hooks:\n  lan1 (vlan ) [port]\n", {}, "v: malformed hook line 'lan1 (vlan )'"},
		{"Ingress hooks:\n  lan1 [port]\n", {}, "v: malformed hook line 'lan1'"},
		{"Ingress hooks:\n   (vlan 1)\n", {}, "v: malformed hook line ' (vlan 1)'"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.view);
		try {
			EXPECT_EQ(zqvctl::wired_ports(c.view, "v"), c.ports);
			// Reached only when nothing was thrown, so a case that expects an error fails here if
			// the view is accepted.
			EXPECT_EQ(c.error, "");
		} catch (const client::Error &e) {
			EXPECT_EQ(e.what(), c.error);
		}
	}
}

// A status reply cut down to the upstream interface, the timeout and the MTU, plus the ABI
// version. The name "(none)" stands for no upstream interface.
Bytes status_of(std::uint32_t seq, std::string_view eth, std::uint32_t timeout, std::uint32_t mtu)
{
	return Msg(family_id, 0, seq, ZQV_CMD_GET_STATUS)
		.u32(ZQV_ATTR_MAC_TIMEOUT, timeout)
		.str(ZQV_ATTR_ETH_IFNAME, eth)
		.u32(ZQV_ATTR_TUNNEL_MTU, mtu)
		.u32(ZQV_ATTR_ABI_VERSION, 3)
		.bytes();
}

// The configuration is put together from three sources: the status reply, the tunnel dump and the
// status view. The text has the form of commands that -batch can run, with ports ahead of tunnels;
// the tunnels keep the order of the dump. Of the hooks in the view only the two ports appear.
TEST(Zqvctl, ConfigShow)
{
	const struct {
		std::string eth;
		std::string text, json;
	} cases[] = {
		{"eth0",
		 "eth set eth0\nmac timeout 60\nmtu set 0\n"
		 "port add lan1 vlan 20\nport add (vlan)x vlan 65535\n"
		 "tunnel add vlan 100 encap vxlan remote 192.0.2.1 key 100 port 4789\n"
		 "tunnel add vlan 7 encap 9\n",
		 "{\"eth\":\"eth0\",\"mac_timeout\":60,\"tunnel_mtu\":0,"
		 "\"ports\":[{\"dev\":\"lan1\",\"vlan\":20},{\"dev\":\"(vlan)x\",\"vlan\":65535}],"
		 "\"tunnels\":[{\"vlan\":100,\"encap\":\"vxlan\",\"remote\":\"192.0.2.1\",\"local\":null,\"key\":100,\"port\":4789},"
		 "{\"vlan\":7,\"encap\":\"9\",\"remote\":null,\"local\":null,\"key\":null,\"port\":null}]}\n"},
		// No upstream interface: no line for it, null in JSON.
		{"(none)",
		 "mac timeout 60\nmtu set 0\n"
		 "port add lan1 vlan 20\nport add (vlan)x vlan 65535\n"
		 "tunnel add vlan 100 encap vxlan remote 192.0.2.1 key 100 port 4789\n"
		 "tunnel add vlan 7 encap 9\n",
		 "{\"eth\":null,\"mac_timeout\":60,\"tunnel_mtu\":0,"
		 "\"ports\":[{\"dev\":\"lan1\",\"vlan\":20},{\"dev\":\"(vlan)x\",\"vlan\":65535}],"
		 "\"tunnels\":[{\"vlan\":100,\"encap\":\"vxlan\",\"remote\":\"192.0.2.1\",\"local\":null,\"key\":100,\"port\":4789},"
		 "{\"vlan\":7,\"encap\":\"9\",\"remote\":null,\"local\":null,\"key\":null,\"port\":null}]}\n"},
	};
	for (const auto &c : cases) {
		FakeGateway g;
		g.answer = [&](const Sent &s) -> Reads {
			if (s.cmd == ZQV_CMD_GET_STATUS)
				return {status_of(s.seq, c.eth, 60, 0), ack(s.seq)};
			if (s.cmd == ZQV_CMD_LIST_TUNNELS && (s.flags & NLM_F_DUMP))
				return {tunnel(s.seq, 100, ZQV_ENCAP_VXLAN,
					       [](Msg &m) {
						       m.put(ZQV_ATTR_REMOTE_IP, {192, 0, 2, 1})
							       .u32(ZQV_ATTR_TUNNEL_KEY, 100)
							       .put(ZQV_ATTR_DST_PORT, {0x12, 0xb5});
					       }),
					tunnel(s.seq, 7, 9), done(s.seq)};
			// Any other request is refused, so the command would fail if it asked for more than
			// the status and the tunnels.
			return {ack(s.seq, -EINVAL)};
		};
		zqvctl::Env env = files_env({{"/tmp/view", hooks_view}});
		// Points the program at the view in the in-memory files. If it read its default path
		// instead, the open would fail, since no such file is offered.
		env.status_view = "/tmp/view";
		Outcome text = run(g, words("config show"), env);
		EXPECT_EQ(text.rc, 0) << text.err;
		EXPECT_EQ(text.out, c.text);
		Outcome json = run(g, words("-j config show"), env);
		EXPECT_EQ(json.rc, 0) << json.err;
		EXPECT_EQ(json.out, c.json);
	}
}

// Sets a flag in finished message bytes; the flags are at offset 6 of the netlink header. The
// message is taken by value, so the caller's copy stays unflagged.
Bytes flagged(Bytes msg, std::uint16_t flag = NLM_F_DUMP_INTR)
{
	std::uint16_t flags;
	std::memcpy(&flags, &msg[6], 2);
	flags |= flag;
	std::memcpy(&msg[6], &flags, 2);
	return msg;
}

// A dump the gateway flags NLM_F_DUMP_INTR, on one of its messages or on
// NLMSG_DONE alone, is asked again, as every listing's; after 4
// interrupted tries in a row the command fails and prints nothing of them.
TEST(Zqvctl, InterruptedDumpsAreAskedAgain)
{
	struct Case {
		std::string line;
		std::uint8_t cmd;
		// Tries answered flagged before clean ones, and where the flag is.
		int flagged;
		bool on_done;
		int rc;
		std::string out, err;
	};
	const std::string gave_up = " dump interrupted by concurrent changes 4 times in a row\n";
	// The counts lie on both sides of the limit. With 3 flagged tries the fourth is clean and
	// succeeds; with 4 or more the command gives up after the fourth.
	const Case cases[] = {
		{"tunnel show", ZQV_CMD_LIST_TUNNELS, 0, false, 0, "vlan 2 encap vlan\n", ""},
		{"tunnel show", ZQV_CMD_LIST_TUNNELS, 1, false, 0, "vlan 2 encap vlan\n", ""},
		{"tunnel show", ZQV_CMD_LIST_TUNNELS, 3, true, 0, "vlan 2 encap vlan\n", ""},
		{"tunnel show", ZQV_CMD_LIST_TUNNELS, 4, false, 1, "", "zqvctl: tunnel show:" + gave_up},
		{"mac show", ZQV_CMD_DUMP_MACS, 2, false, 0, "02:00:00:00:00:02 dev wlan0 age 0 vlan 2\n", ""},
		{"-j mac show", ZQV_CMD_DUMP_MACS, 9, true, 1, "", "zqvctl: mac show:" + gave_up},
		{"config show", ZQV_CMD_LIST_TUNNELS, 1, true, 0, "mac timeout 60\nmtu set 0\ntunnel add vlan 2 encap vlan\n", ""},
		{"config show", ZQV_CMD_LIST_TUNNELS, 4, true, 1, "", "zqvctl: config show:" + gave_up},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line + ", flagged " + std::to_string(c.flagged) + (c.on_done ? " on NLMSG_DONE" : ""));
		FakeGateway g;
		// Counts the dump requests of this run. Status requests return before the count and do not
		// add to it.
		int dumps = 0;
		g.answer = [&](const Sent &s) -> Reads {
			if (s.cmd == ZQV_CMD_GET_STATUS)
				return {status_of(s.seq, "(none)", 60, 0), ack(s.seq)};
			// With flagged at 1, the first try is interrupted and the second is clean. Interrupted
			// tries list VLAN 1 and clean ones VLAN 2, so any entry kept from an abandoned try
			// would show in the output.
			const bool interrupted = ++dumps <= c.flagged;
			// What an interrupted try held is stale.
			const std::uint16_t n = interrupted ? 1 : 2;
			Bytes first = s.cmd == ZQV_CMD_LIST_TUNNELS
					      ? tunnel(s.seq, n, ZQV_ENCAP_VLAN)
					      : mac(s.seq, {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(n)}, "wlan0", 0, n);
			if (!interrupted)
				return {first, done(s.seq)};
			if (c.on_done)
				return {first, flagged(done(s.seq))};
			// The flag is on the second message only, while the first and NLMSG_DONE are without
			// it, so the client has to check each message of the dump.
			return {first, flagged(first), done(s.seq)};
		};
		zqvctl::Env env = files_env({{"/tmp/view", "Ingress hooks:\n"}});
		env.status_view = "/tmp/view";
		Outcome r = run(g, words(c.line), env);
		EXPECT_EQ(r.rc, c.rc);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, c.err);
		// One try more than the flagged ones, but no more than 4: flagged 0 gives 1, flagged 3
		// gives 4, and flagged 9 gives 4 as well.
		EXPECT_EQ(dumps, std::min(c.flagged + 1, 4));
		for (const Sent &s : g.sent) {
			if (s.flags & NLM_F_DUMP) {
				EXPECT_EQ(s.cmd, c.cmd);
			}
		}
	}
}

// Each source of the configuration fails in turn, and nothing may be printed, because a partial
// configuration could be mistaken for a complete one. Refusals by the module are reported under
// "config show", trouble with the view under its path.
TEST(Zqvctl, ConfigShowFailures)
{
	const std::string good_view = "Ingress hooks:\n";
	const struct {
		std::string name;
		std::map<std::uint8_t, int> errors;
		// No value means that the file does not exist, which is a different failure from a view
		// with bad contents.
		std::optional<std::string> view;
		std::string err;
	} cases[] = {
		{"StatusRefused", {{ZQV_CMD_GET_STATUS, -EPERM}}, good_view,
		 "zqvctl: config show: Operation not permitted\n"},
		{"DumpRefused", {{ZQV_CMD_LIST_TUNNELS, -EOPNOTSUPP}}, good_view,
		 "zqvctl: config show: Operation not supported\n"},
		{"NoView", {}, std::nullopt, "zqvctl: /proc/net/zqv_brel: No such file or directory\n"},
		{"BadView", {}, "Ingress hooks:\n  x [port]\n",
		 "zqvctl: /proc/net/zqv_brel: malformed hook line 'x'\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		FakeGateway g;
		auto refuse = refusing(c.errors);
		g.answer = [&](const Sent &s) -> Reads {
			// refusing() would only acknowledge a status request, without a message. So that the
			// later steps are reached, a proper reply is given here unless the case wants the
			// status refused.
			if (s.cmd == ZQV_CMD_GET_STATUS && !c.errors.contains(s.cmd))
				return {status_of(s.seq, "eth0", 300, 1500), ack(s.seq)};
			return refuse(s);
		};
		std::map<std::string, std::string> files;
		if (c.view)
			files["/proc/net/zqv_brel"] = *c.view;
		Outcome r = run(g, words("config show"), files_env(files));
		EXPECT_EQ(r.rc, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, c.err);
	}
}

// The program's own files: a batch file on disk, a directory, nothing.
TEST(Zqvctl, BatchFromTheFileSystem)
{
	// The process id keeps test processes that run at the same time out of each other's files.
	const std::string dir = ::testing::TempDir() + "zqvctl-batch-" + std::to_string(getpid());
	std::filesystem::create_directories(dir);
	const std::string file = dir + "/saved";
	// The temporary stream is destroyed at the end of the statement, which writes out and closes
	// the file before the program opens it.
	std::ofstream(file) << "mac flush\nmac timeout 0x1\n";
	const struct {
		std::string path;
		int rc;
		std::string err;
	} cases[] = {
		{file, 2, "zqvctl: " + file + ":2: invalid SECONDS '0x1' (0 to 4294967295)\n"
			  "usage: zqvctl [-j] mac timeout SECONDS\n"},
		{dir, 1, "zqvctl: " + dir + ": Is a directory\n"},
		{dir + "/none", 1, "zqvctl: " + dir + "/none: No such file or directory\n"},
	};
	for (const auto &c : cases) {
		FakeGateway g;
		// No Env is passed, so the program's own file access is what is tested. A directory must
		// give an error and not count as an empty batch, although Linux lets one be opened for
		// reading.
		Outcome r = run(g, {"-batch", c.path});
		EXPECT_EQ(r.rc, c.rc);
		EXPECT_EQ(r.err, c.err);
	}
	std::filesystem::remove_all(dir);
}

// The family is only in the initial namespace: elsewhere a loaded module
// has none either, and the message says which it is.
TEST(Zqvctl, FamilyMissingWithTheModuleLoaded)
{
	const struct {
		std::string line;
		bool loaded;
		int rc;
		std::string out, err;
	} cases[] = {
		{"status", false, 1, "", "zqvctl: the zqv_brel module is not loaded (no generic netlink family zqv_brel)\n"},
		{"status", true, 1, "",
		 "zqvctl: no generic netlink family zqv_brel in this network namespace "
		 "(the module serves the initial one only)\n"},
		{"-V", false, 0, "zqv_brel module: not loaded\n", ""},
		{"-V", true, 0, "zqv_brel module: loaded, not reachable from this network namespace\n", ""},
		{"-j -V", false, 0, "\"module\":null}\n", ""},
		{"-j -V", true, 0, "\"module\":{\"reachable\":false}}\n", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line + (c.loaded ? " loaded" : ""));
		FakeGateway g;
		g.known_family = "zqv_other";
		zqvctl::Env env = files_env({});
		bool asked = false;
		// Stands in for the program's check of whether the module is loaded and records that it
		// was called. A lookup answered with ENOENT cannot tell a missing module from one in
		// another namespace, so this check has to be made in every case here.
		env.module_loaded = [&] {
			asked = true;
			return c.loaded;
		};
		Outcome r = run(g, words(c.line), env);
		EXPECT_EQ(r.rc, c.rc);
		EXPECT_EQ(r.err, c.err);
		// With -V the tool's own version comes first and depends on the build, so only the end of
		// the output is compared.
		EXPECT_TRUE(r.out.ends_with(c.out)) << r.out;
		EXPECT_TRUE(asked);
	}
}

} // namespace
