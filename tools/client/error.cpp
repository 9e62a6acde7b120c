// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/client/error.h"

#include <cstring>

namespace client {

// The base is initialised first, so its text is joined from both strings before the members move
// them away.
Error::Error(std::string context, std::string reason, int code)
	: std::runtime_error(context + ": " + reason), context_(std::move(context)),
	  reason_(std::move(reason)), code_(code)
{
}

Error Error::from_errno(std::string context, int code)
{
	return Error(std::move(context), std::strerror(code), code);
}

} // namespace client
