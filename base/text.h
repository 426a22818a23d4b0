#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sondaline {

// printf-style formatting into a new string; an encoding error gives "".
[[nodiscard]] std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[nodiscard]] std::string formatTextV(const char* format, va_list args)
    __attribute__((format(printf, 1, 0)));

// Blanks are exactly space, tab, line feed and carriage return.
[[nodiscard]] std::string trimBlanks(std::string_view text);
// Only A-Z change; bytes of 128 and above are copied unchanged.
[[nodiscard]] std::string toLowerAscii(std::string_view text);
[[nodiscard]] bool equalsIgnoreCase(std::string_view a, std::string_view b);
[[nodiscard]] bool startsWith(std::string_view text, std::string_view prefix);
// Cuts at every separator; with keepEmpty false, empty parts are left out.
[[nodiscard]] std::vector<std::string> splitText(std::string_view text, char separator,
                                                 bool keepEmpty);
// At most maxBytes bytes, never ending inside a UTF-8 character.
[[nodiscard]] std::string truncateUtf8(std::string_view text, size_t maxBytes);

// Lenient base-10 parsers: empty or non-numeric text gives the default, trailing
// garbage is ignored, out-of-range values saturate.
[[nodiscard]] int64_t parseInt64(std::string_view text, int64_t defaultValue);
// A leading "-" negates modulo 2^64, so "-1" is the largest value.
[[nodiscard]] uint64_t parseUint64(std::string_view text, uint64_t defaultValue);
[[nodiscard]] double parseDouble(std::string_view text, double defaultValue);

}  // namespace sondaline
