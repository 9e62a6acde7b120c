// SPDX-License-Identifier: GPL-2.0-or-later
// Sequential files: the buffer a proc show function prints into.
#pragma once

#include <cstddef>

#include <linux/compiler.h>

struct seq_file {
	char *buf;
	size_t size;
	size_t count;
	// The data pointer given when the file was created (the kernel's
	// m->private; that name is a C++ keyword).
	void *private_;
};

// %pM and %pI4 print as in the kernel's printk.
__attribute__((format(printf, 2, 3))) void seq_printf(struct seq_file *m, const char *fmt, ...);
void seq_puts(struct seq_file *m, const char *s);
void seq_putc(struct seq_file *m, char c);
int seq_write(struct seq_file *m, const void *data, size_t len);
// True once the text did not fit; the reader then retries with a larger
// buffer, running the show function again.
bool seq_has_overflowed(const struct seq_file *m);
