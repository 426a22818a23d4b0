#include "server/server.h"

#include <algorithm>
#include <system_error>

#include "base/log.h"
#include "crypto/random.h"
#include "storage/store.h"

namespace sondaline {

Server::Server(Store& store, Clock clock, DatagramSender* sender, size_t passwordThreads)
    : store_(store),
      clock_(std::move(clock)),
      sender_(sender != nullptr ? *sender : batching_),
      passwords_(passwordThreads) {}

Server::~Server() {
  requestStop();
  join();
  // Clients hold Connections that refer to the sender; drop them before the socket.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  clients_.clear();
  endpoints_.clear();
  socket_.close();
}

bool Server::start(std::string_view bindAddress, uint16_t port) {
  if (running_.load()) return true;
  // A thread that already stopped must be joined before the handle is reused, or
  // assigning a new one would end the process.
  join();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  bindAddress_ = std::string(bindAddress);
  port_ = port;
  if (!socket_.open(bindAddress_, port_)) {
    Log::writef(LogLevel::Error, "server", "cannot bind port %u: %s", static_cast<unsigned>(port_),
                socket_.lastError().c_str());
    return false;
  }
  prepareKeys();
  startedAt_ = unixTimeSeconds();
  running_.exchange(true);
  stopRequested_.exchange(false);
  try {
    networkThread_ = std::thread([this] { runNetworkLoop(); });
  } catch (const std::system_error& error) {
    // Turned into a clean failure rather than ending the process.
    Log::writef(LogLevel::Error, "server", "cannot start the network thread: %s", error.what());
    running_.exchange(false);
    socket_.close();
    return false;
  }
  return true;
}

void Server::prepareKeys() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const StoreResult<std::string> stored = store_.readSetting(settings::kIdentity);
  std::optional<Identity> parsed;
  if (!stored->empty()) parsed = Identity::parse(*stored);
  if (parsed) {
    identityKeys_ = std::move(*parsed);
  } else {
    identityKeys_ = Identity::generate();
    // An identity that could not be read may still be there: never overwrite it.
    if (stored.failed() || !store_.setSetting(settings::kIdentity.key, identityKeys_.toText())) {
      Log::writef(LogLevel::Warn, "server", "serving a temporary identity: the stored one %s",
                  stored.failed() ? "cannot be read" : "cannot be replaced");
    }
  }
  cookieSecret_ = randomBytes(32);
  kxCurrent_ = makeKeyExchangePair();
  kxPrevious_ = kxCurrent_;
  lastKeyRotation_ = clock_();
}

void Server::requestStop() {
  if (running_.load()) stopRequested_.exchange(true);
}

void Server::join() {
  if (!networkThread_.joinable()) return;
  if (networkThread_.get_id() == std::this_thread::get_id()) return;
  networkThread_.join();
}

void Server::runNetworkLoop() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    lastTickAt_ = clock_();
  }
  while (!stopRequested_.load()) {
    (void)socket_.waitReadable(kSocketWaitMs);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    receiveBatch();
    const BatchingSender::Pass pass(batching_);
    runPasswordCompletions();
    maintenanceTick(clock_());
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    shutdownClients();
  }
  socket_.close();
  running_.exchange(false);
}

void Server::receiveBatch() {
  auto left = static_cast<size_t>(kReceiveBatchLimit);
  while (left > 0) {
    const std::span<ReceivedDatagram> slots =
        received_.slots().first(std::min(left, received_.slots().size()));
    const int filled = socket_.receiveBatch(slots);
    if (filled <= 0) break;
    // What handling one read produces (acks, replies, voice fan-out) leaves together,
    // and before the next read: a slow request delays the replies of one read only.
    const BatchingSender::Pass pass(batching_);
    for (const ReceivedDatagram& slot : slots.first(static_cast<size_t>(filled))) {
      if (slot.length == 0) continue;  // discarded: longer than the buffer
      ++datagramsReceived_;
      routeDatagram(slot.from, slot.bytes());
    }
    left -= static_cast<size_t>(filled);
    if (static_cast<size_t>(filled) < slots.size()) break;
  }
}

void Server::routeDatagram(const Endpoint& from, std::span<const uint8_t> datagram) {
  if (const auto found = endpoints_.find(from); found != endpoints_.end()) {
    if (Client* client = findClient(found->second); client != nullptr && client->connection) {
      client->connection->receive(datagram);
      return;
    }
  }
  const std::optional<PacketHeader> header = peekHeader(datagram);
  if (!header || header->type != PacketType::Handshake) return;
  // Before any check value, MAC or signature is computed: a flood from one address (or
  // one IPv6 /64) then costs a table lookup per packet.
  if (addressLimitsEnabled_) {
    const std::optional<AddressKey> key = addressKeyOf(from);
    if (!key || !handshakeLimiter_.allow(*key, clock_())) return;
  }
  handleHandshake(from, datagram);
}

bool Server::allowPasswordCheck(const Endpoint& from) {
  if (!addressLimitsEnabled_) return true;
  const std::optional<AddressKey> key = addressKeyOf(from);
  return key && passwordLimiter_.allow(*key, clock_());
}

void Server::shutdownClients() {
  Command kicked("kicked");
  kicked.set("reason", "the server is shutting down");
  sendToAll(kicked, 0);
  for (auto& [clid, client] : clients_) {
    if (client->connection) client->connection->service();
  }
  clients_.clear();
  endpoints_.clear();
}

}  // namespace sondaline
