#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/datagram_batch.h"
#include "protocol/endpoint.h"

namespace sondaline {

// Process-wide reference count of socket-library users; safe from any thread.
// netStart returns false if the library could not be started (the count is not kept).
[[nodiscard]] bool netStart();
void netStop();

// Holds one reference on the socket library for its lifetime, when netStart succeeded.
class NetReference {
 public:
  NetReference() : started_(netStart()) {}
  ~NetReference() {
    if (started_) netStop();
  }
  NetReference(const NetReference&) = delete;
  NetReference& operator=(const NetReference&) = delete;

 private:
  bool started_;
};

// Description of the last socket error of this thread: message " (" number ")".
[[nodiscard]] std::string socketErrorText();

// One dual-stack (IPv6 with IPv4-mapped peers), non-blocking UDP socket.
// Not synchronised: the owner serialises use, except that waitReadable and sendTo
// may run at the same time on two threads.
class UdpSocket : public BatchDatagramSender {
 public:
  UdpSocket() = default;
  ~UdpSocket() override;
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds to the bind text ("", "0.0.0.0" and "::" mean every address) and port
  // (0 picks a free one). On failure lastError() says why and the socket is closed.
  [[nodiscard]] bool open(std::string_view bindText, uint16_t port);
  // Safe to repeat.
  void close();

  // Returns the datagram's length and fills `from`; 0 when nothing is waiting or the
  // datagram was discarded (longer than capacity, or an ICMP report of an earlier
  // send); -1 on a real error (sets lastError) or when not open.
  [[nodiscard]] int receive(uint8_t* buffer, size_t capacity, Endpoint& from);
  // Reads up to slots.size() waiting datagrams into the slots' buffers, in arrival
  // order (one recvmmsg on Linux, a recvfrom each on Windows). Returns how many slots
  // were filled from the front, 0 when nothing is waiting or no slot was given; a
  // filled slot whose datagram was discarded (longer than its buffer) has length 0.
  // -1 on a real error before anything was read (sets lastError) or when not open.
  [[nodiscard]] int receiveBatch(std::span<ReceivedDatagram> slots);
  // False without sending when not open or `to` has no address.
  bool sendTo(const Endpoint& to, std::span<const uint8_t> bytes) override;
  // Sends in order: sendmmsg in chunks on Linux, a sendto each on Windows, carried on
  // after partial sends as sendInSteps describes. A datagram without an address is
  // refused. When not open, every datagram is refused. A refusal sets lastError.
  [[nodiscard]] BatchSendResult sendBatch(std::span<const OutgoingDatagram> batch) override;
  // True if readable within the timeout; false on timeout, error or when not open.
  [[nodiscard]] bool waitReadable(int timeoutMs);

  [[nodiscard]] const std::string& lastError() const { return lastError_; }
  [[nodiscard]] bool isOpen() const { return handle_ != kNoHandle; }
  // The bound port in host order; 0 when not open.
  [[nodiscard]] uint16_t localPort() const;

 private:
  // A file descriptor on POSIX, a SOCKET on Windows; both fit.
  using Handle = std::uintptr_t;
  static constexpr Handle kNoHandle = ~Handle{0};

  Handle handle_ = kNoHandle;
  std::string lastError_;
};

}  // namespace sondaline
