#include "signin/steam_ticket.h"

#include <algorithm>
#include <optional>

#include "base/encoding.h"
#include "crypto/identity.h"
#include "protocol/command.h"

namespace sondaline {

namespace {

constexpr std::string_view kBuiltInKey = "YOn3db3Oou4SVzXRW4ZBrEWvi2OBoyD4aOvaaHE2SXA=";

constexpr uint64_t kAllowedSkewSeconds = 600;
constexpr uint64_t kMaxAgeSeconds = 7'776'000;  // 90 days
constexpr size_t kSteamIdLength = 17;
constexpr size_t kSignatureBytes = 64;
constexpr size_t kKeyBytes = 32;
constexpr size_t kKeyTextLength = 44;

constexpr char kMalformed[] = "malformed ticket";
constexpr char kBadKey[] = "the server's ticket key is not valid";

// Only the exact form of a 32-byte key, so a mangled setting is refused instead of read
// as some other key. With "=" last, 32 decoded bytes need all 43 other characters to
// be standard base64.
std::optional<Bytes> decodeKey(std::string_view text) {
  if (text.size() != kKeyTextLength || text.back() != '=') return std::nullopt;
  Bytes key = base64Decode(text);
  if (key.size() != kKeyBytes) return std::nullopt;
  return key;
}

Bytes decodeBase64Url(std::string_view text) {
  std::string standard(text);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  return base64Decode(standard);
}

bool isValidSteamId(std::string_view id) {
  return id.size() == kSteamIdLength &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// iat > now + skew, exact for every pair of values.
bool isFromFuture(uint64_t iat, int64_t now) {
  if (now >= 0) return iat > static_cast<uint64_t>(now) + kAllowedSkewSeconds;
  const int64_t limit = now + static_cast<int64_t>(kAllowedSkewSeconds);
  return limit < 0 || iat > static_cast<uint64_t>(limit);
}

// iat earlier than now and more than the maximum age behind it.
bool isExpired(uint64_t iat, int64_t now) {
  if (now < 0) return false;  // no unsigned iat is earlier than a negative now
  const uint64_t nowUnsigned = static_cast<uint64_t>(now);
  return iat < nowUnsigned && nowUnsigned - iat > kMaxAgeSeconds;
}

TicketResult fail(TicketResult result, std::string message) {
  result.ok = false;
  result.error = std::move(message);
  return result;
}

}  // namespace

std::string_view builtInTicketKey() {
  return kBuiltInKey;
}

TicketResult verifySteamTicket(std::string_view ticketText, int64_t nowUnixSeconds,
                               std::string_view ticketKeySetting) {
  TicketResult result;
  if (ticketText.empty()) return fail(std::move(result), kMalformed);
  const size_t dot = ticketText.find('.');
  if (dot == std::string_view::npos || dot == 0 || ticketText.back() == '.') {
    return fail(std::move(result), kMalformed);
  }
  // Further dots land in the signature text, where the lenient decoder skips them.
  const Bytes payload = decodeBase64Url(ticketText.substr(0, dot));
  const Bytes signature = decodeBase64Url(ticketText.substr(dot + 1));
  if (payload.empty() || signature.size() != kSignatureBytes) {
    return fail(std::move(result), kMalformed);
  }
  const std::optional<Bytes> key =
      decodeKey(ticketKeySetting.empty() ? kBuiltInKey : ticketKeySetting);
  if (!key) return fail(std::move(result), kBadKey);
  if (!verifyDetached(payload, signature, *key)) {
    return fail(std::move(result), "the ticket signature is invalid");
  }

  const Command command = Command::fromText(asText(payload));
  if (command.name() != "ticket") return fail(std::move(result), "unexpected ticket payload");
  SteamTicket& ticket = result.ticket;
  ticket.steamid = command.getString("steamid", 0);
  ticket.name = command.getString("name", 0);
  ticket.avatar = command.getString("avatar", 0);
  ticket.iat = command.getUint("iat", 0, 0);
  if (!isValidSteamId(ticket.steamid)) {
    return fail(std::move(result), "the ticket carries no valid steam id");
  }
  if (ticket.name.empty()) return fail(std::move(result), "the ticket carries no name");
  if (isFromFuture(ticket.iat, nowUnixSeconds)) {
    return fail(std::move(result), "the ticket is from the future");
  }
  if (isExpired(ticket.iat, nowUnixSeconds)) {
    return fail(std::move(result), "the ticket has expired, sign in again");
  }
  result.ok = true;
  return result;
}

}  // namespace sondaline
