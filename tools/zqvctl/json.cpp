/*
 * Builds a flat JSON object as text, one field at a time. Each field call appends a comma if
 * needed, the quoted key and then the value to a shared body, and str() puts the braces around it.
 * Keys and string values go through the same quoting, which checks UTF-8 sequence by sequence.
 * Keys are not checked for duplicates.
 */
#include "tools/zqvctl/json.h"

#include <cstdio>

namespace zqvctl {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i)
{
	const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
	const unsigned char c = b(0);
	std::size_t n;
	// Bounds for the second byte only, narrowed below for some lead bytes: e0 80 is refused
	// because 80 is under a0.
	unsigned char lo = 0x80, hi = 0xbf;
	if (c >= 0xc2 && c <= 0xdf) {
		n = 2;
	} else if (c >= 0xe0 && c <= 0xef) {
		n = 3;
		if (c == 0xe0)
			lo = 0xa0; // overlong
		if (c == 0xed)
			hi = 0x9f; // surrogates
	} else if (c >= 0xf0 && c <= 0xf4) {
		n = 4;
		if (c == 0xf0)
			lo = 0x90; // overlong
		if (c == 0xf4)
			hi = 0x8f; // above U+10FFFF
	} else {
		return 0;
	}
	// The length is tested first, so no byte past the end is read.
	if (i + n > s.size() || b(1) < lo || b(1) > hi)
		return 0;
	for (std::size_t k = 2; k < n; k++)
		if (b(k) < 0x80 || b(k) > 0xbf)
			return 0;
	return n;
}

} // namespace

std::string json_quote(std::string_view s)
{
	std::string out = "\"";
	for (std::size_t i = 0; i < s.size();) {
		const unsigned char c = static_cast<unsigned char>(s[i]);
		if (c >= 0x80) {
			std::size_t n = utf8_length(s, i);
			if (n) {
				out.append(s.substr(i, n));
				i += n;
			} else {
				out += "\\ufffd";
				// Skips one byte, so a sequence cut short after two bytes gives two replacements.
				i++;
			}
			continue;
		}
		switch (c) {
		case '"':
			out += "\\\"";
			break;
		case '\\':
			out += "\\\\";
			break;
		case '\b':
			out += "\\b";
			break;
		case '\f':
			out += "\\f";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\r':
			out += "\\r";
			break;
		case '\t':
			out += "\\t";
			break;
		default:
			if (c < 0x20) {
				char buf[8];
				std::snprintf(buf, sizeof buf, "\\u%04x", c);
				out += buf;
			} else {
				out += static_cast<char>(c);
			}
		}
		i++;
	}
	out += '"';
	return out;
}

void JsonObject::key(std::string_view key)
{
	// An empty body means that this is the first key, which takes no comma.
	if (!body_.empty())
		body_ += ',';
	body_ += json_quote(key);
	body_ += ':';
}

JsonObject &JsonObject::field(std::string_view key, std::string_view value)
{
	this->key(key);
	body_ += json_quote(value);
	return *this;
}

JsonObject &JsonObject::field(std::string_view key, std::uint64_t value)
{
	this->key(key);
	body_ += std::to_string(value);
	return *this;
}

std::string JsonObject::str() const
{
	return "{" + body_ + "}";
}

} // namespace zqvctl
