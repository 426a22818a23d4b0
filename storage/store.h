#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "storage/database.h"
#include "storage/records.h"
#include "storage/settings.h"
#include "storage/store_result.h"

namespace sondaline {

// The repository over the database: settings, users and their permission
// overrides, channels, messages and bans. Every operation prepares and runs its own
// statement (the Database keeps the compiled form for reuse); outside values are
// always bound as parameters.
//
// Failures are logged once (by the Database) and then reported: writes return false
// (or an id of 0), and reads that decide something return a StoreResult or a Lookup
// that tells a failure from "not there". Reads that only display or that have a safe
// default (getSetting with a SettingInfo, counts, listings for the console) give the
// default or an empty list on failure, as their comments say.
//
// A busy database (another process holds the write lock) makes a write fail after at
// most Database::kBusyTimeoutMs, and after that at once for Database::kBusyBackoffMs:
// the thread that serves every client never sits in a long busy wait. Callers answer
// such a failure like any other (error 1 to a client).
//
// No lock of its own. Requires the server lock once the server runs; before that only
// the main thread uses it.
class Store {
 public:
  // The clock gives Unix seconds for every stored time and age check.
  explicit Store(std::function<int64_t()> clock = unixTimeSeconds);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (closing first if open), brings the schema to this build's version (see
  // migrateSchema: a database made before versions takes every step, a failing step
  // leaves the file as it was) and seeds the settings of kSeededSettings, the
  // permission defaults and a first channel where missing. False on failure, with a
  // "store" log line naming the file; the database may then stay open.
  [[nodiscard]] bool open(const std::string& path);
  void close();
  [[nodiscard]] bool isOpen() const { return db_.isOpen(); }

  // Settings. Keys compare byte for byte. A missing row, and a failed read, give the
  // default.
  //
  // Served from a copy of the settings table kept in memory: setSetting writes through
  // it, and every read first asks SQLite whether another connection (the sqlite3 tool,
  // another process) committed since the copy was made ("PRAGMA data_version", one
  // cheap statement per call) and reloads the whole table if so. A failed write drops
  // the copy, so the next read comes from the file.
  [[nodiscard]] std::string getSetting(std::string_view key, std::string_view defaultValue);
  [[nodiscard]] std::string getSetting(const SettingInfo& setting);
  // The default when the key is missing, empty or holds no leading number.
  [[nodiscard]] int64_t getInt(std::string_view key, int64_t defaultValue);
  [[nodiscard]] int64_t getInt(const SettingInfo& setting);
  // getInt with 1 or 0, then not zero.
  [[nodiscard]] bool getBool(std::string_view key, bool defaultValue);
  [[nodiscard]] bool getBool(const SettingInfo& setting);
  // For a value that decides something (the server password): the stored text, the
  // default when the row is missing, or a failure.
  [[nodiscard]] StoreResult<std::string> readSetting(const SettingInfo& setting);
  // False on failure. Not [[nodiscard]] yet only because the benchmark tool still
  // ignores it (bench/bench_run.cpp); every caller in the server checks it.
  bool setSetting(std::string_view key, std::string_view value);
  [[nodiscard]] bool setInt(std::string_view key, int64_t value);
  // Ordered by key bytes; empty on failure.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> listSettings();

  // Users.
  [[nodiscard]] Lookup<UserRecord> findUserByUid(std::string_view uid);
  [[nodiscard]] Lookup<UserRecord> findUserById(int64_t id);
  // An exact match ignoring ASCII case, else the only name starting with it
  // ("%" and "_" in the name match only themselves).
  [[nodiscard]] Lookup<UserRecord> findUserByName(std::string_view name);
  // Every user whose name equals `name` ignoring ASCII case, by ascending id; never a
  // prefix match.
  [[nodiscard]] StoreResult<std::vector<UserRecord>> findUsersNamed(std::string_view name);
  // Creates the user or refreshes name, last_seen and last_ip. A new user whose
  // insert failed comes back with id 0.
  [[nodiscard]] UserRecord recordSignIn(std::string_view uid, std::string_view name,
                                        std::string_view ip);
  // The same for a caller that already looked the uid up (`known`), so sign-in reads the
  // users table once.
  [[nodiscard]] UserRecord recordSignIn(const Lookup<UserRecord>& known, std::string_view uid,
                                        std::string_view name, std::string_view ip);
  [[nodiscard]] bool setAdmin(int64_t id, bool admin);
  // 0 on failure: callers that act on "no admins" confirm with a read of their own.
  // Reads the admins' index entries only.
  [[nodiscard]] int64_t countAdmins();
  // The admins, most recently seen first; empty on failure.
  [[nodiscard]] std::vector<UserRecord> listAdmins();
  // From a tally kept by triggers, not a scan. 0 on failure.
  [[nodiscard]] int64_t countUsers();
  // Most recently seen first; a limit of 0 or less means 200. Empty on failure.
  [[nodiscard]] std::vector<UserRecord> recentUsers(int64_t limit);
  // Permission bit to allowed, for the user's overrides only.
  [[nodiscard]] StoreResult<std::map<int, bool>> userPerms(int64_t userId);
  [[nodiscard]] bool setUserPerm(int64_t userId, int bit, bool allowed);
  [[nodiscard]] bool clearUserPerm(int64_t userId, int bit);

  // Channels, in channel order: ascending sort, then id. Names are not checked here.
  [[nodiscard]] StoreResult<std::vector<ChannelRecord>> listChannels();
  [[nodiscard]] Lookup<ChannelRecord> findChannelById(int64_t id);
  // Ignores ASCII case only.
  [[nodiscard]] Lookup<ChannelRecord> findChannelByName(std::string_view name);
  // The record's id is ignored; returns the new id, or 0 (for example a name
  // that exists byte for byte).
  [[nodiscard]] int64_t createChannel(const ChannelRecord& channel);
  // Every field but created; true when a row changed.
  [[nodiscard]] bool updateChannel(const ChannelRecord& channel);
  [[nodiscard]] bool deleteChannel(int64_t id);

  // Messages. The record's id is ignored; returns the new id, or 0.
  [[nodiscard]] int64_t addMessage(const MessageRecord& message);
  // History pages: the newest `limit` messages (100 when 0 or less) with an id
  // below `beforeId` when it is above 0, returned oldest first.
  [[nodiscard]] StoreResult<std::vector<MessageRecord>> channelHistory(int64_t channelId,
                                                                       int64_t limit,
                                                                       int64_t beforeId);
  [[nodiscard]] StoreResult<std::vector<MessageRecord>> serverHistory(int64_t limit,
                                                                      int64_t beforeId);
  [[nodiscard]] StoreResult<std::vector<MessageRecord>> privateHistory(
      std::string_view conversation, int64_t limit, int64_t beforeId);
  // Channel chat only; private and server-wide messages stay.
  [[nodiscard]] bool deleteChannelMessages(int64_t channelId);
  // Deletes messages of every scope older than `days` days; 0 or less keeps all
  // (and is a success). Reads only the expired rows' index entries.
  [[nodiscard]] bool purgeMessages(int64_t days);
  // From a tally kept by triggers, not a scan. 0 on failure.
  [[nodiscard]] int64_t countMessages();

  // Bans. The record's id is ignored; returns the new id, or 0.
  [[nodiscard]] int64_t addBan(const BanRecord& ban);
  // Ascending id, ended bans included: readers apply BanRecord::inForce.
  [[nodiscard]] StoreResult<std::vector<BanRecord>> listBans();
  [[nodiscard]] bool removeBan(int64_t id);
  // Deletes timed bans that have ended; permanent bans stay.
  [[nodiscard]] bool expireBans();

 private:
  [[nodiscard]] bool createSchema(const std::string& path);
  void seedDefaults();
  // True when settings_ holds the file's settings, reloading them if another connection
  // committed since; false (and settings_ dropped) when the file cannot be read.
  [[nodiscard]] bool settingsCurrent();
  void dropSettingsCopy();
  void insertDefaultSetting(std::string_view key, std::string_view value);
  [[nodiscard]] StoreResult<std::vector<MessageRecord>> readMessages(Statement& statement);

  std::function<int64_t()> clock_;
  Database db_;
  // The settings table as of dataVersion_; valid only while settingsLoaded_.
  std::map<std::string, std::string, std::less<>> settings_;
  bool settingsLoaded_ = false;
  int64_t dataVersion_ = 0;
};

}  // namespace sondaline
