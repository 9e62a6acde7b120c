// SPDX-License-Identifier: GPL-2.0-or-later
// Compiler helpers with the kernel's names.
#pragma once

#include <cstddef>
#include <type_traits>

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define __always_unused __attribute__((unused))
#define __maybe_unused __attribute__((unused))
#define __aligned(x) __attribute__((aligned(x)))
#define __packed __attribute__((packed))
#define ____cacheline_aligned_in_smp __attribute__((aligned(64)))

// Single-word shared fields are read and written with these, as in the
// kernel; they are relaxed atomics so that racing readers are well defined.
// The generic builtins take the byte-order types too (see linux/types.h).
namespace kern {
template <class T>
[[gnu::always_inline]] inline T read_once(const T *p)
{
	T v;
	__atomic_load(p, &v, __ATOMIC_RELAXED);
	return v;
}

template <class T>
[[gnu::always_inline]] inline void write_once(T *p, std::type_identity_t<T> v)
{
	__atomic_store(p, &v, __ATOMIC_RELAXED);
}
} // namespace kern

#define READ_ONCE(x) kern::read_once(&(x))
#define WRITE_ONCE(x, v) kern::write_once(&(x), (v))

#define barrier() __asm__ __volatile__("" ::: "memory")
#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define smp_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)

#define container_of(ptr, type, member) \
	(reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member)))

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#define min_t(type, a, b) ((type)(a) < (type)(b) ? (type)(a) : (type)(b))
#define max_t(type, a, b) ((type)(a) > (type)(b) ? (type)(a) : (type)(b))

static inline void cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#else
	__asm__ __volatile__("" ::: "memory");
#endif
}
