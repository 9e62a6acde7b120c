# SPDX-License-Identifier: GPL-2.0-or-later
# Kernel log lines that are a bug whatever the test did: sourced by the
# guest-side suite (lib.sh) and by the MIPS runner, which reads its guest's
# log from the host.
REPORT_RE='WARNING:|BUG:|KASAN|UBSAN|Oops|general protection|kernel BUG|possible circular locking'
REPORT_RE+='|inconsistent lock state|possible recursive locking|suspicious RCU usage'
REPORT_RE+='|sleeping function called from invalid context|scheduling while atomic'
REPORT_RE+='|unregister_netdevice: waiting for|refcount_t:|list_add corruption|list_del corruption'
REPORT_RE+='|blocked for more than|detected stalls|Call Trace:|Kernel panic|kmemleak'
REPORT_RE+='|non-static key|Disabling lock debugging|turning off the locking correctness validator'
