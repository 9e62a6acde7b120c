// SPDX-License-Identifier: GPL-2.0-or-later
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
// The Nth named operation from now on fails, whichever it is (1 = the
// next one); 0 disarms.
void fault_fail_nth_op(unsigned long n);
void fault_off();
// Allocations counted while injection was armed, since the last
// fault_off or fault_fail_nth.
unsigned long fault_alloc_count();
// Named operations called while injection was armed, since the last
// fault_off or fault_fail_nth_op.
unsigned long fault_op_count();
// The named operation that failed last since the last fault_off, or "".
std::string fault_failed_op();
// How many faults were injected since the last fault_off.
unsigned long fault_injected();

// Called by the kernel layer at each allocation and named operation.
bool should_fail_alloc(Kind k);
bool should_fail_op(const char *name);

} // namespace kern
