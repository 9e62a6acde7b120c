// SPDX-License-Identifier: GPL-2.0-or-later
// Kernel file reads, for the few machine files the kernel looks at (sysfs).
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <linux/types.h>

typedef unsigned short umode_t;
typedef void *fl_owner_t;

struct file;

// The file, or an error pointer: -ENOENT when the machine cannot read it,
// -EACCES when opened for writing.
struct file *filp_open(const char *filename, int flags, umode_t mode);
// Bytes read from *pos (advanced), 0 at the end, or a negative errno.
ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
int filp_close(struct file *filp, fl_owner_t id);
