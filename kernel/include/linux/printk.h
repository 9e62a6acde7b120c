// SPDX-License-Identifier: GPL-2.0-or-later
// printk and its levels, into the log the host owns.
#pragma once

#include <cstdarg>

#include <linux/compiler.h>
#include <linux/types.h>

// Declares the logging and formatting calls and wraps printk in one macro per level. A level is a
// string literal pasted in front of the format, so KERN_ERR is the byte 1 followed by the
// character 3, and the message carries its own level. That pasting requires the format to be a
// literal too.
#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"

#define LOGLEVEL_DEFAULT 4

// The compiler checks arguments from the second on against fmt.
__attribute__((format(printf, 1, 2))) int printk(const char *fmt, ...);
int vprintk(const char *fmt, va_list args);

// Kernel-flavoured formatting: the C conversions plus %pM (MAC address) and
// %pI4 (IPv4 address in network order). Returns the length the whole text
// would have, like vsnprintf.
int vsnprintf_k(char *buf, size_t size, const char *fmt, va_list args);
int snprintf_k(char *buf, size_t size, const char *fmt, ...);

#ifndef pr_fmt
// A source that defines pr_fmt before including this header puts its own prefix on its pr_
// messages.
#define pr_fmt(fmt) fmt
#endif

#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
// Drops its arguments unevaluated, so they must not carry needed side effects.
#define pr_debug(fmt, ...) do { } while (0)

#include <linux/ratelimit.h>

// The static state belongs to the call site and is shared by the threads passing through it, so
// one noisy message does not use up another's allowance.
#define printk_ratelimited(fmt, ...)                                        \
	({                                                                  \
		static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL, \
					      DEFAULT_RATELIMIT_BURST);     \
		if (__ratelimit(&_rs))                                      \
			printk(fmt, ##__VA_ARGS__);                         \
	})

#define pr_warn_ratelimited(fmt, ...) printk_ratelimited(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_ratelimited(fmt, ...) printk_ratelimited(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_ratelimited(fmt, ...) printk_ratelimited(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define net_warn_ratelimited(fmt, ...) pr_warn_ratelimited(fmt, ##__VA_ARGS__)
#define net_info_ratelimited(fmt, ...) pr_info_ratelimited(fmt, ##__VA_ARGS__)
