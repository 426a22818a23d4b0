#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "protocol/endpoint.h"

namespace sondaline::test {

struct LossSettings {
  double drop = 0.0;       // chance that a datagram is lost
  double duplicate = 0.0;  // chance that a kept datagram is sent twice
  double reorder = 0.0;    // chance that a kept datagram is held back 5-40 ms
  uint64_t seed = 1;
};

// A UDP relay between clients and one server on loopback that loses, duplicates and
// reorders datagrams in both directions, on its own thread. Every route is its own
// socket, so the server sees each client at a distinct endpoint.
class LossyProxy {
 public:
  LossyProxy(const Endpoint& server, LossSettings settings);
  LossyProxy(const LossyProxy&) = delete;
  LossyProxy& operator=(const LossyProxy&) = delete;
  ~LossyProxy();

  // A new route: the endpoint a client sends to instead of the server. Empty when no
  // socket could be bound. Safe while the relay runs.
  [[nodiscard]] std::optional<Endpoint> addRoute();
  void start();
  void stop();

  struct Counters {
    uint64_t received = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t delayed = 0;
  };
  [[nodiscard]] Counters counters() const;

 private:
  struct Route;
  struct Held;
  void run();

  const Endpoint server_;
  const LossSettings settings_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Route>> routes_;
  Counters counters_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace sondaline::test
