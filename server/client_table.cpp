/*
 * Keeps each Client in clients_ by clid, with endpoints_ mapping endpoints to clids and
 * ChannelMembers holding raw pointers into clients_, so add, reapClients and clear change them
 * together. Sending goes through sendTo or sendTextTo, which skip leaving clients, and broadcasts
 * render a command's text once for all recipients. A departure takes two steps: disconnectClient
 * announces it, takes the client out of its channel and marks it leaving, then reapClients erases
 * it once its grace has passed or its connection has closed.
 */
#include "server/client_table.h"

#include <vector>

#include "base/log.h"
#include "storage/store.h"

namespace sondaline {

ClientTable::ClientTable(Store& store, Clock clock) : store_(store), clock_(std::move(clock)) {}

Client* ClientTable::findClient(uint16_t clid) {
  const auto found = clients_.find(clid);
  return found == clients_.end() ? nullptr : found->second.get();
}

Client* ClientTable::findByEndpoint(const Endpoint& endpoint) {
  const auto found = endpoints_.find(endpoint);
  return found == endpoints_.end() ? nullptr : findClient(found->second);
}

Client* ClientTable::findSession(uint16_t clid, uint64_t session) {
  Client* client = findClient(clid);
  if (client == nullptr || client->session != session || client->leaving) return nullptr;
  return client;
}

// A linear scan; among several matches the map's iteration order decides which is returned.
Client* ClientTable::findClientByUid(std::string_view uid) {
  for (auto& [clid, client] : clients_) {
    if (client->uid == uid && !client->leaving) return client.get();
  }
  return nullptr;
}

uint16_t ClientTable::allocateClid() {
  // At most 65535 candidates are tried, so a full table ends with 0 instead of looping forever,
  // and 0 is never handed out. Example: with nextClid_ 65535, that clid is tried and nextClid_
  // wraps to 0, which the next call reads as 1.
  for (int attempt = 0; attempt < 65535; ++attempt) {
    const uint16_t candidate = nextClid_ == 0 ? 1 : nextClid_;
    nextClid_ = static_cast<uint16_t>(candidate + 1);  // 65535 wraps to 0, read as 1
    if (!clients_.contains(candidate)) return candidate;
  }
  return 0;
}

Client& ClientTable::add(std::unique_ptr<Client> client) {
  // Sessions start at 1 and only grow, so a clid reused later is told apart from its earlier
  // holder.
  client->session = nextSession_++;
  Client& added = *client;
  endpoints_[added.endpoint] = added.clid;
  clients_[added.clid] = std::move(client);
  return added;
}

void ClientTable::sendTo(Client& client, const Command& command) {
  if (client.connection && !client.leaving) client.connection->sendCommand(command, 0);
}

void ClientTable::sendTextTo(Client& client, std::string_view text) {
  if (client.connection && !client.leaving) client.connection->sendCommandText(text, 0);
}

void ClientTable::sendToAll(const Command& command, uint16_t exceptClid) {
  std::string text;
  for (auto& [clid, client] : clients_) {
    if (!client->joined || client->leaving || clid == exceptClid) continue;
    // Rendered only when a first recipient is found, so a broadcast to nobody renders nothing.
    if (text.empty()) text = command.toText();
    sendTextTo(*client, text);
  }
}

void ClientTable::sendToChannel(int64_t cid, const Command& command, uint16_t exceptClid) {
  std::string text;
  // Sending never changes membership (a Connection that closes is reaped later).
  for (Client* member : members_.of(cid)) {
    if (member->clid == exceptClid) continue;
    if (text.empty()) text = command.toText();
    sendTextTo(*member, text);
  }
}

bool ClientTable::moveToChannel(Client& client, int64_t cid) {
  if (!client.joined || client.leaving || cid == 0) return false;
  // When the client is already in cid, place returns early and true is still returned.
  members_.place(client, cid);
  return true;
}

void addUserFields(Command& command, const Client& client) {
  const bool admin = client.isAdmin();
  command.setUint("clid", client.clid);
  command.set("name", client.name);
  command.setUint("cid", static_cast<uint64_t>(client.cid()));
  command.set("uid", client.uid);
  command.set("admin", admin ? "1" : "0");
  command.setInt("mic_muted", client.micMuted ? 1 : 0);
  command.setInt("speakers_muted", client.speakersMuted ? 1 : 0);
  command.setInt("away", client.away ? 1 : 0);
  command.setInt("talking", client.talking ? 1 : 0);
  // An administrator always gets "1" here because may() grants every permission to one.
  command.set("can_speak", client.may(PermSpeak) ? "1" : "0");
}

int64_t ClientTable::membersOf(int64_t cid) const {
  return static_cast<int64_t>(members_.count(cid));
}

Command ClientTable::buildChannelList() {
  // A failed read shows no channels until the next list; the clients keep what they had.
  return buildChannelList(*store_.listChannels());
}

Command ClientTable::buildChannelList(const std::vector<ChannelRecord>& channels) const {
  Command list("channellist");
  if (channels.empty()) {
    list.set("empty", "1");
    return list;
  }
  bool first = true;
  size_t bytes = 0;
  for (const ChannelRecord& channel : channels) {
    // The text form's size: the escaped name and topic plus at most 100 bytes of keys,
    // numbers and separators.
    bytes += 100 + escapeValue(channel.name).size() + escapeValue(channel.topic).size();
    // The channel that pushes the running total past the budget is left out along with every later
    // one; if the first alone exceeds it, the list has no groups and no "empty" key.
    if (bytes > kChannelListByteBudget) break;
    // The first channel fills the command's initial group; each later one opens a new group.
    if (!first) list.addGroup();
    first = false;
    const int64_t users = membersOf(channel.id);
    list.setUint("cid", static_cast<uint64_t>(channel.id));
    list.set("name", channel.name);
    list.set("topic", channel.topic);
    list.set("locked", channel.password.empty() ? "0" : "1");
    list.setInt("max_users", channel.max_users);
    list.setInt("users", users);
    list.setInt("permanent", channel.permanent ? 1 : 0);
  }
  return list;
}

Command ClientTable::buildUserList() const {
  Command list("userlist");
  bool first = true;
  for (const auto& [clid, client] : clients_) {
    // Those leaving were announced as gone; a newcomer would never hear they left.
    if (!client->joined || client->leaving) continue;
    if (!first) list.addGroup();
    first = false;
    addUserFields(list, *client);
  }
  if (first) list.set("empty", "1");
  return list;
}

void ClientTable::sendNotice(Client& client, std::string_view text) {
  Command notice("notice");
  notice.set("msg", text);
  sendTo(client, notice);
}

void ClientTable::broadcastNotice(std::string_view text) {
  Command notice("notice");
  notice.set("msg", text);
  sendToAll(notice, 0);
}

void ClientTable::disconnectClient(uint16_t clid, LeaveReason reason, std::string_view text) {
  Client* client = findClient(clid);
  if (client == nullptr || client->leaving) return;
  if (client->joined) {
    Command left("userleft");
    left.setUint("clid", clid);
    left.setInt("reason", static_cast<int32_t>(reason));
    left.set("msg", text);
    // This must come before leaving is set, since sendTo drops everything for a leaving client,
    // the kicked or banned notice included.
    announceLeft(*client, left);
    if (reason == LeaveReason::Kicked || reason == LeaveReason::Banned) {
      Command notice(reason == LeaveReason::Kicked ? "kicked" : "banned");
      notice.set("reason", text);
      sendTo(*client, notice);
    }
    if (store_.getBool(settings::kLogJoins) && Log::enabled(LogLevel::Info)) {
      Log::writef(LogLevel::Info, "server", "%s left (%s)", client->name.c_str(),
                  std::string(text).c_str());
    }
  }
  // Nothing more goes to it, voice included.
  members_.remove(*client);
  client->leaving = true;
  // Example: marked at 10,000 ms, it may be destroyed from 10,750 ms on.
  client->removeAt = clock_() + kDepartureGraceMs;
}

void ClientTable::reapClients(int64_t now) {
  // Clids are gathered first so that clients_ is not erased from while it is being iterated.
  std::vector<uint16_t> doomed;
  for (auto& [clid, client] : clients_) {
    if (client->connection && client->connection->isClosed()) {
      // A closed connection is announced here if still needed and destroyed in this same pass,
      // without waiting out the grace.
      if (!client->leaving) disconnectClient(clid, LeaveReason::ConnectionLost, "connection lost");
      doomed.push_back(clid);
    } else if (client->leaving && now >= client->removeAt) {
      doomed.push_back(clid);
    }
  }
  for (const uint16_t clid : doomed) {
    const auto found = clients_.find(clid);
    // A no-op after a departure, but it keeps members_ from ever holding a pointer to the erased
    // Client.
    members_.remove(*found->second);
    // Erased while found still holds the Client, whose endpoint is the key.
    endpoints_.erase(found->second->endpoint);
    clients_.erase(found);
  }
}

void ClientTable::shutdown() {
  Command kicked("kicked");
  kicked.set("reason", "the server is shutting down");
  sendToAll(kicked, 0);
  for (auto& [clid, client] : clients_) {
    // Gives each Connection one service call after "kicked" is queued and before clear destroys
    // it.
    if (client->connection) client->connection->service();
  }
  clear();
}

void ClientTable::clear() {
  // Cleared first so that its pointers never outlive the Clients in clients_.
  members_.clear();
  clients_.clear();
  endpoints_.clear();
}

Client& ClientTable::insertClientForTest(uint16_t clid, const Endpoint& endpoint) {
  auto client = std::make_unique<Client>();
  client->clid = clid;
  client->endpoint = endpoint;
  client->lastActivity = clock_();
  client->handshakeAt = client->lastActivity;
  // The client is neither joined nor in a channel; add gives it a session like any other.
  return add(std::move(client));
}

}  // namespace sondaline
