// Neighbours with counted references.
#pragma once

#include "kernel/atomic.h"
#include "kernel/types.h"

struct net_device;

struct neighbour {
	atomic_t refcnt;
	struct net_device *dev;
	__be32 primary_key;
	u8 nud_state;
	u8 ha[6];
};

void neigh_hold(struct neighbour *n);
void neigh_release(struct neighbour *n);

namespace kern {
// A neighbour with one reference, owned by the caller.
struct neighbour *neigh_alloc(struct net_device *dev, __be32 addr);
}
