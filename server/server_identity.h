#pragma once

#include <optional>
#include <string>

#include "crypto/identity.h"

namespace sondaline {

class Store;

// The server's long-term identity from the setting "identity". Clients remember its
// key, so a stored identity that cannot be used is never replaced here: only a
// missing or empty setting makes a new one, which is stored and logged with its key's
// fingerprint. Nothing, with `failure` set to one line for the operator and the stored
// text left as it is, when the setting cannot be read, does not parse, holds a public
// key that does not match its secret key, or a new identity cannot be stored.
[[nodiscard]] std::optional<Identity> loadServerIdentity(Store& store, std::string& failure);

}  // namespace sondaline
