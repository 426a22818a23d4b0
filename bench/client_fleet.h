#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/chat_client.h"
#include "protocol/endpoint.h"

namespace sondaline {

// The n-th loopback address handed to bench clients: 127.0.0.2 upwards, skipping
// addresses whose last byte is 0 or 255, so handshakes spread over many sources.
// `secondByte` is the address's second byte: 0 for the fleet, 1 for side traffic.
[[nodiscard]] std::string loopbackAddress(size_t index, int secondByte = 0);

struct FleetMember {
  std::unique_ptr<ChatClient> client;
  Endpoint local;  // where this client receives; the seal floor sends here too
  uint64_t cid = 0;
};

struct GrowResult {
  int added = 0;
  int failed = 0;
  int64_t wallNanos = 0;
  std::string firstError;
};

// Called for each voice packet a member received: member index, the relayed payload,
// and when the poll that fetched it returned.
using VoiceHandler = std::function<void(size_t, std::span<const uint8_t>, int64_t)>;

// Many signed-in ChatClients driven from one thread. Each binds its own loopback
// address, all on one port, so their endpoints are known without asking the socket.
class ClientFleet {
 public:
  ClientFleet(const Endpoint& server, std::string password, int64_t timeoutMs);

  // Connects and signs in `count` more clients, one after the other, pumping the others
  // now and then so they acknowledge the join announcements. Stops early after five
  // failures in a row or when the steady clock passes `deadlineNanos`.
  [[nodiscard]] GrowResult grow(int count, int64_t deadlineNanos);
  // Creates `channels` channels (named after `prefix`) and moves member i into channel
  // i % channels. False with `error` set when a request is refused or unanswered.
  [[nodiscard]] bool placeInChannels(int channels, const std::string& prefix, std::string& error);

  // One poll of a member: voice goes to `onVoice` (may be null), notifications are
  // dropped.
  void pump(size_t index, const VoiceHandler& onVoice);
  void pumpAll(const VoiceHandler& onVoice);
  // Pumps everybody for about `millis`.
  void settle(int64_t millis);

  [[nodiscard]] size_t size() const { return members_.size(); }
  // The port the members bind (a few may have had to take one of the next ports).
  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] FleetMember& member(size_t index) { return members_[index]; }
  [[nodiscard]] const std::vector<uint64_t>& channelIds() const { return channelIds_; }
  // Members of each channel of placeInChannels, in member order.
  [[nodiscard]] std::vector<std::vector<size_t>> channelMembers() const;
  [[nodiscard]] std::vector<Endpoint> localEndpoints() const;
  [[nodiscard]] int connectedCount() const;
  void disconnectAll();

 private:
  [[nodiscard]] bool openMember(ChatClient& client, Endpoint& local);

  Endpoint server_;
  std::string password_;
  int64_t timeoutMs_;
  uint16_t port_ = 0;
  size_t nextAddress_ = 0;
  std::vector<FleetMember> members_;
  std::vector<uint64_t> channelIds_;
};

}  // namespace sondaline
