#include "console/console_helpers.h"

#include "base/clock.h"
#include "base/text.h"
#include "server/server.h"
#include "storage/store.h"

namespace sondaline {

Words splitWords(std::string_view line) {
  Words words;
  std::string word;
  bool quoted = false;
  for (const char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string joinWords(const Words& words, size_t start) {
  std::string joined;
  for (size_t i = start; i < words.size(); ++i) {
    if (i > start) joined += ' ';
    joined += words[i];
  }
  return joined;
}

std::optional<bool> parseSwitch(std::string_view word) {
  const std::string lower = toLowerAscii(word);
  for (const char* yes : {"on", "yes", "1", "true", "allow"}) {
    if (lower == yes) return true;
  }
  for (const char* no : {"off", "no", "0", "false", "deny"}) {
    if (lower == no) return false;
  }
  return std::nullopt;
}

std::string formatDuration(int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

std::string formatWhen(int64_t unixSeconds) {
  return unixSeconds == 0 ? "never" : formatLocalTime(unixSeconds);
}

std::string padOrCut(std::string_view text, size_t width) {
  std::string cell(text.substr(0, width));
  cell.resize(width, ' ');
  return cell;
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Client* findOnlineClient(Server& server, std::string_view text) {
  for (const auto& [clid, client] : server.clients()) {
    if (client->joined && equalsIgnoreCase(client->name, text)) return client.get();
  }
  const std::string prefix = toLowerAscii(text);
  Client* candidate = nullptr;
  for (const auto& [clid, client] : server.clients()) {
    if (!client->joined || !startsWith(toLowerAscii(client->name), prefix)) continue;
    if (candidate != nullptr) return nullptr;  // ambiguous
    candidate = client.get();
  }
  return candidate;
}

ConsoleReply databaseFailure() {
  return {false, "the database did not take the change"};
}

ConsoleReply databaseReadFailure() {
  return {false, "the database cannot be read"};
}

Lookup<UserRecord> findUser(Server& server, std::string_view text) {
  if (text.empty()) return std::nullopt;
  Store& store = server.store();
  // A failed read ends the search: a later rule might otherwise name someone else.
  const auto settled = [](const Lookup<UserRecord>& user) { return user || user.failed(); };
  if (allDigits(text)) {
    if (Lookup<UserRecord> user = store.findUserById(parseInt64(text, 0)); settled(user)) {
      return user;
    }
  }
  if (const Client* client = findOnlineClient(server, text)) {
    if (Lookup<UserRecord> user = store.findUserById(client->userId); settled(user)) return user;
  }
  if (Lookup<UserRecord> user = store.findUserByName(text); settled(user)) return user;
  return store.findUserByUid(text);
}

}  // namespace sondaline
