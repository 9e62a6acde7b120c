// SPDX-License-Identifier: GPL-2.0-or-later
// Data-race checking hooks. Under ThreadSanitizer they tell it what it
// cannot see for itself: liburcu is not instrumented, so grace periods and
// its callback queue order nothing, and sequence-count readers race with
// their writer by design (they retry). Elsewhere they compile to nothing.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZQV_KCSAN 1
#endif
#endif
#if !defined(ZQV_KCSAN) && defined(__SANITIZE_THREAD__)
#define ZQV_KCSAN 1
#endif

#ifdef ZQV_KCSAN
extern "C" {
void __tsan_acquire(void *addr);
void __tsan_release(void *addr);
void AnnotateIgnoreReadsBegin(const char *file, int line);
void AnnotateIgnoreReadsEnd(const char *file, int line);
}
#endif

namespace kern {

// What this thread did before release(p) happens before what another does
// after a later acquire(p).
inline void kcsan_release(const void *p)
{
#ifdef ZQV_KCSAN
	__tsan_release(const_cast<void *>(p));
#else
	(void)p;
#endif
}

inline void kcsan_acquire(const void *p)
{
#ifdef ZQV_KCSAN
	__tsan_acquire(const_cast<void *>(p));
#else
	(void)p;
#endif
}

} // namespace kern

// Reads a sequence count protects: a torn read is retried, not a race.
static inline void kcsan_nestable_atomic_begin(void)
{
#ifdef ZQV_KCSAN
	AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
}

static inline void kcsan_nestable_atomic_end(void)
{
#ifdef ZQV_KCSAN
	AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
}
