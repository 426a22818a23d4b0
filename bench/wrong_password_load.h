#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "protocol/endpoint.h"

namespace sondaline {

// Side traffic on its own thread: a fresh client (new identity, its own loopback
// address from 127.1.0.2 up) connects and signs in with a wrong server password at a
// fixed rate, until stopped. Every attempt is bounded by a timeout.
class WrongPasswordLoad {
 public:
  struct Counts {
    uint64_t attempts = 0;
    uint64_t refusedAsWrongPassword = 0;  // error 4, as intended
    uint64_t signedIn = 0;                // the server had no password
    uint64_t failed = 0;                  // no connection or no answer
  };

  WrongPasswordLoad(const Endpoint& server, std::string wrongPassword, double perSecond);
  ~WrongPasswordLoad();
  WrongPasswordLoad(const WrongPasswordLoad&) = delete;
  WrongPasswordLoad& operator=(const WrongPasswordLoad&) = delete;

  // Stops the thread after its current attempt and returns what happened.
  Counts stop();

 private:
  void run();

  Endpoint server_;
  std::string password_;
  int64_t intervalNanos_;
  std::atomic<bool> stop_{false};
  Counts counts_;
  std::thread thread_;
};

}  // namespace sondaline
