#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sondaline {

// What the update server publishes about its newest build: one line of command text
// with the word "manifest". Keys other than the three below are ignored.
struct Manifest {
  std::string version;       // empty when absent
  std::string serverUrl;     // empty when absent
  std::string serverSha256;  // lower-cased, so upper-case digits match; empty when absent

  bool operator==(const Manifest&) const = default;
};

// Major, minor, patch; compared left to right.
using Version = std::array<int64_t, 3>;

// Splits at every "." and reads the first three pieces as signed numbers; a missing or
// unreadable piece is 0 and pieces after the third are ignored, so "0.3" and "0.3.0.9"
// both equal 0.3.0.
[[nodiscard]] Version parseVersion(std::string_view text);

// Reads a manifest body exactly as it was served: nothing is trimmed, so a trailing
// line break stays part of the last value. Empty when the command word is not
// "manifest" (an error page, or a body that starts with a byte-order mark).
[[nodiscard]] std::optional<Manifest> parseManifest(std::string_view text);

}  // namespace sondaline
