#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "protocol/batching_sender.h"
#include "protocol/datagram_batch.h"
#include "protocol/datagram_sender.h"
#include "protocol/default_port.h"
#include "protocol/endpoint.h"
#include "protocol/udp_socket.h"
#include "server/address_limits.h"
#include "server/client_table.h"
#include "server/handshake_gate.h"
#include "server/maintenance.h"
#include "server/password_worker.h"
#include "server/server_context.h"
#include "server/token_bucket.h"

namespace sondaline {

class Store;

inline constexpr int kReceiveBatchLimit = 512;
inline constexpr size_t kReceiveBufferSize = 1200;
// Datagrams served (known sessions first) whose replies, acks and voice fan-out are
// sent together. Small enough that one burst neither fills the socket's send buffer
// nor the peers' receive buffers, and that a slow request delays few replies.
inline constexpr size_t kDatagramsPerSendPass = 64;
// Handshake packets the whole server takes per second, from all addresses together,
// checked before any cryptography. A Hello costs a signature (about 25 us), so
// strangers get at most about 5% of the network thread however many addresses they
// use; signed-in clients keep the rest.
inline constexpr int64_t kHandshakeBudgetPerSecond = 2000;
inline constexpr int64_t kHandshakeBudgetBurst = 200;
inline constexpr int kSocketWaitMs = 10;

// How a Server is built; the defaults are the real ones.
struct ServerOptions {
  std::function<int64_t()> monotonic = monotonicMillis;  // milliseconds
  std::function<int64_t()> wall = unixTimeSeconds;       // Unix seconds
  // Datagrams go out here when set (tests), otherwise through the server's own socket.
  DatagramSender* sender = nullptr;
  // With 0 (tests) password checks wait for runPasswordJobsForTest.
  size_t passwordThreads = PasswordWorker::kDefaultThreads;
};

// The running chat server: the socket, the network thread and the lock, over the
// parts that do the work: the ClientTable, the HandshakeGate, the AddressLimits, the
// Maintenance and the PasswordWorker, which request handlers reach through the
// ServerContext (see dispatch.h).
//
// Everything except construction, start, isRunning, requestStop, join and withLock
// requires the server lock; the network thread holds it while it handles traffic and
// runs the maintenance tick, and other threads (the console) enter through withLock.
// Handlers only queue on the clients' Connections; only the network loop reads the
// socket. Password checks run on the PasswordWorker, never under the lock.
class Server {
 public:
  // Opens nothing and starts nothing. `store` and `options.sender` must outlive the
  // server.
  explicit Server(Store& store, ServerOptions options = {});
  // requestStop, join, then releases everything. Must not run on the network thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Prepares the keys, binds and starts the network thread. True at once if already
  // running (nothing is rebound). False with a "server" Error log line when the stored
  // identity is refused (see loadServerIdentity), the bind fails or the thread cannot
  // be created; startFailure() then says why and no thread is left behind. After a
  // stop it joins the old thread and starts afresh.
  [[nodiscard]] bool start(std::string_view bindAddress, uint16_t port);
  // Why the last start failed, one line for the operator; empty after a success.
  [[nodiscard]] const std::string& startFailure() const { return startFailure_; }
  // See HandshakeGate::prepareKeys; false sets startFailure(). Called by start; tests
  // call it to run handshakes without a socket or thread.
  [[nodiscard]] bool prepareKeys();
  // Lock-free.
  [[nodiscard]] bool isRunning() const { return running_.load(); }
  // Lock-free and safe from any thread; does nothing unless running.
  void requestStop();
  // Waits for the network thread if one was started and not yet joined. Does nothing
  // when called on the network thread itself.
  void join();

  // Runs fn(*this) holding the server lock and returns what it returns. The one way in
  // for other threads (the console); reentrant on the thread that holds the lock.
  template <typename Fn>
  decltype(auto) withLock(Fn&& fn) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return std::forward<Fn>(fn)(*this);
  }
  // Tests only: holds the lock until the returned guard dies.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> lockForTest() {
    return std::unique_lock<std::recursive_mutex>(mutex_);
  }

  // ---- The parts (require the server lock) ----

  [[nodiscard]] Store& store() { return store_; }
  [[nodiscard]] ClientTable& clients() { return clients_; }
  [[nodiscard]] const ClientTable& clients() const { return clients_; }
  [[nodiscard]] HandshakeGate& gate() { return gate_; }
  [[nodiscard]] AddressLimits& limits() { return limits_; }
  [[nodiscard]] PasswordWorker& passwordWorker() { return passwords_; }
  [[nodiscard]] ServerContext& context() { return context_; }
  [[nodiscard]] const Identity& identity() const { return gate_.identity(); }

  // Unix seconds of the successful start; 0 before.
  [[nodiscard]] int64_t startedAt() const { return startedAt_; }
  // The port given to start (kDefaultPort before).
  [[nodiscard]] uint16_t port() const { return port_; }
  // The port actually bound (differs from port() when started with 0); 0 when closed.
  [[nodiscard]] uint16_t boundPort() const { return socket_.localPort(); }
  [[nodiscard]] const std::string& bindAddress() const { return bindAddress_; }
  // See ClientTable::transportBudget.
  [[nodiscard]] const TransportBudget& transportBudget() const {
    return clients_.transportBudget();
  }
  // Datagrams read from the socket since start, junk included.
  [[nodiscard]] uint64_t datagramsReceived() const { return datagramsReceived_; }

  // ---- One pass of the network loop, also driven by tests ----

  // Hands the datagram to the Connection of the client at `from`, else (within the
  // per-address handshake limit) to the HandshakeGate if its header says Handshake;
  // drops everything else silently.
  void routeDatagram(const Endpoint& from, std::span<const uint8_t> datagram);
  // Routes received datagrams as routeDatagram would, but those of known sessions
  // first and the others (handshakes, junk) after them, each group in arrival order.
  // Slots of length 0 (discarded) are skipped. What every kDatagramsPerSendPass
  // datagrams produce is sent together (see BatchingSender).
  void serveBatch(std::span<const ReceivedDatagram> batch);
  // See Maintenance::tick.
  void maintenanceTick(int64_t now) { maintenance_.tick(now); }
  // Runs the completions of finished password jobs.
  void runPasswordCompletions() { (void)passwords_.runCompletions(); }
  // For a server built without password threads: runs the queued password work here,
  // then the completions. Does not take the server lock for the work; takes it for the
  // completions.
  void runPasswordJobsForTest();

 private:
  void runNetworkLoop();
  void receiveBatch();
  // Makes the client of a completed handshake and sends "connected"; rejects it when
  // no clid is free.
  void admitClient(const Endpoint& from, const Admission& admission);

  // Guards everything but the lifecycle flags: held by the network thread while it
  // handles traffic and by withLock.
  std::recursive_mutex mutex_;
  Store& store_;
  const std::function<int64_t()> clock_;
  const std::function<int64_t()> wall_;
  UdpSocket socket_;
  // Sends what a group of served datagrams produces together; direct outside a pass.
  BatchingSender batching_{socket_};
  DatagramSender& sender_;  // batching_ unless a sender was injected
  // One read of the network loop, served in place.
  ReceiveSlots received_{static_cast<size_t>(kReceiveBatchLimit), kReceiveBufferSize};
  // Which datagrams of the batch being served went to a known session first.
  std::vector<bool> servedFirst_;
  std::thread networkThread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequested_{false};

  std::string bindAddress_;
  uint16_t port_ = kDefaultPort;
  int64_t startedAt_ = 0;
  std::string startFailure_;
  uint64_t datagramsReceived_ = 0;
  TokenBucket handshakeBudget_{kHandshakeBudgetPerSecond, kHandshakeBudgetBurst};
  ClientTable clients_;
  AddressLimits limits_;
  HandshakeGate gate_;
  Maintenance maintenance_;
  ServerContext context_;
  // Last member: its threads stop before anything their completions refer to is gone.
  PasswordWorker passwords_;
};

}  // namespace sondaline
