// SPDX-License-Identifier: GPL-2.0-or-later
// A failure of the exchange itself (transport, family lookup, malformed
// reply), as opposed to the module's answer to a request, which comes back
// as an errno in the reply.
#pragma once

#include <stdexcept>
#include <string>

namespace client {

class Error : public std::runtime_error {
public:
	// code: the errno behind the failure, 0 when there is none.
	Error(std::string context, std::string reason, int code = 0);
	// Builds the reason from strerror(code).
	static Error from_errno(std::string context, int code);

	const std::string &context() const { return context_; }
	const std::string &reason() const { return reason_; }
	int code() const { return code_; }

private:
	std::string context_;
	std::string reason_;
	int code_;
};

} // namespace client
