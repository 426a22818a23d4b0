#pragma once

#include <string>
#include <string_view>

// Texts are UTF-8 inside the program; every Win32 call takes and gives UTF-16.
namespace sondaline {

// Invalid UTF-8 becomes U+FFFD; never fails.
[[nodiscard]] std::wstring toWide(std::string_view text);
// Unpaired surrogates become U+FFFD; never fails.
[[nodiscard]] std::string fromWide(std::wstring_view text);

}  // namespace sondaline
