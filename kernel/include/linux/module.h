// SPDX-License-Identifier: GPL-2.0-or-later
// Module declarations. A module is a shared object: loading maps a fresh
// image of it, so its statics start as a freshly loaded module's do.
#pragma once

#include <atomic>

#include <linux/moduleparam.h>

// What pins a module: references taken by the subsystems that call into it
// (a running netlink dump), on top of the loader's own. rmmod refuses while
// any is held, as the kernel's does.
struct module {
	std::atomic<int> refcnt;
	std::atomic<bool> live;
};

extern "C" struct module __this_module;
#define THIS_MODULE (&__this_module)

// False once the module is going away; then the caller must not call in.
bool try_module_get(struct module *mod);
void module_put(struct module *mod);
unsigned int module_refcount(struct module *mod);

#define __init
#define __exit
#define __read_mostly

#define module_init(fn)                              \
	extern "C" { struct module __this_module = {}; } \
	extern "C" int init_module(void)             \
	{                                            \
		return fn();                         \
	}
#define module_exit(fn)                              \
	extern "C" void cleanup_module(void)         \
	{                                            \
		fn();                                \
	}

#define MODULE_LICENSE(text) extern "C" const char __module_license[] = text
#define MODULE_AUTHOR(text)
#define MODULE_DESCRIPTION(text)
#define MODULE_VERSION(text) extern "C" const char __module_version[] = text
