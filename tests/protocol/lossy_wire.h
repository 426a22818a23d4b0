#pragma once

// An in-process network between two Connections: each direction delays, drops,
// duplicates and reorders datagrams with a seeded RNG, on a fake clock that the test
// advances. Datagrams are queued, never delivered inside sendTo, so a Connection is
// never re-entered from its own send.

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "protocol/connection.h"
#include "protocol/datagram_sender.h"

namespace sondaline {

struct LinkOptions {
  double dropRate = 0.0;
  double duplicateRate = 0.0;
  double reorderRate = 0.0;  // share of datagrams held back by an extra random delay
  int64_t latencyMs = 10;
  int64_t maxExtraDelayMs = 150;
};

// One direction of the wire.
class Link : public DatagramSender {
 public:
  Link(const int64_t& clock, uint32_t seed) : clock_(clock), rng_(seed) {}

  void setTarget(Connection* target) { target_ = target; }
  void setOptions(const LinkOptions& options) { options_ = options; }
  // Returns true to drop the datagram before the random losses apply.
  void setFilter(std::function<bool(std::span<const uint8_t>)> filter) {
    filter_ = std::move(filter);
  }

  bool sendTo(const Endpoint&, std::span<const uint8_t> bytes) override {
    ++sent_;
    if (filter_ && filter_(bytes)) return true;
    if (chance(options_.dropRate)) return true;
    enqueue(bytes);
    if (chance(options_.duplicateRate)) enqueue(bytes);
    return true;
  }

  // Hands every datagram whose time has come to the target, oldest first.
  void deliverDue() {
    std::vector<Bytes> due;
    while (!queue_.empty() && queue_.begin()->first.first <= clock_) {
      due.push_back(std::move(queue_.begin()->second));
      queue_.erase(queue_.begin());
    }
    for (const Bytes& datagram : due) {
      if (target_ != nullptr) target_->receive(datagram);
    }
  }

  [[nodiscard]] uint64_t sentCount() const { return sent_; }

 private:
  bool chance(double rate) {
    return rate > 0.0 && std::uniform_real_distribution<>(0, 1)(rng_) < rate;
  }

  void enqueue(std::span<const uint8_t> bytes) {
    int64_t delay = options_.latencyMs;
    if (chance(options_.reorderRate)) {
      delay += std::uniform_int_distribution<int64_t>(1, options_.maxExtraDelayMs)(rng_);
    }
    queue_.emplace(std::pair{clock_ + delay, order_++}, Bytes(bytes.begin(), bytes.end()));
  }

  const int64_t& clock_;
  std::mt19937 rng_;
  LinkOptions options_;
  std::function<bool(std::span<const uint8_t>)> filter_;
  Connection* target_ = nullptr;
  std::map<std::pair<int64_t, uint64_t>, Bytes> queue_;
  uint64_t order_ = 0;
  uint64_t sent_ = 0;
};

// Fixed session keys: what the server transmits the client receives, and vice versa.
inline SessionKeys serverTestKeys() {
  return {Bytes(32, 0x22), Bytes(32, 0x11)};
}
inline SessionKeys clientTestKeys() {
  return {Bytes(32, 0x11), Bytes(32, 0x22)};
}

// A server-role and a client-role Connection joined by two Links.
class LossyWire {
 public:
  explicit LossyWire(uint32_t seed, bool withKeys = true)
      : toClient(now, seed),
        toServer(now, seed * 7919 + 1),
        server(toClient, Endpoint{}, true, [this] { return now; }),
        client(toServer, Endpoint{}, false, [this] { return now; }) {
    toClient.setTarget(&client);
    toServer.setTarget(&server);
    if (withKeys) {
      server.setKeys(serverTestKeys());
      client.setKeys(clientTestKeys());
    }
    server.setClientId(5);
    client.setClientId(5);
  }

  void setOptions(const LinkOptions& options) {
    toClient.setOptions(options);
    toServer.setOptions(options);
  }

  // Advances the clock, delivers what is due and services both ends.
  void step(int64_t ms) {
    now += ms;
    toServer.deliverDue();
    toClient.deliverDue();
    server.service();
    client.service();
  }

  int64_t now = 0;
  Link toClient;
  Link toServer;
  Connection server;
  Connection client;
};

}  // namespace sondaline
