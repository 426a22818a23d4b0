#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "client/handshake.h"
#include "crypto/random.h"
#include "tests/server/live_server.h"

namespace sondaline::test {
namespace {

// Junk that costs the server the most it can cost without a reply: bytes that are no
// packet, short datagrams, handshake packets with a bad check value, and Auths that
// open and carry a forged cookie (two MACs each).
std::vector<Bytes> junkMix() {
  HandshakeChallenge forged;
  forged.clientNonce = randomBytes(16);
  forged.serverNonce = randomBytes(16);
  forged.cookie = randomBytes(32);
  forged.serverKeyExchange = randomBytes(32);
  const Bytes forgedAuth = sealHandshakePayload(
      buildAuthPayload(forged, 1, makeKeyExchangePair(), Identity::generate()));
  Bytes badCheck = forgedAuth;
  badCheck[0] ^= 1;
  return {randomBytes(400), randomBytes(20), badCheck, forgedAuth, forgedAuth};
}

// Two threads sending junk from 127.0.0.3 and 127.0.0.4 at a total rate (0 = as fast
// as they can) until destroyed.
class Flood {
 public:
  Flood(const Endpoint& target, int64_t perSecond) {
    for (int host = 3; host <= 4; ++host) {
      threads_.emplace_back([this, target, perSecond, host] { run(target, perSecond / 2, host); });
    }
  }
  ~Flood() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  [[nodiscard]] uint64_t sent() const { return sent_.load(); }

 private:
  void run(const Endpoint& target, int64_t perSecond, int host) {
    UdpSocket socket;
    if (!socket.open("127.0.0." + std::to_string(host), 0)) return;
    const std::vector<Bytes> mix = junkMix();
    const int64_t startedAt = monotonicMillis();
    uint64_t count = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      if (perSecond > 0 &&
          static_cast<int64_t>(count) >= perSecond * (monotonicMillis() - startedAt) / 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (socket.sendTo(target, mix[count % mix.size()])) {
        ++count;
        ++sent_;
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::vector<std::thread> threads_;
};

class JunkFlood : public LiveServer {
 protected:
  uint64_t datagramsReceived() {
    auto held = lock();
    return server->datagramsReceived();
  }
};

// Prints, per flood rate, how many junk datagrams per second the server read and how a
// signed-in client's requests fared meanwhile. The figures are a measurement; what is
// checked is that the flood leaves no state and no lasting harm.
TEST_F(JunkFlood, ServerReadsJunkWhileASignedInClientKeepsItsSession) {
  startServer();
  auto client = signIn("Steady", 2);
  ASSERT_TRUE(client);
  const Command history = makeRequest("history", {{"limit", "1"}});

  for (const int64_t rate : {25000, 100000, 400000, 0}) {
    const uint64_t receivedBefore = datagramsReceived();
    const int64_t startedAt = monotonicMillis();
    int asked = 0;
    int answered = 0;
    int64_t slowestMs = 0;
    uint64_t sent = 0;
    {
      Flood flood(address, rate);
      while (monotonicMillis() - startedAt < 1000) {
        const int64_t askedAt = monotonicMillis();
        ++asked;
        const std::optional<Command> reply = client->request(history, 1000);
        if (reply && reply->getInt("id", 0, -1) == 0) ++answered;
        slowestMs = std::max(slowestMs, monotonicMillis() - askedAt);
        client->notifications().clear();
        client->poll(20);
      }
      sent = flood.sent();
    }
    const double seconds = static_cast<double>(monotonicMillis() - startedAt) / 1000.0;
    const double read = static_cast<double>(datagramsReceived() - receivedBefore) / seconds;
    std::printf(
        "junk flood, target %s/s: %.0f/s sent, %.0f/s read by the server; "
        "%d of %d requests answered within 1 s, slowest %lld ms\n",
        rate == 0 ? "unlimited" : std::to_string(rate).c_str(), static_cast<double>(sent) / seconds,
        read, answered, asked, static_cast<long long>(slowestMs));
  }

  // Once the flood is over the session works as before and the junk left nothing.
  const std::optional<Command> reply = client->request(history, 5000);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->getInt("id", 0, -1), 0);
  EXPECT_TRUE(client->isConnected());
  auto held = lock();
  EXPECT_EQ(server->clients().size(), 1u);
}

}  // namespace
}  // namespace sondaline::test
