// SPDX-License-Identifier: GPL-2.0-or-later
#include <linux/seq_file.h>

#include <cstdarg>
#include <cstring>

#include <linux/printk.h>

namespace {

// Appends text to a fixed buffer, with count equal to size as the overflow mark. Once set, the
// mark stays, because later writes find no room, and the caller can retry with a larger buffer.
void set_overflow(struct seq_file *m)
{
	m->count = m->size;
}

} // namespace

void seq_printf(struct seq_file *m, const char *fmt, ...)
{
	if (m->count >= m->size)
		return;
	va_list ap;
	va_start(ap, fmt);
	size_t room = m->size - m->count;
	int n = vsnprintf_k(m->buf + m->count, room, fmt, ap);
	va_end(ap);
	if (n < 0 || static_cast<size_t>(n) >= room)
		set_overflow(m);
	else
		m->count += static_cast<size_t>(n);
}

int seq_write(struct seq_file *m, const void *data, size_t len)
{
	// The strict comparison keeps a full buffer distinct from the mark: with size 8 and count 5,
	// two bytes fit and three overflow.
	if (m->count + len < m->size) {
		std::memcpy(m->buf + m->count, data, len);
		m->count += len;
		return 0;
	}
	set_overflow(m);
	return -1;
}

void seq_puts(struct seq_file *m, const char *s)
{
	seq_write(m, s, std::strlen(s));
}

void seq_putc(struct seq_file *m, char c)
{
	seq_write(m, &c, 1);
}

bool seq_has_overflowed(const struct seq_file *m)
{
	return m->count == m->size;
}
