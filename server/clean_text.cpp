/*
 * The three cleaners differ in what they strip and share the UTF-8-safe cut at the end.
 */
#include "server/clean_text.h"

#include "base/text.h"
#include "base/untrusted_text.h"

namespace sondaline {

std::string cleanText(std::string_view text, size_t limit) {
  std::string kept;
  kept.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 9 and 10 fall between the two ranges and stay; bytes 128 and up pass untouched, so
    // UTF-8 sequences survive.
    const bool control = (byte <= 8) || (byte >= 11 && byte <= 31) || byte == 127;
    if (!control) kept.push_back(c);
  }
  return truncateUtf8(kept, limit);
}

std::string cleanName(std::string_view text, size_t limit) {
  return truncateUtf8(removeHiddenCharacters(text), limit);
}

std::string cleanTopic(std::string_view text, size_t limit) {
  return truncateUtf8(removeHiddenCharacters(text, KeepBreaks::TabAndLineFeed), limit);
}

}  // namespace sondaline
