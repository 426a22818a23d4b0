/*
 * Runs the attempt loop on a thread that the constructor starts and that stop or the destructor
 * joins. Each round waits for its slot in a fixed schedule, builds a fresh ChatClient on the next
 * loopback address, connects, signs in with the given password and adds the outcome to the shared
 * counts, which stop returns only after the join.
 */
#include "bench/wrong_password_load.h"

#include <chrono>

#include "bench/client_fleet.h"
#include "bench/process_stats.h"
#include "client/chat_client.h"

namespace sondaline {
namespace {

constexpr int64_t kAttemptTimeoutMs = 3000;
constexpr size_t kAddresses = 200;

}  // namespace

// A rate of zero or less becomes one attempt per second; 4 per second gives 250,000,000 ns. The
// thread is the last member, so run sees the others already set.
WrongPasswordLoad::WrongPasswordLoad(const Endpoint& server, std::string wrongPassword,
                                     double perSecond)
    : server_(server),
      password_(std::move(wrongPassword)),
      intervalNanos_(static_cast<int64_t>(1e9 / (perSecond > 0 ? perSecond : 1))),
      thread_([this] { run(); }) {}

WrongPasswordLoad::~WrongPasswordLoad() {
  (void)stop();
}

WrongPasswordLoad::Counts WrongPasswordLoad::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return counts_;
}

void WrongPasswordLoad::run() {
  int64_t nextAt = steadyNanos();
  size_t address = 0;
  while (!stop_) {
    const int64_t now = steadyNanos();
    if (now < nextAt) {
      // Sleeps at most 5 ms at a time so a stop request is noticed within about that long.
      std::this_thread::sleep_for(
          std::chrono::nanoseconds(std::min(nextAt - now, int64_t{5000000})));
      continue;
    }
    nextAt += intervalNanos_;
    // After falling behind, the schedule restarts from now instead of firing the missed attempts
    // back to back.
    if (nextAt < now) nextAt = now + intervalNanos_;
    ++counts_.attempts;
    ChatClient client;
    // The index runs 0 to 199 and then repeats.
    if (!client.open(loopbackAddress(address++ % kAddresses, 1), 0)) {
      ++counts_.failed;
      continue;
    }
    if (!client.connect(server_, kAttemptTimeoutMs).ok) {
      ++counts_.failed;
      continue;
    }
    Command init("clientinit");
    init.set("name", "intruder");
    init.set("password", password_);
    const std::optional<Command> reply = client.signIn(init, kAttemptTimeoutMs);
    if (!reply) {
      ++counts_.failed;
    } else if (reply->name() == "welcome") {
      ++counts_.signedIn;
      client.disconnect("bench");
    } else if (reply->getInt("id") == 4) {
      ++counts_.refusedAsWrongPassword;
    } else {
      ++counts_.failed;
    }
  }
}

}  // namespace sondaline
