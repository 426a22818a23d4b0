#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sondaline {

// Row records of the Store. Fields carry the column names; times are Unix seconds.

// One row of users: every identity that ever signed in.
struct UserRecord {
  int64_t id = 0;  // 0 when the record does not come from the database
  std::string uid;
  std::string name;
  bool is_admin = false;
  int64_t first_seen = 0;
  int64_t last_seen = 0;
  std::string last_ip;
};

// One row of channels.
struct ChannelRecord {
  int64_t id = 0;  // 0 = not stored yet
  std::string name;
  std::string topic;
  std::string password;   // empty = open; otherwise a password hash, never the password
  int64_t max_users = 0;  // 0 = no limit
  bool permanent = true;
  int64_t sort = 0;
  int64_t created = 0;  // 0 on insert means now
};

// Stored in messages.scope and sent to clients as "scope".
enum MessageScope : int32_t {
  ScopePrivate = 1,  // addressed by conversation (and target_uid)
  ScopeChannel = 2,  // addressed by channel_id
  ScopeServer = 3,   // server-wide
};

// One row of messages. The id grows with insertion and is the paging cursor.
struct MessageRecord {
  int64_t id = 0;
  int32_t scope = ScopeChannel;
  int64_t channel_id = 0;
  std::string conversation;
  std::string sender_uid;
  std::string sender_name;
  std::string target_uid;
  std::string body;
  int64_t created = 0;  // 0 on insert means now
};

// One row of bans. An empty uid or ip does not match by that field.
struct BanRecord {
  int64_t id = 0;
  std::string uid;
  std::string ip;
  std::string name;  // for display only
  std::string reason;
  int64_t created = 0;  // 0 on insert means now
  int64_t until = 0;    // 0 = permanent; the ban has ended at now == until

  [[nodiscard]] bool inForce(int64_t now) const;
  // In force and matching the uid, or else the IP address text, byte for byte.
  [[nodiscard]] bool appliesTo(std::string_view clientUid, std::string_view clientIp,
                               int64_t now) const;
};

// The `until` of a ban of `seconds` from `now`: 0 (permanent) for 0 or less, and for a
// duration so long that the end would not fit, rather than wrapping into the past.
[[nodiscard]] int64_t banUntil(int64_t now, int64_t seconds);

// The first ban of the list (ascending id, as Store::listBans gives it) that
// applies to the client, if any.
[[nodiscard]] std::optional<BanRecord> firstApplicableBan(const std::vector<BanRecord>& bans,
                                                          std::string_view clientUid,
                                                          std::string_view clientIp, int64_t now);

// The key of the private conversation between two uids: both in ascending byte
// order joined by 0x1F, so it is the same whichever of the two sends.
[[nodiscard]] std::string conversationKey(std::string_view a, std::string_view b);

}  // namespace sondaline
