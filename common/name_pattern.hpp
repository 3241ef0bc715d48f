// A device name pattern of the fields file: "*" any run of characters, "?"
// one character, every other character itself. Names are matched as Home
// Assistant shows them (UTF-8, each label byte read as Latin-1). Pure.
#pragma once
#include <cstddef>
#include <string_view>

namespace ql {

constexpr std::size_t name_pattern_max = 60;  // bytes

bool pattern_matches(std::string_view pattern, std::string_view name);

// Whether some device name can match: "Qln", three digits of 000 to 255, and
// a label of at most 8 characters. False for a pattern longer than name_pattern_max.
bool pattern_can_match(std::string_view pattern);

}  // namespace ql
