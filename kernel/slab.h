// kmalloc and friends, accounted and open to fault injection.
#pragma once

#include <cstddef>

#include "kernel/gfp.h"
#include "kernel/rcupdate.h"

void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void *kcalloc(size_t n, size_t size, gfp_t flags);
void kfree(const void *p);
size_t ksize(const void *p);
