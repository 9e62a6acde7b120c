// SPDX-License-Identifier: GPL-2.0-or-later
// Module parameters: set at load and through their parameter files.
#pragma once

#include <linux/types.h>

struct kernel_param;

struct kernel_param_ops {
	unsigned int flags;
	// 0 or a negative errno; a refused value must leave kp->arg as it was.
	int (*set)(const char *val, const struct kernel_param *kp);
	// Writes the value and a newline into buffer (at least 4096 bytes).
	int (*get)(char *buffer, const struct kernel_param *kp);
	void (*free)(void *arg);
};

struct kernel_param {
	const char *name;
	const struct kernel_param_ops *ops;
	u16 perm;
	void *arg;
};

extern const struct kernel_param_ops param_ops_uint;
extern const struct kernel_param_ops param_ops_int;
extern const struct kernel_param_ops param_ops_ulong;
extern const struct kernel_param_ops param_ops_bool;

// The standard operations, for set and get functions of a module's own.
int param_set_uint(const char *val, const struct kernel_param *kp);
int param_get_uint(char *buffer, const struct kernel_param *kp);
int param_set_int(const char *val, const struct kernel_param *kp);
int param_get_int(char *buffer, const struct kernel_param *kp);
int param_set_ulong(const char *val, const struct kernel_param *kp);
int param_get_ulong(char *buffer, const struct kernel_param *kp);
int param_set_bool(const char *val, const struct kernel_param *kp);
int param_get_bool(char *buffer, const struct kernel_param *kp);

namespace kern {
// Lives in the module image; adds its parameter while the image is mapped.
struct param_registration {
	const struct kernel_param *param;
	explicit param_registration(const struct kernel_param *p);
	~param_registration();
};
} // namespace kern

// ops is a const struct kernel_param_ops *, arg what its functions get as
// kp->arg; load-time values and parameter-file writes both go through ops->set.
#define module_param_cb(name, ops, arg, perm)                                                  \
	static const struct kernel_param __param_##name = { #name, (ops), (perm), (arg) };     \
	static kern::param_registration __param_reg_##name(&__param_##name)

#define module_param_named(name, value, type, perm) module_param_cb(name, &param_ops_##type, &(value), perm)

#define module_param(name, type, perm) module_param_named(name, name, type, perm)

// Descriptions are for modinfo, which the machine has not.
#define MODULE_PARM_DESC(_parm, desc) static_assert(sizeof(desc) > 1, "empty description of " #_parm)

int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtoint(const char *s, unsigned int base, int *res);
int kstrtoul(const char *s, unsigned int base, unsigned long *res);
int kstrtobool(const char *s, bool *res);
