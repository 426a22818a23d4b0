#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "storage/records.h"
#include "storage/store_result.h"

namespace sondaline {

class Server;
struct Client;

// The words of a console line; the command word is already removed when handlers
// get them.
using Words = std::vector<std::string>;

// Splits at spaces and tabs outside double quotes. Quotes toggle quoting and are
// dropped; there is no escape, an unclosed quote runs to the end, and empty words are
// never produced.
[[nodiscard]] Words splitWords(std::string_view line);

// The arguments from `start` on, joined with single spaces; "" when there are none.
[[nodiscard]] std::string joinWords(const Words& words, size_t start);

// "on", "yes", "1", "true", "allow" and "off", "no", "0", "false", "deny", in any
// case; nothing for every other word.
[[nodiscard]] std::optional<bool> parseSwitch(std::string_view word);

// Whole seconds, minutes, hours or days, truncated: 59s, 1m, 23h, 2d.
[[nodiscard]] std::string formatDuration(int64_t seconds);

// "never" for 0, else the local date and time.
[[nodiscard]] std::string formatWhen(int64_t unixSeconds);

// Padded on the right with spaces to `width` bytes, or cut to its first `width`
// bytes (a plain byte cut, for table columns).
[[nodiscard]] std::string padOrCut(std::string_view text, size_t width);

// Text from outside (names, topics, reasons, chat, setting values) as a listing shows
// it: escapeForDisplay, so no value can end its line, start another or reach the
// terminal as a control sequence.
[[nodiscard]] std::string shown(std::string_view text);

// True when `text` is non-empty and made only of the digits 0-9.
[[nodiscard]] bool allDigits(std::string_view text);

// The reply when the database refused a change (already logged).
[[nodiscard]] ConsoleReply databaseFailure();
// The reply when the database could not be read (already logged).
[[nodiscard]] ConsoleReply databaseReadFailure();

// Requires the server lock for everything below.

// A signed-in client that is not leaving whose name equals `text` ignoring case (the
// first in table order), else the only one whose name starts with it; null when none
// or ambiguous.
[[nodiscard]] Client* findOnlineClient(Server& server, std::string_view text);

// What findUserExactly found: one user, none, a failed read, or several candidates
// (then `user` is absent and `candidates` holds them by ascending id).
struct ExactUserMatch {
  Lookup<UserRecord> user = std::nullopt;
  std::vector<UserRecord> candidates;
};

// For commands that grant or take rights: the stored user whose uid is `text`, else
// every user whose stored name, or whose signed-in client's name, equals `text`
// ignoring ASCII case, or whose id it is when it is all digits. Never a prefix, and
// never a guess between two.
[[nodiscard]] ExactUserMatch findUserExactly(Server& server, std::string_view text);

// A stored user named by an all-digit id, a signed-in client's name, a stored name
// (exact or unique prefix, ignoring case) or a uid, tried in that order.
[[nodiscard]] Lookup<UserRecord> findUser(Server& server, std::string_view text);

}  // namespace sondaline
