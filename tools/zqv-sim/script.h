// SPDX-License-Identifier: GPL-2.0-or-later
// The scenario language's lines and words: one command per line, words
// separated by blanks, "double quotes" with C escapes, # comments.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zqvsim {

// A mistake in the script; the runner adds the file and line.
class ScriptError : public std::runtime_error {
public:
	using std::runtime_error::runtime_error;
};

struct Word {
	std::string text;
	// Written in quotes: never a keyword.
	bool quoted = false;
	bool is(const char *keyword) const { return !quoted && text == keyword; }
};

// One line's words, without its comment; throws ScriptError.
std::vector<Word> split_words(const std::string &line);

// Decimal or 0x hexadecimal, at most max.
std::uint64_t parse_number(const Word &w, std::uint64_t max = UINT64_MAX);
// 30s, 1500ms, 2m, 1h; a whole number of 10 ms ticks.
std::chrono::milliseconds parse_duration(const Word &w);
// Hex digits, with optional blanks, colons or dots between bytes.
std::vector<std::uint8_t> parse_hex(const std::string &text);

} // namespace zqvsim
