// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/zqv-sim/zqv_sim.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tools/zqv-sim/runner.h"
#include "tools/zqv-sim/script.h"

// Runs the script a line at a time and stops at the first ScriptError, so nothing after a bad line
// is executed.
int zqv_sim_main(const std::string &path, std::ostream &out, std::ostream &err,
		 const zqvsim::Options &options)
{
	using namespace zqvsim;

	std::ifstream in(path);
	if (!in) {
		err << "zqv-sim: " << path << ": " << std::strerror(errno) << "\n";
		return 2;
	}
	std::filesystem::path parent = std::filesystem::path(path).parent_path();
	// A bare file name such as "a.zqv" has an empty parent path, which becomes ".".
	std::string dir = (parent.empty() ? std::filesystem::path(".") : parent).string();
	Runner runner(dir, options.output_dir.empty() ? dir : options.output_dir, out);
	std::string text;
	unsigned number = 0;
	bool first = true;
	while (std::getline(in, text)) {
		number++;
		try {
			std::vector<Word> words = split_words(text);
			if (words.empty())
				continue;
			runner.execute(words, first);
			// Blank and comment lines skip this, so the first real command still sees first as
			// true.
			first = false;
		} catch (const ScriptError &e) {
			// Flushed before the message so that the log comes first when both streams share a
			// terminal.
			out.flush();
			err << "zqv-sim: " << path << ":" << number << ": " << e.what() << "\n";
			runner.abandon();
			return 2;
		}
	}
	return runner.finish(err);
}
