#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sondaline {

// The contents of a sign-in ticket that passed verifySteamTicket.
struct SteamTicket {
  std::string steamid;  // 17 decimal digits
  std::string name;     // non-empty display name
  std::string avatar;   // passed through as is, may be empty
  uint64_t iat = 0;     // issue time, Unix seconds
};

struct TicketResult {
  bool ok = false;
  // Trustworthy only when ok; after a failure it holds whatever was read before the
  // failing step.
  SteamTicket ticket;
  // Empty when ok, otherwise a message meant for the client.
  std::string error;
};

// The setting that replaces the built-in ticket key: 44 characters of standard base64
// holding a 32-byte Ed25519 public key.
inline constexpr std::string_view kTicketKeySetting = "ticket_key";

// The issuing service's public key built into the program, as standard base64.
[[nodiscard]] std::string_view builtInTicketKey();

// Checks a ticket "base64url(payload).base64url(signature)" offline: the form, the
// Ed25519 signature over the payload bytes, the "ticket" command word, a 17-digit steamid,
// a name, and an issue time at most 600 s ahead of and at most 90 days behind
// nowUnixSeconds. ticketKeySetting is the value of the "ticket_key" setting: empty means
// the built-in key; any other text that is not a valid key refuses every ticket (it never
// falls back to the built-in key, so a mistyped setting cannot let the wrong issuer in).
// Keeps no state; safe on any thread.
[[nodiscard]] TicketResult verifySteamTicket(std::string_view ticketText, int64_t nowUnixSeconds,
                                             std::string_view ticketKeySetting = {});

}  // namespace sondaline
