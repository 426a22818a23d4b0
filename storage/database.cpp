#include "storage/database.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/owner_only_file.h"

namespace sondaline {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
static_assert(kOpenFlags == 0x10006);

}  // namespace

Statement::~Statement() {
  release();
}

Statement::Statement(Statement&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      borrowed_(std::move(other.borrowed_)),
      finished_(std::exchange(other.finished_, false)),
      failed_(std::exchange(other.failed_, false)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
    borrowed_ = std::move(other.borrowed_);
    finished_ = std::exchange(other.finished_, false);
    failed_ = std::exchange(other.failed_, false);
  }
  return *this;
}

void Statement::release() {
  if (handle_ != nullptr) {
    if (borrowed_ && !borrowed_->detached) {
      // Reset ends the statement's read or write at once, as finalizing did; its
      // return value repeats the last step's error, which was already logged.
      sqlite3_reset(handle_);
      sqlite3_clear_bindings(handle_);
      borrowed_->inUse = false;
    } else {
      sqlite3_finalize(handle_);
    }
  }
  handle_ = nullptr;
  borrowed_.reset();
  finished_ = false;
  failed_ = false;
}

void Statement::bindText(int index, std::string_view text) {
  if (handle_ == nullptr) return;
  // Too long for SQLite's length argument: leave the parameter NULL, which the
  // NOT NULL columns refuse and no lookup matches.
  if (text.size() > static_cast<size_t>(INT_MAX)) return;
  // A null data pointer would bind SQL NULL instead of the empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  sqlite3_bind_text(handle_, index, data, static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void Statement::bindInt(int index, int64_t value) {
  if (handle_ == nullptr) return;
  sqlite3_bind_int64(handle_, index, value);
}

bool Statement::step() {
  // SQLite would silently restart a finished statement on the next step.
  if (handle_ == nullptr || finished_) return false;
  const int rc = sqlite3_step(handle_);
  if (rc == SQLITE_ROW) return true;
  finished_ = true;
  if (rc != SQLITE_DONE) {
    failed_ = true;
    Log::writef(LogLevel::Error, "db", "step failed: %s", sqlite3_errstr(rc));
  }
  return false;
}

bool Statement::run() {
  if (handle_ == nullptr || finished_) return false;
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(handle_);
  finished_ = true;
  if (rc == SQLITE_DONE) return true;
  failed_ = true;
  Log::writef(LogLevel::Error, "db", "execute failed: %s", sqlite3_errstr(rc));
  return false;
}

int64_t Statement::columnInt(int index) const {
  if (handle_ == nullptr) return 0;
  return sqlite3_column_int64(handle_, index);
}

std::string Statement::columnText(int index) const {
  if (handle_ == nullptr) return {};
  // Text first, then its length: the length refers to the converted text.
  const unsigned char* text = sqlite3_column_text(handle_, index);
  const int length = sqlite3_column_bytes(handle_, index);
  if (text == nullptr || length <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

Database::~Database() {
  close();
}

bool Database::open(const std::string& path) {
  close();
  // Create a missing file owner-only before SQLite sees it: SQLite then gives the
  // -wal and -shm files the database file's mode.
  const bool created = createOwnerOnlyFile(path);
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    lastError_ = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    if (handle != nullptr) sqlite3_close(handle);
    if (created) removeFile(path);
    return false;
  }
  connection_ = handle;
  busyWaitStart_ = 0;
  busyBackoffUntil_ = 0;
  sqlite3_busy_handler(connection_, &Database::onBusy, this);
  // Failures here are logged by exec and otherwise ignored; the schema step that
  // follows reports a database that cannot be used.
  (void)exec("PRAGMA journal_mode=WAL");
  (void)exec("PRAGMA synchronous=NORMAL");
  (void)exec("PRAGMA foreign_keys=ON");
  return true;
}

void Database::close() {
  if (connection_ == nullptr) return;
  for (auto& [sql, cached] : cache_) {
    if (cached->inUse) {
      cached->detached = true;
    } else {
      sqlite3_finalize(cached->handle);
    }
    cached->handle = nullptr;
  }
  cache_.clear();
  // A statement still borrowed keeps the connection open until it is finalized.
  sqlite3_close_v2(connection_);
  connection_ = nullptr;
}

bool Database::exec(const std::string& sql) {
  if (connection_ == nullptr) return false;
  char* message = nullptr;
  const int rc = sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) {
    sqlite3_free(message);
    return true;
  }
  lastError_ = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  Log::writef(LogLevel::Error, "db", "exec failed: %s", lastError_.c_str());
  return false;
}

Statement Database::prepare(std::string_view sql) {
  if (connection_ == nullptr) return Statement();
  if (sql.size() > static_cast<size_t>(INT_MAX)) return Statement();
  const auto found = cache_.find(sql);
  if (found != cache_.end() && !found->second->inUse) {
    found->second->inUse = true;
    return Statement(found->second->handle, found->second);
  }
  const char* text = sql.data() != nullptr ? sql.data() : "";
  sqlite3_stmt* handle = nullptr;
  const int rc =
      sqlite3_prepare_v2(connection_, text, static_cast<int>(sql.size()), &handle, nullptr);
  if (rc == SQLITE_OK) {
    // Empty or comment-only text compiles to no statement; nothing to keep.
    if (handle == nullptr || found != cache_.end() || cache_.size() >= kStatementCacheLimit) {
      return Statement(handle);
    }
    auto cached = std::make_shared<CachedStatement>();
    cached->handle = handle;
    cached->inUse = true;
    cache_.emplace(std::string(sql), cached);
    return Statement(handle, std::move(cached));
  }
  sqlite3_finalize(handle);
  lastError_ = sqlite3_errmsg(connection_);
  Log::writef(LogLevel::Error, "db", "prepare failed: %s\n  sql: %.*s", lastError_.c_str(),
              static_cast<int>(sql.size()), text);
  return Statement();
}

int64_t Database::queryInt(std::string_view sql, int64_t defaultValue) {
  Statement statement = prepare(sql);
  if (!statement.step()) return defaultValue;
  return statement.columnInt(0);
}

int Database::onBusy(void* self, int attempt) {
  auto& db = *static_cast<Database*>(self);
  const int64_t now = monotonicMillis();
  if (now < db.busyBackoffUntil_) return 0;
  if (attempt == 0) db.busyWaitStart_ = now;
  if (now - db.busyWaitStart_ >= kBusyTimeoutMs) {
    db.busyBackoffUntil_ = now + kBusyBackoffMs;
    return 0;
  }
  sqlite3_sleep(1);
  return 1;
}

int64_t Database::lastInsertId() const {
  return connection_ != nullptr ? sqlite3_last_insert_rowid(connection_) : 0;
}

int Database::changes() const {
  return connection_ != nullptr ? sqlite3_changes(connection_) : 0;
}

}  // namespace sondaline
