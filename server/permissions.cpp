#include "server/permissions.h"

#include <string>

#include "base/text.h"
#include "storage/store.h"

namespace sondaline {
namespace {

// Overrides may name any bit; reduce them into the 32-bit set without shifting out of range.
uint32_t bitMask(int bit) {
  return uint32_t{1} << (static_cast<uint32_t>(bit) % 32u);
}

}  // namespace

std::string permissionText(uint32_t perms, Role role) {
  std::string text;
  for (const PermissionInfo& entry : permissionTable) {
    if (!text.empty()) text += ',';
    text += entry.name;
    text += (role == Role::Admin || (perms & bitMask(entry.bit)) != 0) ? "=1" : "=0";
  }
  return text;
}

std::optional<PermissionInfo> findPermission(std::string_view name) {
  for (const PermissionInfo& entry : permissionTable) {
    if (equalsIgnoreCase(entry.name, name)) return entry;
  }
  return std::nullopt;
}

ResolvedPermissions resolvePermissions(Store& store, const UserRecord& user) {
  ResolvedPermissions resolved;
  resolved.role = user.is_admin ? Role::Admin : Role::User;
  for (const PermissionInfo& entry : permissionTable) {
    const std::string key = "perm." + std::string(entry.name);
    if (store.getBool(key, entry.grantedByDefault)) resolved.perms |= bitMask(entry.bit);
  }
  // The user's own overrides win over the server defaults.
  // Unreadable overrides leave the server defaults.
  for (const auto& [bit, allowed] : *store.userPerms(user.id)) {
    if (allowed) {
      resolved.perms |= bitMask(bit);
    } else {
      resolved.perms &= ~bitMask(bit);
    }
  }
  return resolved;
}

void refreshPermissions(ServerContext& context, Client& client) {
  const Lookup<UserRecord> user = context.store.findUserById(client.userId);
  if (!user) return;
  const ResolvedPermissions resolved = resolvePermissions(context.store, *user);
  client.perms = resolved.perms;
  client.role = resolved.role;

  Command yours("yourperms");
  yours.set("admin", client.isAdmin() ? "1" : "0");
  yours.set("perms", permissionText(client.perms, client.role));
  context.clients.sendTo(client, yours);

  context.clients.announceUser(client, 0);
}

void refreshAllPermissions(ServerContext& context) {
  for (auto& [clid, client] : context.clients) {
    // A leaving client was announced as gone; a "userupdated" would bring it back.
    if (client->joined && !client->leaving) refreshPermissions(context, *client);
  }
}

}  // namespace sondaline
