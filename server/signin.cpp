#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "crypto/password.h"
#include "server/server.h"
#include "signin/steam_ticket.h"
#include "storage/store.h"

namespace sondaline {
namespace {

constexpr size_t kNameLimit = 24;
constexpr size_t kMinNameBytes = 2;
constexpr int kMaxNameSuffix = 99;
constexpr std::string_view kSteamUidPrefix = "steam:";
constexpr std::string_view kSteamRequiredText =
    "this server requires Steam sign-in (server console: set require_steam off)";

// "Player" and the last four characters of the Steam id, for a ticket without a usable name.
std::string fallbackSteamName(std::string_view steamid) {
  const size_t keep = steamid.size() < 4 ? steamid.size() : 4;
  return "Player" + std::string(steamid.substr(steamid.size() - keep));
}

}  // namespace

void Server::handleClientInit(Client& client, const Command& request) {
  if (client.joined) return;

  std::string name = cleanName(request.getString("name"), kNameLimit);
  std::optional<std::string> steamid;

  const std::string ticketText = request.getString("ticket");
  if (!ticketText.empty()) {
    const TicketResult ticket =
        verifySteamTicket(ticketText, unixTimeSeconds(), store_.getSetting(kTicketKeySetting, ""));
    if (!ticket.ok) {
      sendError(client, ErrorWrongPassword, ticket.error, "");
      disconnectClient(client.clid, LeaveReason::Kicked, "invalid steam ticket");
      return;
    }
    steamid = ticket.ticket.steamid;
    name = cleanName(ticket.ticket.name, kNameLimit);
    if (name.size() < kMinNameBytes) name = fallbackSteamName(*steamid);

    // The handshake only saw the identity key, which a banned Steam user can replace at
    // will; the Steam id is what the ban must follow.
    const std::string steamUid = std::string(kSteamUidPrefix) + *steamid;
    const StoreResult<std::optional<std::string>> banReason =
        findBan(steamUid, client.endpoint.addressText());
    if (banReason.failed()) {
      sendError(client, ErrorFailed, "", "");
      disconnectClient(client.clid, LeaveReason::Kicked, "cannot read the bans");
      return;
    }
    if (*banReason) {
      const std::string text =
          (*banReason)->empty() ? std::string(errorText(ErrorBanned)) : **banReason;
      sendError(client, ErrorBanned, text, "");
      disconnectClient(client.clid, LeaveReason::Banned, text);
      return;
    }
  } else if (store_.getBool(settings::kRequireSteam)) {
    sendError(client, ErrorNotAllowed, kSteamRequiredText, "");
    disconnectClient(client.clid, LeaveReason::Kicked, "no steam ticket");
    return;
  }

  if (name.size() < kMinNameBytes) {
    sendError(client, ErrorMalformed, "your name is too short", "");
    disconnectClient(client.clid, LeaveReason::Kicked, "invalid name");
    return;
  }

  // A password that cannot be read must not open the server.
  const StoreResult<std::string> storedHash = store_.readSetting(settings::kPassword);
  if (storedHash.failed()) {
    sendError(client, ErrorFailed, "", "");
    disconnectClient(client.clid, LeaveReason::Kicked, "cannot read the server password");
    return;
  }
  const std::string& passwordHash = *storedHash;
  if (!passwordHash.empty() && !allowPasswordCheck(client.endpoint)) {
    // Refused like a wrong password, but without spending a hash on it.
    sendError(client, ErrorSlowDown, "", "");
    disconnectClient(client.clid, LeaveReason::Kicked, "too many password attempts");
    return;
  }
  const std::string steamUid = steamid ? std::string(kSteamUidPrefix) + *steamid : "";
  if (passwordHash.empty()) {
    completeSignIn(client, request, name, steamUid);
    return;
  }

  // The check runs on the password worker; the sign-in goes on when it is back, if
  // the client is still there then.
  const uint16_t clid = client.clid;
  const uint64_t session = client.session;
  const bool queued =
      submitPasswordWork(client, [this, clid, session, request, name, steamUid, passwordHash]() {
        const bool match = verifyPassword(passwordHash, request.getString("password"));
        return [this, clid, session, request, name, steamUid, match]() {
          Client* waiting = findSession(clid, session);
          if (waiting == nullptr) return;
          if (!match) {
            sendError(*waiting, ErrorWrongPassword, "wrong server password", "");
            disconnectClient(clid, LeaveReason::Kicked, "wrong password");
            return;
          }
          completeSignIn(*waiting, request, name, steamUid);
          resumeAfterCheck(*waiting);
        };
      });
  if (!queued) {
    sendError(client, ErrorSlowDown, "", "");
    disconnectClient(client.clid, LeaveReason::Kicked, "too many password attempts");
  }
}

void Server::completeSignIn(Client& client, const Command& request, const std::string& name,
                            const std::string& steamUid) {
  // Display names are unique, ignoring ASCII case, among signed-in clients and among
  // the stored users of other identities: nobody takes the name of a user who is
  // offline (and whom the operator may name in a console command).
  const std::string& ownUid = steamUid.empty() ? client.uid : steamUid;
  bool unreadable = false;
  const auto taken = [this, &client, &ownUid, &unreadable](const std::string& candidate) {
    for (const auto& [clid, other] : clients_) {
      if (other.get() != &client && other->joined && equalsIgnoreCase(other->name, candidate)) {
        return true;
      }
    }
    const StoreResult<std::vector<UserRecord>> stored = store_.findUsersNamed(candidate);
    unreadable = unreadable || stored.failed();
    for (const UserRecord& user : *stored) {
      if (user.uid != ownUid) return true;
    }
    return false;
  };
  std::string finalName = name;
  for (int suffix = 1; taken(finalName) && !unreadable; ++suffix) {
    finalName = name + std::to_string(suffix);
    if (suffix == kMaxNameSuffix) break;
  }
  if (unreadable) {
    sendError(client, ErrorFailed, "", "");
    disconnectClient(client.clid, LeaveReason::Kicked, "cannot read the users");
    return;
  }

  if (!steamUid.empty()) client.uid = steamUid;
  const std::string ipText = client.endpoint.addressText();
  // Only the first user ever becomes an administrator by signing in: once the users
  // table holds anyone else, an operator who removed every admin chooses the next one.
  const Lookup<UserRecord> known = store_.findUserByUid(client.uid);
  const bool newUser = !known && !known.failed();
  UserRecord user = store_.recordSignIn(client.uid, finalName, ipText);

  if (newUser && user.id != 0 && store_.countUsers() == 1 && store_.countAdmins() == 0) {
    // Only a flag the database really holds makes an administrator: a failing database
    // also counts no administrators, and must not promote whoever signs in next.
    const bool written = store_.setAdmin(user.id, true);
    const Lookup<UserRecord> stored = store_.findUserById(user.id);
    if (written && stored && stored->is_admin) {
      user.is_admin = true;
      if (Log::enabled(LogLevel::Info)) {
        Log::writef(LogLevel::Info, "server", "%s is the first user and has been made an admin",
                    finalName.c_str());
      }
    }
  }

  const ResolvedPermissions resolved = resolvePermissions(user);
  client.userId = user.id;
  client.name = finalName;
  client.perms = resolved.perms;
  client.role = resolved.role;
  client.joined = true;
  client.micMuted = request.getBool("mic_muted", 0, false);
  client.speakersMuted = request.getBool("speakers_muted", 0, false);

  const StoreResult<std::vector<ChannelRecord>> listed = store_.listChannels();
  if (listed.failed()) {
    sendError(client, ErrorFailed, "", "");
    disconnectClient(client.clid, LeaveReason::Kicked, "cannot read the channels");
    return;
  }
  const std::vector<ChannelRecord>& channels = *listed;
  if (channels.empty()) {
    sendError(client, ErrorFailed, "the server has no channels", "");
    disconnectClient(client.clid, LeaveReason::Kicked, "no channels");
    return;
  }
  client.cid = channels.front().id;

  Command welcome("welcome");
  welcome.setUint("clid", client.clid);
  welcome.set("name", client.name);
  welcome.set("uid", client.uid);
  welcome.set("server", store_.getSetting(settings::kName));
  welcome.set("motd", store_.getSetting(settings::kMotd));
  welcome.set("admin", client.isAdmin() ? "1" : "0");
  welcome.set("perms", permissionText(client.perms, client.role));
  welcome.setUint("cid", static_cast<uint64_t>(client.cid));
  welcome.setInt("max_users", store_.getInt(settings::kMaxUsers));
  sendTo(client, welcome);
  sendTo(client, buildChannelList(channels));
  sendTo(client, buildUserList());

  Command joinedNotice("userjoined");
  addUserFields(joinedNotice, client);
  sendToAll(joinedNotice, client.clid);

  // sendHistory cuts a huge setting to one page.
  const int64_t historySize = store_.getInt(settings::kChatHistory);
  if (historySize > 0) {
    // Unreadable history is left out; the client can ask for it later.
    (void)sendHistory(client, ScopeServer, 0, "", historySize, 0);
    (void)sendHistory(client, ScopeChannel, client.cid, "", historySize, 0);
  }

  if (store_.getBool(settings::kLogJoins) && Log::enabled(LogLevel::Info)) {
    Log::writef(LogLevel::Info, "server", "%s joined from %s%s", client.name.c_str(),
                ipText.c_str(), client.isAdmin() ? " (admin)" : "");
  }
}

}  // namespace sondaline
