#include "crypto/password.h"

#include <sodium.h>

#include "crypto/sodium_init.h"

namespace sondaline {

namespace {

constexpr unsigned long long kOpsLimit = 2;
constexpr size_t kMemLimit = 67'108'864;

}  // namespace

std::string hashPassword(std::string_view password) {
  if (!sodiumReady()) return {};
  char buffer[crypto_pwhash_STRBYTES] = {};
  if (crypto_pwhash_str_alg(buffer, password.data(), password.size(), kOpsLimit, kMemLimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return {};
  }
  return std::string(buffer);
}

bool verifyPassword(std::string_view storedHash, std::string_view candidate) {
  if (storedHash.empty()) return candidate.empty();
  // libsodium reads the hash as a C string of bounded size: anything longer, or with a
  // zero byte inside, is not one of ours and cannot match.
  if (storedHash.size() >= crypto_pwhash_STRBYTES ||
      storedHash.find('\0') != std::string_view::npos) {
    return false;
  }
  if (!sodiumReady()) return false;
  const std::string hash(storedHash);
  return crypto_pwhash_str_verify(hash.c_str(), candidate.data(), candidate.size()) == 0;
}

}  // namespace sondaline
