/*
 * Implements the admin and perm console commands, which grant and withdraw admin status, set
 * per-user permission overrides and change server-wide permission defaults. Every command that
 * acts on one user resolves it through findTarget, which accepts only an exact uid, name or id
 * match and otherwise hands back a refusal to return as the reply. Each change is written to the
 * store first; only after the store accepts it are the affected connected clients re-evaluated,
 * one client through refreshUser or all of them through refreshAllPermissions. Server defaults are
 * settings keyed "perm." plus the permission name, and a user's effective value is an override
 * from userPerms when one exists, else that default.
 */
#include "console/admin_commands.h"

#include <map>
#include <optional>
#include <string>

#include "base/text.h"
#include "server/permissions.h"
#include "server/server.h"
#include "storage/permission_table.h"
#include "storage/store.h"

namespace sondaline {
namespace {

constexpr std::string_view kAdminUsage =
    "usage: admin list | admin add <user> | admin remove <user>";
constexpr std::string_view kPermUsage = "usage: perm list | set | user | show";

// The setting key for a permission's server-wide default: its name after "perm.". That prefix is
// also why configCommand skips every key starting with "perm.".
std::string settingKey(const PermissionInfo& permission) {
  return "perm." + std::string(permission.name);
}

// The table's grantedByDefault is passed as the value getBool falls back to, so a permission whose
// default was never set shows its built-in default.
bool serverDefault(Store& store, const PermissionInfo& permission) {
  return store.getBool(settingKey(permission), permission.grantedByDefault);
}

ConsoleReply noUser(const std::string& typed) {
  return {false, "no user matching '" + typed + "'"};
}

ConsoleReply noPermission(const std::string& typed) {
  return {false, "no permission called '" + typed + "'. Try perm list."};
}

// The user a rights command acts on, or the reply that refuses it.
struct Target {
  // Holds a value only when exactly one user matched; otherwise refusal is the reply the caller
  // returns unchanged.
  std::optional<UserRecord> user;
  ConsoleReply refusal;
};

// Rights go only to the user the operator named exactly: a look-alike online, a name
// prefix or a name shared by two identities never decides it.
Target findTarget(Server& server, const std::string& typed) {
  const ExactUserMatch match = findUserExactly(server, typed);
  // A failed read refuses outright instead of acting on a search that may be incomplete.
  if (match.user.failed()) return {std::nullopt, databaseReadFailure()};
  if (match.user) return {*match.user, {}};
  // No user and no candidates means nothing matched at all.
  if (match.candidates.empty()) return {std::nullopt, noUser(typed)};
  // Two or more candidates: each is listed with uid, name and id, so the operator can retype the
  // command with a uid, which findUserExactly tries first.
  std::string text = "several users match '" + typed + "'; name one by uid:";
  for (const UserRecord& user : match.candidates) {
    text += "\n  " + shown(user.uid) + "  " + shown(user.name) + "  (id " +
            std::to_string(user.id) + ")";
  }
  return {std::nullopt, {false, text}};
}

// How replies name the user acted on: the stored name and the uid it belongs to.
std::string labelOf(const UserRecord& user) {
  return shown(user.name) + " (" + shown(user.uid) + ")";
}

// Re-evaluates the rights of the user's client, if one is connected, and tells it.
void refreshUser(Server& server, const UserRecord& user, std::string_view notice) {
  // Only an online client holding this uid is refreshed; for an offline user, the stored change is
  // all that happens here.
  Client* client = server.clients().findClientByUid(user.uid);
  if (client == nullptr) return;
  refreshPermissions(server.context(), *client);
  // An empty notice refreshes without telling the client; the clear path of permUser relies on
  // that.
  if (!notice.empty()) server.clients().sendNotice(*client, notice);
}

ConsoleReply adminList(Server& server) {
  std::string text;
  for (const UserRecord& user : server.store().listAdmins()) {
    text +=
        "  " + std::to_string(user.id) + "  " + shown(user.name) + "  (" + shown(user.uid) + ")\n";
  }
  // Text stays empty only when listAdmins returned no rows.
  if (text.empty()) return {true, "there are no admins"};
  return {true, text};
}

ConsoleReply permList(Server& server) {
  std::string text = "  permission      default  description\n";
  for (const PermissionInfo& permission : permissionTable) {
    // The name column is cut or padded to 14 bytes so the on/off column lines up, and the value
    // shown is the stored default, which may differ from grantedByDefault.
    text += "  " + padOrCut(permission.name, 14) + "  " +
            (serverDefault(server.store(), permission) ? "on   " : "off  ") + "    " +
            std::string(permission.description) + "\n";
  }
  text += "\nAdmins always have everything, plus kick and ban.";
  return {true, text};
}

ConsoleReply permSet(Server& server, const Words& args) {
  // args[0] is "set" itself, so the permission and the switch word need three words in all.
  if (args.size() < 3) return {false, "usage: perm set <perm> <on|off>"};
  const std::optional<PermissionInfo> permission = findPermission(args[1]);
  if (!permission) return noPermission(args[1]);
  const std::optional<bool> on = parseSwitch(args[2]);
  if (!on) return {false, "expected on or off"};
  // The default is stored as the text "1" or "0"; every client is then refreshed, since a new
  // default can change anyone without an override.
  if (!server.store().setSetting(settingKey(*permission), *on ? "1" : "0")) {
    return databaseFailure();
  }
  refreshAllPermissions(server.context());
  return {true, "default for " + std::string(permission->name) + " is now " + (*on ? "on" : "off")};
}

ConsoleReply permUser(Server& server, const Words& args) {
  if (args.size() < 4) return {false, "usage: perm user <user> <perm> <on|off|clear>"};
  const Target target = findTarget(server, args[1]);
  if (!target.user) return target.refusal;
  const UserRecord* user = &*target.user;
  const std::optional<PermissionInfo> permission = findPermission(args[2]);
  if (!permission) return noPermission(args[2]);
  const std::string name(permission->name);
  const std::string value = toLowerAscii(args[3]);
  // These three words drop the override so the user follows the server default again; they are
  // tested before parseSwitch, which accepts none of them.
  if (value == "clear" || value == "default" || value == "reset") {
    if (!server.store().clearUserPerm(user->id, permission->bit)) return databaseFailure();
    refreshUser(server, *user, "");
    return {true, name + " for " + labelOf(*user) + " follows the server default again"};
  }
  const std::optional<bool> on = parseSwitch(value);
  if (!on) return {false, "expected on, off or clear"};
  if (!server.store().setUserPerm(user->id, permission->bit, *on)) return databaseFailure();
  refreshUser(server, *user,
              "An admin has " + std::string(*on ? "granted" : "revoked") + " your " + name +
                  " permission.");
  return {true, name + " is now " + (*on ? "on" : "off") + " for " + labelOf(*user)};
}

ConsoleReply permShow(Server& server, const Words& args) {
  if (args.size() < 2) return {false, "usage: perm show <user>"};
  const Target target = findTarget(server, args[1]);
  if (!target.user) return target.refusal;
  const UserRecord* user = &*target.user;
  // Overrides keyed by permission bit, holding only the bits set for this user.
  const StoreResult<std::map<int, bool>> overrides = server.store().userPerms(user->id);
  if (overrides.failed()) return databaseReadFailure();
  std::string text = shown(user->name) + (user->is_admin ? " [admin]" : "") + "\n";
  for (const PermissionInfo& permission : permissionTable) {
    // Starting values for an admin: every permission on and labelled as coming from admin status,
    // whatever overrides are stored.
    bool on = true;
    std::string_view source = "   (admin)";
    if (!user->is_admin) {
      // An override for the bit beats the server default: a stored false for a permission whose
      // default is on shows "off" with "(set for this user)".
      if (const auto found = overrides->find(permission.bit); found != overrides->end()) {
        on = found->second;
        source = "   (set for this user)";
      } else {
        on = serverDefault(server.store(), permission);
        source = "   (server default)";
      }
    }
    text +=
        "  " + padOrCut(permission.name, 14) + (on ? "on " : "off") + std::string(source) + "\n";
  }
  return {true, text};
}

}  // namespace

ConsoleReply adminCommand(Server& server, const Words& args) {
  if (args.empty()) return {false, std::string(kAdminUsage)};
  const std::string sub = toLowerAscii(args[0]);
  if (sub == "list") return adminList(server);
  // Any subcommand other than list needs a user word first, so "admin foo" with no user replies
  // "usage: admin foo <user>" before the unknown word is reported.
  if (args.size() < 2) return {false, "usage: admin " + sub + " <user>"};
  const Target target = findTarget(server, args[1]);
  if (!target.user) return target.refusal;
  const UserRecord& user = *target.user;
  if (sub == "add") {
    // Already an admin counts as success, with no store write and no notice.
    if (user.is_admin) return {true, labelOf(user) + " is already an admin"};
    if (!server.store().setAdmin(user.id, true)) return databaseFailure();
    refreshUser(server, user, "You are now an admin.");
    return {true, labelOf(user) + " is now an admin"};
  }
  if (sub == "remove" || sub == "rm" || sub == "del") {
    // Likewise, removing a non-admin succeeds without writing or notifying anyone.
    if (!user.is_admin) return {true, labelOf(user) + " is not an admin"};
    if (!server.store().setAdmin(user.id, false)) return databaseFailure();
    refreshUser(server, user, "You are no longer an admin.");
    std::string text = labelOf(user) + " is no longer an admin";
    // Signing in makes nobody an admin after the first user: say how to get one back.
    if (server.store().countAdmins() == 0) {
      text += "\nthere are no admins now; make one with: admin add <user>";
    }
    return {true, text};
  }
  return {false, std::string(kAdminUsage)};
}

ConsoleReply permCommand(Server& server, const Words& args) {
  // No arguments give an empty subcommand, which matches nothing and falls through to the usage
  // reply.
  const std::string sub = args.empty() ? std::string() : toLowerAscii(args[0]);
  if (sub == "list") return permList(server);
  if (sub == "set") return permSet(server, args);
  if (sub == "user") return permUser(server, args);
  if (sub == "show") return permShow(server, args);
  return {false, std::string(kPermUsage)};
}

}  // namespace sondaline
