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
inline constexpr SettingInfo kChatRetentionDays{"chat_retention_days", "0"};
inline constexpr SettingInfo kLogJoins{"log_joins", "1"};
inline constexpr SettingInfo kIdleKickMinutes{"idle_kick_minutes", "0"};
inline constexpr SettingInfo kRequireSteam{"require_steam", "1"};
inline constexpr SettingInfo kAutoUpdate{"auto_update", "1"};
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
