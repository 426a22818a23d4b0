#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/chat_client.h"
#include "protocol/command.h"
#include "protocol/endpoint.h"
#include "tests/support/process.h"

namespace sondaline::test {

// Generous: sanitizer builds start and stop slowly.
inline constexpr std::chrono::milliseconds kProcessWait{20000};

// The real sondalined on a loopback port, over a data directory that outlives it,
// driven through its console on standard input.
class ServerProcess {
 public:
  // Starts it with --no-update --quiet and each of `settings` as a --set, then waits
  // for the console prompt (the socket is bound by then). `port` 0 takes a free one;
  // give one to restart a server at the same address. False on failure, with the
  // process output in failureText().
  [[nodiscard]] bool start(const std::string& dataDir,
                           const std::vector<std::string>& settings = {}, uint16_t port = 0);

  // Types `line` and returns the console's answer (the output up to the next prompt);
  // empty when no prompt followed.
  [[nodiscard]] std::string command(std::string_view line);
  // Types "stop" and waits for the exit code; empty if the process did not end.
  [[nodiscard]] std::optional<int> stop();
  // SIGKILL, as a crash would; waits until the process is gone.
  void kill();

  [[nodiscard]] bool running() const { return child_.has_value(); }
  [[nodiscard]] int64_t pid() const { return child_ ? child_->pid() : -1; }
  [[nodiscard]] const Endpoint& endpoint() const { return endpoint_; }
  [[nodiscard]] uint16_t port() const { return port_; }
  // The resident set size from /proc, in KiB; empty when unreadable.
  [[nodiscard]] std::optional<int64_t> residentKiB() const;
  [[nodiscard]] std::string failureText() const;

 private:
  std::optional<ChildProcess> child_;
  std::string lastOutput_;
  uint16_t port_ = 0;
  Endpoint endpoint_;
};

// A client that connected from 127.0.0.<lastByte> to `server` and signed in as
// `name`, with its queue emptied; null (and a test failure) when a step failed.
std::unique_ptr<ChatClient> signedInClient(const Endpoint& server, const std::string& name,
                                           int lastByte,
                                           std::optional<Identity> identity = std::nullopt,
                                           int64_t timeoutMs = 5000);

// A request with the given key/value pairs in group 0.
Command makeRequest(const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& fields);

// The message bodies stored in `databasePath`, by ascending id, and the result of
// "PRAGMA integrity_check" ("ok" when sound). Opened directly, not through the server.
struct StoredChat {
  bool opened = false;
  std::string integrity;
  std::vector<std::string> bodies;
};
[[nodiscard]] StoredChat readStoredChat(const std::string& databasePath);

}  // namespace sondaline::test
