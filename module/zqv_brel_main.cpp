/* zqv_brel: global context, module lifecycle, per-CPU counters. */
#include "module/zqv_brel.h"

#include "kernel/errno.h"
#include "kernel/module.h"
#include "kernel/random.h"

// Defines the module's global context and parameters, sums the per-CPU counters and runs load and
// unload. Loading allocates the counters, then sets up the tunnels and the MAC table, and starts
// the aging work last; unloading goes the other way.
struct zqv_ctx zqv_ctx;

unsigned int tunnel_mtu = 1500;
module_param(tunnel_mtu, uint, 0644);

int zqv_debug;
module_param_named(debug, zqv_debug, int, 0644);

struct proc_dir_entry *zqv_proc_entry;

void zqv_sum_stats(u64 *hook_pkts, u64 *hook_bytes, u64 *tx_pkts, u64 *tx_bytes)
{
	unsigned int cpu;

	*hook_pkts = 0;
	*hook_bytes = 0;
	*tx_pkts = 0;
	*tx_bytes = 0;

	for_each_possible_cpu(cpu) {
		const struct zqv_pcpu_stats *s = per_cpu_ptr(zqv_ctx.stats, cpu);
		u64 hp, hb, tp, tb;
		unsigned int start;

		// Read into locals, so a pass repeated because of a concurrent writer adds nothing twice
		// to the totals.
		do {
			start = u64_stats_fetch_begin(&s->syncp);
			hp = s->hook_pkts;
			hb = s->hook_bytes;
			tp = s->tx_pkts;
			tb = s->tx_bytes;
		} while (u64_stats_fetch_retry(&s->syncp, start));

		*hook_pkts += hp;
		*hook_bytes += hb;
		*tx_pkts += tp;
		*tx_bytes += tb;
	}
}

static void zqv_init_anchor(void)
{
	get_random_bytes(zqv_ctx.diag_anchor, ETH_ALEN);
	// Unicast and locally administered whatever the random byte: 0x01 becomes 0x02.
	zqv_ctx.diag_anchor[0] = (zqv_ctx.diag_anchor[0] & 0xFE) | 0x02;
}

static int __init zqv_brel_init(void)
{
	int err;

	zqv_ctx.mac_timeout = 300 * HZ;
	zqv_ctx.eth_dev = NULL;
	zqv_init_anchor();

	zqv_ctx.stats = alloc_percpu(struct zqv_pcpu_stats);
	if (!zqv_ctx.stats)
		return -ENOMEM;

	err = zqv_tunnel_init();
	if (err < 0)
		goto err_stats;

	err = zqv_mac_init();
	if (err < 0)
		goto err_tunnel;

	// Nothing after this can fail, so no error label has to cancel the work.
	INIT_DELAYED_WORK(&zqv_ctx.gc_work, zqv_mac_gc_work);
	schedule_delayed_work(&zqv_ctx.gc_work, ZQV_GC_PERIOD);

	pr_info("module loaded (unified ingress, timeout=%lus)\n", zqv_ctx.mac_timeout / HZ);
	return 0;

err_tunnel:
	zqv_tunnel_exit();
err_stats:
	free_percpu(zqv_ctx.stats);
	return err;
}

static void __exit zqv_brel_exit(void)
{
	// Stops the work and waits for a running one before its table goes.
	cancel_delayed_work_sync(&zqv_ctx.gc_work);
	zqv_mac_exit();
	rcu_barrier();
	zqv_tunnel_exit();
	free_percpu(zqv_ctx.stats);
	pr_info("module unloaded\n");
}

module_init(zqv_brel_init);
module_exit(zqv_brel_exit);
MODULE_LICENSE("GPL");
