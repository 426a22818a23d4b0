#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sondaline::test {

// A raw byte connection to a local stream address: a Unix socket path on POSIX, a pipe
// name on Windows. For what a well-behaved client never sends.
class LocalStream {
 public:
  explicit LocalStream(const std::string& address);
  ~LocalStream();
  LocalStream(const LocalStream&) = delete;
  LocalStream& operator=(const LocalStream&) = delete;

  [[nodiscard]] bool connected() const;
  // Sends all of `bytes`, waiting as long as the other side does not read. May run on
  // another thread than receive(). False when the connection failed.
  bool send(std::string_view bytes);
  // Waits up to `wait` for bytes: empty when none came, nothing once the connection
  // ended (closed by the other side, or failed).
  [[nodiscard]] std::optional<std::string> receive(std::chrono::milliseconds wait);
  // Ends what this side sends; replies can still come. False where the platform has no
  // such half-close (a Windows pipe).
  bool finishSending();
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when something is found at `address`: a file of any kind on POSIX, a pipe with
// an instance on Windows.
[[nodiscard]] bool localAddressExists(const std::string& address);

// Puts a socket at `address` that nobody listens on, as a process that ended leaves it.
// Only POSIX has such leftovers: false on Windows, where a pipe goes with its process.
[[nodiscard]] bool leaveStaleSocket(const std::string& address);

}  // namespace sondaline::test
