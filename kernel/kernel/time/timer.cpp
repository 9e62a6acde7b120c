// SPDX-License-Identifier: GPL-2.0-or-later
// The machine's clock: jiffies, timers and the work queue. Due timers and
// queued work run on the thread that advances the clock.
#include <condition_variable>
#include <mutex>

#include "kernel/accounting.h"
#include <linux/mutex.h>
#include "kernel/platform.h"
#include <linux/timer.h>
#include <linux/workqueue.h>

// Steps a simulated clock and calls back what falls due on the way. Arming a timer or queueing
// work only links it on a list under clock_lock; clock_advance then moves time from one expiry to
// the next and has run_due call what is due, with the lock released around each callback. A
// delayed work passes through both lists: its timer fires first and moves the work to the works
// list. The sync cancel calls wait on clock_idle while their target is running.
std::atomic<unsigned long> jiffies_counter{0};

struct workqueue_struct {
	int unused;
};

namespace {

workqueue_struct system_queue;

std::mutex advance_lock;
std::mutex clock_lock;
std::condition_variable clock_idle;
LIST_HEAD(timers);
LIST_HEAD(works);
// Set under clock_lock and kept while the callback runs without the lock; the sync cancel calls
// compare against it to know whether to wait.
timer_list *running_timer;
work_struct *running_work;
// Tells a cancel made from inside a callback, where waiting for that same callback would never
// end, from one made on another thread.
thread_local bool on_clock_thread;

// Runs from run_due with clock_lock released, so it can take the lock here. queue_delayed_work has
// already set the work's pending flag.
void delayed_work_timer_fn(struct timer_list *t)
{
	struct delayed_work *dwork = from_timer(dwork, t, timer);
	std::lock_guard g(clock_lock);
	list_add_tail(&dwork->work.entry, &works);
}

// Runs everything due now; returns with the lock held.
void run_due(std::unique_lock<std::mutex> &lk)
{
	for (;;) {
		unsigned long now = jiffies;
		timer_list *due = nullptr;
		// Takes the first due entry in list order. The scan restarts from the head after each
		// callback, since the list may change while the lock is released.
		for (list_head *p = timers.next; p != &timers; p = p->next) {
			timer_list *t = list_entry(p, timer_list, entry);
			if (time_after_eq(now, t->expires)) {
				due = t;
				break;
			}
		}
		if (due) {
			list_del_init(&due->entry);
			// Cleared before the call so that the callback can arm its own timer again. The loop
			// does not touch the timer after the call.
			due->pending = false;
			running_timer = due;
			lk.unlock();
			kern::atomic_enter();
			due->function(due);
			kern::atomic_exit();
			lk.lock();
			running_timer = nullptr;
			clock_idle.notify_all();
			continue;
		}
		// Work gets its turn only when no timer is due, and runs outside the atomic section that
		// surrounds timer callbacks.
		if (list_empty(&works))
			return;
		work_struct *w = list_first_entry(&works, work_struct, entry);
		list_del_init(&w->entry);
		w->pending = false;
		running_work = w;
		lk.unlock();
		w->func(w);
		lk.lock();
		running_work = nullptr;
		clock_idle.notify_all();
	}
}

} // namespace

struct workqueue_struct *system_wq = &system_queue;
struct workqueue_struct *system_percpu_wq = &system_queue;

void timer_setup(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags)
{
	INIT_LIST_HEAD(&timer->entry);
	timer->function = func;
	timer->flags = flags;
	timer->pending = false;
	timer->expires = 0;
}

int mod_timer(struct timer_list *timer, unsigned long expires)
{
	std::lock_guard g(clock_lock);
	int was = timer->pending;
	if (timer->pending)
		list_del(&timer->entry);
	timer->expires = expires;
	list_add_tail(&timer->entry, &timers);
	timer->pending = true;
	return was;
}

void add_timer(struct timer_list *timer)
{
	mod_timer(timer, timer->expires);
}

int del_timer(struct timer_list *timer)
{
	std::lock_guard g(clock_lock);
	if (!timer->pending)
		return 0;
	list_del_init(&timer->entry);
	timer->pending = false;
	return 1;
}

int del_timer_sync(struct timer_list *timer)
{
	std::unique_lock lk(clock_lock);
	int was = timer->pending;
	if (timer->pending) {
		list_del_init(&timer->entry);
		timer->pending = false;
	}
	if (on_clock_thread && running_timer == timer) {
		kern::report_bug("del_timer_sync from the timer's own callback");
		return was;
	}
	clock_idle.wait(lk, [&] { return running_timer != timer; });
	return was;
}

bool timer_pending(const struct timer_list *timer)
{
	std::lock_guard g(clock_lock);
	return timer->pending;
}

void INIT_WORK(struct work_struct *work, work_func_t func)
{
	INIT_LIST_HEAD(&work->entry);
	work->func = func;
	work->pending = false;
}

void INIT_DELAYED_WORK(struct delayed_work *dwork, work_func_t func)
{
	INIT_WORK(&dwork->work, func);
	timer_setup(&dwork->timer, delayed_work_timer_fn, 0);
}

bool queue_work(struct workqueue_struct *, struct work_struct *work)
{
	std::lock_guard g(clock_lock);
	// A work still waiting is refused, but one whose function is running can be queued again,
	// because run_due clears pending first.
	if (work->pending)
		return false;
	work->pending = true;
	list_add_tail(&work->entry, &works);
	return true;
}

bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	if (!delay)
		return queue_work(wq, &dwork->work);
	std::lock_guard g(clock_lock);
	if (dwork->work.pending)
		return false;
	// Marks the work pending while only its timer is linked, so a second request during the delay
	// is refused too.
	dwork->work.pending = true;
	dwork->timer.expires = jiffies + delay;
	list_add_tail(&dwork->timer.entry, &timers);
	dwork->timer.pending = true;
	return true;
}

bool schedule_work(struct work_struct *work)
{
	return queue_work(system_wq, work);
}

bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(system_percpu_wq, dwork, delay);
}

static bool cancel_sync(struct work_struct *work, struct timer_list *timer)
{
	might_sleep();
	std::unique_lock lk(clock_lock);
	bool was = work->pending;
	if (timer && timer->pending) {
		list_del_init(&timer->entry);
		timer->pending = false;
	} else if (work->pending) {
		list_del_init(&work->entry);
	}
	work->pending = false;
	if (on_clock_thread && running_work == work) {
		kern::report_bug("cancel_work_sync from the work's own function");
		return was;
	}
	clock_idle.wait(lk, [&] { return running_work != work && (!timer || running_timer != timer); });
	return was;
}

bool cancel_work_sync(struct work_struct *work)
{
	return cancel_sync(work, nullptr);
}

bool cancel_delayed_work_sync(struct delayed_work *dwork)
{
	return cancel_sync(&dwork->work, &dwork->timer);
}

bool delayed_work_pending(const struct delayed_work *dwork)
{
	std::lock_guard g(clock_lock);
	return dwork->work.pending;
}

namespace kern {

// From 100 with ticks 10 and timers at 103 and 120, the first step is 3 and the first timer runs
// at 103; the next step is the smaller of 17 and the remaining 7, so time ends at 110. With ticks
// 0 it runs only what is due already.
void clock_advance(unsigned long ticks)
{
	std::lock_guard adv(advance_lock);
	on_clock_thread = true;
	std::unique_lock lk(clock_lock);
	unsigned long remaining = ticks;
	for (;;) {
		run_due(lk);
		if (!remaining)
			break;
		unsigned long now = jiffies;
		unsigned long step = remaining;
		for (list_head *p = timers.next; p != &timers; p = p->next) {
			long d = static_cast<long>(list_entry(p, timer_list, entry)->expires - now);
			// A step of at least 1 keeps the loop moving forward.
			if (d < 1)
				d = 1;
			if (static_cast<unsigned long>(d) < step)
				step = static_cast<unsigned long>(d);
		}
		jiffies_counter.store(now + step, std::memory_order_relaxed);
		remaining -= step;
	}
	on_clock_thread = false;
}

unsigned long jiffies_now()
{
	return jiffies;
}

void clock_reset(unsigned long start)
{
	std::lock_guard g(clock_lock);
	INIT_LIST_HEAD(&timers);
	INIT_LIST_HEAD(&works);
	running_timer = nullptr;
	running_work = nullptr;
	jiffies_counter.store(start, std::memory_order_relaxed);
}

} // namespace kern
