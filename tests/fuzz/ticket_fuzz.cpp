// Feeds arbitrary bytes to the ticket check. The first byte picks the mode: odd treats
// the rest as a whole ticket text checked against the built-in key; even signs the rest
// as a payload, so the parsing behind the signature is reached too.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "crypto/identity.h"
#include "signin/steam_ticket.h"

namespace {

constexpr int64_t kNow = 1'700'000'000;

bool isSteamId(const std::string& id) {
  if (id.size() != 17) return false;
  for (const char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sondaline;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  TicketResult result;
  if (data[0] & 1) {
    result = verifySteamTicket(rest, kNow);
  } else {
    static const Identity issuer = Identity::generate();
    static const std::string keyText = base64Encode(issuer.publicKey);
    const std::optional<Bytes> signature = signDetached(asBytes(rest), issuer.secretKey);
    if (!signature) __builtin_trap();
    const std::string ticket = base64Encode(asBytes(rest)) + "." + base64Encode(*signature);
    result = verifySteamTicket(ticket, kNow, keyText);
    if (!rest.empty() && result.error == "the ticket signature is invalid") __builtin_trap();
  }
  if (result.ok != result.error.empty()) __builtin_trap();
  if (result.ok) {
    const SteamTicket& t = result.ticket;
    if (!isSteamId(t.steamid) || t.name.empty()) __builtin_trap();
    if (t.iat > static_cast<uint64_t>(kNow) + 600 ||
        t.iat + 7'776'000 < static_cast<uint64_t>(kNow)) {
      __builtin_trap();
    }
  }
  return 0;
}
