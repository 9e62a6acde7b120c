// SPDX-License-Identifier: GPL-2.0-or-later
/* zqv_brel: global context, module lifecycle, per-CPU counters. */
#include "zqv_brel.h"

#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/proc_fs.h>
#include <linux/random.h>
#include <linux/seq_file.h>

// Holds the module's global context and parameters, brings its parts up and down, and prints a
// text status page through proc. The data path counts into per-CPU areas hung off zqv_ctx, and
// zqv_sum_stats folds them into one set of totals when someone reads. Loading sets up the
// counters, tunnels, MAC table, hooks, aging work, proc entry and netlink family in that order. A
// failed load and an unload both take them down so that nothing still running loses what it uses.
static int zqv_proc_show(struct seq_file *m, void *v);

struct zqv_ctx zqv_ctx;

unsigned int tunnel_mtu = 1500;
int zqv_debug;

/* The one rule for the cap, which the parameter and SET_TUNNEL_MTU share. */
bool zqv_tunnel_mtu_valid(unsigned int cap)
{
	return !cap || cap >= ZQV_TUNNEL_MTU_MIN;
}

static int zqv_param_set_tunnel_mtu(const char *val, const struct kernel_param *kp)
{
	unsigned int cap;

	// Base 0 takes decimal, hex and octal, so "1500" and "0x5dc" set the same cap. A refused value
	// leaves the old cap in place, and given at load time it fails the load.
	if (kstrtouint(val, 0, &cap))
		return -EINVAL;
	if (!zqv_tunnel_mtu_valid(cap)) {
		pr_warn("tunnel_mtu %u refused: 0 for no cap, else at least %u\n", cap,
			ZQV_TUNNEL_MTU_MIN);
		return -EINVAL;
	}
	// Pairs with the READ_ONCE in zqv_tunnel_mtu, which takes no lock: frames see the old cap or
	// the new one.
	WRITE_ONCE(*(unsigned int *)kp->arg, cap);
	return 0;
}

static const struct kernel_param_ops zqv_tunnel_mtu_ops = {
	.set = zqv_param_set_tunnel_mtu,
	.get = param_get_uint,
};
module_param_cb(tunnel_mtu, &zqv_tunnel_mtu_ops, &tunnel_mtu, 0644);
MODULE_PARM_DESC(tunnel_mtu, "Cap on the MTU of tunnel traffic: 0 for none, else at least 576 (default 1500)");

/* A switch: other values mean nothing, and are refused. */
static int zqv_param_set_debug(const char *val, const struct kernel_param *kp)
{
	unsigned int on;

	// Parsed as unsigned, so "-1" fails to parse and "2" fails the range test.
	if (kstrtouint(val, 0, &on) || on > 1)
		return -EINVAL;
	WRITE_ONCE(*(int *)kp->arg, (int)on);
	return 0;
}

static const struct kernel_param_ops zqv_debug_ops = {
	.set = zqv_param_set_debug,
	.get = param_get_int,
};
module_param_cb(debug, &zqv_debug_ops, &zqv_debug, 0644);
MODULE_PARM_DESC(debug, "Rate-limited per-packet trace lines: 1 on, 0 off (default 0)");

/* Off, a TSO client's frame leaves as one tunnel GSO frame that the
 * upstream device, or the stack in front of it, cuts; on, the module cuts
 * it and encapsulates every segment, for a device that mishandles them.
 */
bool soft_gso;
// Writable at run time: zqv_gso_whole reads it for each GSO frame.
module_param(soft_gso, bool, 0644);
MODULE_PARM_DESC(soft_gso,
		 "Cut TCP GSO frames in the module before encapsulating them: 1 on, 0 leave it to the upstream device (default 0)");

// NULL when the entry could not be created; the module runs without it, and both teardown paths
// test for that.
ZQV_VISIBLE_IF_TEST struct proc_dir_entry *zqv_proc_entry;

// A new counter needs a line here and one in the snapshot of zqv_sum_stats. That snapshot is an
// uninitialised local, so a field added here alone would sum stack garbage.
static void zqv_add_sum(struct zqv_stats_sum *sum, const struct zqv_stats_sum *one)
{
	unsigned int i;

	sum->hook_pkts += one->hook_pkts;
	sum->hook_bytes += one->hook_bytes;
	sum->tx_pkts += one->tx_pkts;
	sum->tx_bytes += one->tx_bytes;
	sum->mac_refused += one->mac_refused;
	sum->decap_pkts += one->decap_pkts;
	sum->decap_bytes += one->decap_bytes;
	sum->flood_pkts += one->flood_pkts;
	sum->deliver_pkts += one->deliver_pkts;
	for (i = 0; i < ARRAY_SIZE(sum->drops); i++)
		sum->drops[i] += one->drops[i];
}

void zqv_sum_stats(struct zqv_stats_sum *sum)
{
	unsigned int cpu;

	memset(sum, 0, sizeof(*sum));
	// Possible rather than online CPUs, so that the counts of a CPU since taken offline stay in
	// the totals.
	for_each_possible_cpu(cpu) {
		const struct zqv_pcpu_stats *s = per_cpu_ptr(zqv_ctx.stats, cpu);
		struct zqv_stats_sum one;
		unsigned int start;

		// Where 64-bit loads can tear, a writer in between makes the pass repeat. The values go to
		// a local first, because adding straight into sum would count a repeated pass twice.
		do {
			start = u64_stats_fetch_begin(&s->syncp);
			one.hook_pkts = s->hook_pkts;
			one.hook_bytes = s->hook_bytes;
			one.tx_pkts = s->tx_pkts;
			one.tx_bytes = s->tx_bytes;
			one.mac_refused = s->mac_refused;
			one.decap_pkts = s->decap_pkts;
			one.decap_bytes = s->decap_bytes;
			one.flood_pkts = s->flood_pkts;
			one.deliver_pkts = s->deliver_pkts;
			memcpy(one.drops, s->drops, sizeof(one.drops));
		} while (u64_stats_fetch_retry(&s->syncp, start));

		zqv_add_sum(sum, &one);
	}
}

/* Indexed by zqv_encap_type. */
static const char *const zqv_encap_names[] = {
	"none", "vlan", "vxlan", "gre-udp", "softgre",
};

// With five names, 4 gives "softgre" and 5 or more gives "?", so an unexpected type never indexes
// past the table.
static const char *zqv_encap_name(u8 encap)
{
	if (encap >= ARRAY_SIZE(zqv_encap_names))
		return "?";
	return zqv_encap_names[encap];
}

/* The upstream interface's name; eth_dev may be torn down meanwhile, and
 * RCU keeps the device readable while we copy it.
 */
void zqv_eth_name(char *buf, size_t len)
{
	struct net_device *eth;

	rcu_read_lock();
	eth = READ_ONCE(zqv_ctx.eth_dev);
	snprintf(buf, len, "%s", eth ? eth->name : "(none)");
	rcu_read_unlock();
}

static void zqv_proc_show_tunnels(struct seq_file *m)
{
	struct zqv_tunnel *t;

	seq_puts(m, "\nTunnels:\n");
	seq_puts(m, "  VLAN  Type      Remote           Key       Port\n");
	// A tunnel being deleted is released only after a grace period, so each record stays readable
	// during the walk.
	rcu_read_lock();
	list_for_each_entry_rcu(t, &zqv_ctx.tunnels, list)
		seq_printf(m, "  %-5u %-9s %pI4  %-9u %u\n", t->vlan_id, zqv_encap_name(t->encap),
			   &t->remote_ip, t->key, ntohs(t->dst_port));
	rcu_read_unlock();
}

static void zqv_proc_show_hooks(struct seq_file *m)
{
	struct zqv_iface_hook *h;

	seq_puts(m, "\nIngress hooks:\n");
	// Held over the whole walk, so nothing in the loop may sleep.
	spin_lock_bh(&zqv_ctx.hooks_lock);
	list_for_each_entry(h, zqv_hooks_held(), list)
		seq_printf(m, "  %s (vlan %u)%s\n", h->dev->name, h->vlan_id,
			   h->is_port ? " [port]" : "");
	spin_unlock_bh(&zqv_ctx.hooks_lock);
}

static void zqv_proc_show_macs(struct seq_file *m)
{
	struct rhashtable_iter iter;
	struct zqv_mac_entry *e;

	seq_puts(m, "\nMAC                Interface      VLAN  Age(s)\n");
	rcu_read_lock();
	rhashtable_walk_enter(&zqv_ctx.mac_table, &iter);
	rhashtable_walk_start(&iter);
	while ((e = (struct zqv_mac_entry *)(rhashtable_walk_next(&iter)))) {
		unsigned long age_ms;

		// The walk returns -EAGAIN when the table is resized and then starts over, so a MAC may be
		// listed twice.
		if (IS_ERR(e))
			continue;
		// Unsigned subtraction gives the right age across a wrap of jiffies. The division below
		// rounds down: 2500 ms prints as 2.
		age_ms = jiffies_to_msecs(jiffies - READ_ONCE(e->last_seen));
		seq_printf(m, "%pM   %-14s %-5u %lu\n", e->mac, e->dev->name, e->vlan_id,
			   age_ms / 1000);
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	rcu_read_unlock();
}

// The seq_file core calls this again with a larger buffer when the output did not fit, so it must
// change no state.
static int zqv_proc_show(struct seq_file *m, void *v)
{
	struct zqv_stats_sum sum;
	unsigned int link_mtu, cap, effective;
	char eth[IFNAMSIZ];

	zqv_sum_stats(&sum);
	seq_printf(m, "vlan_pkts: %llu  vlan_bytes: %llu  macs: %u  timeout: %lus\n", sum.hook_pkts,
		   sum.hook_bytes, (unsigned int)atomic_read(&zqv_ctx.mac_table.nelems),
		   READ_ONCE(zqv_ctx.mac_timeout) / HZ);
	seq_printf(m, "tunnel_tx_pkts: %llu  tunnel_tx_bytes: %llu\n", sum.tx_pkts,
		   sum.tx_bytes);

	link_mtu = READ_ONCE(zqv_ctx.eth_mtu);
	// Read once, so the printed cap and the effective MTU agree. With a link of 1500, a cap of
	// 1400 gives 1400, while 9000 or 0 gives 1500.
	cap = READ_ONCE(tunnel_mtu);
	effective = cap ? min(cap, link_mtu) : link_mtu;
	zqv_eth_name(eth, sizeof(eth));
	seq_printf(m, "eth: %s  link_mtu: %u  tunnel_mtu: %u  effective: %u\n", eth, link_mtu, cap,
		   effective);
	seq_printf(m, "mac_refused: %llu  max_learned: %u\n", sum.mac_refused,
		   READ_ONCE(max_learned));

	zqv_proc_show_tunnels(m);
	zqv_proc_show_hooks(m);
	zqv_proc_show_macs(m);
	return 0;
}

static void zqv_init_anchor(void)
{
	get_random_bytes(zqv_ctx.diag_anchor, ETH_ALEN);
	// Clears the multicast bit and sets the locally administered one, making any random first byte
	// a valid unicast address: 0xA5 becomes 0xA6.
	zqv_ctx.diag_anchor[0] = (zqv_ctx.diag_anchor[0] & 0xFE) | 0x02;
}

/* A 32-bit kernel's sequence counts need their lockdep keys. */
static int __init zqv_stats_alloc(void)
{
	unsigned int cpu;

	zqv_ctx.stats = alloc_percpu(struct zqv_pcpu_stats);
	if (!zqv_ctx.stats)
		return -ENOMEM;
	for_each_possible_cpu(cpu)
		u64_stats_init(&per_cpu_ptr(zqv_ctx.stats, cpu)->syncp);
	return 0;
}

/* The family comes last and goes first: once it is registered a command
 * may reach any part, and while it is, one may still be running.
 */
static int __init zqv_brel_init(void)
{
	int err;

	zqv_ctx.mac_timeout = 300 * HZ;
	zqv_ctx.eth_dev = NULL;
	zqv_init_anchor();

	err = zqv_stats_alloc();
	if (err < 0)
		return err;

	err = zqv_tunnel_init();
	if (err < 0)
		goto err_stats;

	err = zqv_mac_init();
	if (err < 0)
		goto err_tunnel;

	err = zqv_hook_init();
	if (err < 0)
		goto err_mac;

	// Comes after the last jump to err_mac, since only err_hook cancels the work. The MAC table
	// must exist by now, as the work may run any time from here.
	INIT_DELAYED_WORK(&zqv_ctx.gc_work, zqv_mac_gc_work);
	schedule_delayed_work(&zqv_ctx.gc_work, ZQV_GC_PERIOD);

	zqv_proc_entry = proc_create_single_data("zqv_brel", 0444, zqv_net()->proc_net, zqv_proc_show,
						 NULL);

	err = zqv_genl_init();
	if (err < 0)
		goto err_hook;

	pr_info("module loaded (unified ingress, timeout=%lus)\n", zqv_ctx.mac_timeout / HZ);
	return 0;

// The labels fall through, each undoing the step before the one that failed.
err_hook:
	if (zqv_proc_entry)
		proc_remove(zqv_proc_entry);
	// Also waits for a run in progress, so the work is over before the MAC table goes.
	cancel_delayed_work_sync(&zqv_ctx.gc_work);
	zqv_hook_exit();
err_mac:
	zqv_mac_exit();
err_tunnel:
	zqv_tunnel_exit();
err_stats:
	free_percpu(zqv_ctx.stats);
	return err;
}

static void __exit zqv_brel_exit(void)
{
	zqv_genl_exit();
	if (zqv_proc_entry)
		proc_remove(zqv_proc_entry);
	cancel_delayed_work_sync(&zqv_ctx.gc_work);
	zqv_hook_exit();
	zqv_mac_exit();
	// Waits for callbacks already queued with call_rcu, such as zqv_rt_drop_rcu: their code is in
	// this module and must not run after it is unloaded.
	rcu_barrier();
	zqv_tunnel_exit();
	free_percpu(zqv_ctx.stats);
	pr_info("module unloaded\n");
}

module_init(zqv_brel_init);
module_exit(zqv_brel_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Access gateway data plane: VLAN, VXLAN and SoftGRE forwarding of client traffic");
MODULE_VERSION(ZQV_VERSION_STRING);
