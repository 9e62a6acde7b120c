// Fault injection: make the Nth allocation fail, every allocation of a
// kind, or a named operation ("rhashtable_init", "nf_register_net_hook",
// "genl_register_family", "register_netdevice_notifier", ...).
#pragma once

#include <string>

#include "kernel/accounting.h"

namespace kern {

// The Nth allocation from now on fails (1 = the next one); 0 disarms.
void fault_fail_nth(unsigned long n);
// Every allocation of this kind fails until fault_off.
void fault_fail_kind(Kind k);
// Every call of the named operation fails until fault_off.
void fault_fail_op(const std::string &name);
void fault_off();
// Allocations counted while injection was armed, since the last
// fault_off or fault_fail_nth.
unsigned long fault_alloc_count();
// How many faults were injected since the last fault_off.
unsigned long fault_injected();

// Called by the kernel layer at each allocation and named operation.
bool should_fail_alloc(Kind k);
bool should_fail_op(const char *name);

} // namespace kern
