#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "crypto/identity.h"
#include "crypto/key_exchange.h"
#include "protocol/command.h"
#include "protocol/datagram_sender.h"
#include "protocol/endpoint.h"
#include "protocol/handshake_message.h"
#include "protocol/packet.h"
#include "protocol/udp_socket.h"
#include "server/client.h"
#include "server/password_worker.h"
#include "server/rate_limit.h"
#include "storage/permission_table.h"
#include "storage/records.h"
#include "storage/store_result.h"

namespace sondaline {

class Store;

inline constexpr uint16_t kDefaultPort = 9987;
inline constexpr int kProofOfWorkBits = 12;
inline constexpr int64_t kKeyRotationMs = 120000;
inline constexpr int64_t kDepartureGraceMs = 750;
// A connected client holds one of the "max_users" places, so one that does not sign
// in within this time after its handshake is ended.
inline constexpr int64_t kSignInTimeoutMs = 15000;
inline constexpr int64_t kTickIntervalMs = 20;
inline constexpr int64_t kHourlyIntervalMs = 3600000;
inline constexpr int kReceiveBatchLimit = 512;
inline constexpr size_t kReceiveBufferSize = 1200;
inline constexpr int kSocketWaitMs = 10;
// Handshake packets allowed per source address (IPv4 address or IPv6 /64).
inline constexpr int64_t kHandshakeRatePerSecond = 20;
inline constexpr int64_t kHandshakeBurst = 10;
// Password checks (server password at sign-in, channel passwords) per source address.
inline constexpr int kPasswordChecksPerWindow = 5;
inline constexpr int64_t kPasswordWindowMs = 10000;
// Entries of each per-address table; beyond it the least recently used is replaced.
inline constexpr size_t kAddressTableCapacity = 65536;

// Codes of the "error" reply and of HandshakeReject.
enum ErrorCode : int32_t {
  ErrorOk = 0,
  ErrorFailed = 1,
  ErrorProtocolVersion = 2,
  ErrorServerFull = 3,
  ErrorWrongPassword = 4,
  ErrorBanned = 5,
  ErrorNotAllowed = 6,
  ErrorNoSuchChannel = 7,
  ErrorNoSuchUser = 8,
  ErrorNameTaken = 9,
  ErrorChannelFull = 10,
  ErrorMalformed = 11,
  ErrorAlreadyThere = 12,
  ErrorSlowDown = 13,
};

// The fixed text of a code; "unknown error" outside 0-13.
[[nodiscard]] std::string_view errorText(int64_t code);

// Removes bytes 0-8, 11-31 and 127 (tab and line feed stay), then cuts to at most
// `limit` bytes without splitting a UTF-8 sequence.
[[nodiscard]] std::string cleanText(std::string_view text, size_t limit);
// For one-line names and reasons: removeHiddenCharacters (base/untrusted_text.h:
// controls, line feed and tab included, bidi and zero-width characters, malformed
// UTF-8), then cut as cleanText does.
[[nodiscard]] std::string cleanName(std::string_view text, size_t limit);
// For topics, which may have lines: cleanName but keeping line feed and tab.
[[nodiscard]] std::string cleanTopic(std::string_view text, size_t limit);

// The permission text sent to clients: "speak=1,chat=0,...", every entry "=1" for an
// administrator.
[[nodiscard]] std::string permissionText(uint32_t perms, Role role);
// The table entry whose name equals `name` ignoring ASCII case.
[[nodiscard]] std::optional<PermissionInfo> findPermission(std::string_view name);

// Result of resolving a users-table row: the permission bits and the role.
struct ResolvedPermissions {
  uint32_t perms = 0;
  Role role = Role::User;
};

// The running chat server: the socket, the connected clients, the identity and the
// handshake keys, and the network thread that serves them.
//
// Every operation except construction, start, isRunning, requestStop, join and
// withLock requires the server lock; the network thread holds it while it handles
// traffic and runs the maintenance tick, and other threads (the console) enter through
// withLock. Handlers only queue on the clients' Connections; only the network loop
// reads the socket. Password checks run on the PasswordWorker, never under the lock.
class Server {
 public:
  using Clock = std::function<int64_t()>;
  using ClientTable = std::unordered_map<uint16_t, std::unique_ptr<Client>>;
  using EndpointTable = std::unordered_map<Endpoint, uint16_t, EndpointHash>;

  // Opens nothing and starts nothing. `clock` gives monotonic milliseconds. Datagrams
  // go out through `sender` when given (tests), otherwise through the server's own
  // socket. `store` and `sender` must outlive the server. Password checks run on
  // `passwordThreads` threads; with 0 (tests) they wait for runPasswordJobsForTest.
  explicit Server(Store& store, Clock clock = monotonicMillis, DatagramSender* sender = nullptr,
                  size_t passwordThreads = PasswordWorker::kDefaultThreads);
  // requestStop, join, then releases everything. Must not run on the network thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- Lifecycle ----

  // Prepares the keys, binds and starts the network thread. True at once if already
  // running (nothing is rebound). False with a "server" Error log line when the keys
  // are refused (see prepareKeys), the bind fails or the thread cannot be created;
  // startFailure() then says why and no thread is left behind. After a stop it joins
  // the old thread and starts afresh.
  [[nodiscard]] bool start(std::string_view bindAddress, uint16_t port);
  // Why the last start failed, one line for the operator; empty after a success.
  [[nodiscard]] const std::string& startFailure() const { return startFailure_; }
  // Loads the identity from the setting "identity", draws the cookie secret and the
  // key-exchange pair. Only a missing or empty setting creates a new identity, which is
  // stored and logged with its fingerprint. False, with a "server" Error line and
  // startFailure() set, when the setting cannot be read, does not parse, holds a public
  // key that does not match its secret key, or a new one cannot be stored; the stored
  // text is never changed then. Called by start; tests call it to run handshakes
  // without a socket or thread.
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

  // ---- Accessors (require the server lock) ----

  [[nodiscard]] Store& store() { return store_; }
  [[nodiscard]] const ClientTable& clients() const { return clients_; }
  [[nodiscard]] const EndpointTable& endpoints() const { return endpoints_; }
  // Unix seconds of the successful start; 0 before.
  [[nodiscard]] int64_t startedAt() const { return startedAt_; }
  // The port given to start (9987 before).
  [[nodiscard]] uint16_t port() const { return port_; }
  // The port actually bound (differs from port() when started with 0); 0 when closed.
  [[nodiscard]] uint16_t boundPort() const { return socket_.localPort(); }
  [[nodiscard]] const std::string& bindAddress() const { return bindAddress_; }
  [[nodiscard]] const Identity& identity() const { return identityKeys_; }
  // Datagrams read from the socket since start, junk included.
  [[nodiscard]] uint64_t datagramsReceived() const { return datagramsReceived_; }
  // Current monotonic milliseconds from the server's clock.
  [[nodiscard]] int64_t now() const { return clock_(); }

  // ---- Network loop and routing ----

  // Hands the datagram to the Connection of the client at `from`, else to
  // handleHandshake if its header says Handshake; drops everything else silently.
  void routeDatagram(const Endpoint& from, std::span<const uint8_t> datagram);

  // ---- Handshake ----

  // Admits a new peer; stateless until a verified HandshakeAuth. Junk gets no reply.
  void handleHandshake(const Endpoint& from, std::span<const uint8_t> datagram);
  // An empty text is replaced by errorText(code).
  void sendHandshakeReject(const Endpoint& to, int32_t code, std::string_view text);
  // Replaces the key-exchange pair once 120 s have passed, keeping the previous one.
  void rotateKeyExchange(int64_t now);

  // ---- Per-address limits ----

  // Counts one password check for the address of `from`. False, counting nothing,
  // when that address already had kPasswordChecksPerWindow within kPasswordWindowMs;
  // the caller then answers ErrorSlowDown without hashing.
  [[nodiscard]] bool allowPasswordCheck(const Endpoint& from);
  [[nodiscard]] const TokenBucketLimiter& handshakeLimiter() const { return handshakeLimiter_; }
  [[nodiscard]] const SlidingWindowLimiter& passwordLimiter() const { return passwordLimiter_; }

  // ---- Clients, sending and broadcasts ----

  [[nodiscard]] Client* findClient(uint16_t clid);
  // The client with this clid and session that is not leaving; null otherwise. A
  // password check that finishes later finds its client this way.
  [[nodiscard]] Client* findSession(uint16_t clid, uint64_t session);
  // First client in table order whose uid equals `uid` byte for byte, joined or not,
  // that is not leaving (a reconnect during the departure grace finds the new one).
  [[nodiscard]] Client* findClientByUid(std::string_view uid);
  // A free clid, or 0 when all 65535 are taken.
  [[nodiscard]] uint16_t allocateClid();
  // Queues on the client's Connection on stream 0; nothing for a leaving client.
  void sendTo(Client& client, const Command& command);
  // Every joined client except `exceptClid` (0 excepts nobody).
  void sendToAll(const Command& command, uint16_t exceptClid);
  // Every joined client in channel `cid` except `exceptClid`.
  void sendToChannel(int64_t cid, const Command& command, uint16_t exceptClid);
  // Writes the user fields of `client` into the command's last group.
  void addUserFields(Command& command, const Client& client) const;
  // "channellist" (not sent).
  [[nodiscard]] Command buildChannelList();
  // The same from channels the caller already read, in the store's order.
  [[nodiscard]] Command buildChannelList(const std::vector<ChannelRecord>& channels) const;
  // "userlist" of every joined client that is not leaving (not sent).
  [[nodiscard]] Command buildUserList() const;
  // "serverupdated" to every joined client.
  void broadcastServerInfo();
  void sendNotice(Client& client, std::string_view text);
  void broadcastNotice(std::string_view text);
  // Starts a departure: announces it when the client is joined, then marks it
  // leaving; reapClients destroys it 750 ms later. Unknown or leaving: nothing.
  void disconnectClient(uint16_t clid, LeaveReason reason, std::string_view text);
  // Announces clients whose Connection closed and destroys them, and destroys leaving
  // clients whose grace has passed.
  void reapClients(int64_t now);

  // ---- Sign-in ----

  void handleClientInit(Client& client, const Command& request);

  // ---- Permissions ----

  [[nodiscard]] ResolvedPermissions resolvePermissions(const UserRecord& user);
  // Re-reads the client's row and sends "yourperms" and "userupdated"; nothing when
  // the row is gone.
  void refreshPermissions(Client& client);
  // refreshPermissions of every joined client that is not leaving.
  void refreshAllPermissions();

  // ---- Request dispatch and errors ----

  // The target of every client Connection's onCommand. While the client waits for a
  // password check, the request is held and runs after it.
  void dispatchRequest(Client& client, const Command& request);
  // Queues a password job for `client`, whose request then waits for it (see
  // PasswordWorker). False when the queue is full; nothing is queued then.
  [[nodiscard]] bool submitPasswordWork(Client& client, PasswordWorker::Work work);
  // Called by a completion that found its client: ends the wait and runs the requests
  // held meanwhile, in order, until one waits again.
  void resumeAfterCheck(Client& client);
  // Runs the completions of finished password jobs. Called by the network loop on
  // every pass; tests call it after runPasswordJobsForTest.
  void runPasswordCompletions();
  [[nodiscard]] PasswordWorker& passwordWorker() { return passwords_; }
  // "error" with "id", "msg" (errorText(code) when `text` is empty) and, when not
  // empty, "return_code".
  void sendError(Client& client, int32_t code, std::string_view text, std::string_view returnCode);

  // ---- Voice relay and status ----

  // The target of every client Connection's onPacket.
  void relayVoice(Client& speaker, PacketType type, std::span<const uint8_t> payload);
  void handleSetStatus(Client& client, const Command& request);

  // ---- Channel requests ----

  // Changes the client's channel, announces "usermoved" and sends the new channel's
  // history. Checks nothing; callers do.
  void moveClient(Client& client, int64_t cid);
  void handleJoinChannel(Client& client, const Command& request);
  void handleCreateChannel(Client& client, const Command& request);
  void handleDeleteChannel(Client& client, const Command& request);
  void handleRenameChannel(Client& client, const Command& request);

  // ---- Chat and history ----

  void handleChat(Client& client, const Command& request);
  void handleHistory(Client& client, const Command& request);
  // Sends one "history" (also with no message) of scope 1 (with partnerUid), 2 (of
  // channel cid) or 3. False, sending nothing, when the messages cannot be read.
  [[nodiscard]] bool sendHistory(Client& client, int32_t scope, int64_t cid,
                                 std::string_view partnerUid, int64_t limit, int64_t before);

  // ---- Kick and ban ----

  void handleKick(Client& client, const Command& request);
  void handleBan(Client& client, const Command& request);

  // ---- Maintenance ----

  // Runs at most every 20 ms: services every Connection, rotates the key exchange,
  // drains flood meters, kicks idle users, ends clients that did not sign in within
  // 15 s, reaps, and hourly purges old messages and expired bans.
  void maintenanceTick(int64_t now);

  // ---- For tests only ----

  // Inserts a client without a Connection, as the handshake would, at a chosen clid.
  Client& insertClientForTest(uint16_t clid, const Endpoint& endpoint);
  void setNextClidForTest(uint16_t next) { nextClid_ = next; }
  // For a server built without password threads: runs the queued password work here,
  // then the completions. Does not take the server lock for the work; takes it for the
  // completions.
  void runPasswordJobsForTest();
  // Switches both per-address limits off or on, for measuring what they change.
  void setAddressLimitsForTest(bool enabled) { addressLimitsEnabled_ = enabled; }

 private:
  // The identity prepareKeys uses, or nothing with startFailure_ set.
  [[nodiscard]] std::optional<Identity> loadIdentity();
  void runNetworkLoop();
  void receiveBatch();
  // Tells signed-in clients the server is shutting down, flushes once, empties both
  // tables.
  void shutdownClients();

  void handleHello(const Endpoint& from, std::span<const uint8_t> message);
  void handleAuth(const Endpoint& from, std::span<const uint8_t> message);
  [[nodiscard]] Bytes handshakeCookie(std::string_view ipText, std::span<const uint8_t> clientNonce,
                                      std::span<const uint8_t> serverNonce,
                                      const KeyExchangePair& pair) const;
  // The reason text of the first ban that applies, nothing, or a failure when the
  // bans cannot be read.
  [[nodiscard]] StoreResult<std::optional<std::string>> findBan(std::string_view uid,
                                                                std::string_view ipText);
  void sendHandshakePayload(const Endpoint& to, std::span<const uint8_t> payload);
  void admitClient(const Endpoint& from, const std::string& uid, const SessionKeys& keys);
  // Routes one request of a client that is not waiting for a check.
  void routeRequest(Client& client, const Command& request);
  // Sign-in after the server password was accepted (or there is none), under `name`
  // and, after a Steam ticket, the uid `steamUid` (empty: keep the identity's).
  void completeSignIn(Client& client, const Command& request, const std::string& name,
                      const std::string& steamUid);

  // Guards everything but the lifecycle flags: held by the network thread while it
  // handles traffic and by withLock.
  std::recursive_mutex mutex_;
  Store& store_;
  const Clock clock_;
  UdpSocket socket_;
  DatagramSender& sender_;  // socket_ unless a sender was injected
  std::thread networkThread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequested_{false};

  std::string bindAddress_;
  uint16_t port_ = kDefaultPort;
  int64_t startedAt_ = 0;
  std::string startFailure_;
  ClientTable clients_;
  EndpointTable endpoints_;
  uint16_t nextClid_ = 1;
  Identity identityKeys_;
  KeyExchangePair kxCurrent_;
  KeyExchangePair kxPrevious_;
  int64_t lastKeyRotation_ = 0;
  Bytes cookieSecret_;
  int64_t lastTickAt_ = 0;
  // Empty until the first tick's upkeep.
  std::optional<int64_t> lastHourlyAt_;
  // "idle_kick_minutes" as last read by the maintenance tick, and when.
  std::optional<int64_t> idleSettingReadAt_;
  int64_t idleKickMinutes_ = 0;
  uint64_t datagramsReceived_ = 0;
  TokenBucketLimiter handshakeLimiter_{kHandshakeRatePerSecond, kHandshakeBurst,
                                       kAddressTableCapacity};
  SlidingWindowLimiter passwordLimiter_{kPasswordChecksPerWindow, kPasswordWindowMs,
                                        kAddressTableCapacity};
  bool addressLimitsEnabled_ = true;
  uint64_t nextSession_ = 1;
  // Last member: its threads stop before anything their completions refer to is gone.
  PasswordWorker passwords_;
};

}  // namespace sondaline
