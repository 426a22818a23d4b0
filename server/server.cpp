#include "server/server.h"

#include <array>
#include <system_error>

#include "base/log.h"
#include "crypto/random.h"
#include "storage/store.h"

namespace sondaline {

Server::Server(Store& store, Clock clock, DatagramSender* sender, size_t passwordThreads)
    : store_(store),
      clock_(std::move(clock)),
      sender_(sender != nullptr ? *sender : socket_),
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
  startFailure_.clear();
  if (!prepareKeys()) return false;
  if (!socket_.open(bindAddress_, port_)) {
    Log::writef(LogLevel::Error, "server", "cannot bind port %u: %s", static_cast<unsigned>(port_),
                socket_.lastError().c_str());
    startFailure_ = "could not listen on port " + std::to_string(port_);
    return false;
  }
  startedAt_ = unixTimeSeconds();
  running_.exchange(true);
  stopRequested_.exchange(false);
  try {
    networkThread_ = std::thread([this] { runNetworkLoop(); });
  } catch (const std::system_error& error) {
    // Turned into a clean failure rather than ending the process.
    Log::writef(LogLevel::Error, "server", "cannot start the network thread: %s", error.what());
    startFailure_ = "cannot start the network thread";
    running_.exchange(false);
    socket_.close();
    return false;
  }
  return true;
}

bool Server::prepareKeys() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::optional<Identity> loaded = loadIdentity();
  if (!loaded) {
    Log::writef(LogLevel::Error, "server", "%s", startFailure_.c_str());
    return false;
  }
  identityKeys_ = *loaded;
  cookieSecret_ = randomBytes(32);
  kxCurrent_ = makeKeyExchangePair();
  kxPrevious_ = kxCurrent_;
  lastKeyRotation_ = clock_();
  return true;
}

std::optional<Identity> Server::loadIdentity() {
  // Clients remember the server's key: a stored identity that cannot be used is never
  // replaced here, since every client would then refuse the server. The operator
  // restores it or clears it.
  constexpr std::string_view kKeep =
      "; it was left unchanged: restore it from a backup, or clear it to make a new one "
      "(see the README)";
  const StoreResult<std::string> stored = store_.readSetting(settings::kIdentity);
  if (stored.failed()) {
    startFailure_ = "the stored server identity cannot be read";
    return std::nullopt;
  }
  if (!stored->empty()) {
    std::optional<Identity> parsed = Identity::parse(*stored);
    if (!parsed) {
      startFailure_ = "the stored server identity does not parse" + std::string(kKeep);
      return std::nullopt;
    }
    if (!parsed->keysMatch()) {
      startFailure_ =
          "the stored server identity is damaged: its public key does not match its secret key" +
          std::string(kKeep);
      return std::nullopt;
    }
    return parsed;
  }
  Identity created = Identity::generate();
  if (!store_.setSetting(settings::kIdentity.key, created.toText())) {
    startFailure_ = "a new server identity cannot be stored";
    return std::nullopt;
  }
  Log::writef(LogLevel::Info, "server", "created a new server identity, key fingerprint %s",
              identityFingerprint(created.publicKey).c_str());
  return created;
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
  std::array<uint8_t, kReceiveBufferSize> buffer;
  for (int i = 0; i < kReceiveBatchLimit; ++i) {
    Endpoint from;
    const int length = socket_.receive(buffer.data(), buffer.size(), from);
    if (length <= 0) break;
    ++datagramsReceived_;
    routeDatagram(from, std::span<const uint8_t>(buffer.data(), static_cast<size_t>(length)));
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
