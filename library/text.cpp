/*
 * Formats text into strings of the needed length and parses whole numbers strictly: a parser
 * returns a value only if the entire text is a number in range.
 */
#include "text.hpp"

#include <cctype>
#include <charconv>
#include <cstdarg>
#include <cstdio>

namespace mivo {

std::string format(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    // This first pass only measures. It uses up args, so the second pass needs the copy. A
    // negative length, vsnprintf's error, gives an empty string.
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        // vsnprintf writes the terminating zero too: one byte beyond the text.
        text.resize(std::size_t(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(std::size_t(length));
    }
    va_end(again);
    return text;
}

std::optional<std::int64_t> parse_integer(std::string_view text, std::int64_t min, std::int64_t max) {
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
        negative = text[at] == '-';
        ++at;
    }
    int base = 10;
    // A digit must follow the prefix: "0x" alone stays decimal and is refused at the x. "-0x10"
    // gives -16.
    if (text.size() - at > 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    }
    if (at >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at])))
        return std::nullopt;
    std::uint64_t magnitude = 0;
    const char *first = text.data() + at, *last = text.data() + text.size();
    auto [end, error] = std::from_chars(first, last, magnitude, base);
    // The limit of 2^62 keeps the conversion to signed and the negation from overflowing, so
    // values beyond it are refused even if min and max would allow them.
    if (error != std::errc() || end != last || magnitude > (std::uint64_t(1) << 62))
        return std::nullopt;
    std::int64_t value = negative ? -std::int64_t(magnitude) : std::int64_t(magnitude);
    if (value < min || value > max)
        return std::nullopt;
    return value;
}

std::optional<std::uint64_t> parse_seed(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // from_chars takes no sign, blank or "0x" for an unsigned type: only digits.
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Empty text and values above 2^64 - 1 come back as errors; trailing characters show as an end
    // short of the text's.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace mivo
