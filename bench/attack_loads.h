#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/endpoint.h"

namespace sondaline {

// What an attack may know about the server it runs against.
struct AttackEnv {
  Endpoint server;
  std::string databasePath;
  double seconds = 4;  // how long the attack runs (at least)
  int hostileConnections = 90;
  int64_t historyMessages = 0;
  int lockSeconds = 10;
};

// One hostile load. prepare() runs before the innocents start counting (sign-ins and
// such are not part of the attack's window); run() on a thread of its own until
// `stop` is set or it has nothing left to do.
class AttackLoad {
 public:
  virtual ~AttackLoad() = default;
  [[nodiscard]] virtual bool prepare(const AttackEnv& env, std::string& error) {
    (void)env;
    (void)error;
    return true;
  }
  virtual void run(const AttackEnv& env, const std::atomic<bool>& stop) = 0;
  // The window lasts env.seconds, or longer up to this while the load is not done
  // (an attack whose answers come late is measured until they came).
  [[nodiscard]] virtual double maxSeconds(const AttackEnv& env) const { return env.seconds; }
  [[nodiscard]] bool done() const { return done_; }
  // One line for the table, read after run() returned.
  [[nodiscard]] virtual std::string notes(const AttackEnv& env) const = 0;

 protected:
  std::atomic<bool> done_{false};
};

struct AttackPlan {
  std::string name;
  // Server-wide messages written into the database before the server starts: -1 for
  // the bench's --history-messages, each with a body of `prefillBodyBytes`.
  int64_t prefillMessages = 0;
  size_t prefillBodyBytes = 0;
  // The server's "max_users": room for the innocents and the attack's own clients;
  // -1 for 32 beyond the bench's --hostile connections.
  int maxUsers = 64;
  // Extra settings for the server.
  std::vector<std::pair<std::string, std::string>> settings;
  // The server password the innocents sign in with (empty: none).
  std::string password;
  std::function<std::unique_ptr<AttackLoad>()> make;
};

// Every attack of attackNames() (bench_options.h), in that order.
[[nodiscard]] std::vector<AttackPlan> attackPlans();

}  // namespace sondaline
