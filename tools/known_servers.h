#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"

namespace sondaline {

enum class ServerKeyCheck { Unknown, Matches, Differs };

// The identity keys of servers met before, one line per server: the HOST:PORT key
// (see hostPortKey), a blank, and the key in base64. Lines starting with "#" and lines
// that do not parse are skipped and left in the file.
class KnownServers {
 public:
  // Reads the file; a missing file is an empty list. Empty (with `error` set) when the
  // file exists but cannot be read.
  [[nodiscard]] static std::optional<KnownServers> load(const std::string& path,
                                                        std::string& error);

  // The key remembered for `server` (the first line naming it), if any.
  [[nodiscard]] std::optional<Bytes> find(std::string_view server) const;
  [[nodiscard]] ServerKeyCheck check(std::string_view server, std::span<const uint8_t> key) const;
  // Appends a line for `server` (creating the file and its folders as needed) and keeps
  // it in memory. False with `error` set when the file cannot be written; the list in
  // memory is then unchanged.
  [[nodiscard]] bool remember(std::string_view server, std::span<const uint8_t> key,
                              std::string& error);

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  explicit KnownServers(std::string path) : path_(std::move(path)) {}

  std::string path_;
  std::vector<std::pair<std::string, Bytes>> entries_;
};

// How a server key is shown to people: the same 28-character form as user ids.
[[nodiscard]] std::string serverKeyFingerprint(std::span<const uint8_t> key);

}  // namespace sondaline
