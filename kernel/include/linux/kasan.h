// SPDX-License-Identifier: GPL-2.0-or-later
// Whether AddressSanitizer watches this build (gcc says so with a macro,
// clang with a feature test); the allocators then leave each object to the
// C heap so that it sees every use after free.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZQV_KASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQV_KASAN 1
#endif
#endif
