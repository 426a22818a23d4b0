/*
 * Parsing and formatting helpers for the console commands, plus the two ways commands find a user.
 * The text helpers turn a typed line into words, words back into text, switch words into booleans,
 * and seconds, times and outside text into what replies show. findUser returns the first hit from
 * a chain of lookups, while findUserExactly collects every exact match so commands that grant
 * rights can refuse when more than one user fits. Both lookups read the client table and the store
 * and expect the server lock.
 */
#include "console/console_helpers.h"

#include <algorithm>

#include "base/clock.h"
#include "base/text.h"
#include "base/untrusted_text.h"
#include "server/server.h"
#include "storage/store.h"

namespace sondaline {

// For example, channel add "a b" x splits into {"channel", "add", "a b", "x"}, and a""b gives the
// single word ab.
Words splitWords(std::string_view line) {
  Words words;
  std::string word;
  bool quoted = false;
  for (const char c : line) {
    if (c == '"') {
      // The quote itself is never appended, so quotes only change where words end.
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      // Runs of blanks add nothing because only a non-empty word is pushed; the moved-from string
      // is cleared before reuse, as its contents are unspecified after the move.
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
    // A space goes only between words, never before the first.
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

// Each branch divides down and truncates: 3599 gives 59m, 86399 gives 23h, 172800 gives 2d;
// negative input stays in the first branch and shows as negative seconds.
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
  // substr cuts longer text and resize pads shorter text: "abc" at width 5 becomes "abc" followed
  // by two spaces.
  std::string cell(text.substr(0, width));
  cell.resize(width, ' ');
  return cell;
}

std::string shown(std::string_view text) {
  return escapeForDisplay(text);
}

bool allDigits(std::string_view text) {
  // Empty text is rejected, so "" never reaches parseInt64 as an id.
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Client* findOnlineClient(Server& server, std::string_view text) {
  // A leaving client is already gone for the operator: acting on it again would
  // announce a second kick.
  const auto present = [](const Client& client) { return client.joined && !client.leaving; };
  // An exact name match is searched first and wins over prefixes: with clients "al" and "alice",
  // typing "al" finds "al".
  for (const auto& [clid, client] : server.clients()) {
    if (present(*client) && equalsIgnoreCase(client->name, text)) return client.get();
  }
  const std::string prefix = toLowerAscii(text);
  Client* candidate = nullptr;
  for (const auto& [clid, client] : server.clients()) {
    if (!present(*client) || !startsWith(toLowerAscii(client->name), prefix)) continue;
    // A second prefix hit makes the text ambiguous, and null is returned instead of guessing.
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
  // Digits are tried as an id first, but a miss falls through to the name rules, so a user named
  // "42" is still found when no id 42 exists.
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

ExactUserMatch findUserExactly(Server& server, std::string_view text) {
  ExactUserMatch match;
  if (text.empty()) return match;
  Store& store = server.store();
  // A uid names one identity for good, whatever names anyone takes.
  match.user = store.findUserByUid(text);
  if (match.user || match.user.failed()) return match;

  std::vector<UserRecord> found;
  // Deduplicates by id, so one user found both by stored name and by online client counts once.
  const auto add = [&found](const UserRecord& user) {
    const bool seen = std::any_of(found.begin(), found.end(),
                                  [&](const UserRecord& other) { return other.id == user.id; });
    if (!seen) found.push_back(user);
  };
  StoreResult<std::vector<UserRecord>> named = store.findUsersNamed(text);
  if (named.failed()) {
    match.user = Lookup<UserRecord>::failure();
    return match;
  }
  for (const UserRecord& user : *named) add(user);
  // All-digit text is also tried as an id, so "7" can match both a user named "7" and user id 7,
  // producing two candidates.
  if (allDigits(text)) {
    const Lookup<UserRecord> byId = store.findUserById(parseInt64(text, 0));
    if (byId.failed()) {
      match.user = Lookup<UserRecord>::failure();
      return match;
    }
    if (byId) add(*byId);
  }
  // A client's row may still hold an older name when its sign-in could not update it.
  for (const auto& [clid, client] : server.clients()) {
    if (!client->joined || client->leaving || client->userId == 0) continue;
    if (!equalsIgnoreCase(client->name, text)) continue;
    const Lookup<UserRecord> row = store.findUserById(client->userId);
    if (row.failed()) {
      match.user = Lookup<UserRecord>::failure();
      return match;
    }
    if (row) add(*row);
  }
  // One hit sets user; none leaves both members empty, which findTarget reports as no match.
  if (found.size() == 1) {
    match.user = found.front();
  } else if (found.size() > 1) {
    std::sort(found.begin(), found.end(),
              [](const UserRecord& a, const UserRecord& b) { return a.id < b.id; });
    match.candidates = std::move(found);
  }
  return match;
}

}  // namespace sondaline
