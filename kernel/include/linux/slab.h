// SPDX-License-Identifier: GPL-2.0-or-later
// kmalloc and friends, accounted and open to fault injection.
#pragma once

#include <cstddef>

#include <linux/gfp.h>
#include <linux/kasan.h>
#include <linux/kcsan.h>
#include <linux/rcupdate.h>

// Under the sanitizers every object is its own malloc chunk, so that they
// see each use after free (and report a double free themselves).
#if defined(ZQV_KASAN) || defined(ZQV_KCSAN)
#define ZQV_SLAB_PER_OBJECT 1
#endif

void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void *kcalloc(size_t n, size_t size, gfp_t flags);
void kfree(const void *p);
// The usable size: at least what was asked for, the size class for small
// objects.
size_t ksize(const void *p);

// Large arrays (hash buckets); one kind of object with kmalloc here.
void *kvmalloc(size_t size, gfp_t flags);
void *kvzalloc(size_t size, gfp_t flags);
void kvfree(const void *p);

namespace kern {
// Memory kmalloc maps itself, outside the C heap (mallinfo does not see it).
size_t slab_mapped_bytes();
// Bytes the size-class caches hold for reuse (free objects, blocks not yet
// handed to a class): memory that no object occupies.
size_t slab_idle_bytes();
}
