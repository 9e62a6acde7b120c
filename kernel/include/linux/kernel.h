// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's general helpers: string functions, formatting into buffers,
// integer limits.
#pragma once

#include <climits>
#include <cstdio>
#include <cstring>

#include <linux/compiler.h>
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

#define min(a, b) ((a) < (b) ? (a) : (b))
#define max(a, b) ((a) > (b) ? (a) : (b))
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
