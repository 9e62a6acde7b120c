// SPDX-License-Identifier: GPL-2.0-or-later
#include <linux/printk.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/platform.h"

namespace {

// Formats kernel-style messages and hands them to the platform's log. vsnprintf_k splits the
// format into literal text and single conversions, lets the C library render most of them, and
// appends through one helper that truncates but keeps counting. vprintk uses that count to size
// its text, in one measuring and one writing pass. The rate limiter decides per window of jiffies
// whether a caller may print, and reports what it held back.
void put(char *buf, size_t size, size_t &len, const char *s, size_t n)
{
	if (len < size) {
		// One byte stays reserved for the terminator. With size 8 and len 5, a piece of 4 has room
		// for 2, yet len becomes 9, so the caller learns the full length.
		size_t room = size - 1 - len;
		std::memcpy(buf + len, s, n < room ? n : room);
	}
	len += n;
}

int format_pointer(char ext, const char *&fmt, const void *p, char *out, size_t outsz)
{
	const u8 *b = static_cast<const u8 *>(p);
	if (ext == 'M')
		return std::snprintf(out, outsz, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2],
				     b[3], b[4], b[5]);
	// The caller has consumed the 'I'; the '4' is taken here through the fmt reference. Bytes
	// print in memory order, so a network-order address reads correctly.
	if (ext == 'I' && *fmt == '4') {
		fmt++;
		return std::snprintf(out, outsz, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
	}
	return std::snprintf(out, outsz, "%p", p);
}

} // namespace

int vsnprintf_k(char *buf, size_t size, const char *fmt, va_list args)
{
	size_t len = 0;
	char piece[128];

	while (*fmt) {
		const char *pct = std::strchr(fmt, '%');
		if (!pct) {
			put(buf, size, len, fmt, std::strlen(fmt));
			break;
		}
		put(buf, size, len, fmt, static_cast<size_t>(pct - fmt));
		fmt = pct + 1;
		if (*fmt == '%') {
			put(buf, size, len, "%", 1);
			fmt++;
			continue;
		}

		// One conversion: [flags][width][.precision][length]conversion.
		std::string directive = "%";
		// A width or precision: digits, or '*' taking the next argument.
		auto number = [&] {
			if (*fmt == '*') {
				// The argument's value is written into the directive as digits, so the later
				// snprintf call needs only the value to convert.
				directive += std::to_string(va_arg(args, int));
				fmt++;
				return;
			}
			while (*fmt >= '0' && *fmt <= '9')
				directive += *fmt++;
		};
		while (*fmt && std::strchr("-+ #0", *fmt))
			directive += *fmt++;
		number();
		if (*fmt == '.') {
			directive += *fmt++;
			number();
		}
		std::string length;
		while (*fmt && std::strchr("hlzjt", *fmt))
			length += *fmt++;
		char conv = *fmt ? *fmt++ : '\0';
		int n = 0;

		switch (conv) {
		case 'd':
		case 'i':
		case 'u':
		case 'x':
		case 'X':
		case 'o': {
			std::string f = directive + length + conv;
			// These lengths are all fetched as long long, which relies on 64-bit long and size_t.
			// Shorter types arrive promoted to int.
			if (length == "ll" || length == "l" || length == "z" || length == "j" ||
			    length == "t")
				n = std::snprintf(piece, sizeof(piece), f.c_str(), va_arg(args, long long));
			else
				n = std::snprintf(piece, sizeof(piece), f.c_str(), va_arg(args, int));
			break;
		}
		case 'c':
			n = std::snprintf(piece, sizeof(piece), (directive + 'c').c_str(), va_arg(args, int));
			break;
		case 's': {
			const char *s = va_arg(args, const char *);
			std::string f = directive + 's';
			// Measured first and given its own buffer, since a string may exceed piece. A
			// precision still limits how much of s is read.
			int need = std::snprintf(nullptr, 0, f.c_str(), s ? s : "(null)");
			std::string tmp(static_cast<size_t>(need) + 1, '\0');
			std::snprintf(tmp.data(), tmp.size(), f.c_str(), s ? s : "(null)");
			put(buf, size, len, tmp.data(), static_cast<size_t>(need));
			continue;
		}
		case 'p': {
			const void *p = va_arg(args, const void *);
			// Any letter directly after %p is swallowed as an extension, even one format_pointer
			// doesn't know and prints as a plain pointer.
			char ext = (*fmt >= 'A' && *fmt <= 'Z') || (*fmt >= 'a' && *fmt <= 'z') ? *fmt++ : 0;
			char raw[64];
			int rn = format_pointer(ext, fmt, p, raw, sizeof(raw));
			// Printed as a string so that width and flags apply to the finished address text.
			n = std::snprintf(piece, sizeof(piece), (directive + 's').c_str(), raw);
			(void)rn;
			break;
		}
		default:
			// An unknown conversion is echoed and takes no argument; a lone '%' at the end of the
			// format comes out as it is.
			put(buf, size, len, directive.data(), directive.size());
			if (conv)
				put(buf, size, len, &conv, 1);
			continue;
		}
		// snprintf reports the wanted length, which can exceed piece; only the 127 characters
		// really there are copied.
		if (n > 0)
			put(buf, size, len, piece, static_cast<size_t>(n) < sizeof(piece) ? static_cast<size_t>(n) : sizeof(piece) - 1);
	}
	if (size)
		buf[len < size ? len : size - 1] = '\0';
	return static_cast<int>(len);
}

int snprintf_k(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf_k(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

int vprintk(const char *fmt, va_list args)
{
	int level = LOGLEVEL_DEFAULT;
	// A level prefix is two characters, the KERN_SOH byte and a digit: digit '4' gives level 4.
	// The text starts after it.
	if (fmt[0] == KERN_SOH[0] && fmt[1] >= '0' && fmt[1] <= '7') {
		level = fmt[1] - '0';
		fmt += 2;
	}
	va_list copy;
	// The measuring pass uses up its va_list, so it works on a copy and leaves args for the second
	// pass.
	va_copy(copy, args);
	int need = vsnprintf_k(nullptr, 0, fmt, copy);
	va_end(copy);
	std::string text(static_cast<size_t>(need) + 1, '\0');
	vsnprintf_k(text.data(), text.size(), fmt, args);
	text.resize(static_cast<size_t>(need));
	kern::log_line(level, text);
	return need;
}

int printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vprintk(fmt, ap);
	va_end(ap);
	return n;
}

int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
	int expected = 0;
	// A caller that finds the state busy is refused at once rather than made to wait, and isn't
	// counted in missed.
	if (!rs->lock.compare_exchange_strong(expected, 1, std::memory_order_acquire))
		return 0;

	unsigned long now = jiffies;
	int ok;
	if (!rs->begin)
		rs->begin = now;
	// With begin 100, interval 50 and burst 2, calls at 101 and 102 pass and 103 is missed. 150
	// still belongs to the old window; 151 reports 1 suppressed and opens a new one.
	if (time_after(now, rs->begin + rs->interval)) {
		if (rs->missed) {
			printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
			rs->missed = 0;
		}
		rs->begin = now;
		rs->printed = 0;
	}
	// A burst of 0 refuses every call.
	if (rs->burst && rs->burst > rs->printed) {
		rs->printed++;
		ok = 1;
	} else {
		rs->missed++;
		ok = 0;
	}
	rs->lock.store(0, std::memory_order_release);
	return ok;
}
