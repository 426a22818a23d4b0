#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "storage/database.h"

namespace sondaline {

// Adds `count` server-wide chat messages with bodies of `bodyBytes` bytes (oldest
// first, one second apart, ending now) to the database at `path`, in one
// transaction. For a server that is not running. False with `error` set.
[[nodiscard]] bool prefillServerMessages(const std::string& path, int64_t count, size_t bodyBytes,
                                         std::string& error);

struct MessageTally {
  int64_t messages = 0;
  int64_t bodyBytes = 0;
};
// Stored messages and the length of their bodies; empty when the database cannot be
// read.
[[nodiscard]] std::optional<MessageTally> tallyMessages(const std::string& path);

// A second connection to a server's database that takes its write lock (BEGIN
// IMMEDIATE) the way another program would, and gives it back (ROLLBACK) when told
// or when this goes away.
class WriteLockHolder {
 public:
  WriteLockHolder() = default;
  ~WriteLockHolder() { release(); }
  WriteLockHolder(const WriteLockHolder&) = delete;
  WriteLockHolder& operator=(const WriteLockHolder&) = delete;

  [[nodiscard]] bool take(const std::string& path, std::string& error);
  void release();

 private:
  Database database_;
  bool held_ = false;
};

}  // namespace sondaline
