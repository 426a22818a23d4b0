/*
 * Bench helpers around the server's SQLite file: a bulk fill of the messages table, a count of
 * what it stores, and a second connection that holds the write lock until released or destroyed.
 */
#include "bench/database_tools.h"

#include "base/clock.h"
#include "base/text.h"

namespace sondaline {

bool prefillServerMessages(const std::string& path, int64_t count, size_t bodyBytes,
                           std::string& error) {
  Database database;
  if (!database.open(path)) {
    error = "cannot open " + path + ": " + database.lastError();
    return false;
  }
  // The recursive CTE yields i = 1..count and stamps each row now - count + i, so count 3 at now
  // 1000 gives 998, 999, 1000. Each body is "message i " followed by bodyBytes 'x's, cut to
  // bodyBytes. The doubled %% lets formatText pass a single % through to SQLite's printf.
  const int64_t now = static_cast<int64_t>(unixTimeSeconds());
  // One statement: rows made by SQLite itself are far faster than binding each one.
  const std::string sql = formatText(
      "PRAGMA synchronous=OFF;"
      "BEGIN;"
      "INSERT INTO messages (scope, channel_id, conversation, sender_uid, sender_name, "
      "target_uid, body, created) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %lld) "
      "SELECT 3, 0, '', 'prefilled', 'prefill', '', "
      "substr(printf('message %%d ', i) || printf('%%.*c', %zu, 'x'), 1, %zu), %lld - %lld + i "
      "FROM n;"
      "COMMIT;",
      static_cast<long long>(count), bodyBytes, bodyBytes, static_cast<long long>(now),
      static_cast<long long>(count));
  if (!database.exec(sql)) {
    error = "cannot fill the messages table: " + database.lastError();
    return false;
  }
  return true;
}

std::optional<MessageTally> tallyMessages(const std::string& path) {
  Database database;
  if (!database.open(path)) return std::nullopt;
  // coalesce turns the NULL sum of an empty table into 0.
  Statement statement =
      database.prepare("SELECT count(*), coalesce(sum(length(body)), 0) FROM messages");
  if (!statement.step()) return std::nullopt;
  return MessageTally{statement.columnInt(0), statement.columnInt(1)};
}

bool WriteLockHolder::take(const std::string& path, std::string& error) {
  // A second take first drops any lock and connection this holder already has.
  release();
  if (!database_.open(path)) {
    error = "cannot open " + path + ": " + database_.lastError();
    return false;
  }
  if (!database_.exec("BEGIN IMMEDIATE")) {
    error = "cannot take the write lock: " + database_.lastError();
    return false;
  }
  held_ = true;
  return true;
}

void WriteLockHolder::release() {
  // ROLLBACK is sent only while a transaction was begun; the connection closes either way.
  if (held_) (void)database_.exec("ROLLBACK");
  held_ = false;
  database_.close();
}

}  // namespace sondaline
