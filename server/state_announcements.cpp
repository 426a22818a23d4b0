#include "server/state_announcements.h"

#include <optional>
#include <vector>

#include "server/server.h"
#include "storage/store.h"

namespace sondaline {
namespace {

// A client without a Connection (tests) is sent nothing anyway.
bool mayTakeState(const Client& recipient) {
  return !recipient.connection || belowStateHighWater(*recipient.connection);
}

bool isRecipient(const Client& client) {
  return client.joined && !client.leaving;
}

Command buildServerInfo(Store& store) {
  Command info("serverupdated");
  info.set("server", store.getSetting(settings::kName));
  info.set("motd", store.getSetting(settings::kMotd));
  info.setInt("max_users", store.getInt(settings::kMaxUsers));
  return info;
}

}  // namespace

void Server::announceUser(Client& subject, uint16_t exceptClid) {
  subject.talkingAnnounced = subject.talking;
  std::optional<Command> built;
  for (auto& [clid, recipient] : clients_) {
    if (!isRecipient(*recipient) || clid == exceptClid) continue;
    if (!mayTakeState(*recipient)) {
      recipient->pendingState.users[subject.clid] = subject.session;
      continue;
    }
    recipient->pendingState.users.erase(subject.clid);
    if (!built) {
      built.emplace("userupdated");
      addUserFields(*built, subject);
    }
    sendTo(*recipient, *built);
  }
}

void Server::announceChannelList() {
  std::optional<Command> built;
  for (auto& [clid, recipient] : clients_) {
    if (!isRecipient(*recipient)) continue;
    recipient->pendingState.channelList = !mayTakeState(*recipient);
    if (recipient->pendingState.channelList) continue;
    if (!built) built = buildChannelList();
    sendTo(*recipient, *built);
  }
}

void Server::announceChannelList(const std::vector<ChannelRecord>& channels) {
  std::optional<Command> built;
  for (auto& [clid, recipient] : clients_) {
    if (!isRecipient(*recipient)) continue;
    recipient->pendingState.channelList = !mayTakeState(*recipient);
    if (recipient->pendingState.channelList) continue;
    if (!built) built = buildChannelList(channels);
    sendTo(*recipient, *built);
  }
}

void Server::broadcastServerInfo() {
  std::optional<Command> built;
  for (auto& [clid, recipient] : clients_) {
    if (!isRecipient(*recipient)) continue;
    recipient->pendingState.serverInfo = !mayTakeState(*recipient);
    if (recipient->pendingState.serverInfo) continue;
    if (!built) built = buildServerInfo(store_);
    sendTo(*recipient, *built);
  }
}

void Server::announceTalking(Client& speaker) {
  if (speaker.talking == speaker.talkingAnnounced) return;
  if (speaker.talkingAnnouncements.take(clock_())) announceUser(speaker, speaker.clid);
}

void Server::flushState(int64_t now) {
  for (auto& [clid, speaker] : clients_) {
    if (!isRecipient(*speaker) || speaker->talking == speaker->talkingAnnounced) continue;
    if (speaker->talkingAnnouncements.take(now)) announceUser(*speaker, clid);
  }

  std::optional<Command> serverInfo;
  std::optional<Command> channelList;
  for (auto& [clid, recipient] : clients_) {
    PendingState& pending = recipient->pendingState;
    if (pending.empty() || !isRecipient(*recipient) || !mayTakeState(*recipient)) continue;
    if (pending.serverInfo) {
      pending.serverInfo = false;
      if (!serverInfo) serverInfo = buildServerInfo(store_);
      sendTo(*recipient, *serverInfo);
    }
    if (pending.channelList && mayTakeState(*recipient)) {
      pending.channelList = false;
      if (!channelList) channelList = buildChannelList();
      sendTo(*recipient, *channelList);
    }
    for (auto it = pending.users.begin(); it != pending.users.end() && mayTakeState(*recipient);) {
      const Client* subject = findSession(it->first, it->second);
      if (subject != nullptr && subject->joined) {
        Command updated("userupdated");
        addUserFields(updated, *subject);
        sendTo(*recipient, updated);
      }
      it = pending.users.erase(it);
    }
  }
}

}  // namespace sondaline
