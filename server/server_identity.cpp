/*
 * Reads the identity setting, then returns the stored identity if it parses and its keys agree, or
 * generates, stores and logs a new one when the setting is empty; every failing step returns
 * nothing with `failure` set.
 */
#include "server/server_identity.h"

#include <string_view>

#include "base/log.h"
#include "storage/store.h"

namespace sondaline {
namespace {

// Appended only to the parse and key-mismatch messages, the cases where an unusable identity is
// present in the store.
constexpr std::string_view kLeftAsItIs =
    "; it was left unchanged: restore it from a backup, or clear it to make a new one "
    "(see the README)";

}  // namespace

std::optional<Identity> loadServerIdentity(Store& store, std::string& failure) {
  const StoreResult<std::string> stored = store.readSetting(settings::kIdentity);
  if (stored.failed()) {
    failure = "the stored server identity cannot be read";
    return std::nullopt;
  }
  if (!stored->empty()) {
    std::optional<Identity> parsed = Identity::parse(*stored);
    if (!parsed) {
      failure = "the stored server identity does not parse" + std::string(kLeftAsItIs);
      return std::nullopt;
    }
    if (!parsed->keysMatch()) {
      failure =
          "the stored server identity is damaged: its public key does not match its secret key" +
          std::string(kLeftAsItIs);
      return std::nullopt;
    }
    return parsed;
  }
  // Reached only when the setting reads as empty; a new identity is returned only after setSetting
  // reports success.
  Identity created = Identity::generate();
  if (!store.setSetting(settings::kIdentity.key, created.toText())) {
    failure = "a new server identity cannot be stored";
    return std::nullopt;
  }
  Log::writef(LogLevel::Info, "server", "created a new server identity, key fingerprint %s",
              identityFingerprint(created.publicKey).c_str());
  return created;
}

}  // namespace sondaline
