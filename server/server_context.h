#pragma once

#include <cstdint>
#include <functional>

#include "protocol/endpoint.h"
#include "server/address_limits.h"
#include "server/client_table.h"
#include "server/password_worker.h"

namespace sondaline {

class Store;

// What request handlers work with: the store, the clients, the per-address limits,
// the password worker and the two clocks. Owned by the Server; every use requires
// the server lock.
struct ServerContext {
  using Clock = std::function<int64_t()>;

  Store& store;
  ClientTable& clients;
  AddressLimits& limits;
  PasswordWorker& passwords;
  Clock monotonic;  // milliseconds, for timeouts and rates
  Clock wall;       // Unix seconds, for everything stored or shown

  [[nodiscard]] int64_t now() const { return monotonic(); }
  [[nodiscard]] int64_t unixNow() const { return wall(); }
  // See AddressLimits::allowPasswordCheck.
  [[nodiscard]] bool allowPasswordCheck(const Endpoint& from) {
    return limits.allowPasswordCheck(from, monotonic());
  }
};

}  // namespace sondaline
