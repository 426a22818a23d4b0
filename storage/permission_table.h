#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace sondaline {

// The bit of each permission in a client's permission set and its `perm` value in the
// user_perms table.
enum Permission : int32_t {
  PermSpeak = 0,
  PermChat = 1,
  PermPrivateChat = 2,
  PermCreateChannel = 3,
  PermDeleteChannel = 4,
  PermRenameChannel = 5,
};

// One permission a user may hold. `bit` is its bit in a client's permission set
// and its `perm` value in the user_perms table.
struct PermissionInfo {
  int32_t bit;
  std::string_view name;
  bool grantedByDefault;
  std::string_view description;
};

// Fixed and ordered by bit; the setting "perm." + name holds the server-wide default.
extern const std::array<PermissionInfo, 6> permissionTable;

}  // namespace sondaline
