// SPDX-License-Identifier: GPL-2.0-or-later
// The module loader, for the machine: insmod and rmmod of the one module,
// and its parameter files.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kern {

using ParamList = std::vector<std::pair<std::string, std::string>>;

// Maps the module image, applies the load-time parameters and runs its init
// function; 0 or a negative errno. When the image itself cannot be mapped,
// *why (if given) says why, starting with "image: ".
int module_load(const std::string &path, const ParamList &params, std::string *why = nullptr);
// Runs the exit function, waits for RCU callbacks and unmaps the image;
// -EBUSY, doing nothing, while something holds a reference on the module
// (a running dump of its netlink family), -ENOENT when none is loaded.
int module_unload();
bool module_loaded();
void *module_symbol(const char *name);

// The parameter files of the loaded module (mode 0644: everyone reads,
// root writes). 0 or a negative errno.
int param_write(const std::string &name, const std::string &value);
std::optional<std::string> param_read(const std::string &name);

} // namespace kern
