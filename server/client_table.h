#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/command.h"
#include "protocol/endpoint.h"
#include "protocol/transport_budget.h"
#include "server/channel_members.h"
#include "server/client.h"
#include "storage/records.h"

namespace sondaline {

class Store;

// How long a leaving client stays (its last commands still go out) before it is destroyed.
inline constexpr int64_t kDepartureGraceMs = 750;

// "channellist" stops adding channels past this many bytes, so a database holding more
// channels than "max_channels" allows still gives a list every client can take.
inline constexpr size_t kChannelListByteBudget = size_t{256} << 10;

// Writes the user fields of `client` into the command's last group.
void addUserFields(Command& command, const Client& client);

// The connected clients by clid and by endpoint: ids, sending, broadcasts, departures
// and reaping. Owns every Client. Requires the server lock throughout.
class ClientTable {
 public:
  using Clock = std::function<int64_t()>;
  using Map = std::unordered_map<uint16_t, std::unique_ptr<Client>>;
  using EndpointMap = std::unordered_map<Endpoint, uint16_t, EndpointHash>;

  // `store` (read for "log_joins", the channel list and the server info) must outlive
  // the table; `clock` gives monotonic milliseconds.
  ClientTable(Store& store, Clock clock);
  ClientTable(const ClientTable&) = delete;
  ClientTable& operator=(const ClientTable&) = delete;

  // Iterates (clid, owning pointer) pairs in table order.
  [[nodiscard]] Map::iterator begin() { return clients_.begin(); }
  [[nodiscard]] Map::iterator end() { return clients_.end(); }
  [[nodiscard]] Map::const_iterator begin() const { return clients_.begin(); }
  [[nodiscard]] Map::const_iterator end() const { return clients_.end(); }
  [[nodiscard]] size_t size() const { return clients_.size(); }
  [[nodiscard]] bool empty() const { return clients_.empty(); }
  [[nodiscard]] const EndpointMap& endpoints() const { return endpoints_; }

  [[nodiscard]] Client* findClient(uint16_t clid);
  // The client at this endpoint; null when there is none.
  [[nodiscard]] Client* findByEndpoint(const Endpoint& endpoint);
  // The client with this clid and session that is not leaving; null otherwise. A
  // password check that finishes later finds its client this way.
  [[nodiscard]] Client* findSession(uint16_t clid, uint64_t session);
  // First client in table order whose uid equals `uid` byte for byte, joined or not,
  // that is not leaving (a reconnect during the departure grace finds the new one).
  [[nodiscard]] Client* findClientByUid(std::string_view uid);
  // A free clid, or 0 when all 65535 are taken.
  [[nodiscard]] uint16_t allocateClid();
  // Takes ownership of `client` (whose clid and endpoint are set) and gives it a
  // session number of its own.
  Client& add(std::unique_ptr<Client> client);
  // Inserts a client without a Connection, as the handshake would, at a chosen clid.
  Client& insertClientForTest(uint16_t clid, const Endpoint& endpoint);
  void setNextClidForTest(uint16_t next) { nextClid_ = next; }

  // Queues on the client's Connection on stream 0; nothing for a leaving client.
  void sendTo(Client& client, const Command& command);
  // The same for a command's text (Command::toText): a command for many recipients is
  // rendered once and only sealed per recipient.
  void sendTextTo(Client& client, std::string_view text);
  // Every joined client except `exceptClid` (0 excepts nobody).
  void sendToAll(const Command& command, uint16_t exceptClid);
  // Every joined client in channel `cid` except `exceptClid`.
  void sendToChannel(int64_t cid, const Command& command, uint16_t exceptClid);
  // Joined clients in channel `cid` that are not leaving.
  [[nodiscard]] int64_t membersOf(int64_t cid) const;

  // Who is in which channel: joined clients that are not leaving, by cid.
  [[nodiscard]] const ChannelMembers& members() const { return members_; }
  // Puts `client` into channel `cid` (from none at sign-in, or from its current one);
  // the only way a client's cid changes. False, and nothing changes, for a client that
  // is not joined, is leaving, or for cid 0. A departure takes the client out of its
  // channel by itself.
  [[nodiscard]] bool moveToChannel(Client& client, int64_t cid);
  // "channellist" (not sent).
  [[nodiscard]] Command buildChannelList();
  // The same from channels the caller already read, in the store's order, up to
  // kChannelListByteBudget.
  [[nodiscard]] Command buildChannelList(const std::vector<ChannelRecord>& channels) const;
  // "userlist" of every joined client that is not leaving (not sent).
  [[nodiscard]] Command buildUserList() const;
  // "serverupdated" to every joined client (announced as state, see below).
  void broadcastServerInfo();

  // ---- State announcements (state_announcements.cpp) ----
  // "userupdated", "channellist" and "serverupdated" go at once to every joined client
  // whose send queue is below the high-water mark (and while the transport budget has
  // its reserve); for the others the subject waits in their PendingState, once, and
  // flushState sends it later, built from the state of that moment. A slow client thus
  // never piles up what others change.

  // "userupdated" about `subject` to every joined client but `exceptClid`.
  void announceUser(Client& subject, uint16_t exceptClid);
  // "userjoined" about `subject`, who just signed in, to every other joined client.
  void announceJoined(const Client& subject);
  // "userleft" about `subject`, who is starting to leave, to every other joined client.
  void announceLeft(const Client& subject, const Command& left);
  // "channellist" from the store, or from channels the caller already read.
  void announceChannelList();
  void announceChannelList(const std::vector<ChannelRecord>& channels);
  // After `speaker.talking` changed: announced now if its pace allows, else by a later
  // flushState, which always ends with the current value.
  void announceTalking(Client& speaker);
  // Called every tick: announces talking held back by the pace and sends waiting state
  // to clients whose queue went below the mark.
  void flushState(int64_t now);

  // What every client Connection's buffers hold together, and the most they may. Each
  // Connection made for this table is charged to it; it outlives them all.
  [[nodiscard]] TransportBudget& transportBudget() { return transportBudget_; }
  [[nodiscard]] const TransportBudget& transportBudget() const { return transportBudget_; }
  void sendNotice(Client& client, std::string_view text);
  void broadcastNotice(std::string_view text);

  // Starts a departure: announces it when the client is joined, then marks it
  // leaving; reapClients destroys it 750 ms later. Unknown or leaving: nothing.
  void disconnectClient(uint16_t clid, LeaveReason reason, std::string_view text);
  // Announces clients whose Connection closed and destroys them, and destroys leaving
  // clients whose grace has passed.
  void reapClients(int64_t now);
  // Tells signed-in clients the server is shutting down, flushes once, empties the table.
  void shutdown();
  // Destroys every client at once.
  void clear();

 private:
  Store& store_;
  const Clock clock_;
  // Declared before the clients: every Connection charges it until it is destroyed.
  TransportBudget transportBudget_{kDefaultTransportBudgetBytes};
  Map clients_;
  EndpointMap endpoints_;
  // Holds pointers into clients_: a client leaves it before it is destroyed.
  ChannelMembers members_;
  uint16_t nextClid_ = 1;
  uint64_t nextSession_ = 1;
};

}  // namespace sondaline
