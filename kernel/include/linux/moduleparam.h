// Module parameters: set at load and through their parameter files.
#pragma once

#include <linux/types.h>

struct kernel_param;

struct kernel_param_ops {
	int (*set)(const char *val, const struct kernel_param *kp);
	// Writes the value and a newline into buffer (at least 4096 bytes).
	int (*get)(char *buffer, const struct kernel_param *kp);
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

namespace kern {
// Lives in the module image; adds its parameter while the image is mapped.
struct param_registration {
	const struct kernel_param *param;
	explicit param_registration(const struct kernel_param *p);
	~param_registration();
};
} // namespace kern

#define module_param_named(name, value, type, perm)                                        \
	static const struct kernel_param __param_##name = { #name, &param_ops_##type, (perm), \
							    &(value) };                    \
	static kern::param_registration __param_reg_##name(&__param_##name)

#define module_param(name, type, perm) module_param_named(name, name, type, perm)

int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtoint(const char *s, unsigned int base, int *res);
int kstrtoul(const char *s, unsigned int base, unsigned long *res);
int kstrtobool(const char *s, bool *res);
