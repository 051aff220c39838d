// mivo/text.hpp -- the control library's text helpers, for the tools on the
// board and on the host alike: printf into a string, and integers as people
// type them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mivo {

// printf into a string of whatever length the text needs (nothing is cut).
std::string format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A decimal or 0x-hexadecimal integer with an optional sign, within [min, max];
// nothing else in the text.
std::optional<std::int64_t> parse_integer(std::string_view text, std::int64_t min, std::int64_t max);

} // namespace mivo
