#include "server/server.h"

#include <optional>
#include <system_error>

#include "base/log.h"
#include "server/dispatch.h"
#include "server/error_code.h"
#include "server/voice_relay.h"
#include "storage/store.h"

namespace sondaline {

Server::Server(Store& store, ServerOptions options)
    : store_(store),
      clock_(std::move(options.monotonic)),
      wall_(std::move(options.wall)),
      sender_(options.sender != nullptr ? *options.sender : batching_),
      clients_(store, clock_),
      gate_(store, clients_, sender_, wall_),
      maintenance_(store, clients_, gate_, limits_),
      context_{store, clients_, limits_, passwords_, clock_, wall_},
      passwords_(options.passwordThreads) {}

Server::~Server() {
  requestStop();
  join();
  // Clients hold Connections that refer to the sender; drop them before the socket.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  clients_.clear();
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
  startedAt_ = wall_();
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
  return gate_.prepareKeys(clock_(), startFailure_);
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
    maintenance_.start(clock_());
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
    clients_.shutdown();
  }
  socket_.close();
  running_.exchange(false);
}

void Server::receiveBatch() {
  // One call: recvmmsg in chunks on Linux. The slots are served where they were read.
  const int filled = socket_.receiveBatch(received_.slots());
  if (filled <= 0) return;
  const std::span<const ReceivedDatagram> batch =
      received_.slots().first(static_cast<size_t>(filled));
  for (const ReceivedDatagram& slot : batch) {
    if (slot.length > 0) ++datagramsReceived_;  // 0: discarded, longer than the buffer
  }
  serveBatch(batch);
}

void Server::serveBatch(std::span<const ReceivedDatagram> batch) {
  // Sending per group rather than per batch keeps each burst small; a Pass ends (and
  // sends) when the optional is reset or leaves scope.
  std::optional<BatchingSender::Pass> pass;
  size_t inPass = 0;
  const auto beginOne = [&] {
    if (inPass == kDatagramsPerSendPass) {
      pass.reset();
      inPass = 0;
    }
    if (!pass) pass.emplace(batching_);
    ++inPass;
  };
  // Known sessions first, so a flood of handshakes delays nobody who is signed in.
  servedFirst_.assign(batch.size(), false);
  for (size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].length == 0) continue;
    Client* client = clients_.findByEndpoint(batch[i].from);
    if (client == nullptr || !client->connection) continue;
    beginOne();
    client->connection->receive(batch[i].bytes());
    servedFirst_[i] = true;
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    if (servedFirst_[i] || batch[i].length == 0) continue;
    beginOne();
    routeDatagram(batch[i].from, batch[i].bytes());
  }
}

void Server::routeDatagram(const Endpoint& from, std::span<const uint8_t> datagram) {
  if (Client* client = clients_.findByEndpoint(from); client != nullptr && client->connection) {
    client->connection->receive(datagram);
    return;
  }
  const std::optional<PacketHeader> header = peekHeader(datagram);
  if (!header || header->type != PacketType::Handshake) return;
  // Before any check value, MAC or signature is computed: a flood from one address (or
  // one IPv6 /64) then costs a table lookup per packet.
  if (!limits_.allowHandshake(from, clock_())) return;
  if (!handshakeBudget_.take(clock_())) return;
  if (const std::optional<Admission> admitted = gate_.receive(from, datagram)) {
    admitClient(from, *admitted);
  }
}

void Server::admitClient(const Endpoint& from, const Admission& admission) {
  const uint16_t clid = clients_.allocateClid();
  if (clid == 0) {
    gate_.sendReject(from, ErrorServerFull, "no free slots");
    return;
  }
  const int64_t now = clock_();
  auto client = std::make_unique<Client>();
  client->clid = clid;
  client->uid = admission.uid;
  client->endpoint = from;
  client->connectedAt = wall_();
  client->lastActivity = now;
  client->handshakeAt = now;
  client->connection = std::make_unique<Connection>(sender_, from, true, clock_);
  Connection& connection = *client->connection;
  connection.setKeys(admission.keys);
  connection.setClientId(clid);
  // Small until sign-in: a peer that never signs in cannot make the server hold much.
  connection.setBudget(&clients_.transportBudget());
  connection.setLimits(kBeforeSignInLimits);
  // The Client owns the Connection, so the Client outlives every callback.
  Client* self = client.get();
  connection.setOnCommand(
      [this, self](const Command& request) { dispatchRequest(context_, *self, request); });
  connection.setOnPacket([this, self](PacketType type, std::span<const uint8_t> payload) {
    relayVoice(context_, *self, type, payload);
  });
  // reapClients notices the closed flag and announces the departure.
  connection.setOnClosed([](const std::string&) {});
  clients_.add(std::move(client));

  Command connected("connected");
  connected.setUint("clid", clid);
  connected.set("server", store_.getSetting(settings::kName));
  connected.set("needs_password", store_.getSetting(settings::kPassword).empty() ? "0" : "1");
  clients_.sendTo(*self, connected);
}

void Server::runPasswordJobsForTest() {
  (void)passwords_.runQueuedJobs();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  runPasswordCompletions();
}

}  // namespace sondaline
