// SPDX-License-Identifier: GPL-2.0-or-later
// Files are served whole from the machine when they are opened, the way a
// sysfs attribute is rendered once per open.
#include <linux/fs.h>

#include <cstring>
#include <memory>
#include <string>

#include "kernel/accounting.h"
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/mutex.h>
#include "kernel/platform.h"

// Serves read-only files from memory: filp_open copies the whole text from the current host,
// kernel_read hands out pieces of that copy, and filp_close frees it. The caller owns the file
// from open to close, and the accounting rises and falls with it.
struct file {
	std::string contents;
};

struct file *filp_open(const char *filename, int flags, umode_t)
{
	might_sleep();
	if ((flags & O_ACCMODE) != O_RDONLY)
		return static_cast<struct file *>(ERR_PTR(-EACCES));
	host::Host *h = kern::current_host();
	std::optional<std::string> text = h ? h->read_file(filename) : std::nullopt;
	if (!text)
		return static_cast<struct file *>(ERR_PTR(-ENOENT));
	auto f = std::make_unique<struct file>();
	f->contents = std::move(*text);
	kern::acct_get(kern::Kind::file);
	return f.release();
}

ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos)
{
	might_sleep();
	if (IS_ERR_OR_NULL(file))
		return -EBADF;
	loff_t at = pos ? *pos : 0;
	if (at < 0)
		return -EINVAL;
	size_t size = file->contents.size();
	// A position at or past the end is end of file, which also keeps the subtraction below from
	// wrapping.
	if (static_cast<size_t>(at) >= size)
		return 0;
	// With 10 bytes, position 8 and count 5, this copies 2 and moves the position to 10; the next
	// read returns 0.
	size_t n = std::min(count, size - static_cast<size_t>(at));
	std::memcpy(buf, file->contents.data() + at, n);
	if (pos)
		*pos = at + static_cast<loff_t>(n);
	return static_cast<ssize_t>(n);
}

int filp_close(struct file *filp, fl_owner_t)
{
	if (IS_ERR_OR_NULL(filp)) {
		kern::report_bug("filp_close: not an open file");
		return -EBADF;
	}
	std::unique_ptr<struct file> gone(filp);
	kern::acct_put(kern::Kind::file);
	return 0;
}
