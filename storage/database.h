#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace sondaline {

// A compiled statement kept by a Database for reuse, shared with the Statement that
// borrows it. Requires the Database's serialization.
struct CachedStatement {
  sqlite3_stmt* handle = nullptr;
  bool inUse = false;
  // Set when the Database closed while the statement was borrowed: the borrower then
  // finalizes it instead of handing it back.
  bool detached = false;
};

// One prepared statement, move-only. A null Statement (failed prepare) accepts every
// call and yields no rows, 0 and empty texts. Does not refer back to its Database and
// may outlive it. A borrowed statement is reset and its parameters cleared when the
// Statement dies, so the next prepare of the same text starts afresh.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* handle) : handle_(handle) {}
  Statement(sqlite3_stmt* handle, std::shared_ptr<CachedStatement> borrowed)
      : handle_(handle), borrowed_(std::move(borrowed)) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  [[nodiscard]] bool isNull() const { return handle_ == nullptr; }

  // Parameters are 1-based. Bind failures are not reported; they show up as a
  // failed step. SQLite copies the text, so the caller's buffer may die at once.
  void bindText(int index, std::string_view text);
  void bindInt(int index, int64_t value);

  // True while a row is available. False at the end (no log) and on an error
  // (logged); once false it stays false.
  [[nodiscard]] bool step();
  // Runs to completion, skipping rows; false (logged) on an error.
  [[nodiscard]] bool run();
  // True after a step or run hit an error, and always for a null Statement: tells a
  // failed read from one that found no rows.
  [[nodiscard]] bool failed() const { return handle_ == nullptr || failed_; }

  // Columns are 0-based and valid after step() returned true. NULL reads as 0 / "".
  [[nodiscard]] int64_t columnInt(int index) const;
  [[nodiscard]] std::string columnText(int index) const;

 private:
  // Finalizes an owned statement, hands a borrowed one back.
  void release();

  sqlite3_stmt* handle_ = nullptr;
  std::shared_ptr<CachedStatement> borrowed_;
  bool finished_ = false;
  bool failed_ = false;
};

// The one connection to the database file. Every failure becomes false, a null
// Statement or a default value, with at most one "db" log line at Error. Callers
// serialize use; the connection itself runs in SQLite's serialized mode.
//
// Busy database: while another process holds the write lock, a statement waits at most
// kBusyTimeoutMs and then fails. After such a failure the connection stops waiting at
// all for kBusyBackoffMs, so a caller that writes in a loop (a chat flood) cannot turn
// one outside lock into a long stall of the thread that serves everyone. Reads are not
// held up by a writer in WAL mode.
class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Closes any open connection first. A missing file is created owner-only, and
  // SQLite gives its -wal and -shm files the same mode. On failure nothing is
  // logged; lastError() tells why.
  [[nodiscard]] bool open(const std::string& path);
  void close();
  [[nodiscard]] bool isOpen() const { return connection_ != nullptr; }

  // Runs one or more statements, discarding rows. False when closed (no log) or
  // on an error (logged).
  [[nodiscard]] bool exec(const std::string& sql);
  // Compiles the first statement of sql; a null Statement when closed or on error.
  // The compiled form is kept per text (up to kStatementCacheLimit texts) and reused
  // by the next prepare of the same text once the previous Statement is gone; while
  // it is still alive, a second copy is compiled.
  [[nodiscard]] Statement prepare(std::string_view sql);
  // Column 0 of the first row, or the default when there is none or on failure.
  [[nodiscard]] int64_t queryInt(std::string_view sql, int64_t defaultValue);
  // Read right after Statement::run, before any other statement; 0 when closed.
  [[nodiscard]] int64_t lastInsertId() const;
  [[nodiscard]] int changes() const;

  // Message of the last failed open, prepare or exec; survives close.
  [[nodiscard]] const std::string& lastError() const { return lastError_; }

  static constexpr int kBusyTimeoutMs = 20;
  static constexpr int64_t kBusyBackoffMs = 1000;

  static constexpr size_t kStatementCacheLimit = 128;
  // Compiled statements kept for reuse.
  [[nodiscard]] size_t cachedStatementCount() const { return cache_.size(); }

 private:
  sqlite3* connection_ = nullptr;
  std::string lastError_;
  // SQLite's busy handler: waits in 1 ms steps as described above.
  static int onBusy(void* self, int attempt);
  int64_t busyWaitStart_ = 0;     // monotonic ms when the current wait began
  int64_t busyBackoffUntil_ = 0;  // monotonic ms; no waiting before it
  // Keyed by the SQL text; a text only enters when it compiled.
  std::map<std::string, std::shared_ptr<CachedStatement>, std::less<>> cache_;
};

}  // namespace sondaline
