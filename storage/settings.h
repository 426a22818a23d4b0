#pragma once

#include <array>
#include <string_view>

namespace sondaline {

// A setting the server knows by name, with the value it has when the row is missing.
struct SettingInfo {
  std::string_view key;
  std::string_view defaultValue;
};

// The one place for these keys and their defaults: the Store seeds them on first run
// and every reader passes the entry, not a key and a default of its own.
namespace settings {
inline constexpr SettingInfo kName{"name", "Sondaline Server"};
inline constexpr SettingInfo kMotd{"motd", "Welcome to Sondaline."};
// A password hash, never the password; empty when none is set.
inline constexpr SettingInfo kPassword{"password", ""};
inline constexpr SettingInfo kMaxUsers{"max_users", "32"};
inline constexpr SettingInfo kChatHistory{"chat_history", "100"};
// Days a message is kept; 0 keeps messages forever, which is also what a missing row
// means (a doubtful read never deletes). New databases start at
// kNewDatabaseRetentionDays; a database made before that default keeps its own value.
inline constexpr SettingInfo kChatRetentionDays{"chat_retention_days", "0"};
// Worst-case size of the messages table under a posting flood, with
//   R = stored messages per second the whole server accepts from users who are not
//       administrators (the server-wide stored-message rate, 20/s; one address alone
//       gets 1/s of it),
//   S = bytes per stored message: at most 1,024 bytes of body plus the sender's name,
//       uid and conversation key (under 200 bytes) plus about 120 bytes of row, index
//       and tally overhead, so about 1.35 KiB,
//   D = "chat_retention_days":
// growth per day = R * 86,400 * S, and the table holds at most (D + 1/24) days of it
// (the purge runs hourly). At R = 20/s that is about 2.4 GB a day, 72 GB over 30 days,
// however many addresses post; one address alone adds about 120 MB a day. SQLite reuses
// freed pages, so the file stops growing once the purge keeps pace; it does not shrink
// without VACUUM.
inline constexpr std::string_view kNewDatabaseRetentionDays = "30";
inline constexpr SettingInfo kLogJoins{"log_joins", "1"};
inline constexpr SettingInfo kIdleKickMinutes{"idle_kick_minutes", "0"};
inline constexpr SettingInfo kRequireSteam{"require_steam", "1"};
inline constexpr SettingInfo kAutoUpdate{"auto_update", "1"};
// Channels "createchannel" may bring the server to: their longest list is about 97 KB.
inline constexpr SettingInfo kMaxChannels{"max_channels", "250"};
// Not seeded: absent until first set.
inline constexpr SettingInfo kIdentity{"identity", ""};
inline constexpr SettingInfo kUpdateUrl{"update_url", ""};
}  // namespace settings

// Seeded on first run, in this order.
inline constexpr std::array<SettingInfo, 10> kSeededSettings = {
    settings::kName,         settings::kMotd,
    settings::kPassword,     settings::kMaxUsers,
    settings::kChatHistory,  settings::kChatRetentionDays,
    settings::kLogJoins,     settings::kIdleKickMinutes,
    settings::kRequireSteam, settings::kAutoUpdate,
};

}  // namespace sondaline
