// Module declarations. A module is a shared object: loading maps a fresh
// image of it, so its statics start as a freshly loaded module's do.
#pragma once

#include "kernel/moduleparam.h"

#define __init
#define __exit
#define __read_mostly

#define module_init(fn)                              \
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
