#include "console/settings_commands.h"

#include <algorithm>
#include <optional>

#include "base/encoding.h"
#include "base/text.h"
#include "crypto/password.h"
#include "server/clean_text.h"
#include "server/server.h"
#include "signin/steam_ticket.h"
#include "storage/store.h"

namespace sondaline {
namespace {

constexpr size_t kNameLimit = 64;
constexpr size_t kMotdLimit = 400;
constexpr int64_t kMinUsers = 1;
constexpr int64_t kMaxUsers = 1000;
constexpr size_t kTicketKeyChars = 44;
constexpr size_t kTicketKeyBytes = 32;
constexpr std::string_view kSecureScheme = "https://";

// The value that stands for "empty" where a setting has a built-in fallback: the
// console cannot pass an empty word.
constexpr std::string_view kClearWord = "-";

// Standard base64 of exactly 32 bytes in its one canonical spelling. The decoder is
// lenient, so re-encoding is what rules out stray characters and loose padding.
bool validTicketKey(std::string_view value) {
  if (value.size() != kTicketKeyChars) return false;
  const Bytes key = base64Decode(value);
  return key.size() == kTicketKeyBytes && base64Encode(key) == value;
}

// An https URL with something after the scheme and no blanks or control bytes, which
// would only make every later download fail.
bool validUpdateUrl(std::string_view value) {
  if (!startsWith(value, kSecureScheme) || value.size() == kSecureScheme.size()) return false;
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 127; });
}

// Hashes without the server lock (it takes tens of milliseconds), then stores under it.
ConsoleReply setPassword(Server& server, const std::string& value) {
  const bool clear = value == kClearWord;
  const std::string hash = clear ? std::string() : hashPassword(value);
  // Storing an empty hash would silently remove the password instead.
  if (!clear && hash.empty()) return {false, "could not hash the password; nothing changed"};
  const bool stored = server.withLock(
      [&](Server& locked) { return locked.store().setSetting(settings::kPassword.key, hash); });
  if (!stored) return databaseFailure();
  return {true, clear ? "server password cleared" : "server password set"};
}

ConsoleReply setTicketKey(Store& store, const std::string& value) {
  if (value == kClearWord) {
    if (!store.setSetting(kTicketKeySetting, "")) return databaseFailure();
    return {true, "ticket_key cleared, the built-in key applies"};
  }
  if (!validTicketKey(value)) {
    return {false, "ticket_key takes 44 characters of base64 holding a 32-byte key, or -"};
  }
  if (!store.setSetting(kTicketKeySetting, value)) return databaseFailure();
  return {true, "ticket_key updated"};
}

ConsoleReply setUpdateUrl(Store& store, const std::string& value) {
  if (value == kClearWord) {
    if (!store.setSetting(settings::kUpdateUrl.key, "")) return databaseFailure();
    return {true, "update_url cleared, the built-in one applies"};
  }
  if (!validUpdateUrl(value)) return {false, "update_url must begin with https://, or be -"};
  if (!store.setSetting(settings::kUpdateUrl.key, value)) return databaseFailure();
  return {true, "update_url updated"};
}

// Every key but the password; requires the server lock.
ConsoleReply setLocked(Server& server, const std::string& key, const std::string& value) {
  Store& store = server.store();
  if (key == kTicketKeySetting) return setTicketKey(store, value);
  if (key == settings::kUpdateUrl.key) return setUpdateUrl(store, value);
  if (key == "max_users") {
    const int64_t n = std::clamp(parseInt64(value, 0), kMinUsers, kMaxUsers);
    if (!store.setInt(key, n)) return databaseFailure();
    server.clients().broadcastServerInfo();
    return {true, "max_users is now " + std::to_string(n)};
  }
  if (key == "name" || key == "motd") {
    if (!store.setSetting(key, cleanText(value, key == "name" ? kNameLimit : kMotdLimit)))
      return databaseFailure();
    server.clients().broadcastServerInfo();
    return {true, key + " updated"};
  }
  if (key == "chat_history" || key == "chat_retention_days" || key == "idle_kick_minutes") {
    const int64_t n = std::max<int64_t>(0, parseInt64(value, 0));
    if (!store.setInt(key, n)) return databaseFailure();
    return {true, key + " is now " + std::to_string(n)};
  }
  if (key == "require_steam" || key == "auto_update" || key == "log_joins") {
    const std::optional<bool> on = parseSwitch(value);
    if (!on) return {false, "expected on or off"};
    if (!store.setSetting(key, *on ? "1" : "0")) return databaseFailure();
    return {true, key + " is now " + (*on ? "on" : "off")};
  }
  return {false, "unknown setting '" + key + "'. Try config."};
}

}  // namespace

ConsoleReply setCommand(Server& server, const Words& args) {
  if (args.size() < 2) return {false, "usage: set <key> <value>   (see config for keys)"};
  const std::string key = toLowerAscii(args[0]);
  const std::string value = joinWords(args, 1);
  if (startsWith(key, "perm.")) return {false, "use 'perm set' to change permissions"};
  if (key == "identity") return {false, "the server identity cannot be changed"};
  if (key == "password") return setPassword(server, value);
  return server.withLock([&](Server& locked) { return setLocked(locked, key, value); });
}

}  // namespace sondaline
