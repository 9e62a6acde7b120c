// SPDX-License-Identifier: GPL-2.0-or-later
// Code that the type checks must refuse, one case per build (-DCASE_name),
// next to the correct uses they must accept (no case defined). A case
// compiles this whole file, so its one error is the case's own.
#include <asm/byteorder.h>
#include <linux/ip.h>
#include <linux/rculist.h>
#include <linux/rcupdate.h>
#include <linux/spinlock.h>
#include <linux/types.h>

struct route {
	int mtu;
};

// The two pointers differ in the __rcu mark alone, so a refused case that takes the wrong one is
// wrong in that single respect.
struct cache {
	struct route __rcu *rt;
	struct route *plain;
};

struct item {
	int v;
	struct list_head list;
};

// Declared without a definition in this file: the checks are about what compiles, so neither needs
// a body.
int use_route(struct route *rt);
extern spinlock_t lock;

// What correct code does, all accepted.
static_assert(ntohs(htons(0x0800)) == 0x0800 && htons(0x0800) != 0, "usable in constants");

int accepted(struct cache *c, struct route *r, struct iphdr *iph, u16 port)
{
	__be16 p = htons(port);
	// Zero reads the same in either byte order, so a bare 0 may initialise a big-endian value or
	// be compared with one. CASE_be16_vs_nonzero holds the constant that may not.
	__be32 any = 0;
	bool df = iph->frag_off & htons(0x4000);
	iph->frag_off = df ? htons(0x4000) : 0;
	iph->saddr = any;
	any = iph->daddr;
	rcu_assign_pointer(c->rt, r);
	RCU_INIT_POINTER(c->rt, nullptr);
	struct route *now = rcu_dereference(c->rt);
	int n = now ? use_route(now) : 0;
	// The pointer's value is compared here and not followed, which is what rcu_access_pointer is
	// for.
	if (rcu_access_pointer(c->rt) == r && p != 0 && iph->saddr == any)
		n++;
	// ntohs converts the byte order, while the __force cast merely drops the type mark and leaves
	// the bytes as they are.
	return n + ntohs(p) + (int)(__force u32)any + c->plain->mtu;
}

int accepted_lock_conditions(struct cache *c, struct list_head *head)
{
	struct item *it;
	int n = use_route(rcu_dereference_check(c->rt, lockdep_is_held(&lock)));
	n += use_route(rcu_dereference_protected(c->rt, 1));
	list_for_each_entry_rcu(it, head, list)
		n += it->v;
	// The lockdep condition is an optional fourth argument; the loop above does without it.
	list_for_each_entry_rcu(it, head, list, lockdep_is_held(&lock))
		n += it->v;
	return n;
}

#if defined(CASE_u32_to_be32)
__be32 misuse(u32 host) { return host; }
#elif defined(CASE_be32_to_u32)
u32 misuse(__be32 wire) { return wire; }
#elif defined(CASE_be16_vs_be32)
bool misuse(__be16 a, __be32 b) { return a == b; }
#elif defined(CASE_be16_vs_nonzero)
bool misuse(__be16 a) { return a == 0x0800; }
#elif defined(CASE_be16_arithmetic)
// On a little-endian machine the wire bytes 00 01 load as 0x0100. Adding 1 gives 0x0101, which is
// 257 on the wire and not 2.
__be16 misuse(__be16 a) { return a + 1; }
#elif defined(CASE_ntohs_of_host_order)
u16 misuse(u16 host) { return ntohs(host); }
#elif defined(CASE_sum16_as_be16)
__be16 misuse(__sum16 sum) { return sum; }
#elif defined(CASE_misaligned_be32_pointer)
// A __be32 pointer promises that type's own alignment, which an address inside a packet header
// need not have. Reading the field by value, as accepted() does, is fine.
__be32 *misuse(struct iphdr *iph) { return &iph->saddr; }
#elif defined(CASE_rcu_dereference_of_plain)
struct route *misuse(struct cache *c) { return rcu_dereference(c->plain); }
#elif defined(CASE_rcu_assign_to_plain)
void misuse(struct cache *c, struct route *r) { rcu_assign_pointer(c->plain, r); }
#elif defined(CASE_rcu_plain_read)
struct route *misuse(struct cache *c) { return c->rt; }
#elif defined(CASE_rcu_plain_pass)
int misuse(struct cache *c) { return use_route(c->rt); }
#elif defined(CASE_rcu_plain_dereference)
int misuse(struct cache *c) { return c->rt->mtu; }
#elif defined(CASE_rcu_plain_store)
void misuse(struct cache *c, struct route *r) { c->rt = r; }
#elif defined(CASE_rcu_check_cond_is_the_lock)
// The address of a lock is not null, so as a condition it would count as true whether or not the
// lock is held. The condition has to be the result of lockdep_is_held().
int misuse(struct cache *c) { return use_route(rcu_dereference_check(c->rt, &lock)); }
#elif defined(CASE_rcu_protected_cond_is_the_lock)
int misuse(struct cache *c) { return use_route(rcu_dereference_protected(c->rt, &lock)); }
#elif defined(CASE_rcu_list_cond_is_the_lock)
int misuse(struct list_head *head)
{
	struct item *it;
	int n = 0;
	list_for_each_entry_rcu(it, head, list, &lock)
		n += it->v;
	return n;
}
#elif defined(CASE_rcu_list_two_conditions)
int misuse(struct list_head *head, bool a, bool b)
{
	struct item *it;
	int n = 0;
	list_for_each_entry_rcu(it, head, list, a, b)
		n += it->v;
	return n;
}
#endif
