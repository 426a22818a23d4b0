/*
 * Turns a served manifest body into a Manifest through Command's key lookup, and version text into
 * a three-number Version for ordering.
 */
#include "update/manifest.h"

#include <vector>

#include "base/text.h"
#include "protocol/command.h"

namespace sondaline {

Version parseVersion(std::string_view text) {
  Version version{};
  const std::vector<std::string> pieces = splitText(text, '.', true);
  for (size_t i = 0; i < version.size() && i < pieces.size(); ++i) {
    // The 0 passed in is the fallback, so "1.x.3" reads as {1, 0, 3}.
    version[i] = parseInt64(pieces[i], 0);
  }
  return version;
}

std::optional<Manifest> parseManifest(std::string_view text) {
  const Command command = Command::fromText(text);
  if (command.name() != "manifest") return std::nullopt;
  return Manifest{command.getString("version"), command.getString("server_url"),
                  toLowerAscii(command.getString("server_sha256"))};
}

}  // namespace sondaline
