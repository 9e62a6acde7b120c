// SPDX-License-Identifier: GPL-2.0-or-later
// Kernel timers on the machine's clock.
#pragma once

#include <linux/compiler.h>
#include <linux/jiffies.h>
#include <linux/list.h>

// A timer embedded in its owner's object: the callback receives just the timer_list pointer, and
// from_timer gets back from it to the owner.
struct timer_list {
	struct list_head entry;
	unsigned long expires;
	void (*function)(struct timer_list *);
	unsigned int flags;
	bool pending;
};

void timer_setup(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags);
// Returns 1 when the timer was pending before.
int mod_timer(struct timer_list *timer, unsigned long expires);
void add_timer(struct timer_list *timer);
int del_timer(struct timer_list *timer);
int del_timer_sync(struct timer_list *timer);
bool timer_pending(const struct timer_list *timer);

// var appears only inside decltype, unevaluated, so it may be the very pointer being initialized;
// callback_timer must point at its timer_fieldname member.
#define from_timer(var, callback_timer, timer_fieldname) \
	container_of(callback_timer, std::remove_reference_t<decltype(*(var))>, timer_fieldname)
