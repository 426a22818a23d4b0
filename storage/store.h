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

namespace sondaline {

// The repository over the database: settings, users and their permission
// overrides, channels, messages and bans. Every operation prepares and runs its own
// statement (the Database keeps the compiled form for reuse); outside values are
// always bound as parameters.
// Database failures are logged once and read as missing data: the caller's
// default, not found, an empty or partial list, 0 or false. Writes without a
// result report nothing.
//
// No lock of its own. Requires serverLock once the server runs; before that only
// the main thread uses it.
class Store {
 public:
  // The clock gives Unix seconds for every stored time and age check.
  explicit Store(std::function<int64_t()> clock = unixTimeSeconds);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (closing first if open), creates the schema where missing and seeds the
  // default settings and a first channel where missing. False on failure, with a
  // "store" log line naming the file; the database may then stay open.
  [[nodiscard]] bool open(const std::string& path);
  void close();
  [[nodiscard]] bool isOpen() const { return db_.isOpen(); }

  // Settings. Keys compare byte for byte.
  [[nodiscard]] std::string getSetting(std::string_view key, std::string_view defaultValue);
  // The default when the key is missing, empty or holds no leading number.
  [[nodiscard]] int64_t getInt(std::string_view key, int64_t defaultValue);
  // getInt with 1 or 0, then not zero.
  [[nodiscard]] bool getBool(std::string_view key, bool defaultValue);
  void setSetting(std::string_view key, std::string_view value);
  void setInt(std::string_view key, int64_t value);
  // Ordered by key bytes.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> listSettings();

  // Users.
  [[nodiscard]] std::optional<UserRecord> findUserByUid(std::string_view uid);
  [[nodiscard]] std::optional<UserRecord> findUserById(int64_t id);
  // An exact match ignoring ASCII case, else the only name starting with it
  // ("%" and "_" in the name match only themselves).
  [[nodiscard]] std::optional<UserRecord> findUserByName(std::string_view name);
  // Creates the user or refreshes name, last_seen and last_ip. A new user whose
  // insert failed comes back with id 0.
  [[nodiscard]] UserRecord recordSignIn(std::string_view uid, std::string_view name,
                                        std::string_view ip);
  void setAdmin(int64_t id, bool admin);
  [[nodiscard]] int64_t countAdmins();
  // The admins, most recently seen first.
  [[nodiscard]] std::vector<UserRecord> listAdmins();
  [[nodiscard]] int64_t countUsers();
  // Most recently seen first; a limit of 0 or less means 200.
  [[nodiscard]] std::vector<UserRecord> recentUsers(int64_t limit);
  // Permission bit to allowed, for the user's overrides only.
  [[nodiscard]] std::map<int, bool> userPerms(int64_t userId);
  void setUserPerm(int64_t userId, int bit, bool allowed);
  void clearUserPerm(int64_t userId, int bit);

  // Channels, in channel order: ascending sort, then id. Names are not checked here.
  [[nodiscard]] std::vector<ChannelRecord> listChannels();
  [[nodiscard]] std::optional<ChannelRecord> findChannelById(int64_t id);
  // Ignores ASCII case only.
  [[nodiscard]] std::optional<ChannelRecord> findChannelByName(std::string_view name);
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
  [[nodiscard]] std::vector<MessageRecord> channelHistory(int64_t channelId, int64_t limit,
                                                          int64_t beforeId);
  [[nodiscard]] std::vector<MessageRecord> serverHistory(int64_t limit, int64_t beforeId);
  [[nodiscard]] std::vector<MessageRecord> privateHistory(std::string_view conversation,
                                                          int64_t limit, int64_t beforeId);
  // Channel chat only; private and server-wide messages stay.
  void deleteChannelMessages(int64_t channelId);
  // Deletes messages of every scope older than `days` days; 0 or less keeps all.
  void purgeMessages(int64_t days);
  [[nodiscard]] int64_t countMessages();

  // Bans. The record's id is ignored; returns the new id, or 0.
  [[nodiscard]] int64_t addBan(const BanRecord& ban);
  // Ascending id, ended bans included: readers apply BanRecord::inForce.
  [[nodiscard]] std::vector<BanRecord> listBans();
  [[nodiscard]] bool removeBan(int64_t id);
  // Deletes timed bans that have ended; permanent bans stay.
  void expireBans();

 private:
  [[nodiscard]] bool createSchema();
  void seedDefaults();
  void insertDefaultSetting(std::string_view key, std::string_view value);
  [[nodiscard]] std::vector<MessageRecord> readMessages(Statement& statement);

  std::function<int64_t()> clock_;
  Database db_;
};

}  // namespace sondaline
