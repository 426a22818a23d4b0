#include "server/signin.h"

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "crypto/password.h"
#include "server/ban_check.h"
#include "server/clean_text.h"
#include "server/dispatch.h"
#include "server/permissions.h"
#include "server/request.h"
#include "server/requests/history_requests.h"
#include "server/signing_in.h"
#include "server/unique_name.h"
#include "signin/steam_ticket.h"
#include "storage/store.h"

namespace sondaline {
namespace {

constexpr size_t kNameLimit = 24;
constexpr size_t kMinNameBytes = 2;
constexpr std::string_view kSteamUidPrefix = "steam:";
constexpr std::string_view kSteamRequiredText =
    "this server requires Steam sign-in (server console: set require_steam off)";

// "Player" and the last four characters of the Steam id, for a ticket without a usable name.
std::string fallbackSteamName(std::string_view steamid) {
  const size_t keep = steamid.size() < 4 ? steamid.size() : 4;
  return "Player" + std::string(steamid.substr(steamid.size() - keep));
}

// Sign-in after the server password was accepted (or there is none), under `name`
// and, after a Steam ticket, the uid `steamUid` (empty: keep the identity's).
void completeSignIn(ServerContext& context, Client& client, const Command& request,
                    const std::string& name, const std::string& steamUid) {
  Store& store = context.store;
  ClientTable& clients = context.clients;
  // Peers signing in hold no place, so the place is taken only now.
  if (static_cast<int64_t>(signedInCount(clients)) >= store.getInt(settings::kMaxUsers)) {
    sendError(clients, client, ErrorServerFull, "", "");
    clients.disconnectClient(client.clid, LeaveReason::Kicked, "server full");
    return;
  }
  const std::optional<std::string> unique =
      uniqueDisplayName(clients, store, client, steamUid.empty() ? client.uid : steamUid, name);
  if (!unique) {
    sendError(clients, client, ErrorFailed, "", "");
    clients.disconnectClient(client.clid, LeaveReason::Kicked, "cannot read the users");
    return;
  }
  const std::string& finalName = *unique;

  if (!steamUid.empty()) client.uid = steamUid;
  const Lookup<UserRecord> known = store.findUserByUid(client.uid);
  const bool newUser = !known && !known.failed();
  // A new identity makes a users row that is kept, so each address makes only a few.
  if (newUser && !context.limits.allowNewIdentity(client.endpoint, context.now())) {
    sendError(clients, client, ErrorSlowDown,
              "too many new identities from your address; try again in a few minutes", "");
    clients.disconnectClient(client.clid, LeaveReason::Kicked, "too many new identities");
    return;
  }
  const std::string ipText = client.endpoint.addressText();
  // Only the first user ever becomes an administrator by signing in: once the users
  // table holds anyone else, an operator who removed every admin chooses the next one.
  UserRecord user = store.recordSignIn(known, client.uid, finalName, ipText);

  if (newUser && user.id != 0 && store.countUsers() == 1 && store.countAdmins() == 0) {
    // Only a flag the database really holds makes an administrator: a failing database
    // also counts no administrators, and must not promote whoever signs in next.
    const bool written = store.setAdmin(user.id, true);
    const Lookup<UserRecord> stored = store.findUserById(user.id);
    if (written && stored && stored->is_admin) {
      user.is_admin = true;
      if (Log::enabled(LogLevel::Info)) {
        Log::writef(LogLevel::Info, "server", "%s is the first user and has been made an admin",
                    finalName.c_str());
      }
    }
  }

  const ResolvedPermissions resolved = resolvePermissions(store, user);
  client.userId = user.id;
  client.name = finalName;
  client.perms = resolved.perms;
  client.role = resolved.role;
  client.joined = true;
  client.micMuted = request.getBool("mic_muted", 0, false);
  client.speakersMuted = request.getBool("speakers_muted", 0, false);

  const StoreResult<std::vector<ChannelRecord>> listed = store.listChannels();
  if (listed.failed()) {
    sendError(clients, client, ErrorFailed, "", "");
    clients.disconnectClient(client.clid, LeaveReason::Kicked, "cannot read the channels");
    return;
  }
  const std::vector<ChannelRecord>& channels = *listed;
  if (channels.empty()) {
    sendError(clients, client, ErrorFailed, "the server has no channels", "");
    clients.disconnectClient(client.clid, LeaveReason::Kicked, "no channels");
    return;
  }
  // Joined and not leaving, so the move cannot be refused.
  (void)clients.moveToChannel(client, channels.front().id);

  // The welcome, the lists and the history pages need the full limits.
  if (client.connection) client.connection->setLimits(kSignedInLimits);
  Command welcome("welcome");
  welcome.setUint("clid", client.clid);
  welcome.set("name", client.name);
  welcome.set("uid", client.uid);
  welcome.set("server", store.getSetting(settings::kName));
  welcome.set("motd", store.getSetting(settings::kMotd));
  welcome.set("admin", client.isAdmin() ? "1" : "0");
  welcome.set("perms", permissionText(client.perms, client.role));
  welcome.setUint("cid", static_cast<uint64_t>(client.cid()));
  welcome.setInt("max_users", store.getInt(settings::kMaxUsers));
  clients.sendTo(client, welcome);
  clients.sendTo(client, clients.buildChannelList(channels));
  clients.sendTo(client, clients.buildUserList());

  clients.announceJoined(client);

  // sendHistory cuts a huge setting to one page.
  const int64_t historySize = store.getInt(settings::kChatHistory);
  if (historySize > 0) {
    // Unreadable history is left out; the client can ask for it later.
    (void)sendHistory(context, client, ScopeServer, 0, "", historySize, 0);
    (void)sendHistory(context, client, ScopeChannel, client.cid(), "", historySize, 0);
  }

  if (store.getBool(settings::kLogJoins) && Log::enabled(LogLevel::Info)) {
    Log::writef(LogLevel::Info, "server", "%s joined from %s%s", client.name.c_str(),
                ipText.c_str(), client.isAdmin() ? " (admin)" : "");
  }
}

}  // namespace

void handleClientInit(ServerContext& context, Client& client, const Command& request) {
  Store& store = context.store;
  ClientTable& clients = context.clients;
  if (client.joined) return;

  std::string name = cleanName(request.getString("name"), kNameLimit);
  std::optional<std::string> steamid;

  const std::string ticketText = request.getString("ticket");
  if (!ticketText.empty()) {
    const TicketResult ticket =
        verifySteamTicket(ticketText, context.unixNow(), store.getSetting(kTicketKeySetting, ""));
    if (!ticket.ok) {
      sendError(clients, client, ErrorWrongPassword, ticket.error, "");
      clients.disconnectClient(client.clid, LeaveReason::Kicked, "invalid steam ticket");
      return;
    }
    steamid = ticket.ticket.steamid;
    name = cleanName(ticket.ticket.name, kNameLimit);
    if (name.size() < kMinNameBytes) name = fallbackSteamName(*steamid);

    // The handshake only saw the identity key, which a banned Steam user can replace at
    // will; the Steam id is what the ban must follow.
    const std::string steamUid = std::string(kSteamUidPrefix) + *steamid;
    const StoreResult<std::optional<std::string>> banReason =
        findBan(store, steamUid, client.endpoint.addressText(), context.unixNow());
    if (banReason.failed()) {
      sendError(clients, client, ErrorFailed, "", "");
      clients.disconnectClient(client.clid, LeaveReason::Kicked, "cannot read the bans");
      return;
    }
    if (*banReason) {
      const std::string text =
          (*banReason)->empty() ? std::string(errorText(ErrorBanned)) : **banReason;
      sendError(clients, client, ErrorBanned, text, "");
      clients.disconnectClient(client.clid, LeaveReason::Banned, text);
      return;
    }
  } else if (store.getBool(settings::kRequireSteam)) {
    sendError(clients, client, ErrorNotAllowed, kSteamRequiredText, "");
    clients.disconnectClient(client.clid, LeaveReason::Kicked, "no steam ticket");
    return;
  }

  if (name.size() < kMinNameBytes) {
    sendError(clients, client, ErrorMalformed, "your name is too short", "");
    clients.disconnectClient(client.clid, LeaveReason::Kicked, "invalid name");
    return;
  }

  // A password that cannot be read must not open the server.
  const StoreResult<std::string> storedHash = store.readSetting(settings::kPassword);
  if (storedHash.failed()) {
    sendError(clients, client, ErrorFailed, "", "");
    clients.disconnectClient(client.clid, LeaveReason::Kicked, "cannot read the server password");
    return;
  }
  const std::string& passwordHash = *storedHash;
  if (!passwordHash.empty() && !context.allowPasswordCheck(client.endpoint)) {
    // Refused like a wrong password, but without spending a hash on it.
    sendError(clients, client, ErrorSlowDown, "", "");
    clients.disconnectClient(client.clid, LeaveReason::Kicked, "too many password attempts");
    return;
  }
  const std::string steamUid = steamid ? std::string(kSteamUidPrefix) + *steamid : "";
  if (passwordHash.empty()) {
    completeSignIn(context, client, request, name, steamUid);
    return;
  }

  // The check runs on the password worker; the sign-in goes on when it is back, if
  // the client is still there then.
  const bool queued =
      Request(context, client, request)
          .finishLater([request, name, steamUid, passwordHash]() -> Request::Continuation {
            const bool match = verifyPassword(passwordHash, request.getString("password"));
            return [name, steamUid, match](Request& later) {
              ServerContext& again = later.context();
              Client& waiting = later.client();
              if (!match) {
                // Sign-in replies carry no return code.
                sendError(again.clients, waiting, ErrorWrongPassword, "wrong server password", "");
                again.clients.disconnectClient(waiting.clid, LeaveReason::Kicked, "wrong password");
                return;
              }
              completeSignIn(again, waiting, later.command(), name, steamUid);
            };
          });
  if (!queued) {
    sendError(clients, client, ErrorSlowDown, "", "");
    clients.disconnectClient(client.clid, LeaveReason::Kicked, "too many password attempts");
  }
}

}  // namespace sondaline
