// The control library's text helpers, which the tools on the board and on the
// host use too: printf into a string, and integers as people type them. Not
// installed with the library's headers: they are not part of its interface.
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

// A seed of a random generator: a decimal or 0x-hexadecimal whole number from
// 0 to 2^64 - 1, nothing else in the text (no sign: "-1" is refused, not taken
// as 2^64 - 1). kSeedRange says so in messages.
std::optional<std::uint64_t> parse_seed(std::string_view text);
inline constexpr char kSeedRange[] = "a whole number from 0 to 18446744073709551615";

} // namespace mivo
