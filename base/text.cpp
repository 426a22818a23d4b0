/*
 * Byte-level text helpers: printf-style formatting, ASCII-only case handling, trimming, splitting,
 * UTF-8-aware truncation and lenient number parsing. Each function takes a view and returns a
 * fresh value.
 */
#include "base/text.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace sondaline {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string formatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = formatTextV(format, args);
  va_end(args);
  return result;
}

std::string formatTextV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // Measuring pass: with a null buffer vsnprintf returns the length needed. It consumes a copy of
  // args, so the original list is still usable for the second call.
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string result;
  if (length >= 0) {
    // One extra byte for the terminator vsnprintf writes, removed by the next resize; "%d" with 42
    // measures 2, allocates 3 and keeps 2.
    result.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(result.data(), result.size(), format, args);
    result.resize(static_cast<size_t>(length));
  }
  return result;
}

std::string trimBlanks(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string toLowerAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = lowerAscii(c);
  return result;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

std::vector<std::string> splitText(std::string_view text, char separator, bool keepEmpty) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    const std::string_view part =
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    // With keepEmpty, "a,,b" gives "a", "", "b" and an empty text gives one empty part; without
    // it, "a,,b" gives "a", "b" and an empty text gives no parts.
    if (keepEmpty || !part.empty()) parts.emplace_back(part);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

std::string truncateUtf8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

// The C parsers need a terminated string; they already skip leading white space,
// take a sign, stop at the first foreign character and saturate on overflow.
int64_t parseInt64(std::string_view text, int64_t defaultValue) {
  if (text.empty()) return defaultValue;
  const std::string copy(text);
  char* end = nullptr;
  const long long value = std::strtoll(copy.c_str(), &end, 10);
  // end stays at the start only when no digits were read: "abc" gives the default, "12abc" gives
  // 12.
  return end == copy.c_str() ? defaultValue : static_cast<int64_t>(value);
}

uint64_t parseUint64(std::string_view text, uint64_t defaultValue) {
  if (text.empty()) return defaultValue;
  const std::string copy(text);
  char* end = nullptr;
  const unsigned long long value = std::strtoull(copy.c_str(), &end, 10);
  return end == copy.c_str() ? defaultValue : static_cast<uint64_t>(value);
}

double parseDouble(std::string_view text, double defaultValue) {
  if (text.empty()) return defaultValue;
  const std::string copy(text);
  // strtod also reads hexadecimal ("0x10" as 16); in base 10 that text is the number 0
  // followed by ignored letters.
  size_t digits = 0;
  while (digits < copy.size() && std::isspace(static_cast<unsigned char>(copy[digits]))) ++digits;
  if (digits < copy.size() && (copy[digits] == '+' || copy[digits] == '-')) ++digits;
  // Only the sign and the "0" are passed on, so "0x10" gives 0 and "-0x1" gives -0.0, as a base-10
  // reading would.
  if (digits + 1 < copy.size() && copy[digits] == '0' &&
      (copy[digits + 1] == 'x' || copy[digits + 1] == 'X')) {
    return std::strtod(copy.substr(0, digits + 1).c_str(), nullptr);
  }
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  return end == copy.c_str() ? defaultValue : value;
}

}  // namespace sondaline
