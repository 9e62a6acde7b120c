// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/zqv-sim/errno_name.h"

#include <linux/errno.h>

namespace zqvsim {

namespace {

// Turns a kernel-style result into the text shown in scenario output. The switch maps the errno
// values it knows to their symbolic names, and result_text negates a negative result to look it
// up, then puts the minus sign back in front.
const char *errno_name(int e)
{
	switch (e) {
	case EPERM:
		return "EPERM";
	case ENOENT:
		return "ENOENT";
	case ESRCH:
		return "ESRCH";
	case EINTR:
		return "EINTR";
	case EIO:
		return "EIO";
	case ENXIO:
		return "ENXIO";
	case E2BIG:
		return "E2BIG";
	case ENOEXEC:
		return "ENOEXEC";
	case EBADF:
		return "EBADF";
	case ECHILD:
		return "ECHILD";
	case EAGAIN:
		return "EAGAIN";
	case ENOMEM:
		return "ENOMEM";
	case EACCES:
		return "EACCES";
	case EFAULT:
		return "EFAULT";
	case EBUSY:
		return "EBUSY";
	case EEXIST:
		return "EEXIST";
	case ENODEV:
		return "ENODEV";
	case ENOTDIR:
		return "ENOTDIR";
	case EISDIR:
		return "EISDIR";
	case EINVAL:
		return "EINVAL";
	case ENFILE:
		return "ENFILE";
	case EMFILE:
		return "EMFILE";
	case ENOSPC:
		return "ENOSPC";
	case ERANGE:
		return "ERANGE";
	case EDEADLK:
		return "EDEADLK";
	case ENAMETOOLONG:
		return "ENAMETOOLONG";
	case ENOSYS:
		return "ENOSYS";
	case ENODATA:
		return "ENODATA";
	case EPROTO:
		return "EPROTO";
	case EMSGSIZE:
		return "EMSGSIZE";
	case EPROTONOSUPPORT:
		return "EPROTONOSUPPORT";
	case EOPNOTSUPP:
		return "EOPNOTSUPP";
	case EAFNOSUPPORT:
		return "EAFNOSUPPORT";
	case EADDRINUSE:
		return "EADDRINUSE";
	case EADDRNOTAVAIL:
		return "EADDRNOTAVAIL";
	case ENETDOWN:
		return "ENETDOWN";
	case ENETUNREACH:
		return "ENETUNREACH";
	case ENOBUFS:
		return "ENOBUFS";
	case ETIMEDOUT:
		return "ETIMEDOUT";
	case EHOSTUNREACH:
		return "EHOSTUNREACH";
	case EINPROGRESS:
		return "EINPROGRESS";
	}
	// Null makes result_text fall back to the decimal number. An alias such as EWOULDBLOCK, which
	// Linux defines as EAGAIN, cannot get a case of its own, since duplicate case values do not
	// compile.
	return nullptr;
}

} // namespace

std::string result_text(int result)
{
	// Only negative results are looked up: -2 gives "-ENOENT", while a positive 2 prints as "2".
	if (result < 0)
		if (const char *name = errno_name(-result))
			return std::string("-") + name;
	return std::to_string(result);
}

} // namespace zqvsim
