#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/client.h"
#include "server/server_context.h"
#include "storage/permission_table.h"
#include "storage/records.h"

namespace sondaline {

class Store;

// The permission text sent to clients: "speak=1,chat=0,...", every entry "=1" for an
// administrator.
[[nodiscard]] std::string permissionText(uint32_t perms, Role role);
// The table entry whose name equals `name` ignoring ASCII case.
[[nodiscard]] std::optional<PermissionInfo> findPermission(std::string_view name);

// Result of resolving a users-table row: the permission bits and the role.
struct ResolvedPermissions {
  uint32_t perms = 0;
  Role role = Role::User;
};

// The server defaults ("perm.<name>" settings) with the user's own overrides on top.
[[nodiscard]] ResolvedPermissions resolvePermissions(Store& store, const UserRecord& user);

// Re-reads the client's row and sends "yourperms" and "userupdated"; nothing when the
// row is gone. Requires the server lock.
void refreshPermissions(ServerContext& context, Client& client);
// The same for every signed-in client that is not leaving.
void refreshAllPermissions(ServerContext& context);

}  // namespace sondaline
