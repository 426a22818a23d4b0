#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sondaline {

// Removes bytes 0-8, 11-31 and 127 (tab and line feed stay), then cuts to at most
// `limit` bytes without splitting a UTF-8 sequence.
[[nodiscard]] std::string cleanText(std::string_view text, size_t limit);
// For one-line names and reasons: removeHiddenCharacters (base/untrusted_text.h:
// controls, line feed and tab included, bidi and zero-width characters, malformed
// UTF-8), then cut as cleanText does.
[[nodiscard]] std::string cleanName(std::string_view text, size_t limit);
// For topics, which may have lines: cleanName but keeping line feed and tab.
[[nodiscard]] std::string cleanTopic(std::string_view text, size_t limit);

}  // namespace sondaline
