/*
 * Sends "userjoined", "userleft", "userupdated", "channellist" and "serverupdated" to joined
 * recipients that are not leaving. A recipient that cannot take state now has it recorded in its
 * PendingState instead, and flushState drains that record later. Each text is rendered at most
 * once per call, and only when some recipient gets it. Membership changes keep their order: joins
 * queue behind any waiting membership, and flushState sends leaves before joins and updates only
 * after both. Talking flips are rate-limited per speaker by a token bucket.
 */
#include "server/state_announcements.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "server/client_table.h"
#include "storage/store.h"

namespace sondaline {
namespace {

// A client without a Connection (tests) is sent nothing anyway.
bool mayTakeState(const Client& recipient, const TransportBudget& budget) {
  if (!recipient.connection) return true;
  // Example: with a budget limit of 1000, state waits once fewer than 250 units are free.
  return belowStateHighWater(*recipient.connection) &&
         budget.available() >= budget.limit() / kStateBudgetReserveDivisor;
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

std::string joinedText(const Client& subject) {
  Command joined("userjoined");
  addUserFields(joined, subject);
  return joined.toText();
}

}  // namespace

void ClientTable::announceJoined(const Client& subject) {
  std::string built;
  for (auto& [clid, recipient] : clients_) {
    if (!isRecipient(*recipient) || recipient.get() == &subject) continue;
    PendingState& pending = recipient->pendingState;
    // A join queues even for a recipient that could take it now when membership already waits, so
    // it cannot overtake earlier changes. The session is kept so that a reused clid is told apart
    // at flush time.
    if (pending.membershipWaits() || !mayTakeState(*recipient, transportBudget_)) {
      pending.joined[subject.clid] = subject.session;
      continue;
    }
    if (built.empty()) built = joinedText(subject);
    sendTextTo(*recipient, built);
  }
}

void ClientTable::announceLeft(const Client& subject, const Command& left) {
  std::string built;
  for (auto& [clid, recipient] : clients_) {
    if (!isRecipient(*recipient) || recipient.get() == &subject) continue;
    PendingState& pending = recipient->pendingState;
    // A waiting update about the departed user is dropped.
    pending.users.erase(subject.clid);
    // Never told it came: it need not hear that it went.
    if (const auto waiting = pending.joined.find(subject.clid);
        waiting != pending.joined.end() && waiting->second == subject.session) {
      // The session must match, so an entry for an earlier holder of the same clid is not mistaken
      // for this user.
      pending.joined.erase(waiting);
      continue;
    }
    if (built.empty()) built = left.toText();
    if (pending.membershipWaits() || !mayTakeState(*recipient, transportBudget_)) {
      // The text is stored rather than a session, because the user no longer exists when it is
      // flushed.
      pending.left[subject.clid] = built;
      continue;
    }
    sendTextTo(*recipient, built);
  }
}

void ClientTable::announceUser(Client& subject, uint16_t exceptClid) {
  // Set before sending, so the talking checks skip this speaker until talking flips again.
  subject.talkingAnnounced = subject.talking;
  std::string built;
  for (auto& [clid, recipient] : clients_) {
    // exceptClid lets a caller leave out one recipient; the talking path passes the speaker's own
    // clid.
    if (!isRecipient(*recipient) || clid == exceptClid) continue;
    // A user it has not been told about yet comes with its state of that moment.
    if (recipient->pendingState.joined.contains(subject.clid)) continue;
    if (!mayTakeState(*recipient, transportBudget_)) {
      recipient->pendingState.users[subject.clid] = subject.session;
      continue;
    }
    // A fresher update goes out now, so any older waiting one is owed no more.
    recipient->pendingState.users.erase(subject.clid);
    if (built.empty()) {
      Command updated("userupdated");
      addUserFields(updated, subject);
      built = updated.toText();
    }
    sendTextTo(*recipient, built);
  }
}

void ClientTable::announceChannelList() {
  std::string built;
  for (auto& [clid, recipient] : clients_) {
    if (!isRecipient(*recipient)) continue;
    // The flag is set or cleared per recipient, so one that can take the list now also loses any
    // list it was owed.
    recipient->pendingState.channelList = !mayTakeState(*recipient, transportBudget_);
    if (recipient->pendingState.channelList) continue;
    if (built.empty()) built = buildChannelList().toText();
    sendTextTo(*recipient, built);
  }
}

void ClientTable::announceChannelList(const std::vector<ChannelRecord>& channels) {
  std::string built;
  for (auto& [clid, recipient] : clients_) {
    if (!isRecipient(*recipient)) continue;
    recipient->pendingState.channelList = !mayTakeState(*recipient, transportBudget_);
    if (recipient->pendingState.channelList) continue;
    // The list sent now comes from `channels`; a recipient that waits is later sent
    // buildChannelList() from flushState instead.
    if (built.empty()) built = buildChannelList(channels).toText();
    sendTextTo(*recipient, built);
  }
}

void ClientTable::broadcastServerInfo() {
  std::string built;
  for (auto& [clid, recipient] : clients_) {
    if (!isRecipient(*recipient)) continue;
    recipient->pendingState.serverInfo = !mayTakeState(*recipient, transportBudget_);
    if (recipient->pendingState.serverInfo) continue;
    if (built.empty()) built = buildServerInfo(store_).toText();
    sendTextTo(*recipient, built);
  }
}

void ClientTable::announceTalking(Client& speaker) {
  if (speaker.talking == speaker.talkingAnnounced) return;
  // When the bucket is empty the flip stays unannounced; flushState retries it on later calls, so
  // the latest state still arrives.
  if (speaker.talkingAnnouncements.take(clock_())) announceUser(speaker, speaker.clid);
}

// Each step checks mayTakeState again, so a recipient can be partly served and finished in a later
// call.
void ClientTable::flushState(int64_t now) {
  for (auto& [clid, speaker] : clients_) {
    if (!isRecipient(*speaker) || speaker->talking == speaker->talkingAnnounced) continue;
    if (speaker->talkingAnnouncements.take(now)) announceUser(*speaker, clid);
  }

  // Each rendered once for every recipient it goes to in this pass.
  std::string serverInfo;
  std::string channelList;
  std::unordered_map<uint16_t, std::string> userUpdates;
  std::unordered_map<uint16_t, std::string> joinedTexts;
  for (auto& [clid, recipient] : clients_) {
    PendingState& pending = recipient->pendingState;
    if (pending.empty() || !isRecipient(*recipient)) continue;
    if (pending.serverInfo && mayTakeState(*recipient, transportBudget_)) {
      pending.serverInfo = false;
      if (serverInfo.empty()) serverInfo = buildServerInfo(store_).toText();
      sendTextTo(*recipient, serverInfo);
    }
    if (pending.channelList && mayTakeState(*recipient, transportBudget_)) {
      pending.channelList = false;
      if (channelList.empty()) channelList = buildChannelList().toText();
      sendTextTo(*recipient, channelList);
    }
    // Who left before who came: a clid may have been reused in between.
    for (auto it = pending.left.begin();
         it != pending.left.end() && mayTakeState(*recipient, transportBudget_);) {
      sendTextTo(*recipient, it->second);
      it = pending.left.erase(it);
    }
    for (auto it = pending.joined.begin(); pending.left.empty() && it != pending.joined.end() &&
                                           mayTakeState(*recipient, transportBudget_);) {
      // A user who has gone, or whose clid now belongs to another session, yields nullptr and the
      // entry is dropped unsent.
      const Client* subject = findSession(it->first, it->second);
      if (subject != nullptr && subject->joined) {
        // Keyed by the subject's clid and built from its state at this moment, so every recipient
        // in this pass gets the same text.
        std::string& text = joinedTexts[subject->clid];
        if (text.empty()) text = joinedText(*subject);
        sendTextTo(*recipient, text);
      }
      it = pending.joined.erase(it);
    }
    // Updates wait while membership is owed, and a join sent later already carries the user's
    // current state.
    if (pending.membershipWaits()) continue;
    for (auto it = pending.users.begin();
         it != pending.users.end() && mayTakeState(*recipient, transportBudget_);) {
      const Client* subject = findSession(it->first, it->second);
      if (subject != nullptr && subject->joined) {
        std::string& text = userUpdates[subject->clid];
        if (text.empty()) {
          Command updated("userupdated");
          addUserFields(updated, *subject);
          text = updated.toText();
        }
        sendTextTo(*recipient, text);
      }
      // The entry is erased whether or not the subject could still be found.
      it = pending.users.erase(it);
    }
  }
}

}  // namespace sondaline
