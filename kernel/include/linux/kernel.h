// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's general helpers: string functions, formatting into buffers,
// integer limits.
#pragma once

#include <climits>
#include <cstdio>
#include <cstring>

#include <linux/compiler.h>
#include <linux/errno.h>
#include <linux/moduleparam.h>
#include <linux/types.h>

using std::memcmp;
using std::memcpy;
using std::memmove;
using std::memset;
using std::snprintf;
using std::strchr;
using std::strcmp;
using std::strlen;
using std::strncmp;
using std::strstr;

#include <sys/types.h>

using umode_t = unsigned short;

// Copies src into dest of size bytes, always terminated: the length
// copied, or -E2BIG when src was cut (or size is 0).
static inline ssize_t strscpy(char *dest, const char *src, size_t size)
{
	if (!size)
		return -E2BIG;
	size_t len = strnlen(src, size);
	if (len == size) {
		memcpy(dest, src, size - 1);
		dest[size - 1] = '\0';
		return -E2BIG;
	}
	memcpy(dest, src, len + 1);
	return static_cast<ssize_t>(len);
}

#define min(a, b) ((a) < (b) ? (a) : (b))
#define max(a, b) ((a) > (b) ? (a) : (b))
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
