/*
 * Measures voice latency and loss between two signed-in clients on a live server while background
 * threads flood it. There are two floods: one of handshake traffic and one of wrong-password
 * sign-ins. Each flood runs with the address limits off and then on. Sender and PasswordStorm
 * start their thread in the constructor and stop and join it in the destructor, so the braces
 * around each in the test set how long a flood lasts. talk drives the speaker and listener for a
 * fixed time and reduces arrival delays to percentiles, and print writes one line per run. Server
 * state is read only while holding lock().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "client/handshake.h"
#include "crypto/password.h"
#include "crypto/random.h"
#include "tests/server/live_server.h"

namespace sondaline::test {
namespace {

// Sends `perSecond` copies of `datagram` from 127.0.0.<first> .. <last> in turn, from
// its own thread, until destroyed.
class Sender {
 public:
  // The thread starts in the member initializer, so run may begin before the constructor returns.
  // stop_ and sent_ are declared before thread_, so they are already initialized by then. The
  // lambda captures by copy, so run works on the lambda's own target and datagram rather than on
  // the caller's arguments.
  Sender(const Endpoint& target, Bytes datagram, int64_t perSecond, int first, int last)
      : thread_([=, this] { run(target, datagram, perSecond, first, last); }) {}
  // Setting stop_ ends run's loop at its next check, after at most one send or one 1 ms sleep.
  // join then waits for the thread, so packets can still go out between a sent() read and
  // destruction.
  ~Sender() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] uint64_t sent() const { return sent_.load(); }

 private:
  void run(const Endpoint& target, const Bytes& datagram, int64_t perSecond, int first, int last) {
    std::vector<UdpSocket> sockets(static_cast<size_t>(last - first + 1));
    for (size_t i = 0; i < sockets.size(); ++i) {
      if (!sockets[i].open("127.0.0." + std::to_string(first + static_cast<int>(i)), 0)) return;
    }
    const int64_t startedAt = monotonicMillis();
    uint64_t count = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      // Pacing is against the total budget since the start, not per interval. At 50000 per second,
      // up to 500 packets may have gone after 10 ms, so a late wakeup is made up in a burst.
      // count, not sent_, drives the pace, so a failed send still uses up its share of the budget.
      if (static_cast<int64_t>(count) >= perSecond * (monotonicMillis() - startedAt) / 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (sockets[count % sockets.size()].sendTo(target, datagram)) ++sent_;
      ++count;
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

// Signs in with a wrong server password five times a second from 127.0.0.30, each
// time over a fresh connection, as a password guesser would.
class PasswordStorm {
 public:
  // target is copied into the lambda, so the thread does not depend on the caller's Endpoint after
  // construction.
  explicit PasswordStorm(const Endpoint& target) : thread_([this, target] { run(target); }) {}
  ~PasswordStorm() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] int attempts() const { return attempts_.load(); }
  [[nodiscard]] int slowedDown() const { return slowedDown_.load(); }

 private:
  // Allows five attempts per elapsed second in total: 2 s in, at most 10 attempts have started.
  // Each attempt is a new ChatClient from the same address, 127.0.0.30.
  void run(const Endpoint& target) {
    const int64_t startedAt = monotonicMillis();
    while (!stop_.load()) {
      if (attempts_.load() >= 5 * (monotonicMillis() - startedAt) / 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // attempts_ rises before the connection is tried, so attempts() also counts sign-ins that
      // failed to open or connect and never reached the password check.
      ++attempts_;
      ChatClient guesser;
      if (!guesser.open("127.0.0.30") || !guesser.connect(target, 2000).ok) continue;
      Command init("clientinit");
      init.set("name", "Guesser");
      // The guess includes the running count, so no two passwords in one storm are the same.
      init.set("password", "guess" + std::to_string(attempts_.load()));
      const std::optional<Command> reply = guesser.signIn(init, 2000);
      // Only a reply whose id is ErrorSlowDown is counted here. A "wrong server password" reply,
      // or no reply within 2000 ms, counts only as an attempt.
      if (reply && reply->getInt("id", 0, -1) == ErrorSlowDown) ++slowedDown_;
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> attempts_{0};
  std::atomic<int> slowedDown_{0};
  std::thread thread_;
};

// Counts and latency percentiles of one talk run. p50Ms and p99Ms stay 0 when nothing arrived.
struct VoiceFigures {
  int sent = 0;
  int received = 0;
  int64_t p50Ms = 0;
  int64_t p99Ms = 0;
};

// The speaker sends a voice packet every 20 ms for `ms`; the listener notes when each
// arrives. The payload carries the send time after the three header bytes.
VoiceFigures talk(ChatClient& speaker, ChatClient& listener, int64_t ms) {
  // Clearing first drops voice left from an earlier run, so it is neither counted nor timed in
  // this one.
  listener.voice().clear();
  VoiceFigures figures;
  std::vector<int64_t> latencies;
  const int64_t startedAt = monotonicMillis();
  // nextSendAt advances by 20 from the start, not from the actual send time. A slow loop therefore
  // sends missed packets back to back, and the total stays near ms / 20, for example about 200
  // packets for 4000 ms.
  int64_t nextSendAt = startedAt;
  const auto collect = [&] {
    for (const VoicePacket& packet : listener.voice()) {
      int64_t sentAt = 0;
      // The relay puts the speaker's clid after byte 1, so the time moves by two.
      if (packet.payload.size() < 5 + sizeof(sentAt)) continue;
      // The speaker and listener are in one process and use the same monotonicMillis clock, so
      // subtracting the embedded send time gives the delay. Packets shorter than 13 bytes (5 + 8)
      // are skipped.
      std::memcpy(&sentAt, packet.payload.data() + 5, sizeof(sentAt));
      latencies.push_back(monotonicMillis() - sentAt);
    }
    listener.voice().clear();
  };
  while (monotonicMillis() - startedAt < ms) {
    if (monotonicMillis() >= nextSendAt) {
      Bytes payload(60, 0);
      const int64_t now = monotonicMillis();
      // The time goes at offset 3, after the header bytes. With the relay's two added bytes,
      // collect reads it at offset 5.
      std::memcpy(payload.data() + 3, &now, sizeof(now));
      speaker.sendVoice(PacketType::Voice, payload);
      ++figures.sent;
      nextSendAt += 20;
    }
    // The speaker polls with 0, so only the listener's 1 ms wait slows the loop that keeps the 20
    // ms schedule.
    listener.poll(1);
    speaker.poll(0);
    collect();
  }
  // Stragglers get a second.
  listener.pumpUntil([&] { return false; }, 1000);
  collect();
  figures.received = static_cast<int>(latencies.size());
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    figures.p50Ms = latencies[latencies.size() / 2];
    // These are nearest-rank indexes: with 200 latencies, p50 is element 100 and p99 is element
    // 198. With a single latency, both use index 0.
    figures.p99Ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  return figures;
}

void print(const char* what, bool limited, const VoiceFigures& figures, const std::string& extra) {
  // Loss is a percentage of packets sent: 200 sent and 190 received prints 5.0%. With nothing sent
  // it prints 0 instead of dividing by zero.
  const double loss =
      figures.sent == 0 ? 0.0 : 100.0 * (figures.sent - figures.received) / figures.sent;
  std::printf(
      "%-22s limits %-3s: voice %d sent, %d received (%.1f%% lost), p50 %lld ms, "
      "p99 %lld ms; %s\n",
      what, limited ? "on" : "off", figures.sent, figures.received, loss,
      static_cast<long long>(figures.p50Ms), static_cast<long long>(figures.p99Ms), extra.c_str());
}

class AddressLimitsMeasurement : public LiveServer {
 protected:
  // Switches the server's limits while holding lock(), the same lock the test takes for every read
  // of server state.
  void setLimits(bool on) {
    auto held = lock();
    server->limits().setEnabledForTest(on);
  }
};

// A measurement: prints the figures for each run and checks only that the talker's
// session survives and that the limit is what refused the guesser.
TEST_F(AddressLimitsMeasurement, VoiceUnderHandshakeFloodAndPasswordStorm) {
  startServer();
  auto speaker = signIn("Speaker", 1);
  auto listener = signIn("Listener", 2);
  ASSERT_TRUE(speaker && listener);
  constexpr int64_t kRunMs = 4000;

  // The quiet run comes first and gives a baseline with no other traffic.
  print("quiet", true, talk(*speaker, *listener, kRunMs), "no other traffic");

  // One sealed Hello is built once and sent unchanged by every hello sender, from ten source
  // addresses.
  Bytes hello = sealHandshakePayload(buildHelloPayload(2, Bytes(16, 1)));
  for (const bool limited : {false, true}) {
    setLimits(limited);
    // The server's datagram count is sampled before the flood, so the later difference covers only
    // this run.
    const uint64_t readBefore = [&] {
      auto held = lock();
      return server->datagramsReceived();
    }();
    VoiceFigures figures;
    uint64_t junkSent = 0;
    uint64_t hellosSent = 0;
    {
      Sender junk(address, randomBytes(300), 50000, 3, 9);
      Sender hellos(address, hello, 20000, 10, 19);
      figures = talk(*speaker, *listener, kRunMs);
      // The counts are read inside the scope, before the Senders' destructors join, so a few later
      // packets are not included.
      junkSent = junk.sent();
      hellosSent = hellos.sent();
    }
    const uint64_t read = [&] {
      auto held = lock();
      return server->datagramsReceived();
    }() - readBefore;
    // Rates divide by kRunMs + 1000, the length of talk including its one-second straggler wait,
    // so 4000 ms gives 5 seconds.
    const double seconds = (kRunMs + 1000) / 1000.0;
    print(
        "handshake flood", limited, figures,
        formatText("%.0f junk/s and %.0f Hellos/s sent, %.0f/s read by the server",
                   static_cast<double>(junkSent) / seconds,
                   static_cast<double>(hellosSent) / seconds, static_cast<double>(read) / seconds));
    EXPECT_TRUE(speaker->isConnected() && listener->isConnected());
  }

  {
    auto held = lock();
    // With a server password set, each storm sign-in reaches the password check and fails it.
    EXPECT_TRUE(store.setSetting("password", hashPassword("sesame")));
  }
  for (const bool limited : {false, true}) {
    setLimits(limited);
    int attempts = 0;
    int slowedDown = 0;
    VoiceFigures figures;
    {
      PasswordStorm storm(address);
      figures = talk(*speaker, *listener, kRunMs);
      attempts = storm.attempts();
      slowedDown = storm.slowedDown();
    }
    print("wrong-password storm", limited, figures,
          formatText("%d sign-ins with a wrong password, %d answered \"slow down\"", attempts,
                     slowedDown));
    EXPECT_TRUE(speaker->isConnected() && listener->isConnected());
    // With limits off, no reply may be "slow down". A positive count with limits on therefore
    // comes from the limit.
    if (limited) {
      EXPECT_GT(slowedDown, 0);
    } else {
      EXPECT_EQ(slowedDown, 0);
    }
  }
}

}  // namespace
}  // namespace sondaline::test
