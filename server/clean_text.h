#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sondaline {

// Removes bytes 0-8, 11-31 and 127 (tab and line feed stay), then cuts to at most
// `limit` bytes without splitting a UTF-8 sequence.
[[nodiscard]] std::string cleanText(std::string_view text, size_t limit);
// cleanText for one-line names: also removes line feed and tab.
[[nodiscard]] std::string cleanName(std::string_view text, size_t limit);

}  // namespace sondaline
