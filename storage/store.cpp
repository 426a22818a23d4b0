#include "storage/store.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "storage/migrations.h"
#include "storage/permission_table.h"
#include "storage/store_queries.h"

namespace sondaline {

namespace {

// A typed name is matched literally: "%" and "_" in it must not act as wildcards.
std::string escapeLikePattern(std::string_view text) {
  // Each backslash, "%" and "_" gets a backslash in front, to match the ESCAPE '\\' clause in
  // findUserByName. For example, "a_b" becomes "a\_b", and with "%" appended the pattern matches
  // "a_bc" but not "axbc". A typed backslash is escaped too, so it cannot escape the character
  // after it.
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '%' || c == '_') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Converts purgeMessages' retention days into seconds.
constexpr int64_t kSecondsPerDay = 86400;
// The row count recentUsers uses when its limit is 0 or less.
constexpr int64_t kDefaultRecentUsers = 200;
// The page size historyLimit falls back to when a history call passes 0 or less.
constexpr int64_t kDefaultHistoryPage = 100;

// The column order here must match the indexes read by readUser (0 to 6) and readChannel (0 to 7).
// store_queries.h uses the same user order.
constexpr std::string_view kUserColumns =
    "SELECT id, uid, name, is_admin, first_seen, last_seen, last_ip";
constexpr std::string_view kChannelColumns =
    "SELECT id, name, topic, password, max_users, permanent, sort, created";

// Builds one string from its parts. It is used for SQL made from the fixed column lists, for the
// "perm." keys and for the LIKE pattern.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text.append(part);
  return text;
}

UserRecord readUser(const Statement& s) {
  UserRecord user;
  user.id = s.columnInt(0);
  user.uid = s.columnText(1);
  user.name = s.columnText(2);
  user.is_admin = s.columnInt(3) != 0;
  user.first_seen = s.columnInt(4);
  user.last_seen = s.columnInt(5);
  user.last_ip = s.columnText(6);
  return user;
}

ChannelRecord readChannel(const Statement& s) {
  ChannelRecord channel;
  channel.id = s.columnInt(0);
  channel.name = s.columnText(1);
  channel.topic = s.columnText(2);
  channel.password = s.columnText(3);
  channel.max_users = s.columnInt(4);
  channel.permanent = s.columnInt(5) != 0;
  channel.sort = s.columnInt(6);
  channel.created = s.columnInt(7);
  return channel;
}

MessageRecord readMessage(const Statement& s) {
  MessageRecord message;
  message.id = s.columnInt(0);
  // The history queries select scope 1 for private messages, 2 for channel messages and 3 for
  // server-wide messages.
  message.scope = static_cast<int32_t>(s.columnInt(1));
  message.channel_id = s.columnInt(2);
  message.conversation = s.columnText(3);
  message.sender_uid = s.columnText(4);
  message.sender_name = s.columnText(5);
  message.target_uid = s.columnText(6);
  message.body = s.columnText(7);
  message.created = s.columnInt(8);
  return message;
}

// Reads only the first row and leaves the statement where it is, so findUserByName can step again
// to look for a second match. When step is false, failed() tells an error apart from an empty
// result.
Lookup<UserRecord> firstUser(Statement& statement) {
  if (statement.step()) return readUser(statement);
  if (statement.failed()) return Lookup<UserRecord>::failure();
  return std::nullopt;
}

Lookup<ChannelRecord> firstChannel(Statement& statement) {
  if (statement.step()) return readChannel(statement);
  if (statement.failed()) return Lookup<ChannelRecord>::failure();
  return std::nullopt;
}

// Every row of `statement` read by `read`, or a failure when a step failed.
template <typename Record, typename Read>
StoreResult<std::vector<Record>> allRows(Statement& statement, Read read) {
  // On a failed step, the rows read so far are thrown away and only the failure is returned.
  std::vector<Record> rows;
  while (statement.step()) rows.push_back(read(statement));
  if (statement.failed()) return StoreResult<std::vector<Record>>::failure();
  return rows;
}

int64_t historyLimit(int64_t limit) {
  return limit > 0 ? limit : kDefaultHistoryPage;
}

}  // namespace

Store::Store(std::function<int64_t()> clock) : clock_(std::move(clock)) {}

// ---- Opening and first-run defaults ----

bool Store::open(const std::string& path) {
  // The copy describes the previous file. A new connection's data_version could equal the old
  // dataVersion_, and settingsCurrent would then serve stale values.
  dropSettingsCopy();
  if (!db_.open(path)) {
    Log::writef(LogLevel::Error, "store", "cannot open %s: %s", path.c_str(),
                db_.lastError().c_str());
    return false;
  }
  // The schema has to exist before seedDefaults inserts into its tables.
  if (!createSchema(path)) return false;
  seedDefaults();
  return true;
}

void Store::close() {
  dropSettingsCopy();
  db_.close();
}

bool Store::createSchema(const std::string& path) {
  const MigrationOutcome outcome = migrateSchema(db_, schemaMigrations(), newDatabaseSql);
  if (!outcome.ok) {
    // The db line before says which statement failed; this one says which file.
    Log::writef(LogLevel::Error, "store", "cannot use %s: %s", path.c_str(), outcome.error.c_str());
    return false;
  }
  // Logged only when an existing file moved between versions; a newly created file is not reported
  // as updated.
  if (outcome.toVersion != outcome.fromVersion && !outcome.created &&
      Log::enabled(LogLevel::Info)) {
    Log::writef(LogLevel::Info, "store", "%s updated from schema version %d to %d", path.c_str(),
                outcome.fromVersion, outcome.toVersion);
  }
  return true;
}

void Store::insertDefaultSetting(std::string_view key, std::string_view value) {
  // OR IGNORE keeps any row already present, so a value changed by an administrator survives every
  // open and only missing keys get their default.
  Statement s = db_.prepare("INSERT OR IGNORE INTO settings (key, value) VALUES (?1, ?2)");
  s.bindText(1, key);
  s.bindText(2, value);
  (void)s.run();  // logged by the statement; the next default is still tried
}

void Store::seedDefaults() {
  for (const SettingInfo& setting : kSeededSettings) {
    insertDefaultSetting(setting.key, setting.defaultValue);
  }
  // Each permission gets a key such as "perm.<name>" holding "1" or "0", taken from
  // grantedByDefault.
  for (const PermissionInfo& permission : permissionTable) {
    insertDefaultSetting(concat({"perm.", permission.name}),
                         permission.grantedByDefault ? "1" : "0");
  }
  const StoreResult<std::vector<ChannelRecord>> channels = listChannels();
  // A failed listing creates nothing, so a read error cannot add a second Lobby to a database that
  // already has channels.
  if (!channels.failed() && channels->empty()) {
    ChannelRecord lobby;
    lobby.name = "Lobby";
    lobby.topic = "Say hello";
    lobby.created = clock_();
    (void)createChannel(lobby);
  }
}

// ---- Settings ----

void Store::dropSettingsCopy() {
  settings_.clear();
  settingsLoaded_ = false;
}

bool Store::settingsCurrent() {
  // Our own commits leave data_version alone; setSetting updates the copy itself.
  Statement version = db_.prepare("PRAGMA data_version");
  if (!version.step()) {
    dropSettingsCopy();
    return false;
  }
  const int64_t current = version.columnInt(0);
  // Fast path: the copy is loaded and nothing outside committed since, so the table is not read.
  if (settingsLoaded_ && current == dataVersion_) return true;
  dropSettingsCopy();
  Statement rows = db_.prepare("SELECT key, value FROM settings");
  while (rows.step()) settings_.insert_or_assign(rows.columnText(0), rows.columnText(1));
  // A read that failed part way drops the partial map instead of marking it loaded.
  if (rows.failed()) {
    dropSettingsCopy();
    return false;
  }
  settingsLoaded_ = true;
  dataVersion_ = current;
  return true;
}

std::string Store::getSetting(std::string_view key, std::string_view defaultValue) {
  if (!settingsCurrent()) return std::string(defaultValue);
  const auto found = settings_.find(key);
  return found != settings_.end() ? found->second : std::string(defaultValue);
}

int64_t Store::getInt(std::string_view key, int64_t defaultValue) {
  // Reading with an empty default makes a missing row and an empty stored value behave the same:
  // both give defaultValue. For example, "32" gives 32 and "" gives the default.
  const std::string text = getSetting(key, "");
  if (text.empty()) return defaultValue;
  return parseInt64(text, defaultValue);
}

bool Store::getBool(std::string_view key, bool defaultValue) {
  return getInt(key, defaultValue ? 1 : 0) != 0;
}

std::string Store::getSetting(const SettingInfo& setting) {
  return getSetting(setting.key, setting.defaultValue);
}

int64_t Store::getInt(const SettingInfo& setting) {
  // The default text is parsed on every call. For example, kMaxUsers gives 32 when its row is
  // missing or cannot be read.
  return getInt(setting.key, parseInt64(setting.defaultValue, 0));
}

bool Store::getBool(const SettingInfo& setting) {
  return getInt(setting) != 0;
}

StoreResult<std::string> Store::readSetting(const SettingInfo& setting) {
  // Unlike getSetting, an unreadable file here comes back as a failure, not as the default.
  if (!settingsCurrent()) return StoreResult<std::string>::failure();
  const auto found = settings_.find(setting.key);
  return found != settings_.end() ? found->second : std::string(setting.defaultValue);
}

bool Store::setSetting(std::string_view key, std::string_view value) {
  // An upsert: a new key is inserted and an existing key has its value replaced.
  Statement s = db_.prepare(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  s.bindText(1, key);
  s.bindText(2, value);
  if (!s.run()) {
    // Whatever the file holds now, the next read takes it from there.
    dropSettingsCopy();
    return false;
  }
  // When no copy is loaded, the next read loads the whole table, including this write.
  if (settingsLoaded_) settings_.insert_or_assign(std::string(key), std::string(value));
  return true;
}

bool Store::setInt(std::string_view key, int64_t value) {
  return setSetting(key, std::to_string(value));
}

std::vector<std::pair<std::string, std::string>> Store::listSettings() {
  // The copy's order (std::string compares bytes as unsigned char) is SQLite's BINARY
  // order of the keys.
  if (!settingsCurrent()) return {};
  // The map iterates in key order, so the result is already sorted.
  return {settings_.begin(), settings_.end()};
}

// ---- Users and permission overrides ----

Lookup<UserRecord> Store::findUserByUid(std::string_view uid) {
  Statement s = db_.prepare(store_sql::kUserByUid);
  s.bindText(1, uid);
  return firstUser(s);
}

Lookup<UserRecord> Store::findUserById(int64_t id) {
  Statement s = db_.prepare(concat({kUserColumns, " FROM users WHERE id = ?1"}));
  s.bindInt(1, id);
  return firstUser(s);
}

Lookup<UserRecord> Store::findUserByName(std::string_view name) {
  {
    // The exact match is tried first, so "al" finds the user "al" even when "alice" also exists.
    Statement exact =
        db_.prepare(concat({kUserColumns, " FROM users WHERE name = ?1 COLLATE NOCASE"}));
    exact.bindText(1, name);
    Lookup<UserRecord> user = firstUser(exact);
    if (user || user.failed()) return user;
  }
  Statement prefix =
      db_.prepare(concat({kUserColumns, " FROM users WHERE name LIKE ?1 ESCAPE '\\' LIMIT 2"}));
  prefix.bindText(1, concat({escapeLikePattern(name), "%"}));
  Lookup<UserRecord> only = firstUser(prefix);
  // This covers both no match and a failed read.
  if (!only) return only;
  if (prefix.step()) return std::nullopt;  // two candidates: ambiguous
  if (prefix.failed()) return Lookup<UserRecord>::failure();
  return only;
}

StoreResult<std::vector<UserRecord>> Store::findUsersNamed(std::string_view name) {
  Statement s = db_.prepare(store_sql::kUsersNamed);
  s.bindText(1, name);
  return allRows<UserRecord>(s, readUser);
}

UserRecord Store::recordSignIn(std::string_view uid, std::string_view name, std::string_view ip) {
  return recordSignIn(findUserByUid(uid), uid, name, ip);
}

UserRecord Store::recordSignIn(const Lookup<UserRecord>& known, std::string_view uid,
                               std::string_view name, std::string_view ip) {
  const int64_t now = clock_();
  // A known user is updated in place. The returned record carries the new name, last_seen and
  // last_ip, and keeps is_admin and first_seen from the lookup.
  if (known) {
    UserRecord user = *known;
    Statement s = db_.prepare(store_sql::kRefreshUser);
    s.bindInt(1, user.id);
    s.bindText(2, name);
    s.bindInt(3, now);
    s.bindText(4, ip);
    (void)s.run();
    user.name = std::string(name);
    user.last_seen = now;
    user.last_ip = std::string(ip);
    return user;
  }
  // kInsertUser binds ?3 twice, so first_seen and last_seen both start at now.
  Statement s = db_.prepare(store_sql::kInsertUser);
  s.bindText(1, uid);
  s.bindText(2, name);
  s.bindInt(3, now);
  s.bindText(4, ip);
  UserRecord user;
  // A failed insert gives id 0; is_admin stays at the record's default.
  user.id = s.run() ? db_.lastInsertId() : 0;
  user.uid = std::string(uid);
  user.name = std::string(name);
  user.first_seen = now;
  user.last_seen = now;
  user.last_ip = std::string(ip);
  return user;
}

bool Store::setAdmin(int64_t id, bool admin) {
  Statement s = db_.prepare("UPDATE users SET is_admin = ?2 WHERE id = ?1");
  s.bindInt(1, id);
  s.bindInt(2, admin ? 1 : 0);
  return s.run();
}

int64_t Store::countAdmins() {
  // A failed query gives the default 0.
  return db_.queryInt(store_sql::kCountAdmins, 0);
}

std::vector<UserRecord> Store::listAdmins() {
  std::vector<UserRecord> admins;
  Statement s = db_.prepare(store_sql::kListAdmins);
  while (s.step()) admins.push_back(readUser(s));
  return admins;
}

int64_t Store::countUsers() {
  return db_.queryInt(store_sql::kCountUsers, 0);
}

std::vector<UserRecord> Store::recentUsers(int64_t limit) {
  std::vector<UserRecord> users;
  Statement s = db_.prepare(store_sql::kRecentUsers);
  // A limit of 0 or less is replaced by kDefaultRecentUsers (200).
  s.bindInt(1, limit > 0 ? limit : kDefaultRecentUsers);
  while (s.step()) users.push_back(readUser(s));
  return users;
}

StoreResult<std::map<int, bool>> Store::userPerms(int64_t userId) {
  std::map<int, bool> perms;
  Statement s = db_.prepare("SELECT perm, allowed FROM user_perms WHERE user_id = ?1");
  s.bindInt(1, userId);
  while (s.step()) perms[static_cast<int>(s.columnInt(0))] = s.columnInt(1) != 0;
  if (s.failed()) return StoreResult<std::map<int, bool>>::failure();
  return perms;
}

bool Store::setUserPerm(int64_t userId, int bit, bool allowed) {
  // An upsert on (user_id, perm): setting the same bit again changes allowed instead of adding a
  // row.
  Statement s = db_.prepare(
      "INSERT INTO user_perms (user_id, perm, allowed) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(user_id, perm) DO UPDATE SET allowed = excluded.allowed");
  s.bindInt(1, userId);
  s.bindInt(2, bit);
  s.bindInt(3, allowed ? 1 : 0);
  return s.run();
}

bool Store::clearUserPerm(int64_t userId, int bit) {
  // Removes the override row. This returns true even when no row existed, since only run() is
  // checked.
  Statement s = db_.prepare("DELETE FROM user_perms WHERE user_id = ?1 AND perm = ?2");
  s.bindInt(1, userId);
  s.bindInt(2, bit);
  return s.run();
}

// ---- Channels ----

StoreResult<std::vector<ChannelRecord>> Store::listChannels() {
  // Ties in sort are broken by id, so the channel order is stable.
  Statement s = db_.prepare(concat({kChannelColumns, " FROM channels ORDER BY sort, id"}));
  return allRows<ChannelRecord>(s, readChannel);
}

Lookup<ChannelRecord> Store::findChannelById(int64_t id) {
  Statement s = db_.prepare(concat({kChannelColumns, " FROM channels WHERE id = ?1"}));
  s.bindInt(1, id);
  return firstChannel(s);
}

Lookup<ChannelRecord> Store::findChannelByName(std::string_view name) {
  Statement s =
      db_.prepare(concat({kChannelColumns, " FROM channels WHERE name = ?1 COLLATE NOCASE"}));
  s.bindText(1, name);
  return firstChannel(s);
}

int64_t Store::createChannel(const ChannelRecord& channel) {
  Statement s = db_.prepare(
      "INSERT INTO channels (name, topic, password, max_users, permanent, sort, created) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  s.bindText(1, channel.name);
  s.bindText(2, channel.topic);
  s.bindText(3, channel.password);
  s.bindInt(4, channel.max_users);
  s.bindInt(5, channel.permanent ? 1 : 0);
  s.bindInt(6, channel.sort);
  // A created value of 0 means "now" from clock_.
  s.bindInt(7, channel.created != 0 ? channel.created : clock_());
  return s.run() ? db_.lastInsertId() : 0;
}

bool Store::updateChannel(const ChannelRecord& channel) {
  Statement s = db_.prepare(
      "UPDATE channels SET name = ?2, topic = ?3, password = ?4, max_users = ?5, "
      "permanent = ?6, sort = ?7 WHERE id = ?1");
  s.bindInt(1, channel.id);
  s.bindText(2, channel.name);
  s.bindText(3, channel.topic);
  s.bindText(4, channel.password);
  s.bindInt(5, channel.max_users);
  s.bindInt(6, channel.permanent ? 1 : 0);
  s.bindInt(7, channel.sort);
  // changes() > 0 makes an unknown id return false, not true.
  return s.run() && db_.changes() > 0;
}

bool Store::deleteChannel(int64_t id) {
  Statement s = db_.prepare("DELETE FROM channels WHERE id = ?1");
  s.bindInt(1, id);
  // As with updateChannel, an id with no row gives false.
  return s.run() && db_.changes() > 0;
}

// ---- Messages ----

int64_t Store::addMessage(const MessageRecord& message) {
  Statement s = db_.prepare(
      "INSERT INTO messages (scope, channel_id, conversation, sender_uid, sender_name, "
      "target_uid, body, created) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  s.bindInt(1, message.scope);
  s.bindInt(2, message.channel_id);
  s.bindText(3, message.conversation);
  s.bindText(4, message.sender_uid);
  s.bindText(5, message.sender_name);
  s.bindText(6, message.target_uid);
  s.bindText(7, message.body);
  // A created value of 0 is stamped with clock_().
  s.bindInt(8, message.created != 0 ? message.created : clock_());
  return s.run() ? db_.lastInsertId() : 0;
}

StoreResult<std::vector<MessageRecord>> Store::readMessages(Statement& statement) {
  // The queries return rows id DESC with LIMIT. For example, with ids 1 to 250 and limit 100, rows
  // 250 down to 151 are read and handed out as 151 to 250. The next page, with beforeId 151,
  // returns 51 to 150.
  StoreResult<std::vector<MessageRecord>> messages = allRows<MessageRecord>(statement, readMessage);
  // Read newest first to take the newest page; hand it out oldest first.
  std::reverse(messages->begin(), messages->end());
  return messages;
}

StoreResult<std::vector<MessageRecord>> Store::channelHistory(int64_t channelId, int64_t limit,
                                                              int64_t beforeId) {
  // The cursor variants add one parameter. The channel and private queries bind the key as ?1, the
  // limit as ?2 and the cursor as ?3; the server query binds the limit as ?1 and the cursor as ?2.
  const bool cursor = beforeId > 0;
  Statement s = db_.prepare(cursor ? store_sql::kChannelHistoryBefore : store_sql::kChannelHistory);
  s.bindInt(1, channelId);
  s.bindInt(2, historyLimit(limit));
  if (cursor) s.bindInt(3, beforeId);
  return readMessages(s);
}

StoreResult<std::vector<MessageRecord>> Store::serverHistory(int64_t limit, int64_t beforeId) {
  const bool cursor = beforeId > 0;
  Statement s = db_.prepare(cursor ? store_sql::kServerHistoryBefore : store_sql::kServerHistory);
  s.bindInt(1, historyLimit(limit));
  if (cursor) s.bindInt(2, beforeId);
  return readMessages(s);
}

StoreResult<std::vector<MessageRecord>> Store::privateHistory(std::string_view conversation,
                                                              int64_t limit, int64_t beforeId) {
  const bool cursor = beforeId > 0;
  Statement s = db_.prepare(cursor ? store_sql::kPrivateHistoryBefore : store_sql::kPrivateHistory);
  s.bindText(1, conversation);
  s.bindInt(2, historyLimit(limit));
  if (cursor) s.bindInt(3, beforeId);
  return readMessages(s);
}

bool Store::deleteChannelMessages(int64_t channelId) {
  Statement s = db_.prepare(store_sql::kDeleteChannelMessages);
  s.bindInt(1, channelId);
  return s.run();
}

bool Store::purgeMessages(int64_t days) {
  // Zero or negative retention deletes nothing and counts as success.
  if (days <= 0) return true;
  // A huge retention (the setting is read unclamped) must not overflow into a
  // cutoff in the future that would delete everything.
  int64_t age = 0;
  int64_t cutoff = 0;
  // For example, days = 30 gives an age of 2,592,000 seconds and cutoff = now − 2,592,000, and
  // rows with created < cutoff are deleted. If either step overflows int64, nothing is old enough
  // to delete.
  if (__builtin_mul_overflow(days, kSecondsPerDay, &age) ||
      __builtin_sub_overflow(clock_(), age, &cutoff)) {
    return true;  // older than any representable time: nothing qualifies
  }
  Statement s = db_.prepare(store_sql::kPurgeMessages);
  s.bindInt(1, cutoff);
  return s.run();
}

int64_t Store::countMessages() {
  return db_.queryInt(store_sql::kCountMessages, 0);
}

// ---- Bans ----

int64_t Store::addBan(const BanRecord& ban) {
  Statement s = db_.prepare(
      "INSERT INTO bans (uid, ip, name, reason, created, until) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  s.bindText(1, ban.uid);
  s.bindText(2, ban.ip);
  s.bindText(3, ban.name);
  s.bindText(4, ban.reason);
  // A created value of 0 means now. An until of 0 marks a permanent ban, which expireBans never
  // deletes.
  s.bindInt(5, ban.created != 0 ? ban.created : clock_());
  s.bindInt(6, ban.until);
  return s.run() ? db_.lastInsertId() : 0;
}

StoreResult<std::vector<BanRecord>> Store::listBans() {
  Statement s =
      db_.prepare("SELECT id, uid, ip, name, reason, created, until FROM bans ORDER BY id");
  // The lambda's column indexes follow the SELECT list just above.
  return allRows<BanRecord>(s, [](const Statement& row) {
    BanRecord ban;
    ban.id = row.columnInt(0);
    ban.uid = row.columnText(1);
    ban.ip = row.columnText(2);
    ban.name = row.columnText(3);
    ban.reason = row.columnText(4);
    ban.created = row.columnInt(5);
    ban.until = row.columnInt(6);
    return ban;
  });
}

bool Store::removeBan(int64_t id) {
  Statement s = db_.prepare("DELETE FROM bans WHERE id = ?1");
  s.bindInt(1, id);
  // A ban id with no row gives false.
  return s.run() && db_.changes() > 0;
}

bool Store::expireBans() {
  // until <= now also removes a ban that ends in this very second; until != 0 keeps permanent
  // bans.
  Statement s = db_.prepare("DELETE FROM bans WHERE until != 0 AND until <= ?1");
  s.bindInt(1, clock_());
  return s.run();
}

}  // namespace sondaline
