// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/zqv-sim/script.h"

#include <cctype>

namespace zqvsim {

namespace {

// Splits scenario lines into words and converts words to numbers, durations and bytes. split_words
// resolves escapes and records whether a word was quoted, which parse_number and parse_duration
// use to refuse quoted text. Malformed input is thrown as ScriptError.
int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	// The cast matters because tolower is undefined for negative char values other than EOF.
	c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

bool blank(char c)
{
	return c == ' ' || c == '\t' || c == '\r';
}

// The escape after a backslash at line[i]; advances i past it.
char unescape(const std::string &line, std::size_t &i)
{
	if (i >= line.size())
		throw ScriptError("unterminated string");
	char c = line[i++];
	switch (c) {
	case 'n':
		return '\n';
	case 't':
		return '\t';
	case 'r':
		return '\r';
	case '0':
		return '\0';
	case '\\':
	case '"':
	case '\'':
		return c;
	case 'x': {
		int v = 0;
		int digits = 0;
		// Takes two digits at most, so \x414 is the character A followed by a plain 4.
		for (; digits < 2 && i < line.size() && hex_value(line[i]) >= 0; digits++)
			v = v * 16 + hex_value(line[i++]);
		if (!digits)
			throw ScriptError("\\x without hex digits");
		return static_cast<char>(v);
	}
	default:
		throw ScriptError(std::string("unknown escape \\") + c);
	}
}

} // namespace

std::vector<Word> split_words(const std::string &line)
{
	std::vector<Word> words;
	std::size_t i = 0;
	for (;;) {
		while (i < line.size() && blank(line[i]))
			i++;
		// A # starts a comment only where a word could begin; a#b is a single word.
		if (i >= line.size() || line[i] == '#')
			return words;
		Word w;
		if (line[i] == '"') {
			w.quoted = true;
			for (i++;; ) {
				if (i >= line.size())
					throw ScriptError("unterminated string");
				char c = line[i++];
				if (c == '"')
					break;
				w.text += c == '\\' ? unescape(line, i) : c;
			}
			// Text right after a closing quote is refused, so "a"b is an error and not two words.
			if (i < line.size() && !blank(line[i]))
				throw ScriptError("no blank after a closing quote");
		} else {
			while (i < line.size() && !blank(line[i]))
				w.text += line[i++];
		}
		words.push_back(std::move(w));
	}
}

std::uint64_t parse_number(const Word &w, std::uint64_t max)
{
	const std::string &t = w.text;
	// A bare 0x is too short to count as hex and then fails on the x as a decimal digit.
	bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
	std::size_t start = hex ? 2 : 0;
	if (w.quoted || t.size() == start)
		throw ScriptError("not a number: " + t);
	std::uint64_t v = 0;
	for (std::size_t i = start; i < t.size(); i++) {
		int d = hex ? hex_value(t[i]) : (t[i] >= '0' && t[i] <= '9' ? t[i] - '0' : -1);
		unsigned base = hex ? 16 : 10;
		if (d < 0)
			throw ScriptError("not a number: " + t);
		// Tested before the multiplication, which would otherwise wrap around and let a huge
		// number pass the max check.
		if (v > (UINT64_MAX - static_cast<unsigned>(d)) / base)
			throw ScriptError("number too large: " + t);
		v = v * base + static_cast<unsigned>(d);
	}
	if (v > max)
		throw ScriptError("number too large: " + t + " (at most " + std::to_string(max) + ")");
	return v;
}

std::chrono::milliseconds parse_duration(const Word &w)
{
	const std::string &t = w.text;
	std::size_t digits = 0;
	while (digits < t.size() && std::isdigit(static_cast<unsigned char>(t[digits])))
		digits++;
	std::string unit = t.substr(digits);
	std::uint64_t scale;
	if (unit == "ms")
		scale = 1;
	else if (unit == "s")
		scale = 1000;
	else if (unit == "m")
		scale = 60'000;
	else if (unit == "h")
		scale = 3'600'000;
	else
		throw ScriptError("not a duration (30s, 1500ms, 2m, 1h): " + t);
	if (w.quoted || !digits)
		throw ScriptError("not a duration (30s, 1500ms, 2m, 1h): " + t);
	// The limit is divided by the scale so that the product below cannot overflow.
	std::uint64_t n = parse_number(Word{t.substr(0, digits)}, UINT64_MAX / scale);
	std::uint64_t ms = n * scale;
	// 1500ms passes, 1505ms does not.
	if (ms % 10)
		throw ScriptError("not a whole number of 10 ms ticks: " + t);
	return std::chrono::milliseconds(ms);
}

std::vector<std::uint8_t> parse_hex(const std::string &text)
{
	std::vector<std::uint8_t> out;
	// Holds the first digit of a byte until the second arrives; -1 means none is waiting.
	// Separators are accepted only in that state, so aa:bb gives two bytes and a:b is an error.
	// Empty text gives no bytes, which callers must check for themselves.
	int high = -1;
	for (char c : text) {
		if (blank(c) || c == ':' || c == '.') {
			if (high >= 0)
				throw ScriptError("odd number of hex digits");
			continue;
		}
		int v = hex_value(c);
		if (v < 0)
			throw ScriptError(std::string("not a hex digit: ") + c);
		if (high < 0) {
			high = v;
		} else {
			out.push_back(static_cast<std::uint8_t>(high << 4 | v));
			high = -1;
		}
	}
	if (high >= 0)
		throw ScriptError("odd number of hex digits");
	return out;
}

} // namespace zqvsim
