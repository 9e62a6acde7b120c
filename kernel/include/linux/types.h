// Fixed-width kernel types. Big-endian tagged types are plain integers here:
// byte order is handled explicitly with the byteorder helpers.
#pragma once

#include <cstddef>
#include <cstdint>

// System headers (the C library's, libmnl's) include this path for the
// user-space API's types; those come first so that both can meet.
#include_next <linux/types.h>

// The same base types as the Linux user-space headers, so both can meet.
using u8 = unsigned char;
using u16 = unsigned short;
using u32 = unsigned int;
using u64 = unsigned long long;
using s8 = signed char;
using s16 = short;
using s32 = int;
using s64 = long long;

using __u8 = u8;
using __u16 = u16;
using __u32 = u32;
using __u64 = u64;
using __s32 = s32;

using __be16 = u16;
using __be32 = u32;
using __be64 = u64;
using __le16 = u16;
using __le32 = u32;
using __sum16 = u16;
using __wsum = u32;

using gfp_t = unsigned int;
