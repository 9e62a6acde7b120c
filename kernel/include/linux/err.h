// SPDX-License-Identifier: GPL-2.0-or-later
// Error values carried in pointers.
#pragma once

#include <cstdint>

#include <linux/compiler.h>

// Lets one pointer carry either an address or a negative errno, by using the top 4095 values of
// the address range for errors.
#define MAX_ERRNO 4095

#define IS_ERR_VALUE(x) unlikely((unsigned long)(void *)(x) >= (unsigned long)-MAX_ERRNO)

static inline void *ERR_PTR(long error)
{
	return reinterpret_cast<void *>(static_cast<intptr_t>(error));
}

static inline long PTR_ERR(const void *ptr)
{
	return static_cast<long>(reinterpret_cast<intptr_t>(ptr));
}

static inline bool IS_ERR(const void *ptr)
{
	// As unsigned values, -4095 to -1 are the largest, so one comparison finds them; NULL is not
	// among them.
	return reinterpret_cast<uintptr_t>(ptr) >= static_cast<uintptr_t>(-MAX_ERRNO);
}

static inline bool IS_ERR_OR_NULL(const void *ptr)
{
	return !ptr || IS_ERR(ptr);
}

static inline int PTR_ERR_OR_ZERO(const void *ptr)
{
	return IS_ERR(ptr) ? static_cast<int>(PTR_ERR(ptr)) : 0;
}
