// Just enough JSON for flat objects of numbers and strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zqvctl {

// s quoted and escaped; bytes that are not valid UTF-8 become U+FFFD, so
// that the output is valid JSON whatever a name holds.
std::string json_quote(std::string_view s);

class JsonObject {
public:
	JsonObject &field(std::string_view key, std::string_view value);
	JsonObject &field(std::string_view key, std::uint64_t value);
	// The object, braces included.
	std::string str() const;

private:
	void key(std::string_view key);

	std::string body_;
};

} // namespace zqvctl
