// Feeds arbitrary bytes to the update manifest parser. Beyond not crashing it checks
// that a body counts as a manifest exactly when its command word says so, that the
// digest comes out in lower case, that a manifest written back as text reads as the
// same manifest, and that a version written as its three numbers reads back the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "protocol/command.h"
#include "update/manifest.h"

namespace {

using namespace sondaline;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

std::string writeManifest(const Manifest& manifest) {
  Command command("manifest");
  command.set("version", manifest.version);
  command.set("server_url", manifest.serverUrl);
  command.set("server_sha256", manifest.serverSha256);
  return command.toText();
}

void checkVersion(std::string_view text) {
  const Version version = parseVersion(text);
  const std::string written =
      formatText("%lld.%lld.%lld", static_cast<long long>(version[0]),
                 static_cast<long long>(version[1]), static_cast<long long>(version[2]));
  check(parseVersion(written) == version);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::optional<Manifest> manifest = parseManifest(text);
  check(manifest.has_value() == (Command::fromText(text).name() == "manifest"));
  checkVersion(text);
  if (!manifest) return 0;

  for (const char c : manifest->serverSha256) check(c < 'A' || c > 'Z');
  const std::optional<Manifest> again = parseManifest(writeManifest(*manifest));
  check(again.has_value() && *again == *manifest);
  checkVersion(manifest->version);
  return 0;
}
