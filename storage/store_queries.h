#pragma once

#include <string_view>

namespace sondaline::store_sql {

// The Store's statements whose cost grows with the tables: history pages, sign-in,
// counts and the purge. Kept here so a test can ask SQLite for their plans; each is
// served by an index or a tally (see migrations.cpp), never by a scan or a sort of a
// whole table.

#define SONDALINE_MESSAGE_COLUMNS                                                           \
  "SELECT id, scope, channel_id, conversation, sender_uid, sender_name, target_uid, body, " \
  "created FROM messages "
#define SONDALINE_USER_COLUMNS "SELECT id, uid, name, is_admin, first_seen, last_seen, last_ip "

// History pages: the newest ?limit rows, or the newest below the cursor id.
inline constexpr std::string_view kServerHistory =
    SONDALINE_MESSAGE_COLUMNS "WHERE scope = 3 ORDER BY id DESC LIMIT ?1";
inline constexpr std::string_view kServerHistoryBefore =
    SONDALINE_MESSAGE_COLUMNS "WHERE scope = 3 AND id < ?2 ORDER BY id DESC LIMIT ?1";
inline constexpr std::string_view kChannelHistory =
    SONDALINE_MESSAGE_COLUMNS "WHERE scope = 2 AND channel_id = ?1 ORDER BY id DESC LIMIT ?2";
inline constexpr std::string_view kChannelHistoryBefore = SONDALINE_MESSAGE_COLUMNS
    "WHERE scope = 2 AND channel_id = ?1 AND id < ?3 ORDER BY id DESC LIMIT ?2";
inline constexpr std::string_view kPrivateHistory =
    SONDALINE_MESSAGE_COLUMNS "WHERE scope = 1 AND conversation = ?1 ORDER BY id DESC LIMIT ?2";
inline constexpr std::string_view kPrivateHistoryBefore = SONDALINE_MESSAGE_COLUMNS
    "WHERE scope = 1 AND conversation = ?1 AND id < ?3 ORDER BY id DESC LIMIT ?2";

// Sign-in.
inline constexpr std::string_view kUserByUid = SONDALINE_USER_COLUMNS "FROM users WHERE uid = ?1";
inline constexpr std::string_view kRefreshUser =
    "UPDATE users SET name = ?2, last_seen = ?3, last_ip = ?4 WHERE id = ?1";
inline constexpr std::string_view kInsertUser =
    "INSERT INTO users (uid, name, first_seen, last_seen, last_ip) VALUES (?1, ?2, ?3, ?3, ?4)";
inline constexpr std::string_view kUsersNamed =
    SONDALINE_USER_COLUMNS "FROM users WHERE name = ?1 COLLATE NOCASE ORDER BY id";
inline constexpr std::string_view kCountAdmins = "SELECT COUNT(*) FROM users WHERE is_admin = 1";

// The console's status and listings.
inline constexpr std::string_view kCountUsers = "SELECT count FROM tallies WHERE name = 'users'";
inline constexpr std::string_view kCountMessages =
    "SELECT count FROM tallies WHERE name = 'messages'";
inline constexpr std::string_view kListAdmins =
    SONDALINE_USER_COLUMNS "FROM users WHERE is_admin = 1 ORDER BY last_seen DESC";
inline constexpr std::string_view kRecentUsers =
    SONDALINE_USER_COLUMNS "FROM users ORDER BY last_seen DESC LIMIT ?1";

// Maintenance.
inline constexpr std::string_view kPurgeMessages = "DELETE FROM messages WHERE created < ?1";
inline constexpr std::string_view kDeleteChannelMessages =
    "DELETE FROM messages WHERE scope = 2 AND channel_id = ?1";

#undef SONDALINE_MESSAGE_COLUMNS
#undef SONDALINE_USER_COLUMNS

}  // namespace sondaline::store_sql
