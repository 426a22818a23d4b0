#pragma once

#include <optional>
#include <string>

#include "crypto/identity.h"

namespace sondaline {

struct IdentityFileResult {
  std::optional<Identity> identity;  // empty on failure
  bool created = false;              // a new key pair was made and stored
  std::string error;                 // on failure: what is wrong with which file
};

// Reads the key pair stored at `path`, or makes one and stores it there (folders
// created as needed, the file readable by the owner only) when nothing is there yet.
// A file that exists is never changed: one that cannot be read, does not hold a key
// pair, is not a regular file or can be read by other users is an error, so a
// damaged key is reported instead of silently replaced.
[[nodiscard]] IdentityFileResult loadOrCreateIdentity(const std::string& path);

}  // namespace sondaline
