// SPDX-License-Identifier: GPL-2.0-or-later
#include <net/genetlink.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "kernel/accounting.h"
#include <linux/err.h>
#include "kernel/fault.h"
#include <linux/mutex.h>
#include "kernel/netlink_socket.h"
#include <linux/slab.h>

namespace {

// Held shared while messages are handled, exclusive while families come
// and go.
std::shared_mutex cb_lock;
// Serialises the handlers of families without parallel_ops, and changes to the tables. Where both
// locks are needed, cb_lock comes first: genl_rcv holds it shared before genl_rcv_msg takes this
// one, and registration takes it exclusive first. Reversing the order in one place could deadlock
// the two paths.
DEFINE_MUTEX(genl_mutex);

int ctrl_getfamily(struct sk_buff *skb, struct genl_info *info);
int ctrl_dumpfamily(struct sk_buff *skb, struct netlink_callback *cb);

// Indexed by attribute type. The string rule limits a requested name to GENL_NAMSIZ - 1 characters
// and demands a terminator, which ctrl_getfamily relies on when it hands the name to strcmp.
const struct nla_policy ctrl_policy_family[CTRL_ATTR_MAX + 1] = {
	/* CTRL_ATTR_UNSPEC */ {},
	/* CTRL_ATTR_FAMILY_ID */ { .type = NLA_U16 },
	/* CTRL_ATTR_FAMILY_NAME */ { .type = NLA_NUL_STRING, .len = GENL_NAMSIZ - 1 },
};

// The first flag makes rcv_doit parse a single request liberally. The second makes genl_start skip
// parsing for a dump, so its attrs stay null; ctrl_dumpfamily does not read them.
const struct genl_small_ops genl_ctrl_ops[] = {
	{
		.cmd = CTRL_CMD_GETFAMILY,
		.validate = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP,
		.doit = ctrl_getfamily,
		.dumpit = ctrl_dumpfamily,
	},
};

// The id is fixed here instead of being allocated on registration. With resv_start_op one above
// CTRL_CMD_GETPOLICY, a CTRL_CMD_GETFAMILY request whose reserved field is not zero is still
// accepted.
struct genl_family genl_ctrl = {
	.name = "nlctrl",
	.version = 0x2,
	.maxattr = CTRL_ATTR_MAX,
	.policy = ctrl_policy_family,
	.netnsok = true,
	.resv_start_op = CTRL_CMD_GETPOLICY + 1,
	.small_ops = genl_ctrl_ops,
	.n_small_ops = ARRAY_SIZE(genl_ctrl_ops),
	.id = GENL_ID_CTRL,
};

// Families by id, the controller always among them. Changed under cb_lock
// exclusive and genl_mutex; read under either.
std::map<int, const struct genl_family *> &families()
{
	static std::map<int, const struct genl_family *> map{ { GENL_ID_CTRL, &genl_ctrl } };
	return map;
}

const struct genl_family *find_byid(int id)
{
	auto it = families().find(id);
	return it == families().end() ? nullptr : it->second;
}

// The groups' numbers, each with its family; 1 is the controller's own.
// Changed and read as families() is.
std::map<unsigned int, const struct genl_family *> &groups()
{
	static std::map<unsigned int, const struct genl_family *> map;
	return map;
}

// The first of n free group numbers in a row.
unsigned int free_groups(unsigned int n)
{
	unsigned int first = 2;
	// A taken number restarts the run just past it. With n = 2 and only 3 taken, 2 passes, 3
	// fails, first becomes 4, and i wraps round to 0 so that 4 and 5 are tried next.
	for (unsigned int i = 0; i < n; i++) {
		if (groups().count(first + i)) {
			first += i + 1;
			i = static_cast<unsigned int>(-1);
		}
	}
	return first;
}

int validate_mcgrps(const struct genl_family *family)
{
	if (family->n_mcgrps && !family->mcgrps)
		return -EINVAL;
	for (unsigned i = 0; i < family->n_mcgrps; i++) {
		const char *name = family->mcgrps[i].name;
		if (!name[0] || !std::memchr(name, '\0', GENL_NAMSIZ))
			return -EINVAL;
	}
	return 0;
}

const struct genl_family *find_byname(const char *name)
{
	for (auto &[id, family] : families())
		if (std::strcmp(family->name, name) == 0)
			return family;
	return nullptr;
}

// The family's policy where the operation has none.
void fill_in_policy(const struct genl_family *family, struct genl_ops *op)
{
	if (!op->maxattr)
		op->maxattr = family->maxattr;
	if (!op->policy)
		op->policy = family->policy;
}

unsigned cmd_count(const struct genl_family *family)
{
	return family->n_ops + family->n_small_ops;
}

// The i-th operation, the full table's first.
struct genl_ops op_by_index(const struct genl_family *family, unsigned i)
{
	// Zeroed first, because start, done, policy and maxattr are not copied from a small operation:
	// the callbacks stay null and the policy comes from the family. With n_ops = 2, index 3 is
	// small_ops[1].
	struct genl_ops op{};
	if (i < family->n_ops) {
		op = family->ops[i];
	} else {
		const struct genl_small_ops &small = family->small_ops[i - family->n_ops];
		op.cmd = small.cmd;
		op.internal_flags = small.internal_flags;
		op.flags = small.flags;
		op.validate = small.validate;
		op.doit = small.doit;
		op.dumpit = small.dumpit;
	}
	fill_in_policy(family, &op);
	return op;
}

bool find_op(const struct genl_family *family, u8 cmd, struct genl_ops *op)
{
	for (unsigned i = 0; i < cmd_count(family); i++) {
		*op = op_by_index(family, i);
		if (op->cmd == cmd)
			return true;
	}
	return false;
}

int validate_ops(const struct genl_family *family)
{
	if ((family->n_ops && !family->ops) || (family->n_small_ops && !family->small_ops))
		return -EINVAL;
	for (unsigned i = 0; i < cmd_count(family); i++) {
		const struct genl_ops op = op_by_index(family, i);
		if (!op.doit && !op.dumpit)
			return -EINVAL;
		// Compares across both tables, since find_op stops at the first match and a second
		// operation with the same command could never be reached.
		for (unsigned j = i + 1; j < cmd_count(family); j++)
			if (op_by_index(family, j).cmd == op.cmd)
				return -EINVAL;
	}
	return 0;
}

// The attribute table of a request, or NULL when the family has none.
struct nlattr **parse_attrs(const struct genl_ops *op, const struct nlmsghdr *nlh,
			    struct netlink_ext_ack *extack, int hdrlen, bool liberal)
{
	if (!op->maxattr)
		return nullptr;
	// Slots run from type 0 to maxattr, hence the extra one. The caller frees the table with
	// kfree, and must tell three results apart: null, an error pointer and a table.
	auto **attrs = static_cast<struct nlattr **>(kcalloc(op->maxattr + 1, sizeof(struct nlattr *), GFP_KERNEL));
	if (!attrs)
		return static_cast<struct nlattr **>(ERR_PTR(-ENOMEM));
	// The aligned header must fit before the attribute length is computed. With GENL_HDRLEN 4 and
	// hdrsize 2, hdrlen is 6 and aligns to 8: a 6-byte payload passes the length check in
	// family_rcv_msg but gets -EINVAL here.
	int err = nlmsg_len(nlh) < static_cast<int>(NLMSG_ALIGN(hdrlen)) ? -EINVAL
		: __nla_parse(attrs, static_cast<int>(op->maxattr), nlmsg_attrdata(nlh, hdrlen),
			      nlmsg_attrlen(nlh, hdrlen), op->policy,
			      liberal ? NL_VALIDATE_LIBERAL : NL_VALIDATE_STRICT, extack);
	if (err) {
		kfree(attrs);
		return static_cast<struct nlattr **>(ERR_PTR(err));
	}
	return attrs;
}

void fill_info(struct genl_info *info, const struct genl_family *family, struct sk_buff *skb,
	       const struct nlmsghdr *nlh, struct nlattr **attrs, struct netlink_ext_ack *extack)
{
	info->snd_seq = nlh->nlmsg_seq;
	info->snd_portid = NETLINK_CB(skb).portid;
	info->family = family;
	info->nlhdr = nlh;
	info->genlhdr = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
	info->attrs = attrs;
	info->_net = NETLINK_CB(skb).net;
	info->extack = extack;
}

// What a dump's start needs of the request.
struct start_context {
	const struct genl_family *family;
	const struct genl_ops *op;
	const struct nlmsghdr *nlh;
	struct netlink_ext_ack *extack;
	int hdrlen;
};

// Runs with genl_lock held (unless parallel_ops) by the request's
// dispatch, where the operation's start wants it.
int genl_start(struct netlink_callback *cb)
{
	auto *ctx = static_cast<start_context *>(cb->data);
	struct nlattr **attrs = nullptr;
	if (!(ctx->op->validate & GENL_DONT_VALIDATE_DUMP)) {
		attrs = parse_attrs(ctx->op, ctx->nlh, ctx->extack, ctx->hdrlen,
				    ctx->op->validate & GENL_DONT_VALIDATE_DUMP_STRICT);
		if (IS_ERR(attrs))
			return static_cast<int>(PTR_ERR(attrs));
	}
	auto *info = static_cast<struct genl_dumpit_info *>(kzalloc(sizeof(struct genl_dumpit_info), GFP_KERNEL));
	if (!info) {
		kfree(attrs);
		return -ENOMEM;
	}
	info->family = ctx->family;
	info->op = *ctx->op;
	fill_info(&info->info, ctx->family, cb->skb, ctx->nlh, attrs, nullptr);
	// Until here cb->data was the start_context on the stack of rcv_dumpit. From now on it is the
	// heap copy that genl_dumpit and genl_done use, set before start runs so that the operation
	// can find its info.
	cb->data = info;
	int rc = info->op.start ? info->op.start(cb) : 0;
	if (rc) {
		kfree(attrs);
		kfree(info);
		cb->data = nullptr;
	}
	return rc;
}

// genl_mutex is not recursive, so the calling thread must not hold it already. The lock covers one
// part of the dump, and other requests can run between parts.
int genl_dumpit(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct genl_dumpit_info *info = genl_dumpit_info(cb);
	if (!info->family->parallel_ops)
		genl_lock();
	int rc = info->op.dumpit(skb, cb);
	if (!info->family->parallel_ops)
		genl_unlock();
	return rc;
}

// Undoes genl_start. The operation's done runs first, while info and its attributes still exist,
// and both are freed even when done returns an error.
int genl_done(struct netlink_callback *cb)
{
	auto *info = static_cast<struct genl_dumpit_info *>(cb->data);
	int rc = 0;
	if (info->op.done) {
		if (!info->family->parallel_ops)
			genl_lock();
		rc = info->op.done(cb);
		if (!info->family->parallel_ops)
			genl_unlock();
	}
	kfree(info->info.attrs);
	kfree(info);
	return rc;
}

bool dump_of_family(const struct netlink_callback *cb, const void *family)
{
	// The callback is compared first, since data is a genl_dumpit_info only for dumps started
	// here.
	return cb->dump == genl_dumpit &&
	       static_cast<const struct genl_dumpit_info *>(cb->data)->family == family;
}

int rcv_doit(const struct genl_family *family, const struct genl_ops *op, struct sk_buff *skb,
	     struct nlmsghdr *nlh, struct netlink_ext_ack *extack, int hdrlen)
{
	struct nlattr **attrs = parse_attrs(op, nlh, extack, hdrlen, op->validate & GENL_DONT_VALIDATE_STRICT);
	if (IS_ERR(attrs))
		return static_cast<int>(PTR_ERR(attrs));
	// info lives on this stack and attrs is freed right after doit, so a handler must copy
	// whatever it wants to keep.
	struct genl_info info{};
	fill_info(&info, family, skb, nlh, attrs, extack);
	int err = op->doit(skb, &info);
	kfree(attrs);
	return err;
}

int rcv_dumpit(const struct genl_family *family, const struct genl_ops *op, struct sk_buff *skb,
	       struct nlmsghdr *nlh, struct netlink_ext_ack *extack, int hdrlen)
{
	start_context ctx{ family, op, nlh, extack, hdrlen };
	struct netlink_dump_control c = {
		.start = genl_start,
		.dump = genl_dumpit,
		.done = genl_done,
		.extack = extack,
		.data = &ctx,
		.module = family->module,
	};
	return __netlink_dump_start(nullptr, skb, nlh, &c);
}

int family_rcv_msg(const struct genl_family *family, struct sk_buff *skb, struct nlmsghdr *nlh,
		   struct netlink_ext_ack *extack)
{
	// From another namespace such a family looks nonexistent: the answer is the same -ENOENT as
	// for an unknown id.
	if (!family->netnsok && !kern::net_is_initial(NETLINK_CB(skb).net))
		return -ENOENT;
	int hdrlen = static_cast<int>(GENL_HDRLEN + family->hdrsize);
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(hdrlen)))
		return -EINVAL;
	auto *hdr = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
	// Commands from resv_start_op on must leave reserved zero; a resv_start_op of 0 covers every
	// command.
	if (hdr->cmd >= family->resv_start_op && hdr->reserved)
		return -EINVAL;

	// NLM_F_DUMP is two bits, and a request with just one of them is not a dump.
	bool dump = (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
	struct genl_ops op;
	if (!find_op(family, hdr->cmd, &op) || (dump ? !op.dumpit : !op.doit))
		return -EOPNOTSUPP;
	if ((op.flags & (GENL_ADMIN_PERM | GENL_UNS_ADMIN_PERM)) && !netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	return dump ? rcv_dumpit(family, &op, skb, nlh, extack, hdrlen)
		    : rcv_doit(family, &op, skb, nlh, extack, hdrlen);
}

int genl_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	// The message type is the family id. The pointer stays good for the whole call because
	// genl_rcv holds cb_lock shared, while unregistering needs it exclusive.
	const struct genl_family *family = find_byid(nlh->nlmsg_type);
	if (!family)
		return -ENOENT;
	if (!family->parallel_ops)
		genl_lock();
	int err = family_rcv_msg(family, skb, nlh, extack);
	if (!family->parallel_ops)
		genl_unlock();
	return err;
}

int ctrl_fill_info(const struct genl_family *family, u32 portid, u32 seq, int flags, struct sk_buff *skb,
		   u8 cmd)
{
	void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, flags, cmd);
	if (!hdr)
		return -EMSGSIZE;
	if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
	    nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, static_cast<u16>(family->id)) ||
	    nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) ||
	    nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) ||
	    nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
		goto nla_put_failure;
	if (cmd_count(family)) {
		struct nlattr *nla_ops = nla_nest_start_noflag(skb, CTRL_ATTR_OPS);
		if (!nla_ops)
			goto nla_put_failure;
		for (unsigned i = 0; i < cmd_count(family); i++) {
			const struct genl_ops op = op_by_index(family, i);
			u32 op_flags = op.flags;
			if (op.doit)
				op_flags |= GENL_CMD_CAP_DO;
			if (op.dumpit)
				op_flags |= GENL_CMD_CAP_DUMP;
			if (op.policy && op.maxattr)
				op_flags |= GENL_CMD_CAP_HASPOL;
			struct nlattr *nest = nla_nest_start_noflag(skb, static_cast<int>(i + 1));
			if (!nest || nla_put_u32(skb, CTRL_ATTR_OP_ID, op.cmd) ||
			    nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, op_flags))
				goto nla_put_failure;
			nla_nest_end(skb, nest);
		}
		nla_nest_end(skb, nla_ops);
	}
	if (family->n_mcgrps) {
		struct nlattr *nla_grps = nla_nest_start_noflag(skb, CTRL_ATTR_MCAST_GROUPS);
		if (!nla_grps)
			goto nla_put_failure;
		for (unsigned i = 0; i < family->n_mcgrps; i++) {
			struct nlattr *nest = nla_nest_start_noflag(skb, static_cast<int>(i + 1));
			if (!nest || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, family->mcgrp_offset + i) ||
			    nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, family->mcgrps[i].name))
				goto nla_put_failure;
			nla_nest_end(skb, nest);
		}
		nla_nest_end(skb, nla_grps);
	}
	genlmsg_end(skb, hdr);
	return 0;

nla_put_failure:
	// Cuts the half-written message off the buffer, so families already written to it during a
	// dump stay intact.
	genlmsg_cancel(skb, hdr);
	return -EMSGSIZE;
}

int ctrl_getfamily(struct sk_buff *skb, struct genl_info *info)
{
	(void)skb;
	const struct genl_family *res = nullptr;
	// A request naming no family gets -EINVAL, one naming an unknown family -ENOENT. With both
	// attributes present, the name's result replaces the id's, even when the name finds nothing.
	int err = -EINVAL;
	if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
		res = find_byid(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
		err = -ENOENT;
	}
	if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
		res = find_byname(static_cast<const char *>(nla_data(info->attrs[CTRL_ATTR_FAMILY_NAME])));
		err = -ENOENT;
	}
	if (!res)
		return err;
	if (!res->netnsok && !kern::net_is_initial(genl_info_net(info)))
		return -ENOENT;
	struct sk_buff *msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!msg)
		return -ENOBUFS;
	err = ctrl_fill_info(res, info->snd_portid, info->snd_seq, 0, msg, CTRL_CMD_NEWFAMILY);
	if (err < 0) {
		nlmsg_free(msg);
		return err;
	}
	return genlmsg_reply(msg, info);
}

// Reads families() under genl_mutex, which genl_dumpit takes because genl_ctrl does not set
// parallel_ops.
int ctrl_dumpfamily(struct sk_buff *skb, struct netlink_callback *cb)
{
	long n = 0;
	long skip = cb->args[0];
	struct net *net = NETLINK_CB(cb->skb).net;
	for (auto &[id, family] : families()) {
		// n is a position in id order and also counts families hidden from this namespace. If the
		// third family does not fit, n goes from 3 back to 2, so the next call skips two and
		// starts with it.
		if (n++ < skip)
			continue;
		if (!family->netnsok && !kern::net_is_initial(net))
			continue;
		if (ctrl_fill_info(family, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb,
				   CTRL_CMD_NEWFAMILY) < 0) {
			n--;
			break;
		}
	}
	cb->args[0] = n;
	return static_cast<int>(skb->len);
}

} // namespace

void genl_lock(void)
{
	mutex_lock(&genl_mutex);
}

void genl_unlock(void)
{
	mutex_unlock(&genl_mutex);
}

// The tables keep the caller's pointer, so family must outlive its registration. A doit handler
// must not call this: genl_rcv already holds cb_lock shared on that thread, and waiting for it
// exclusive would deadlock.
int genl_register_family(struct genl_family *family)
{
	if (kern::should_fail_op("genl_register_family"))
		return -ENOMEM;
	if (!family->name[0] || !std::memchr(family->name, '\0', GENL_NAMSIZ))
		return -EINVAL;
	if (int err = validate_ops(family))
		return err;
	if (int err = validate_mcgrps(family))
		return err;

	std::unique_lock cb(cb_lock);
	genl_lock();
	int err = 0;
	if (find_byname(family->name)) {
		err = -EEXIST;
	} else {
		// The lowest free id, so that a machine's ids do not depend on
		// what ran before.
		int id = GENL_START_ALLOC;
		while (id <= GENL_MAX_ID && find_byid(id))
			id++;
		if (id > GENL_MAX_ID) {
			err = -ENOMEM;
		} else {
			family->id = id;
			families()[id] = family;
			// Group i of the family gets the global number mcgrp_offset + i, which the senders
			// below compute again, so the run must have no gaps.
			family->mcgrp_offset = family->n_mcgrps ? free_groups(family->n_mcgrps) : 0;
			for (unsigned i = 0; i < family->n_mcgrps; i++)
				groups()[family->mcgrp_offset + i] = family;
			kern::acct_get(kern::Kind::genl_family);
		}
	}
	genl_unlock();
	return err;
}

int genl_unregister_family(const struct genl_family *family)
{
	std::unique_lock cb(cb_lock);
	// Comparing pointers, not just ids, also refuses a family that was never registered or is
	// already gone, whose id may now belong to another.
	if (family == &genl_ctrl || find_byid(family->id) != family)
		return -ENOENT;
	// Comes before genl_lock, because ending a dump runs genl_done, which may take genl_mutex
	// itself.
	kern::netlink_end_dumps(dump_of_family, family);
	genl_lock();
	families().erase(family->id);
	for (unsigned i = 0; i < family->n_mcgrps; i++) {
		groups().erase(family->mcgrp_offset + i);
		// free_groups may hand this number to another family later, so old subscribers must not
		// stay on it.
		kern::netlink_clear_multicast_users(family->mcgrp_offset + i);
	}
	genl_unlock();
	kern::acct_put(kern::Kind::genl_family);
	return 0;
}

void genl_rcv(struct sk_buff *skb)
{
	std::shared_lock cb(cb_lock);
	netlink_rcv_skb(skb, genl_rcv_msg);
}

void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, const struct genl_family *family, int flags, u8 cmd)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, family->id,
					 static_cast<int>(GENL_HDRLEN + family->hdrsize), flags);
	if (!nlh)
		return nullptr;
	auto *hdr = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
	hdr->cmd = cmd;
	hdr->version = static_cast<u8>(family->version);
	hdr->reserved = 0;
	// The result points just behind the generic header, where the family's own hdrsize bytes are
	// already reserved for the caller to fill.
	return reinterpret_cast<unsigned char *>(hdr) + GENL_HDRLEN;
}

int genl_has_listeners(const struct genl_family *family, struct net *net, unsigned int group)
{
	if (group >= family->n_mcgrps) {
		kern::report_bug("genl_has_listeners: no such group");
		return -EINVAL;
	}
	return netlink_has_listeners_net(net, family->mcgrp_offset + group);
}

int genlmsg_multicast(const struct genl_family *family, struct sk_buff *skb, u32 portid, unsigned int group,
		      gfp_t flags)
{
	if (group >= family->n_mcgrps) {
		kern::report_bug("genlmsg_multicast: no such group");
		// The buffer is consumed on this path too, so the caller must not use it after the error.
		kfree_skb(skb);
		return -EINVAL;
	}
	return nlmsg_multicast(nullptr, skb, portid, family->mcgrp_offset + group, flags);
}
