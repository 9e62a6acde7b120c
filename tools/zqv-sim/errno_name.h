// SPDX-License-Identifier: GPL-2.0-or-later
// Results as the scenario output shows them: 0, or -ENAME.
#pragma once

#include <string>

namespace zqvsim {

// "0", "-ENOMEM", or the number when the errno has no name here.
std::string result_text(int result);

} // namespace zqvsim
