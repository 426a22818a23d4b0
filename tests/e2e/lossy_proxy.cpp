/*
 * Relays UDP datagrams between clients and one server on a background thread, dropping,
 * duplicating and delaying them at random. addRoute binds a loopback socket per client and appends
 * it under the mutex. start launches run, which polls every route, learns each route's client from
 * the first sender that is not the server, and sends server replies back to that client. Delayed
 * copies wait in a local queue with a release time. counters and addRoute share the mutex with the
 * loop; stop sets the atomic flag and joins the thread, and the destructor calls it.
 */
#include "tests/e2e/lossy_proxy.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "base/clock.h"
#include "base/encoding.h"
#include "protocol/udp_socket.h"

namespace sondaline::test {

struct LossyProxy::Route {
  UdpSocket socket;
  Endpoint client;  // learned from the first datagram that did not come from the server
};

struct LossyProxy::Held {
  int64_t releaseAt = 0;
  Route* route = nullptr;
  Endpoint to;
  Bytes bytes;
};

LossyProxy::LossyProxy(const Endpoint& server, LossSettings settings)
    : server_(server), settings_(settings) {}

LossyProxy::~LossyProxy() {
  stop();
}

std::optional<Endpoint> LossyProxy::addRoute() {
  auto route = std::make_unique<Route>();
  // Port 0 lets the system choose; the returned endpoint carries the port actually bound, read
  // back through localPort.
  if (!route->socket.open("127.0.0.1", 0)) return std::nullopt;
  std::optional<Endpoint> address = resolveEndpoint("127.0.0.1", route->socket.localPort());
  const std::lock_guard<std::mutex> held(mutex_);
  routes_.push_back(std::move(route));
  return address;
}

void LossyProxy::start() {
  // A second start while the thread runs does nothing, so only one loop ever reads the sockets.
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void LossyProxy::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

LossyProxy::Counters LossyProxy::counters() const {
  const std::lock_guard<std::mutex> held(mutex_);
  return counters_;
}

void LossyProxy::run() {
  std::mt19937_64 random(settings_.seed);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  // Held datagrams are released 5 to 40 ms later, both ends inclusive.
  std::uniform_int_distribution<int64_t> delayMs(5, 40);
  std::vector<Held> held;
  uint8_t buffer[2048];

  while (!stopping_) {
    bool busy = false;
    const int64_t now = monotonicMillis();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (const std::unique_ptr<Route>& route : routes_) {
        Endpoint from;
        int length = 0;
        while ((length = route->socket.receive(buffer, sizeof buffer, from)) > 0) {
          busy = true;
          ++counters_.received;
          Endpoint to = server_;
          if (from == server_) {
            // A server datagram that arrives before the route has heard from its client has
            // nowhere to go: it counts as received but is neither dropped nor sent.
            if (!route->client.valid()) continue;
            to = route->client;
          } else {
            route->client = from;
          }
          // Each datagram takes one draw for loss, then one for duplication, then one per copy for
          // delay, so the two copies of a duplicate are delayed independently; for example, the
          // first copy may be held for 20 ms while the second goes out at once.
          if (chance(random) < settings_.drop) {
            ++counters_.dropped;
            continue;
          }
          const std::span<const uint8_t> bytes(buffer, static_cast<size_t>(length));
          const int copies = chance(random) < settings_.duplicate ? 2 : 1;
          if (copies == 2) ++counters_.duplicated;
          for (int copy = 0; copy < copies; ++copy) {
            if (chance(random) < settings_.reorder) {
              ++counters_.delayed;
              held.push_back(
                  {now + delayMs(random), route.get(), to, Bytes(bytes.begin(), bytes.end())});
            } else {
              route->socket.sendTo(to, bytes);
            }
          }
        }
      }
      // Held datagrams go out once due, after the ones that overtook them.
      for (Held& item : held) {
        if (item.releaseAt <= now) item.route->socket.sendTo(item.to, item.bytes);
      }
      // Uses the same `now` and the same test as the send loop above, so exactly the items just
      // sent are removed and the rest stay queued.
      std::erase_if(held, [now](const Held& item) { return item.releaseAt <= now; });
    }
    // The loop sleeps only after a pass in which nothing arrived, so under load it spins; a held
    // datagram can go out up to about 0.3 ms after its release time.
    if (!busy) std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

}  // namespace sondaline::test
